#pragma once
// A fan-out index's image read in part: which of its lists were read and checked, and the first
// error of a part that could not be; and where its per-file tables lie.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ymradb/index/field_index.h"
#include "ymradb/util/parallel.h"

namespace ymradb::index {

// What a fan-out index read from an image has not read yet. Its lists and texts view the image's
// bytes from the start; each list is read and checked (that it decodes to the numbers its table
// gives, each naming a group or value of the image) when it is first used, texts are read when
// first used. A part that cannot be read reads as empty and leaves the error for the query to
// report; the index store then reads the index again.
class LazyImage {
 public:
  explicit LazyImage(std::shared_ptr<const ImageBytes> bytes) : bytes_(std::move(bytes)) {}

  const ImageBytes& bytes() const { return *bytes_; }
  // Lists are added in the order of their bytes.
  void add_list(ByteView data, std::uint32_t count, std::uint32_t last, std::uint32_t bound) {
    lists_.push_back({static_cast<std::size_t>(data.data() - bytes_->bytes().data()),
                      static_cast<std::uint32_t>(data.size()), count, last, bound});
  }
  void lists_added() { checked_ = std::make_unique<std::atomic<std::uint8_t>[]>(lists_.size()); }
  bool complete() const { return complete_.load(std::memory_order_acquire); }

  // Reads and checks every list, on several threads; false when one is damaged.
  bool check_all() const {
    std::atomic<bool> bad{false};
    constexpr std::size_t kListsPerTask = 64;
    util::parallel_for((lists_.size() + kListsPerTask - 1) / kListsPerTask, std::min(8u, util::worker_count()),
                       [&](std::size_t task) {
                         for (std::size_t i = task * kListsPerTask, end = std::min(lists_.size(), i + kListsPerTask);
                              i < end; ++i)
                           if (checked_[i].load(std::memory_order_acquire) != kGood) {
                             const bool good = decodes_as_listed(lists_[i]);
                             checked_[i].store(good ? kGood : kBad, std::memory_order_release);
                             if (!good) bad = true;
                           }
                       });
    return !bad;
  }
  // Once everything is read and checked, lists and texts are used without a look here.
  void mark_complete() const { complete_.store(true, std::memory_order_release); }

  // The list's image bytes read and checked; false (with the error kept) when they cannot be.
  bool ready(const PackedList& list) const {
    if (complete()) return true;
    const auto offset = static_cast<std::size_t>(list.base_.data() - bytes_->bytes().data());
    auto it = std::lower_bound(lists_.begin(), lists_.end(), offset,
                               [](const Listed& l, std::size_t o) { return l.offset < o; });
    if (it == lists_.end() || it->offset != offset) return failed(corrupt("a list outside its tables"));
    auto& state = checked_[static_cast<std::size_t>(it - lists_.begin())];
    const std::uint8_t seen = state.load(std::memory_order_acquire);
    if (seen != kUnread) return seen == kGood;
    if (auto r = bytes_->load(it->offset, it->length); !r) return failed(r.error());
    const bool good = decodes_as_listed(*it);
    state.store(good ? kGood : kBad, std::memory_order_release);
    return good || failed(corrupt("a damaged list"));
  }
  // The unread lists' bytes read together (not checked: ready() checks each as it is used).
  void prefetch(const std::vector<const PackedList*>& lists) const {
    if (complete()) return;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const PackedList* list : lists) {
      if (list->base_.empty()) continue;
      const auto offset = static_cast<std::size_t>(list->base_.data() - bytes_->bytes().data());
      auto it = std::lower_bound(lists_.begin(), lists_.end(), offset,
                                 [](const Listed& l, std::size_t o) { return l.offset < o; });
      if (it == lists_.end() || it->offset != offset) continue;
      if (checked_[static_cast<std::size_t>(it - lists_.begin())].load(std::memory_order_acquire) == kUnread)
        ranges.emplace_back(it->offset, it->length);
    }
    if (ranges.size() > 1) (void)bytes_->load_ranges(ranges);
  }
  // The texts' bytes read; false (with the error kept) when they cannot be.
  bool ready(std::span<const ByteView> texts) const {
    if (complete() || texts.empty()) return true;
    const std::uint8_t* from = texts.front().data();
    const std::uint8_t* to = from + texts.front().size();
    for (ByteView t : texts) {
      from = std::min(from, t.data());
      to = std::max(to, t.data() + t.size());
    }
    return ready(static_cast<std::size_t>(from - bytes_->bytes().data()), static_cast<std::size_t>(to - from));
  }
  bool ready(std::size_t offset, std::size_t length) const {
    if (complete() || length == 0) return true;
    auto r = bytes_->load(offset, length);
    return r || failed(r.error());
  }
  // Everything read and checked; the error of the first part that cannot be.
  engine::Result<void> load_all() const {
    if (complete()) return {};
    if (auto r = bytes_->load(0, bytes_->bytes().size()); !r) return r;
    if (!check_all()) {
      (void)failed(corrupt("a damaged list"));
      return engine::fail(corrupt("a damaged list"));
    }
    mark_complete();
    return {};
  }
  std::optional<engine::EngineError> error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  struct Listed {
    std::size_t offset = 0;
    std::uint32_t length = 0, count = 0, last = 0, bound = 0;
  };
  static constexpr std::uint8_t kUnread = 0, kGood = 1, kBad = 2;

  static engine::EngineError corrupt(const char* what) {
    return engine::EngineError::corrupt_entry(0, std::string("index image: ") + what);
  }
  bool failed(engine::EngineError e) const {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
    return false;
  }
  // Whether the bytes decode to `count` ascending numbers below the bound, the last of them `last`,
  // without a number running past them.
  bool decodes_as_listed(const Listed& l) const {
    const std::uint8_t* p = bytes_->bytes().data() + l.offset;
    const std::uint8_t* end = p + l.length;
    if (l.length > 0 && (end[-1] & 0x80) != 0) return false;
    std::uint64_t v = 0;
    std::uint32_t n = 0;
    while (p < end) {
      std::uint64_t d = 0;
      int shift = 0;
      while (*p & 0x80) {
        if (shift > 28) return false;
        d |= std::uint64_t(*p++ & 0x7F) << shift;
        shift += 7;
      }
      if (shift > 28) return false;
      d |= std::uint64_t(*p++) << shift;
      v = n == 0 ? d : v + d;
      if (v >= l.bound) return false;
      ++n;
    }
    return n == l.count && (n == 0 || v == l.last);
  }

  std::shared_ptr<const ImageBytes> bytes_;
  std::vector<Listed> lists_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> checked_;
  mutable std::atomic<bool> complete_{false};
  mutable std::mutex mu_;
  mutable std::optional<engine::EngineError> error_;
};

// An image's per-file tables where a fan-out index read from it left them: each file's values
// lie one after another in value order, and so do their texts in the image.
struct FanOut::Placed {
  const std::uint8_t* base = nullptr;  // the image's bytes (the index holds the image)
  std::vector<std::uint32_t> numbers;  // by place in the image: the file-key number
  // File-key number -> place: a table by number where the numbers are about as many as the files
  // (as when this process numbered them for this database), else by open addressing.
  std::vector<std::uint32_t> by_number;
  NumberSlots places;
  bool dense = false;
  std::uint32_t place_of(std::uint32_t number) const {
    if (!dense) return places.find(number);
    return number < by_number.size() ? by_number[number] : UINT32_MAX;
  }
  // False when the number has a place already.
  bool put(std::uint32_t number, std::uint32_t at) {
    if (place_of(number) != UINT32_MAX) return false;
    if (dense) by_number[number] = at;
    else places.put(number, at);
    return true;
  }
  struct Values {
    std::uint32_t first = 0, count = 0;
  };
  std::vector<Values> values;  // by place: the file's values (side by side, one look-up)
  std::vector<std::uint64_t> text_at;  // by value, where its text starts; then where the last ends
  std::uint32_t groups = 0;  // the image's groups (those made later are the changes')
};

}  // namespace ymradb::index
