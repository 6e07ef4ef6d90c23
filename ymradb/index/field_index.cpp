#include "ymradb/index/field_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ymradb/index/file_keys.h"
#include "ymradb/index/text_features.h"
#include "ymradb/index/value_bytes.h"
#include "ymradb/util/parallel.h"
#include "ymradb/util/text.h"

namespace ymradb::index {

using engine::EngineError;

namespace {

constexpr std::uint64_t kBuckets = 1024;
constexpr double kEpsilon = 2.220446049250313e-16;

std::unique_ptr<ScalarConverter> copy_for_nvt(const ScalarConverter& c) {
  auto r = ScalarConverter::deserialize(c.serialize());
  if (!r) {
    std::fputs("converter roundtrip for NVT should never fail\n", stderr);
    std::abort();
  }
  return std::move(*r);
}

using value_bytes::compare;
using value_bytes::read_be;

bool equal_bytes(ByteView a, ByteView b) { return a.size() == b.size() && compare(a, b) == 0; }

bool fans_out(const ScalarConverter& c) { return c.type_tag() == 11 || c.type_tag() == 12; }

std::string_view view_of(ByteView h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }

void append_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// False when the bytes end inside the number or it runs past 64 bits.
bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const std::uint8_t c = *p++;
    v |= std::uint64_t(c & 0x7F) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

std::uint64_t zigzag(std::uint64_t d) { return (d << 1) ^ (0 - (d >> 63)); }
std::uint64_t unzigzag(std::uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

// The entries of an index file, packed: runs of one position, each its position's bits as a
// zigzag varint step from the previous run's, its length, and its files' numbers in the file
// table as zigzag varint steps from the previous one in the run. Fan-out lists number files in
// group order, so most steps take one byte.
class EntryPacker {
 public:
  void add(std::uint64_t bits, std::uint32_t file) {
    if (run_.empty() || bits != bits_) {
      flush();
      append_varint(out_, zigzag(bits - last_bits_));
      bits_ = last_bits_ = bits;
    }
    run_.push_back(file);
  }
  Bytes finish() {
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (run_.empty()) return;
    append_varint(out_, run_.size());
    std::uint32_t prev = 0;
    for (std::uint32_t f : run_) {
      append_varint(out_, zigzag(std::uint64_t(f) - prev));
      prev = f;
    }
    run_.clear();
  }

  Bytes out_;
  std::vector<std::uint32_t> run_;
  std::uint64_t bits_ = 0, last_bits_ = 0;
};

std::int64_t cell_of(double p) {
  const double scaled = p * 1e10;
  if (!(scaled > -1e18 && scaled < 1e18)) return INT64_MIN;
  return static_cast<std::int64_t>(scaled < 0 ? scaled - 1 : scaled);
}

}  // namespace

int FieldIndex::compare_values(std::uint8_t tag, ByteView a, ByteView b) {
  if (tag == 6 && a.size() == 8 && b.size() == 8) {
    const auto x = static_cast<std::int64_t>(read_be(a, 8)), y = static_cast<std::int64_t>(read_be(b, 8));
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (tag == 7 && a.size() == 8 && b.size() == 8) {
    const double x = std::bit_cast<double>(read_be(a, 8)), y = std::bit_cast<double>(read_be(b, 8));
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (tag == 9) {
    const auto x = TimestampConverter::parse_millis(a), y = TimestampConverter::parse_millis(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return compare(a, b);
}

std::size_t BytesHash::operator()(const Bytes& b) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// --- Images read in part ----------------------------------------------------------------------------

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
  std::optional<EngineError> error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  struct Listed {
    std::size_t offset = 0;
    std::uint32_t length = 0, count = 0, last = 0, bound = 0;
  };
  static constexpr std::uint8_t kUnread = 0, kGood = 1, kBad = 2;

  static EngineError corrupt(const char* what) {
    return EngineError::corrupt_entry(0, std::string("index image: ") + what);
  }
  bool failed(EngineError e) const {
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
  mutable std::optional<EngineError> error_;
};

namespace {
// Bytes all at hand, kept alive by their owner.
class HeldBytes final : public ImageBytes {
 public:
  HeldBytes(ByteView bytes, std::shared_ptr<const void> owner) : bytes_(bytes), owner_(std::move(owner)) {}
  ByteView bytes() const override { return bytes_; }
  engine::Result<void> load(std::size_t, std::size_t) const override { return {}; }
  bool complete() const override { return true; }

 private:
  ByteView bytes_;
  std::shared_ptr<const void> owner_;
};

const PackedList kNoList;
}  // namespace

void FanOut::prefetch(const std::vector<std::uint32_t>& keys) const {
  if (!lazy_) return;
  std::vector<const PackedList*> lists;
  lists.reserve(keys.size());
  for (std::uint32_t k : keys)
    if (k < key_list_.size()) lists.push_back(&key_list_[k]);
  lazy_->prefetch(lists);
}

ValueList FanOut::FileState::texts() const {
  if (lazy && !lazy->ready({viewed.data(), viewed.size()})) return {};
  return views();
}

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

ValueList FanOut::FileRef::views() const {
  if (state_) return state_->views();
  if (count_ == 0) return {};
  return ValueList(placed_->base, placed_->text_at.data() + first_, count_);
}

ValueList FanOut::FileRef::texts() const {
  if (state_) return state_->texts();
  if (count_ == 0) return {};
  const std::uint64_t from = placed_->text_at[first_], to = placed_->text_at[first_ + count_];
  if (lazy_ && !lazy_->ready(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))) return {};
  return views();
}

FanOut::FileRef FanOut::file(std::uint32_t number) const {
  FileRef out;
  if (built_.done.load(std::memory_order_acquire)) {
    if (const auto* e = files_.get(number)) out.state_ = &e->second;
    return out;
  }
  if (const auto* e = changed_.get(number)) {
    out.state_ = &e->second;
    return out;
  }
  const Placed& p = *placed_;
  const std::uint32_t at = p.place_of(number);
  if (at == UINT32_MAX) return out;
  out.placed_ = &p;
  out.lazy_ = lazy_.get();
  out.first_ = p.values[at].first;
  out.count_ = p.values[at].count;
  return out;
}

const std::vector<std::uint32_t>& FanOut::placed_numbers() const { return placed_->numbers; }

void FanOut::full() const {
  if (built_.done.load(std::memory_order_acquire)) return;
  std::lock_guard lock(built_.mu);
  if (built_.done.load(std::memory_order_relaxed)) return;
  // Built in a const use: an index is made, then shared as const; no use reads the states before
  // `done` says they are built.
  const Placed& p = *placed_;
  files_.reserve(p.numbers.size());
  file_order_.reserve(p.numbers.size());
  std::vector<FileState*> states;
  states.reserve(p.numbers.size());
  for (std::uint32_t n : p.numbers) {
    states.push_back(&files_.try_emplace(n).first->second);
    file_order_.push_back(n);
  }
  for (std::uint32_t g = 0; g < p.groups; ++g) {
    FileState& st = *states[p.place_of(group_file_[g])];
    st.groups.push_back(g);
    st.entries += group_size_[g];
  }
  for (std::size_t at = 0; at < states.size(); ++at) {
    states[at]->record.reserve(p.values[at].count);
    states[at]->viewed.reserve(p.values[at].count);
    if (p.values[at].count > 0) states[at]->lazy = lazy_.get();
  }
  // In value order, which is each file's values' order (their slots).
  for (std::uint32_t v = 0; v + 1 < p.text_at.size(); ++v) {
    FileState& st = *states[p.place_of(values_[v].file)];
    st.record.push_back(v);
    st.viewed.push_back(ByteView(p.base + p.text_at[v], static_cast<std::size_t>(p.text_at[v + 1] - p.text_at[v])));
  }
  // The changes made since, in the states they left.
  for (const auto& [n, st] : changed_) files_.try_emplace(n).first->second = st;
  file_order_.insert(file_order_.end(), changed_new_.begin(), changed_new_.end());
  built_.done.store(true, std::memory_order_release);
}

const PackedList& FanOut::ready(const PackedList& list) const {
  if (!lazy_ || list.base_.empty() || lazy_->ready(list)) return list;
  return kNoList;
}

bool FanOut::complete() const { return !lazy_ || lazy_->complete(); }

void FanOut::read_whole() const {
  if (lazy_ && !lazy_->complete()) (void)lazy_->load_all();
}

std::optional<EngineError> FanOut::read_error() const {
  if (!lazy_) return std::nullopt;
  return lazy_->error();
}

// --- Fan-out form ---------------------------------------------------------------------------------

const PackedList* FanOut::soundex_values(std::uint32_t code) const {
  auto it = soundex_.find(code);
  return it == soundex_.end() ? nullptr : &ready(it->second);
}

const PackedList* FanOut::metaphone_values(std::uint32_t code) const {
  auto it = metaphone_.find(code);
  return it == metaphone_.end() ? nullptr : &ready(it->second);
}

std::uint32_t FanOut::key_of(double position) {
  const std::int64_t cell = cell_of(position);
  auto [it, fresh] = cells_.try_emplace(cell, UINT32_MAX);
  for (std::uint32_t k = it->second; k != UINT32_MAX; k = key_next_[k])
    if (key_pos_[k] == position || (std::isnan(position) && std::isnan(key_pos_[k]))) return k;
  const auto k = static_cast<std::uint32_t>(key_pos_.size());
  key_pos_.push_back(position);
  key_next_.push_back(it->second);
  key_list_.emplace_back();
  it->second = k;
  return k;
}

void FanOut::add_ascii_trigram_keys(std::string_view value, const ScalarConverter& converter,
                                    std::vector<std::uint32_t>& keys) {
  if (++trigram_value_stamp_ == 0) {
    for (auto& slot : trigram_keys_) slot.seen = 0;
    trigram_value_stamp_ = 1;
  }
  const std::uint32_t stamp = trigram_value_stamp_;
  // The high half of the product: every character moves it (the low bits see only the last ones).
  auto home = [](std::uint32_t t) { return static_cast<std::size_t>((t * 0x9E3779B97F4A7C15ull) >> 32); };
  auto emit = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const std::uint32_t t = ((a << 14) | (b << 7) | c) + 1;
    if ((trigram_key_count_ + 1) * 2 > trigram_keys_.size()) {
      std::vector<TrigramKey> old = std::move(trigram_keys_);
      trigram_keys_.assign(std::max<std::size_t>(1024, old.size() * 2), TrigramKey{});
      const std::size_t mask = trigram_keys_.size() - 1;
      for (const auto& slot : old) {
        if (slot.trigram == 0) continue;
        std::size_t i = home(slot.trigram) & mask;
        while (trigram_keys_[i].trigram != 0) i = (i + 1) & mask;
        trigram_keys_[i] = slot;
      }
    }
    const std::size_t mask = trigram_keys_.size() - 1;
    std::size_t i = home(t) & mask;
    while (trigram_keys_[i].trigram != 0 && trigram_keys_[i].trigram != t) i = (i + 1) & mask;
    TrigramKey& slot = trigram_keys_[i];
    if (slot.trigram == 0) {
      const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                     static_cast<std::uint8_t>(c)};
      slot = TrigramKey{t, key_of(converter.to_scalar(ByteView(bytes, 3))), 0};
      ++trigram_key_count_;
    }
    if (slot.seen == stamp) return;
    slot.seen = stamp;
    keys.push_back(slot.key);
  };
  // The expansion's trigrams (lower-cased words padded "  word "), each character 7 bits here.
  features::for_each_trigram(value, [&](std::uint64_t t) {
    emit(std::uint32_t(t >> 42), std::uint32_t(t >> 21) & 0x1FFFFF, std::uint32_t(t) & 0x1FFFFF);
    return true;
  });
}

FanOut::FileTable::FileTable(const FileTable& o) {
  reserve(o.count_);
  for (const auto& [n, st] : o) try_emplace(n).first->second = st;
}

void NumberSlots::reset(std::size_t count) {
  std::size_t size = 16;
  while (size < 2 * count) size *= 2;
  slots_.assign(size, Slot{});
}

void FanOut::FileTable::reserve(std::size_t n) {
  if (table_.capacity() < n) grow_table(n);
}

void FanOut::FileTable::grow_table(std::size_t states) {
  table_.reset(states);
  for (std::size_t i = 0; i < count_; ++i) table_.put(element(i).first, static_cast<std::uint32_t>(i));
}

std::pair<FanOut::FileTable::value_type*, bool> FanOut::FileTable::try_emplace(std::uint32_t number) {
  if (table_.capacity() < count_ + 1) grow_table(std::max<std::size_t>(count_ + 1, 2 * count_));
  if (const std::uint32_t at = table_.find(number); at != UINT32_MAX) return {&element(at), false};
  if (count_ % kBlock == 0 && count_ / kBlock == blocks_.size()) {
    blocks_.push_back(std::unique_ptr<value_type[]>(new value_type[kBlock]));
  }
  value_type& e = element(count_);
  e.first = number;
  table_.put(number, static_cast<std::uint32_t>(count_));
  ++count_;
  return {&e, true};
}

FanOut::FileTable::value_type* FanOut::FileTable::get(std::uint32_t number) {
  const std::uint32_t at = table_.find(number);
  return at == UINT32_MAX ? nullptr : &element(at);
}

const FanOut::FileTable::value_type* FanOut::FileTable::get(std::uint32_t number) const {
  return const_cast<FileTable*>(this)->get(number);
}

FanOut::FileState& FanOut::FileTable::at(std::uint32_t number) {
  auto* e = get(number);
  if (!e) throw std::out_of_range("FanOut: no state for the file");
  return e->second;
}

const FanOut::FileState& FanOut::FileTable::at(std::uint32_t number) const {
  return const_cast<FileTable*>(this)->at(number);
}

FanOut::FileState& FanOut::state(std::uint32_t file) {
  if (!built_.done.load(std::memory_order_acquire)) return changed_state(file);
  if (changed_.size() > 0) {
    changed_ = FileTable();
    changed_new_ = {};
  }
  placed_group_at_ = {};
  placed_groups_ = {};
  placed_.reset();  // the states answer from now on
  auto [it, fresh] = files_.try_emplace(file);
  if (fresh) file_order_.push_back(file);
  return it->second;
}

FanOut::FileState& FanOut::changed_state(std::uint32_t file) {
  auto [e, fresh] = changed_.try_emplace(file);
  FileState& st = e->second;
  if (!fresh) return st;
  const Placed& p = *placed_;
  const std::uint32_t at = p.place_of(file);
  if (at == UINT32_MAX) {
    changed_new_.push_back(file);
    return st;
  }
  if (placed_group_at_.empty()) {
    placed_group_at_.assign(p.numbers.size() + 1, 0);
    for (std::uint32_t g = 0; g < p.groups; ++g) ++placed_group_at_[p.place_of(group_file_[g]) + 1];
    for (std::size_t i = 1; i < placed_group_at_.size(); ++i) placed_group_at_[i] += placed_group_at_[i - 1];
    std::vector<std::uint32_t> next(placed_group_at_.begin(), placed_group_at_.end() - 1);
    placed_groups_.resize(p.groups);
    for (std::uint32_t g = 0; g < p.groups; ++g) placed_groups_[next[p.place_of(group_file_[g])]++] = g;
  }
  for (std::uint32_t i = placed_group_at_[at]; i < placed_group_at_[at + 1]; ++i) {
    st.groups.push_back(placed_groups_[i]);
    st.entries += group_size_[placed_groups_[i]];
  }
  const Placed::Values mine = p.values[at];
  for (std::uint32_t v = mine.first; v < mine.first + mine.count; ++v) {
    st.record.push_back(v);
    st.viewed.push_back(ByteView(p.base + p.text_at[v], static_cast<std::size_t>(p.text_at[v + 1] - p.text_at[v])));
  }
  if (mine.count > 0) st.lazy = lazy_.get();
  return st;
}

void FanOut::features_of(std::string_view text, Features& out) {
  thread_local features::TrigramSet seen;
  thread_local features::CodeMemo memo;
  const auto m = features::measure(text, seen);
  out.char_len = m.char_len;
  out.distinct_trigrams = m.distinct_trigrams;
  if (memo.size() > 200000) memo = features::CodeMemo();
  features::phonetic_codes(text, memo, out.soundex, out.metaphone);
}

void FanOut::add_features(std::uint32_t v, std::string_view text) {
  if (!features_) return;
  thread_local Features f;
  features_of(text, f);
  add_features(v, f);
}

void FanOut::add_features(std::uint32_t v, const Features& f) {
  if (!features_) return;
  values_[v].char_len = f.char_len;
  values_[v].distinct_trigrams = f.distinct_trigrams;
  for (auto c : f.soundex) soundex_[c].push(v);
  for (auto c : f.metaphone) metaphone_[c].push(v);
}

void FanOut::set_record(std::uint32_t file, const std::vector<Bytes>& values, const Features* given) {
  FileState& st = state(file);
  for (std::uint32_t v : st.record) values_[v].live = false;
  live_values_ -= static_cast<std::uint32_t>(st.record.size());
  if (!st.record.empty()) --records_;
  st.record.clear();
  if (!st.viewed.empty()) {
    for (ByteView t : st.viewed) viewed_bytes_ -= t.size();
    st.viewed.clear();
    st.lazy = nullptr;
  }
  st.owned = values;
  std::string scratch;
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    const auto v = static_cast<std::uint32_t>(values_.size());
    values_.push_back(Value{file, i, 0, 0, true});
    st.record.push_back(v);
    if (given) add_features(v, given[i]);
    else add_features(v, features::repaired(values[i], scratch));
  }
  live_values_ += static_cast<std::uint32_t>(values.size());
  if (!values.empty()) ++records_;
  // The image stays only while most of its texts are live (one read in part stays until it is
  // read whole: its unread parts cost no memory).
  if (image_ && viewed_bytes_ * 2 < image_bytes_ && complete()) own_image();
}

// Only for an image read whole.
void FanOut::own_image() {
  full();
  for (auto& [n, st] : files_) {
    if (st.viewed.empty()) continue;
    st.owned = st.views().to_bytes();
    st.viewed = {};
    st.lazy = nullptr;
  }
  for (auto& list : key_list_) list.own();
  for (auto* codes : {&soundex_, &metaphone_})
    for (auto& [code, list] : *codes) list.own();
  image_.reset();
  lazy_.reset();
  image_bytes_ = viewed_bytes_ = 0;
}

void FanOut::add_group(std::uint32_t file, std::vector<std::uint32_t> keys) {
  if (keys.empty()) return;
  const auto g = static_cast<std::uint32_t>(group_file_.size());
  group_file_.push_back(file);
  group_live_.push_back(1);
  group_size_.push_back(static_cast<std::uint32_t>(keys.size()));
  for (std::uint32_t k : keys) key_list_[k].push(g);
  FileState& st = state(file);
  st.groups.push_back(g);
  st.entries += keys.size();
  live_entries_ += keys.size();
  pending_keys_.emplace(g, std::move(keys));
}

bool FanOut::kill_groups(std::uint32_t file) {
  if (!this->file(file)) return false;
  FileState& st = state(file);
  if (st.entries == 0) return false;
  for (std::uint32_t g : st.groups) {
    group_live_[g] = 0;
    dead_entries_ += group_size_[g];
    pending_keys_.erase(g);
  }
  live_entries_ -= st.entries;
  st.groups.clear();
  st.entries = 0;
  return true;
}

std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> FanOut::group_keys(
    const std::vector<std::uint32_t>* groups) const {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> out;
  std::vector<std::uint8_t> wanted(group_file_.size(), groups ? 0 : 1);
  bool all_pending = groups != nullptr;
  if (groups)
    for (std::uint32_t g : *groups) {
      wanted[g] = 1;
      if (auto it = pending_keys_.find(g); it != pending_keys_.end()) out.emplace(g, it->second);
      else all_pending = false;
    }
  if (all_pending) return out;
  out.clear();
  read_whole();
  for (std::uint32_t k = 0; k < key_list_.size(); ++k)
    ready(key_list_[k]).for_each([&](std::uint32_t g) {
      if (wanted[g] && group_live_[g]) out[g].push_back(k);
    });
  return out;
}

std::vector<std::uint32_t> FanOut::keys_by_position() const {
  std::vector<std::uint32_t> keys(key_pos_.size());
  for (std::uint32_t k = 0; k < keys.size(); ++k) keys[k] = k;
  std::sort(keys.begin(), keys.end(), [&](std::uint32_t a, std::uint32_t b) { return key_pos_[a] < key_pos_[b]; });
  return keys;
}

// Waits for an image read in part to be read whole.
void FanOut::compact_if_worth_it() {
  if (!complete()) return;
  const std::uint64_t dead_values = values_.size() - live_values_;
  if ((dead_entries_ > 4096 && dead_entries_ > live_entries_) || (dead_values > 4096 && dead_values > live_values_))
    compact();
}

// Drops dead groups and values from every list and renumbers the live ones in their order.
void FanOut::compact() {
  full();
  std::vector<std::uint32_t> group_map(group_file_.size(), UINT32_MAX);
  std::vector<std::uint32_t> files, sizes;
  std::vector<std::uint8_t> live;
  for (std::uint32_t g = 0; g < group_file_.size(); ++g) {
    if (!group_live_[g]) continue;
    group_map[g] = static_cast<std::uint32_t>(files.size());
    files.push_back(group_file_[g]);
    sizes.push_back(group_size_[g]);
  }
  live.assign(files.size(), 1);
  for (auto& list : key_list_) {
    PackedList next;
    list.for_each([&](std::uint32_t g) {
      if (group_map[g] != UINT32_MAX) next.push(group_map[g]);
    });
    list = std::move(next);
  }
  group_file_ = std::move(files);
  group_live_ = std::move(live);
  group_size_ = std::move(sizes);
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> pending;
  for (auto& [g, keys] : pending_keys_)
    if (group_map[g] != UINT32_MAX) pending.emplace(group_map[g], std::move(keys));
  pending_keys_ = std::move(pending);
  dead_entries_ = 0;

  std::vector<std::uint32_t> value_map(values_.size(), UINT32_MAX);
  std::vector<Value> values;
  for (std::uint32_t v = 0; v < values_.size(); ++v) {
    if (!values_[v].live) continue;
    value_map[v] = static_cast<std::uint32_t>(values.size());
    values.push_back(values_[v]);
  }
  for (auto* codes : {&soundex_, &metaphone_}) {
    for (auto it = codes->begin(); it != codes->end();) {
      PackedList next;
      it->second.for_each([&](std::uint32_t v) {
        if (value_map[v] != UINT32_MAX) next.push(value_map[v]);
      });
      if (next.size() == 0) {
        it = codes->erase(it);
      } else {
        it->second = std::move(next);
        ++it;
      }
    }
  }
  values_ = std::move(values);
  for (auto& [file, st] : files_) {
    for (auto& g : st.groups) g = group_map[g];
    for (auto& v : st.record) v = value_map[v];
  }
}

// --- FieldIndex -------------------------------------------------------------------------------------

// A plain index's file as read: its entries and value records are read where they lie.
struct FieldIndex::Flat {
  std::shared_ptr<const void> owner;  // keeps `bytes` alive
  ByteView bytes;                     // the whole file
  std::size_t hash_len = 0;
  ByteView file_table;
  const std::uint8_t* packed = nullptr;
  const std::uint8_t* packed_end = nullptr;
  std::uint64_t entries = 0;
  // The value records' values in record order (ascending key); a value's key lies just before it,
  // then its u32 length.
  std::vector<ByteView> values;
  std::uint32_t records = 0;  // distinct keys

  ByteView key_at(std::size_t i) const { return {values[i].data() - 4 - hash_len, hash_len}; }
  // The first value of the key's run, or of the next key's.
  std::size_t lower(ByteView key) const {
    std::size_t lo = 0, hi = values.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (compare(key_at(mid), key) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  // Where each bucket's first run of entries starts (its offset in the packed bytes and the
  // position bits before it), when the runs come in bucket order (as every save writes them).
  struct Start {
    std::uint32_t offset = UINT32_MAX;  // none: the bucket holds no entry
    std::uint64_t bits = 0;
  };
  std::vector<Start> starts;  // empty: runs out of bucket order, read from the first

  // Calls f(file number in the table, position) for each packed entry of the bucket, in file order.
  template <class F>
  void for_each_entry(std::uint64_t bucket, const std::function<std::uint64_t(double)>& bucket_of, F&& f) const {
    const std::uint8_t* p = packed;
    std::uint64_t bits = 0, step = 0, n = 0, d = 0;
    if (!starts.empty()) {
      if (bucket >= starts.size() || starts[bucket].offset == UINT32_MAX) return;
      p += starts[bucket].offset;
      bits = starts[bucket].bits;
    }
    while (p < packed_end) {
      read_varint(p, packed_end, step);
      read_varint(p, packed_end, n);
      bits += unzigzag(step);
      double s;
      std::memcpy(&s, &bits, 8);
      const bool mine = bucket_of(s) == bucket;
      if (!mine && !starts.empty()) return;  // past the bucket's runs
      std::uint64_t file = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        read_varint(p, packed_end, d);
        file += unzigzag(d);
        if (mine) f(static_cast<std::uint32_t>(file), s);
      }
    }
  }
};

void FieldIndex::full() const {
  if (fan_) fan_->full();
  if (!flat_answers()) return;
  std::lock_guard lock(full_built_.mu);
  if (full_built_.done.load(std::memory_order_relaxed)) return;
  // Built in a const use: an index is made, then shared as const, so the object itself is never
  // const; and no use reads these members before `done` says they are built.
  auto* self = const_cast<FieldIndex*>(this);
  if (auto parsed = deserialize(flat_->bytes, flat_->hash_len)) {
    self->buckets_ = std::move(parsed->buckets_);
    self->entry_total_ = parsed->entry_total_;
    self->file_buckets_ = std::move(parsed->file_buckets_);
    self->files_ = std::move(parsed->files_);
    self->file_ids_ = std::move(parsed->file_ids_);
    self->values_ = std::move(parsed->values_);
    self->entry_counts_ = std::move(parsed->entry_counts_);
  }
  // The changes kept aside, made now in their order (they were noted when kept). The list stays:
  // a use on another thread may still read it until `done` says the full form answers.
  for (const auto& [h, values] : kept_) self->replace_plain(h, values);
  full_built_.done.store(true, std::memory_order_release);
}

std::optional<ValueList> FieldIndex::flat_values(ByteView h) const {
  const Flat& f = *flat_;
  if (h.size() != f.hash_len) return std::nullopt;
  std::size_t first = f.lower(h), last = first;
  while (last < f.values.size() && compare(f.key_at(last), h) == 0) ++last;
  if (first == last) return std::nullopt;
  return ValueList(f.values.data() + first, last - first);
}

FieldIndex::FieldIndex(std::string field_name, std::unique_ptr<ScalarConverter> converter)
    : field_name_(std::move(field_name)), converter_(std::move(converter)), bucket_count_(kBuckets),
      nvt_(copy_for_nvt(*converter_), kBuckets) {
  if (fans_out(*converter_)) {
    fan_ = std::make_unique<FanOut>();
    fan_->features_ = converter_->type_tag() == 11;
  } else {
    buckets_.resize(kBuckets);
  }
}

FieldIndex::FieldIndex(const FieldIndex& o)
    : field_name_(o.field_name_), converter_(copy_for_nvt(*o.converter_)), bucket_count_(o.bucket_count_),
      nvt_(o.nvt_), nvt_stale_(o.nvt_stale_), changed_(o.changed_), changed_seen_(o.changed_seen_),
      outdated_(o.outdated_), layered_(o.layered_),
      fan_(o.fan_ ? std::make_unique<FanOut>((o.fan_->full(), *o.fan_)) : nullptr) {
  // A copy is made to be changed: it starts in the full form.
  o.full();
  buckets_ = o.buckets_;
  entry_total_ = o.entry_total_;
  file_buckets_ = o.file_buckets_;
  files_ = o.files_;
  values_ = o.values_;
  entry_counts_ = o.entry_counts_;
  file_ids_.reserve(files_.size());
  for (std::uint32_t id = 0; id < files_.size(); ++id)
    file_ids_.emplace(std::string_view(reinterpret_cast<const char*>(files_[id].data()), files_[id].size()), id);
}

FieldIndex::FieldIndex(FieldIndex&&) noexcept = default;
FieldIndex::~FieldIndex() = default;

std::uint64_t FieldIndex::bucket_index(double position) const {
  return NVT::bucket_of_position(position, bucket_count_);
}

std::uint32_t FieldIndex::intern(ByteView h) {
  auto it = file_ids_.find(view_of(h));
  if (it != file_ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(files_.size());
  files_.emplace_back(h.begin(), h.end());
  entry_counts_.push_back(0);
  file_buckets_.emplace_back();
  file_ids_.emplace(view_of(files_.back()), id);
  return id;
}

std::optional<std::uint32_t> FieldIndex::find_file(ByteView h) const {
  if (fan_) {
    auto n = file_keys::find(h);
    if (!n || !fan_->file(*n)) return std::nullopt;
    return n;
  }
  full();
  auto it = file_ids_.find(view_of(h));
  if (it == file_ids_.end()) return std::nullopt;
  return it->second;
}

bool FieldIndex::values_current(ByteView h) const {
  return outdated_.empty() || !outdated_.contains(Bytes(h.begin(), h.end()));
}

bool FieldIndex::mark_values_outdated(ByteView h) {
  if (!values_of(h)) return false;
  return outdated_.emplace(Bytes(h.begin(), h.end()), true).second;
}

void FieldIndex::note_changed(ByteView h) {
  Bytes key(h.begin(), h.end());
  if (!outdated_.empty()) outdated_.erase(key);
  if (changed_seen_.emplace(key, true).second) changed_.push_back(std::move(key));
}

std::vector<Bytes> FieldIndex::take_changed_files() {
  changed_seen_.clear();
  if (fan_) {
    fan_->pending_keys_.clear();
    // The image's groups by file are made again if a change needs them.
    fan_->placed_group_at_ = {};
    fan_->placed_groups_ = {};
  }
  return std::exchange(changed_, {});
}

std::optional<ValueList> FieldIndex::values_of(ByteView h) const {
  if (flat_answers()) {
    if (auto it = kept_last_.find(Bytes(h.begin(), h.end())); it != kept_last_.end()) {
      const auto& values = kept_[it->second].second;
      if (values.empty()) return std::nullopt;
      return ValueList(values);
    }
    return flat_values(h);
  }
  auto id = find_file(h);
  if (!id) return std::nullopt;
  if (fan_) {
    const ValueList texts = fan_->file(*id).texts();
    if (texts.empty()) return std::nullopt;
    return texts;
  }
  auto it = values_.find(*id);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return ValueList(it->second);
}

std::optional<ByteView> FieldIndex::value_of(ByteView h) const {
  auto v = values_of(h);
  if (!v) return std::nullopt;
  return v->back();
}

std::size_t FieldIndex::value_count() const {
  if (fan_) return fan_->records_;
  return flat_answers() ? static_cast<std::size_t>(flat_->records + kept_records_) : values_.size();
}

std::size_t FieldIndex::entry_count() const {
  if (fan_) return fan_->live_entries_;
  if (flat_lookups()) return flat_->entries;
  full();
  return entry_total_;
}

std::shared_ptr<const FieldIndex::ValuesByNumber> FieldIndex::values_by_number() const {
  std::lock_guard lock(by_number_.mu);
  if (by_number_.table) return by_number_.table;
  auto table = std::make_shared<ValuesByNumber>(file_keys::count());
  auto put = [&](std::uint32_t n, ValueList v) {
    if (v.empty()) return;
    if (n >= table->size()) table->resize(n + 1);
    (*table)[n] = v;
  };
  if (fan_) {
    fan_->read_whole();
    fan_->for_each_file([&](std::uint32_t n, const FanOut::FileRef& file) { put(n, file.texts()); });
  } else if (flat_answers()) {
    // Each key's run of values, its key's number taken with the others' at once.
    const Flat& f = *flat_;
    std::vector<ByteView> keys;
    std::vector<std::size_t> runs;
    keys.reserve(f.records);
    runs.reserve(f.records + 1);
    for (std::size_t first = 0; first < f.values.size();) {
      const ByteView key = f.key_at(first);
      keys.push_back(key);
      runs.push_back(first);
      while (++first < f.values.size() && compare(f.key_at(first), key) == 0) {
      }
    }
    runs.push_back(f.values.size());
    const std::vector<std::uint32_t> numbers = file_keys::intern_all(keys);
    for (std::size_t i = 0; i < numbers.size(); ++i)
      put(numbers[i], ValueList(f.values.data() + runs[i], runs[i + 1] - runs[i]));
    // The kept changes over them.
    for (const auto& [h, at] : kept_last_) {
      const std::uint32_t n = file_keys::intern(h);
      if (n < table->size()) (*table)[n].reset();
      put(n, ValueList(kept_[at].second));
    }
  } else {
    full();
    for (const auto& [id, v] : values_) put(file_keys::intern(files_[id]), v);
  }
  by_number_.table = table;
  return table;
}

void FieldIndex::for_each_value(const std::function<void(ByteView, ValueList)>& f) const {
  if (fan_) {
    fan_->read_whole();
    fan_->for_each_file([&](std::uint32_t n, const FanOut::FileRef& file) {
      const ValueList texts = file.texts();
      if (!texts.empty()) f(file_keys::key(n), texts);
    });
    return;
  }
  full();
  for (const auto& [id, v] : values_) f(ByteView(files_[id]), v);
}

std::vector<ByteView> FieldIndex::indexed_files() const {
  std::vector<ByteView> out;
  if (fan_) {
    fan_->full();
    for (std::uint32_t n : fan_->file_order_)
      if (fan_->files_.at(n).entries > 0) out.push_back(file_keys::key(n));
    return out;
  }
  full();
  for (std::uint32_t id = 0; id < files_.size(); ++id)
    if (entry_counts_[id] > 0) out.push_back(files_[id]);
  return out;
}

// Each new entry lands where inserting it alone into the sorted list would put it: after every
// smaller position, and among equal positions just before the last of them.
void FieldIndex::insert_keys(std::uint32_t file, std::vector<double> positions) {
  if (positions.empty()) return;
  auto& mine = file_buckets_[file];
  for (double s : positions) {
    auto& bucket = buckets_[bucket_index(s)];
    auto lo = std::lower_bound(bucket.begin(), bucket.end(), s, [](const IndexEntry& e, double x) { return e.scalar < x; });
    auto hi = std::upper_bound(lo, bucket.end(), s, [](double x, const IndexEntry& e) { return x < e.scalar; });
    bucket.insert(hi == lo ? lo : hi - 1, IndexEntry{s, file});
    const auto b = static_cast<std::uint32_t>(bucket_index(s));
    if (auto at = std::lower_bound(mine.begin(), mine.end(), b); at == mine.end() || *at != b) mine.insert(at, b);
  }
  entry_counts_[file] += static_cast<std::uint32_t>(positions.size());
  entry_total_ += positions.size();
  nvt_stale_ = true;
}

void FieldIndex::insert(ByteView h, ByteView value) {
  full();
  by_number_.reset();
  note_changed(h);
  if (fan_) {
    insert_all(h, {Bytes(value.begin(), value.end())});
    return;
  }
  const std::uint32_t id = intern(h);
  if (entry_counts_[id] > 0) layered_.emplace(Bytes(h.begin(), h.end()), true);
  values_[id] = {Bytes(value.begin(), value.end())};
  std::vector<double> positions;
  for (const auto& key : converter_->expand_keys(value)) positions.push_back(converter_->to_scalar(key));
  insert_keys(id, std::move(positions));
}

void FieldIndex::insert_all(ByteView h, const std::vector<Bytes>& values) { insert_all(h, values, nullptr); }

void FieldIndex::insert_all(ByteView h, const std::vector<Bytes>& values, const FanOut::Features* given) {
  if (!fan_) full();  // a fan-out index read in place keeps its changed files apart (FanOut::state)
  by_number_.reset();
  if (values.empty()) return;
  note_changed(h);
  if (fan_) {
    const std::uint32_t n = file_keys::intern(h);
    if (fan_->file(n) && fan_->state(n).entries > 0) layered_.emplace(Bytes(h.begin(), h.end()), true);
    fan_->set_record(n, values, given);
    const auto& record = fan_->state(n).record;
    std::vector<std::uint32_t> keys;
    const bool trigrams = converter_->type_tag() == 11;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::size_t before = keys.size();
      const std::string_view text = view_of(values[i]);
      if (trigrams && std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        fan_->add_ascii_trigram_keys(text, *converter_, keys);
      else
        for (const auto& key : converter_->expand_keys(values[i])) keys.push_back(fan_->key_of(converter_->to_scalar(key)));
      auto& v = fan_->values_[record[i]];
      v.keyed = fan_->features_ && util::valid_utf8(values[i]) && keys.size() - before == v.distinct_trigrams;
    }
    if (!keys.empty()) nvt_stale_ = true;
    fan_->add_group(n, std::move(keys));
    return;
  }
  const std::uint32_t id = intern(h);
  if (entry_counts_[id] > 0) layered_.emplace(Bytes(h.begin(), h.end()), true);
  add_plain(id, values);
}

void FieldIndex::remove(ByteView h) {
  if (!fan_) full();  // as in insert_all
  by_number_.reset();
  auto id = find_file(h);
  if (!id) return;
  note_changed(h);
  if (!layered_.empty()) layered_.erase(Bytes(h.begin(), h.end()));
  if (fan_) {
    fan_->set_record(*id, {});
    if (fan_->kill_groups(*id)) nvt_stale_ = true;
    fan_->compact_if_worth_it();
    return;
  }
  drop_plain(*id);
}

void FieldIndex::drop_plain(std::uint32_t id) {
  values_.erase(id);
  if (entry_counts_[id] == 0) return;
  for (std::uint32_t b : file_buckets_[id])
    std::erase_if(buckets_[b], [&](const IndexEntry& e) { return e.file == id; });
  file_buckets_[id].clear();
  entry_total_ -= entry_counts_[id];
  entry_counts_[id] = 0;
  nvt_stale_ = true;
}

void FieldIndex::replace_plain(ByteView h, const std::vector<Bytes>& values) {
  if (!layered_.empty()) layered_.erase(Bytes(h.begin(), h.end()));
  if (auto it = file_ids_.find(view_of(h)); it != file_ids_.end()) drop_plain(it->second);
  if (values.empty()) return;
  add_plain(intern(h), values);
}

void FieldIndex::add_plain(std::uint32_t id, const std::vector<Bytes>& values) {
  values_[id] = values;
  std::vector<double> positions;
  for (const auto& value : values)
    for (const auto& key : converter_->expand_keys(value)) positions.push_back(converter_->to_scalar(key));
  insert_keys(id, std::move(positions));
}

void FieldIndex::replace_values(ByteView h, std::vector<Bytes> values) {
  if (fan_ || !flat_answers()) {
    remove(h);
    insert_all(h, values);
    return;
  }
  const bool had = values_of(h).has_value();
  if (!had && values.empty()) {
    remove(h);  // entries without values only the full form knows
    return;
  }
  // What remove and insert_all note, noted now.
  by_number_.reset();
  note_changed(h);
  kept_records_ += static_cast<std::int64_t>(!values.empty()) - static_cast<std::int64_t>(had);
  nvt_stale_ = true;
  Bytes key(h.begin(), h.end());
  kept_last_.insert_or_assign(key, kept_.size());
  kept_.emplace_back(std::move(key), std::move(values));
}

void FieldIndex::replace_all_values(std::vector<std::pair<ByteView, std::vector<Bytes>>> records) {
  std::size_t count = 0;
  for (const auto& r : records) count += r.second.size();
  if (!fan_ || !fan_->features_ || count < 64) {
    for (auto& [h, values] : records) replace_values(h, std::move(values));
    return;
  }
  // Each value's features depend on its text alone: worked out side by side, then added in the
  // order the records are replaced in, as replace_values would add them.
  std::vector<std::size_t> first(records.size() + 1, 0);
  for (std::size_t i = 0; i < records.size(); ++i) first[i + 1] = first[i] + records[i].second.size();
  std::vector<FanOut::Features> given(count);
  util::parallel_for(records.size(), std::min(8u, util::worker_count()), [&](std::size_t i) {
    std::string scratch;
    const auto& values = records[i].second;
    for (std::size_t k = 0; k < values.size(); ++k)
      FanOut::features_of(features::repaired(values[k], scratch), given[first[i] + k]);
  });
  for (std::size_t i = 0; i < records.size(); ++i) {
    remove(records[i].first);
    insert_all(records[i].first, records[i].second, given.data() + first[i]);
  }
}

NVT FieldIndex::fan_table() const {
  std::vector<NvtBucket> table(bucket_count_);
  std::uint64_t first = 0;
  fan_->read_whole();
  for (std::uint32_t k : fan_->keys_by_position()) {
    std::uint32_t live = 0;
    fan_->postings(k).for_each([&](std::uint32_t g) { live += fan_->group_live_[g]; });
    if (live == 0) continue;
    auto& b = table[bucket_index(fan_->key_pos_[k])];
    if (b.count == 0) b.first = first;
    b.count += live;
    first += live;
  }
  NVT out(copy_for_nvt(*converter_), 0);
  out.set_buckets(std::move(table));
  return out;
}

void FieldIndex::rebuild_nvt() const {
  if (fan_) {
    nvt_ = fan_table();
    nvt_stale_ = false;
    return;
  }
  full();
  std::vector<NvtBucket> table(buckets_.size());
  std::uint64_t first = 0;
  for (std::size_t b = 0; b < buckets_.size(); ++b) {
    if (!buckets_[b].empty()) table[b] = {first, static_cast<std::uint32_t>(buckets_[b].size())};
    first += buckets_[b].size();
  }
  nvt_.set_buckets(std::move(table));
  nvt_stale_ = false;
}

const NVT& FieldIndex::nvt() const {
  // The fan-out table is only made when asked for (its lists are not walked at every change).
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (nvt_stale_) rebuild_nvt();
  return nvt_;
}

template <class Keep>
std::vector<EntryRef> FieldIndex::scan_buckets(std::uint64_t first, std::uint64_t last, Keep&& keep) const {
  full();
  if (nvt_stale_) rebuild_nvt();
  std::vector<EntryRef> out;
  if (buckets_.empty()) return out;
  last = std::min<std::uint64_t>(last, buckets_.size() - 1);
  for (std::uint64_t b = first; b <= last; ++b)
    for (const IndexEntry& e : buckets_[b])
      if (keep(e)) out.push_back({e.scalar, files_[e.file]});
  return out;
}

std::vector<EntryRef> FieldIndex::lookup_exact(ByteView v) const {
  const double t = converter_->to_scalar(v);
  if (fan_) {
    std::vector<EntryRef> out;
    const bool have_values = fan_->records_ > 0;
    fan_->keys_near(t, bucket_count_, [&](std::uint32_t k) {
      const double p = fan_->key_pos_[k];
      if (!(std::fabs(p - t) < kEpsilon)) return;
      fan_->postings(k).for_each([&](std::uint32_t g) {
        if (!fan_->group_live_[g]) return;
        const std::uint32_t n = fan_->group_file_[g];
        if (have_values) {
          const ValueList texts = fan_->file(n).texts();
          if (!texts.empty() && std::none_of(texts.begin(), texts.end(), [&](ByteView r) { return equal_bytes(r, v); }))
            return;
        }
        out.push_back({p, file_keys::key(n)});
      });
    });
    return out;
  }
  const std::uint64_t b = NVT::bucket_of_position(nvt_.converter().to_scalar(v), buckets_.size());
  if (flat_answers()) {
    // The bucket's entries near t in the order the full form holds them (as packed), then the
    // kept changes made to them in their order as insert_keys makes them (entries elsewhere in
    // the bucket lie before or after these), each checked as below.
    const Flat& f = *flat_;
    std::vector<EntryRef> near;
    f.for_each_entry(b, [this](double s) { return bucket_index(s); }, [&](std::uint32_t file, double s) {
      if (std::fabs(s - t) < kEpsilon) near.push_back({s, f.file_table.subspan(std::size_t{file} * f.hash_len, f.hash_len)});
    });
    for (const auto& [h, values] : kept_) {
      std::erase_if(near, [&](const EntryRef& e) { return equal_bytes(e.file_hash, h); });
      for (const auto& value : values)
        for (const auto& key : converter_->expand_keys(value)) {
          const double s = converter_->to_scalar(key);
          if (!(std::fabs(s - t) < kEpsilon) || bucket_index(s) != b) continue;
          auto lo = std::lower_bound(near.begin(), near.end(), s, [](const EntryRef& e, double x) { return e.scalar < x; });
          auto hi = std::upper_bound(lo, near.end(), s, [](double x, const EntryRef& e) { return x < e.scalar; });
          near.insert(hi == lo ? lo : hi - 1, EntryRef{s, h});
        }
    }
    const bool have_values = value_count() > 0;
    std::vector<EntryRef> out;
    for (const EntryRef& e : near) {
      if (have_values)
        if (auto values = values_of(e.file_hash))
          if (std::none_of(values->begin(), values->end(), [&](ByteView r) { return equal_bytes(r, v); })) continue;
      out.push_back(e);
    }
    return out;
  }
  full();
  const bool have_values = !values_.empty();
  return scan_buckets(b, b, [&](const IndexEntry& e) {
    if (!(std::fabs(e.scalar - t) < kEpsilon)) return false;
    if (!have_values) return true;
    auto it = values_.find(e.file);
    if (it == values_.end()) return true;
    return std::any_of(it->second.begin(), it->second.end(), [&](const Bytes& r) { return equal_bytes(r, v); });
  });
}

engine::Result<std::vector<EntryRef>> FieldIndex::lookup_greater(ByteView v) const {
  if (!converter_->is_order_preserving()) return engine::fail(EngineError::range_query_not_supported(converter_->name()));
  full();
  const double t = converter_->to_scalar(v);
  const bool have_values = !values_.empty();
  const std::uint8_t tag = converter_->type_tag();
  return scan_buckets(bucket_index(t), UINT64_MAX, [&](const IndexEntry& e) {
    if (have_values) {
      auto it = values_.find(e.file);
      if (it != values_.end())
        return std::any_of(it->second.begin(), it->second.end(), [&](const Bytes& r) { return compare_values(tag, r, v) > 0; });
    }
    return e.scalar > t;
  });
}

engine::Result<std::vector<EntryRef>> FieldIndex::lookup_less(ByteView v) const {
  if (!converter_->is_order_preserving()) return engine::fail(EngineError::range_query_not_supported(converter_->name()));
  full();
  const double t = converter_->to_scalar(v);
  const bool have_values = !values_.empty();
  const std::uint8_t tag = converter_->type_tag();
  return scan_buckets(0, bucket_index(t), [&](const IndexEntry& e) {
    if (have_values) {
      auto it = values_.find(e.file);
      if (it != values_.end())
        return std::any_of(it->second.begin(), it->second.end(), [&](const Bytes& r) { return compare_values(tag, r, v) < 0; });
    }
    return e.scalar < t;
  });
}

engine::Result<std::vector<EntryRef>> FieldIndex::lookup_between(ByteView lo, ByteView hi) const {
  if (!converter_->is_order_preserving()) return engine::fail(EngineError::range_query_not_supported(converter_->name()));
  full();
  const double tl = converter_->to_scalar(lo), th = converter_->to_scalar(hi);
  const std::uint64_t bl = bucket_index(tl), bh = bucket_index(th);
  if (bh < bl) return std::vector<EntryRef>{};
  const bool have_values = !values_.empty();
  const std::uint8_t tag = converter_->type_tag();
  return scan_buckets(bl, bh, [&](const IndexEntry& e) {
    if (have_values) {
      auto it = values_.find(e.file);
      if (it != values_.end())
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const Bytes& r) { return compare_values(tag, lo, r) <= 0 && compare_values(tag, r, hi) <= 0; });
    }
    return tl <= e.scalar && e.scalar <= th;
  });
}

std::vector<EntryRef> FieldIndex::lookup_bucket(double x) const {
  if (fan_) {
    std::vector<EntryRef> out;
    fan_->keys_near(x, bucket_count_, [&](std::uint32_t k) {
      const double p = fan_->key_pos_[k];
      fan_->postings(k).for_each([&](std::uint32_t g) {
        if (fan_->group_live_[g]) out.push_back({p, file_keys::key(fan_->group_file_[g])});
      });
    });
    return out;
  }
  const std::uint64_t b = bucket_index(x);
  return scan_buckets(b, b, [&](const IndexEntry& e) { return std::fabs(e.scalar - x) < 1e-10; });
}

// --- Files ------------------------------------------------------------------------------------------

Bytes FieldIndex::serialize(std::size_t hash_len, bool with_table) const {
  full();
  const Bytes conv = converter_->serialize();
  Bytes table;
  if (!with_table) {
    // One bucket: the smallest table a reader tells apart from none.
    NVT one(copy_for_nvt(*converter_), 1);
    one.set_buckets({NvtBucket{0, static_cast<std::uint32_t>(entry_count())}});
    table = one.serialize();
  } else if (fan_) {
    table = fan_table().serialize();
  } else {
    if (nvt_stale_) rebuild_nvt();
    table = nvt_.serialize();
  }
  // Each file key once, numbered in the order the entries first name it (fan-out: in group order).
  std::vector<ByteView> file_table;
  EntryPacker packed;
  std::uint64_t entries = 0;
  std::vector<std::pair<ByteView, ValueList>> records;
  if (fan_) {
    fan_->read_whole();
    const std::vector<std::uint32_t> keys = fan_->keys_by_position();
    std::vector<std::uint8_t> used(fan_->group_file_.size(), 0);
    for (std::uint32_t k : keys) fan_->postings(k).for_each([&](std::uint32_t g) { used[g] = fan_->group_live_[g]; });
    std::unordered_map<std::uint32_t, std::uint32_t> number_of;  // file-key number -> table number
    std::vector<std::uint32_t> group_number(used.size(), 0);
    for (std::uint32_t g = 0; g < used.size(); ++g) {
      if (!used[g]) continue;
      auto [it, fresh] = number_of.try_emplace(fan_->group_file_[g], static_cast<std::uint32_t>(file_table.size()));
      if (fresh) file_table.push_back(file_keys::key(fan_->group_file_[g]));
      group_number[g] = it->second;
    }
    for (std::uint32_t k : keys) {
      std::uint64_t bits;
      const double p = fan_->key_pos_[k];
      std::memcpy(&bits, &p, 8);
      fan_->postings(k).for_each([&](std::uint32_t g) {
        if (!used[g]) return;
        packed.add(bits, group_number[g]);
        ++entries;
      });
    }
    fan_->full();
    for (std::uint32_t n : fan_->file_order_) {
      const ValueList texts = fan_->files_.at(n).texts();
      if (!texts.empty()) records.emplace_back(file_keys::key(n), texts);
    }
  } else {
    std::vector<std::uint32_t> number_of(files_.size(), UINT32_MAX);
    for (const auto& bucket : buckets_)
      for (const auto& e : bucket) {
        if (number_of[e.file] == UINT32_MAX) {
          number_of[e.file] = static_cast<std::uint32_t>(file_table.size());
          file_table.push_back(files_[e.file]);
        }
        std::uint64_t bits;
        std::memcpy(&bits, &e.scalar, 8);
        packed.add(bits, number_of[e.file]);
        ++entries;
      }
    for (const auto& [id, v] : values_) records.emplace_back(ByteView(files_[id]), ValueList(v));
  }
  const Bytes entry_bytes = packed.finish();
  Bytes out;
  out.reserve(27 + field_name_.size() + conv.size() + table.size() + file_table.size() * hash_len + entry_bytes.size());
  engine::append_u8(out, 1);
  engine::append_u16(out, static_cast<std::uint16_t>(field_name_.size()));
  out.insert(out.end(), field_name_.begin(), field_name_.end());
  engine::append_u32(out, static_cast<std::uint32_t>(conv.size()));
  engine::append_bytes(out, conv);
  engine::append_u32(out, static_cast<std::uint32_t>(table.size()));
  engine::append_bytes(out, table);
  engine::append_u32(out, static_cast<std::uint32_t>(entries));
  engine::append_u32(out, static_cast<std::uint32_t>(file_table.size()));
  for (ByteView h : file_table) engine::append_bytes(out, h);
  engine::append_u32(out, static_cast<std::uint32_t>(entry_bytes.size()));
  engine::append_bytes(out, entry_bytes);
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });
  std::uint32_t count = 0;
  for (const auto& r : records) count += static_cast<std::uint32_t>(r.second.size());
  engine::append_u32(out, count);
  for (const auto& [h, values] : records) {
    for (ByteView v : values) {
      engine::append_bytes(out, h);
      engine::append_u32(out, static_cast<std::uint32_t>(v.size()));
      engine::append_bytes(out, v);
    }
  }
  return out;
}

engine::Result<FieldIndex> FieldIndex::deserialize(ByteView b, std::size_t H, std::shared_ptr<const void> owner) {
  auto corrupt = [](std::string reason) { return engine::fail(EngineError::corrupt_entry(0, std::move(reason))); };
  if (b.empty()) return corrupt("FieldIndex data is empty");
  // Layout 0 spells every entry out (position bits, file key); layout 1 packs them.
  const std::uint8_t layout = b[0];
  if (layout > 1) return engine::fail(EngineError::invalid_entry_version(b[0]));
  if (b.size() < 3) return corrupt("FieldIndex data too short for field name length");
  const std::uint64_t N = engine::get_u16(b.data() + 1);
  if (b.size() < 3 + N) return corrupt("FieldIndex data too short for field name");
  const ByteView name_bytes = b.subspan(3, N);
  if (auto err = engine::binary_utils::utf8_error(name_bytes); !err.empty())
    return corrupt("Invalid UTF-8 field name: " + err);
  std::string name(name_bytes.begin(), name_bytes.end());
  if (b.size() < 7 + N) return corrupt("FieldIndex data too short for converter length");
  const std::uint64_t C = engine::get_u32(b.data() + 3 + N);
  if (b.size() < 7 + N + C) return corrupt("FieldIndex data too short for converter data");
  auto converter = ScalarConverter::deserialize(b.subspan(7 + N, C));
  if (!converter) return engine::fail(converter.error());

  const std::uint64_t P = 7 + N + C;
  std::optional<NVT> table;
  std::uint64_t count_at = P;
  if (P + 4 <= b.size()) {
    const std::uint64_t T = engine::get_u32(b.data() + P);
    if (T != 0 && P + 8 + T <= b.size() && b[P + 4] >= 1 && b[P + 4] <= 127) {
      auto t = NVT::deserialize(b.subspan(P + 4, T));
      if (t) table = std::move(*t);
      count_at = P + 4 + T;
    }
  }
  if (b.size() < count_at + 4) return corrupt("FieldIndex data too short for entry count");
  const std::uint64_t E = engine::get_u32(b.data() + count_at);
  std::size_t pos = count_at + 4;
  // Packed entries: the file table (F keys) and the runs (see EntryPacker).
  std::uint64_t F = 0;
  ByteView file_table;
  const std::uint8_t *packed = nullptr, *packed_end = nullptr;
  if (layout == 0) {
    const std::uint64_t R = b.size() - pos;
    const std::uint64_t need = E * (8 + H);
    if (need > R) return corrupt(fmt::format("FieldIndex data too short for {} entries (need {} bytes, have {})", E, need, R));
  } else {
    if (b.size() - pos < 4) return corrupt("FieldIndex data too short for its file table");
    F = engine::get_u32(b.data() + pos);
    pos += 4;
    if (F > E || F * H > b.size() - pos) return corrupt(fmt::format("FieldIndex data too short for {} file keys", F));
    file_table = b.subspan(pos, F * H);
    pos += F * H;
    if (b.size() - pos < 4) return corrupt("FieldIndex data too short for its entries");
    const std::uint64_t L = engine::get_u32(b.data() + pos);
    pos += 4;
    // Every entry takes a byte at least.
    if (L > b.size() - pos || E > L)
      return corrupt(fmt::format("FieldIndex data too short for {} entries (need {} bytes, have {})", E,
                                 std::max(L, E), b.size() - pos));
    packed = b.data() + pos;
    packed_end = packed + L;
    pos += L;
  }
  // Calls f(position bits, file number) for each packed entry; false when they are damaged.
  auto unpack = [&](auto&& f) -> bool {
    const std::uint8_t* p = packed;
    std::uint64_t bits = 0, seen = 0;
    while (p < packed_end) {
      std::uint64_t step, n;
      if (!read_varint(p, packed_end, step) || !read_varint(p, packed_end, n) || n == 0 || n > E - seen) return false;
      bits += unzigzag(step);
      std::uint64_t file = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t d;
        if (!read_varint(p, packed_end, d)) return false;
        file += unzigzag(d);
        if (file >= F) return false;
        f(bits, static_cast<std::uint32_t>(file));
      }
      seen += n;
    }
    return seen == E;
  };
  auto damaged = [&] { return corrupt(fmt::format("FieldIndex entries are damaged ({} entries)", E)); };

  FieldIndex out(std::move(name), std::move(*converter));
  // A stored table keeps its bucket count; one without buckets cannot hold entries and is replaced.
  if (table && table->bucket_count() > 0) {
    out.bucket_count_ = table->bucket_count();
    if (!out.fan_) out.buckets_.assign(table->bucket_count(), {});
    out.nvt_ = std::move(*table);
  }
  if (out.fan_) {
    // One group per file, numbered in order of first appearance. The entries come sorted by
    // position, so each run of one position is one key's list (sorted before it is packed); a
    // position met again later (an unsorted file) is merged into its list at the end.
    FanOut& fan = *out.fan_;
    struct DigestHash {
      std::size_t operator()(std::string_view v) const noexcept {
        std::size_t h = 0;
        std::memcpy(&h, v.data(), std::min(sizeof h, v.size()));
        return h;
      }
    };
    std::unordered_map<std::string_view, std::uint32_t, DigestHash> group_of;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> revisited;
    std::vector<std::uint32_t> run;
    std::uint32_t run_key = UINT32_MAX, last_g = 0;
    std::uint64_t last_bits = 0;
    const std::uint8_t* prev_hash = nullptr;
    auto close_run = [&] {
      if (run_key == UINT32_MAX) return;
      std::sort(run.begin(), run.end());
      if (fan.key_list_[run_key].size() == 0) {
        for (std::uint32_t g : run) fan.key_list_[run_key].push(g);
      } else {
        auto& more = revisited[run_key];
        more.insert(more.end(), run.begin(), run.end());
      }
      run.clear();
    };
    bool any = false;
    auto add = [&](std::uint64_t bits, std::uint32_t g) {
      if (!any || bits != last_bits) {
        close_run();
        double s;
        std::memcpy(&s, &bits, 8);
        run_key = fan.key_of(s);
        last_bits = bits;
        any = true;
      }
      run.push_back(g);
      ++fan.group_size_[g];
    };
    auto new_group = [&](ByteView h) {
      const std::uint32_t n = file_keys::intern(h);
      const auto g = static_cast<std::uint32_t>(fan.group_file_.size());
      fan.group_file_.push_back(n);
      fan.group_live_.push_back(1);
      fan.group_size_.push_back(0);
      fan.state(n).groups.push_back(g);
      return g;
    };
    if (layout == 0) {
      for (std::uint64_t i = 0; i < E; ++i, pos += 8 + H) {
        const std::uint8_t* h = b.data() + pos + 8;
        if (!prev_hash || std::memcmp(h, prev_hash, H) != 0) {
          const std::string_view hv(reinterpret_cast<const char*>(h), H);
          auto [it, fresh] = group_of.try_emplace(hv, static_cast<std::uint32_t>(fan.group_file_.size()));
          if (fresh) new_group(ByteView(h, H));
          last_g = it->second;
          prev_hash = h;
        }
        add(engine::get_u64(b.data() + pos), last_g);
      }
    } else {
      // The file table is in group order: group g is the table's file g.
      for (std::uint64_t f = 0; f < F; ++f) new_group(file_table.subspan(f * H, H));
      if (!unpack(add)) return damaged();
    }
    close_run();
    for (auto& [k, more] : revisited) {
      fan.key_list_[k].for_each([&](std::uint32_t g) { more.push_back(g); });
      std::sort(more.begin(), more.end());
      fan.key_list_[k] = PackedList();
      for (std::uint32_t g : more) fan.key_list_[k].push(g);
    }
    for (std::uint32_t g = 0; g < fan.group_file_.size(); ++g) fan.files_.at(fan.group_file_[g]).entries += fan.group_size_[g];
    fan.live_entries_ = E;
  } else if (owner && layout == 1) {
    // Left in the bytes: the entries are checked and counted per bucket (the table), the value
    // records' values found; the full form waits for a use that needs it (see full()).
    std::vector<NvtBucket> table(out.buckets_.size());
    if (!unpack([&](std::uint64_t bits, std::uint32_t) {
          double s;
          std::memcpy(&s, &bits, 8);
          ++table[out.bucket_index(s)].count;
        }))
      return damaged();
    auto flat = std::make_shared<Flat>();
    flat->hash_len = H;
    {
      // Each bucket's first run, while the runs come in bucket order (checked above: they decode).
      flat->starts.resize(table.size());
      const std::uint8_t* p = packed;
      std::uint64_t bits = 0, step = 0, n = 0, d = 0, last = 0;
      while (p < packed_end && !flat->starts.empty()) {
        const Flat::Start start{static_cast<std::uint32_t>(p - packed), bits};
        read_varint(p, packed_end, step);
        read_varint(p, packed_end, n);
        bits += unzigzag(step);
        double s;
        std::memcpy(&s, &bits, 8);
        const std::uint64_t bucket = out.bucket_index(s);
        if (bucket < last || packed_end - packed > UINT32_MAX) {
          flat->starts.clear();
          break;
        }
        if (flat->starts[bucket].offset == UINT32_MAX) flat->starts[bucket] = start;
        last = bucket;
        for (std::uint64_t i = 0; i < n; ++i) read_varint(p, packed_end, d);
      }
    }
    if (b.size() - pos > 4) {
      const std::uint64_t M = engine::get_u32(b.data() + pos);
      pos += 4;
      flat->values.reserve(std::min<std::uint64_t>(M, (b.size() - pos) / (H + 4)));
      for (std::uint64_t i = 0; i < M; ++i) {
        if (b.size() - pos < H + 4) break;
        const std::uint64_t L = engine::get_u32(b.data() + pos + H);
        if (b.size() - pos - H - 4 < L) break;
        const ByteView h = b.subspan(pos, H);
        if (!flat->values.empty()) {
          const int c = compare(flat->key_at(flat->values.size() - 1), h);
          // Records out of key order (a key's values are its last run of records): read in full.
          if (c > 0) return deserialize(b, H);
          if (c < 0) ++flat->records;
        } else {
          flat->records = 1;
        }
        flat->values.push_back(b.subspan(pos + H + 4, L));
        pos += H + 4 + L;
      }
    }
    std::uint64_t first = 0;
    for (auto& bucket : table) {
      if (bucket.count > 0) bucket.first = first;
      first += bucket.count;
    }
    out.nvt_.set_buckets(std::move(table));
    out.nvt_stale_ = false;
    flat->owner = std::move(owner);
    flat->bytes = b;
    flat->file_table = file_table;
    flat->packed = packed;
    flat->packed_end = packed_end;
    flat->entries = E;
    out.flat_ = std::move(flat);
    out.full_built_.done.store(false, std::memory_order_relaxed);
    return out;
  } else {
    auto add = [&](std::uint64_t bits, std::uint32_t id) {
      double s;
      std::memcpy(&s, &bits, 8);
      const auto bucket = static_cast<std::uint32_t>(out.bucket_index(s));
      out.buckets_[bucket].push_back({s, id});
      auto& mine = out.file_buckets_[id];
      if (auto at = std::lower_bound(mine.begin(), mine.end(), bucket); at == mine.end() || *at != bucket) mine.insert(at, bucket);
      ++out.entry_counts_[id];
      ++out.entry_total_;
    };
    if (layout == 0) {
      for (std::uint64_t i = 0; i < E; ++i, pos += 8 + H) add(engine::get_u64(b.data() + pos), out.intern(b.subspan(pos + 8, H)));
    } else {
      std::vector<std::uint32_t> ids(F);
      // The table names each file once: room for all of them up front (an index of many files is
      // otherwise rehashed and moved over and over as it is read).
      out.files_.reserve(F);
      out.entry_counts_.reserve(F);
      out.file_buckets_.reserve(F);
      out.file_ids_.reserve(F);
      out.values_.reserve(F);
      for (std::uint64_t f = 0; f < F; ++f) ids[f] = out.intern(file_table.subspan(f * H, H));
      if (!unpack([&](std::uint64_t bits, std::uint32_t f) { add(bits, ids[f]); })) return damaged();
    }
  }
  // Value records: several records of one key are the values of a multi-valued field.
  std::vector<std::pair<std::uint32_t, std::vector<Bytes>>> fan_records;
  if (b.size() - pos > 4) {
    const std::uint64_t M = engine::get_u32(b.data() + pos);
    pos += 4;
    std::uint32_t last = UINT32_MAX;
    for (std::uint64_t i = 0; i < M; ++i) {
      if (b.size() - pos < H + 4) break;
      const ByteView h = b.subspan(pos, H);
      const std::uint64_t L = engine::get_u32(b.data() + pos + H);
      if (b.size() - pos - H - 4 < L) break;
      Bytes v(b.begin() + static_cast<std::ptrdiff_t>(pos + H + 4),
              b.begin() + static_cast<std::ptrdiff_t>(pos + H + 4 + L));
      if (out.fan_) {
        const std::uint32_t n = file_keys::intern(h);
        if (n != last) fan_records.emplace_back(n, std::vector<Bytes>{});
        fan_records.back().second.push_back(std::move(v));
        last = n;
      } else {
        const std::uint32_t id = out.intern(h);
        auto& list = out.values_[id];
        if (id != last) list.clear();
        list.push_back(std::move(v));
        last = id;
      }
      pos += H + 4 + L;
    }
  }
  if (out.fan_) {
    // A later record group of the same key replaces an earlier one.
    std::unordered_map<std::uint32_t, std::size_t> latest;
    for (std::size_t i = 0; i < fan_records.size(); ++i) latest[fan_records[i].first] = i;
    FanOut& fan = *out.fan_;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < fan_records.size(); ++i)
      if (latest[fan_records[i].first] == i) order.push_back(i);
    // Values are numbered in record order; their measures are taken on several threads.
    struct Computed {
      features::Measures m;
      std::vector<std::uint32_t> sx, mp;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> value_at;  // (record, slot)
    for (std::size_t i : order) {
      auto& [n, texts] = fan_records[i];
      FanOut::FileState& st = fan.state(n);
      st.owned = std::move(texts);
      for (std::uint32_t slot = 0; slot < st.owned.size(); ++slot) {
        const auto v = static_cast<std::uint32_t>(fan.values_.size());
        fan.values_.push_back(FanOut::Value{n, slot, 0, 0, true});
        st.record.push_back(v);
      }
      fan.live_values_ += static_cast<std::uint32_t>(st.owned.size());
      if (!st.owned.empty()) ++fan.records_;
    }
    if (fan.features_) {
      std::vector<Computed> computed(fan.values_.size());
      const unsigned workers = std::min(8u, util::worker_count());
      std::vector<features::TrigramSet> seen(workers);
      std::vector<features::CodeMemo> memos(workers);
      util::parallel_for(fan.values_.size(), workers, [&](std::size_t v, unsigned w) {
        const auto& val = fan.values_[v];
        std::string scratch;
        const std::string_view text = features::repaired(fan.files_.at(val.file).owned[val.slot], scratch);
        computed[v].m = features::measure(text, seen[w]);
        features::phonetic_codes(text, memos[w], computed[v].sx, computed[v].mp);
      });
      for (std::uint32_t v = 0; v < computed.size(); ++v) {
        fan.values_[v].char_len = computed[v].m.char_len;
        fan.values_[v].distinct_trigrams = computed[v].m.distinct_trigrams;
        for (auto c : computed[v].sx) fan.soundex_[c].push(v);
        for (auto c : computed[v].mp) fan.metaphone_[c].push(v);
      }
      // A file's entries are the keys of its values when their counts agree (a file written by
      // inserts of whole records); anything else is checked on the text.
      for (auto& [n, st] : fan.files_) {
        std::uint64_t sum = 0;
        bool utf8 = true;
        for (std::uint32_t i = 0; i < st.record.size(); ++i) {
          sum += fan.values_[st.record[i]].distinct_trigrams;
          utf8 &= util::valid_utf8(st.owned[i]);
        }
        if (!utf8 || sum != st.entries) continue;
        for (std::uint32_t v : st.record) fan.values_[v].keyed = true;
      }
    }
    out.nvt_stale_ = E > 0;
    return out;
  }
  out.nvt_stale_ = true;
  out.rebuild_nvt();
  return out;
}

// --- Delta files --------------------------------------------------------------------------------------

FieldIndex FieldIndex::subset(const std::vector<Bytes>& file_hashes) const {
  full();
  FieldIndex out(field_name_, copy_for_nvt(*converter_));
  out.bucket_count_ = bucket_count_;
  if (!fan_) out.buckets_.assign(bucket_count_, {});
  if (fan_) {
    std::vector<std::uint32_t> wanted_groups;
    std::vector<std::uint32_t> numbers;
    for (const auto& h : file_hashes) {
      auto n = file_keys::find(h);
      if (!n) continue;
      const auto* e = fan_->files_.get(*n);
      if (!e) continue;
      numbers.push_back(*n);
      wanted_groups.insert(wanted_groups.end(), e->second.groups.begin(), e->second.groups.end());
    }
    auto keys = fan_->group_keys(&wanted_groups);
    for (std::uint32_t n : numbers) {
      const auto& st = fan_->files_.at(n);
      out.fan_->set_record(n, st.texts().to_bytes());
      for (std::uint32_t g : st.groups) {
        std::vector<std::uint32_t> mine;
        for (std::uint32_t k : keys[g]) mine.push_back(out.fan_->key_of(fan_->key_pos_[k]));
        out.fan_->add_group(n, std::move(mine));
      }
    }
    out.nvt_stale_ = true;
    return out;
  }
  std::unordered_map<std::uint32_t, std::uint32_t> ids;
  for (const auto& h : file_hashes)
    if (auto id = find_file(h)) ids.emplace(*id, out.intern(h));
  for (std::size_t b = 0; b < buckets_.size(); ++b)
    for (const auto& e : buckets_[b])
      if (auto it = ids.find(e.file); it != ids.end()) {
        out.buckets_[b].push_back({e.scalar, it->second});
        auto& mine = out.file_buckets_[it->second];
        if (mine.empty() || mine.back() != b) mine.push_back(static_cast<std::uint32_t>(b));
        ++out.entry_counts_[it->second];
        ++out.entry_total_;
      }
  for (const auto& [id, mine] : ids)
    if (auto it = values_.find(id); it != values_.end()) out.values_[mine] = it->second;
  out.nvt_stale_ = true;
  return out;
}

void FieldIndex::overlay(const FieldIndex& newer) {
  full();
  newer.full();
  by_number_.reset();
  std::vector<ByteView> files;
  newer.for_each_value([&](ByteView h, ValueList) { files.push_back(h); });
  if (files.empty()) return;
  for (ByteView h : files) remove(h);
  if (fan_ && newer.fan_) {
    std::vector<std::uint32_t> groups;
    for (ByteView h : files) {
      const auto& st = newer.fan_->files_.at(*file_keys::find(h));
      groups.insert(groups.end(), st.groups.begin(), st.groups.end());
    }
    auto keys = newer.fan_->group_keys(&groups);
    for (ByteView h : files) {
      const std::uint32_t n = *file_keys::find(h);
      const auto& st = newer.fan_->files_.at(n);
      fan_->set_record(n, st.texts().to_bytes());
      for (std::uint32_t g : st.groups) {
        std::vector<std::uint32_t> mine;
        for (std::uint32_t k : keys[g]) mine.push_back(fan_->key_of(newer.fan_->key_pos_[k]));
        fan_->add_group(n, std::move(mine));
      }
    }
    nvt_stale_ = true;
    return;
  }
  // Plain indexes: the newer entries of each file, in their order.
  std::unordered_map<std::string_view, std::vector<double>> positions;
  for (std::size_t b = 0; b < newer.buckets_.size(); ++b)
    for (const auto& e : newer.buckets_[b]) positions[view_of(newer.files_[e.file])].push_back(e.scalar);
  for (ByteView h : files) {
    const std::uint32_t id = intern(h);
    values_[id] = newer.values_of(h)->to_bytes();
    insert_keys(id, positions[view_of(h)]);
  }
}

}  // namespace ymradb::index

namespace ymradb::index {

bool FieldIndex::entries_follow_values(ByteView h) const {
  return layered_.empty() || !layered_.contains(Bytes(h.begin(), h.end()));
}

}  // namespace ymradb::index

// --- Images -------------------------------------------------------------------------------------------

namespace ymradb::index {
namespace {

constexpr std::string_view kImageMagic = "YMRAFAN2";
constexpr std::string_view kOldImageMagic = "YMRAFAN1";

// Reads an image's tables; every read checks the bounds.
struct Reader {
  ByteView b;
  std::size_t pos = 0;
  bool ok = true;
  bool need(std::size_t n) {
    if (!ok || b.size() - pos < n) ok = false;
    return ok;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    const auto v = engine::get_u32(b.data() + pos);
    pos += 4;
    return v;
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    const auto v = engine::get_u64(b.data() + pos);
    pos += 8;
    return v;
  }
  ByteView take(std::size_t n) {
    if (!need(n)) return {};
    ByteView v = b.subspan(pos, n);
    pos += n;
    return v;
  }
};

}  // namespace

// The image's layout, little-endian. Everything before the lists is its tables, read at once:
//   "YMRAFAN2"; u64 L, where the lists begin;
//   u32 + the mirror; u32 + the field name; u32 + the converter; u64 bucket count;
//   u32 files, each u32 + its file key; u32 groups, each u32 file (its place above) and u32 entries;
//   u32 keys, each f64 position, u32 count, u32 last number and u32 bytes of its list;
//   u32 values, each u32 file, u32 slot, u32 characters, u32 distinct trigrams, u8 keyed and
//   u32 bytes of its text;
//   u32 Soundex codes, each u32 code, u32 count, u32 last number, u32 bytes; the same for the
//   double-metaphone codes;
// then at L: the key lists in key order, the Soundex lists, the double-metaphone lists and the texts
// in value order, to the image's end. A list is read, and a text, only when a query needs it.
// Older images ("YMRAFAN1", lists and texts among the tables) are read whole.
// The lists' bytes are written as they are held when no group or value has died; otherwise they
// are renumbered on the way out.
Bytes FieldIndex::serialize_image(ByteView mirror) const {
  Bytes out;
  if (!fan_) return out;
  const FanOut& f = *fan_;
  f.read_whole();
  f.full();
  out.reserve(64 + mirror.size());
  for (char c : kImageMagic) out.push_back(static_cast<std::uint8_t>(c));
  engine::append_u64(out, 0);  // where the lists begin, known at the end of the tables
  engine::append_u32(out, static_cast<std::uint32_t>(mirror.size()));
  engine::append_bytes(out, mirror);
  engine::append_u32(out, static_cast<std::uint32_t>(field_name_.size()));
  out.insert(out.end(), field_name_.begin(), field_name_.end());
  const Bytes conv = converter_->serialize();
  engine::append_u32(out, static_cast<std::uint32_t>(conv.size()));
  engine::append_bytes(out, conv);
  engine::append_u64(out, bucket_count_);
  // Files in first-seen order; groups and values renumbered over the live ones.
  std::unordered_map<std::uint32_t, std::uint32_t> file_index;
  engine::append_u32(out, static_cast<std::uint32_t>(f.file_order_.size()));
  for (std::uint32_t n : f.file_order_) {
    const ByteView k = file_keys::key(n);
    engine::append_u32(out, static_cast<std::uint32_t>(k.size()));
    engine::append_bytes(out, k);
    file_index.emplace(n, static_cast<std::uint32_t>(file_index.size()));
  }
  std::vector<std::uint32_t> group_map(f.group_file_.size(), UINT32_MAX);
  std::vector<std::uint32_t> live_groups;
  for (std::uint32_t g = 0; g < f.group_file_.size(); ++g)
    if (f.group_live_[g]) {
      group_map[g] = static_cast<std::uint32_t>(live_groups.size());
      live_groups.push_back(g);
    }
  const bool groups_dense = live_groups.size() == f.group_file_.size();
  engine::append_u32(out, static_cast<std::uint32_t>(live_groups.size()));
  for (std::uint32_t g : live_groups) {
    engine::append_u32(out, file_index.at(f.group_file_[g]));
    engine::append_u32(out, f.group_size_[g]);
  }
  std::vector<PackedList> renumbered(groups_dense ? 0 : f.key_pos_.size());
  for (std::uint32_t k = 0; k < renumbered.size(); ++k)
    f.postings(k).for_each([&](std::uint32_t g) {
      if (group_map[g] != UINT32_MAX) renumbered[k].push(group_map[g]);
    });
  auto key_list = [&](std::uint32_t k) -> const PackedList& { return groups_dense ? f.postings(k) : renumbered[k]; };
  auto put_entry = [&](const PackedList& list) {
    engine::append_u32(out, list.size());
    engine::append_u32(out, list.size() > 0 ? list.last_ : 0);
    engine::append_u32(out, static_cast<std::uint32_t>(list.bytes()));
  };
  engine::append_u32(out, static_cast<std::uint32_t>(f.key_pos_.size()));
  for (std::uint32_t k = 0; k < f.key_pos_.size(); ++k) {
    std::uint64_t bits;
    std::memcpy(&bits, &f.key_pos_[k], 8);
    engine::append_u64(out, bits);
    put_entry(key_list(k));
  }
  std::vector<std::uint32_t> value_map(f.values_.size(), UINT32_MAX);
  std::vector<ByteView> texts;  // of the live values, in order
  for (std::uint32_t v = 0; v < f.values_.size(); ++v) {
    if (!f.values_[v].live) continue;
    value_map[v] = static_cast<std::uint32_t>(texts.size());
    const ValueList held = f.files_.at(f.values_[v].file).texts();
    texts.push_back(f.values_[v].slot < held.size() ? held[f.values_[v].slot] : ByteView());
  }
  engine::append_u32(out, static_cast<std::uint32_t>(texts.size()));
  for (std::uint32_t v = 0; v < f.values_.size(); ++v) {
    if (!f.values_[v].live) continue;
    const auto& val = f.values_[v];
    engine::append_u32(out, file_index.at(val.file));
    engine::append_u32(out, val.slot);
    engine::append_u32(out, val.char_len);
    engine::append_u32(out, val.distinct_trigrams);
    engine::append_u8(out, val.keyed ? 1 : 0);
    engine::append_u32(out, static_cast<std::uint32_t>(texts[value_map[v]].size()));
  }
  std::vector<PackedList> code_lists;
  for (const auto* codes : {&f.soundex_, &f.metaphone_}) {
    std::vector<std::uint32_t> order;
    for (const auto& [code, _] : *codes) order.push_back(code);
    std::sort(order.begin(), order.end());
    engine::append_u32(out, static_cast<std::uint32_t>(order.size()));
    for (std::uint32_t code : order) {
      PackedList& list = code_lists.emplace_back();
      f.ready(codes->at(code)).for_each([&](std::uint32_t v) {
        if (value_map[v] != UINT32_MAX) list.push(value_map[v]);
      });
      engine::append_u32(out, code);
      put_entry(list);
    }
  }
  engine::put_u64(out.data() + kImageMagic.size(), out.size());
  std::size_t total = out.size();
  for (std::uint32_t k = 0; k < f.key_pos_.size(); ++k) total += key_list(k).bytes();
  for (const auto& list : code_lists) total += list.bytes();
  for (ByteView t : texts) total += t.size();
  out.reserve(total);
  auto put_bytes = [&](const PackedList& list) {
    list.for_bytes([&](ByteView part) { out.insert(out.end(), part.begin(), part.end()); });
  };
  for (std::uint32_t k = 0; k < f.key_pos_.size(); ++k) put_bytes(key_list(k));
  for (const auto& list : code_lists) put_bytes(list);
  for (ByteView t : texts) engine::append_bytes(out, t);
  return out;
}

std::optional<FieldIndex> FieldIndex::deserialize_image(ByteView bytes, ByteView mirror,
                                                        std::shared_ptr<const void> owner) {
  if (bytes.size() >= kOldImageMagic.size() &&
      std::memcmp(bytes.data(), kOldImageMagic.data(), kOldImageMagic.size()) == 0)
    return read_old_image(bytes, mirror, std::move(owner));
  const bool kept = owner != nullptr;
  auto out = open_image(std::make_shared<HeldBytes>(bytes, std::move(owner)), mirror);
  // Without an owner nothing may view the bytes; with one, texts that are less than half of the
  // image are not worth holding it for.
  if (out && (!kept || out->fan_->viewed_bytes_ * 2 < bytes.size())) out->fan_->own_image();
  return out;
}

std::optional<FieldIndex> FieldIndex::open_image(std::shared_ptr<const ImageBytes> image, ByteView mirror) {
  const ByteView all = image->bytes();
  constexpr std::size_t kHead = 16;  // the magic and where the lists begin
  if (all.size() < kImageMagic.size() || !image->load(0, std::min(all.size(), kHead))) return std::nullopt;
  if (std::memcmp(all.data(), kOldImageMagic.data(), kOldImageMagic.size()) == 0) {
    if (!image->load(0, all.size())) return std::nullopt;
    return read_old_image(all, mirror, std::move(image));
  }
  if (all.size() < kHead || std::memcmp(all.data(), kImageMagic.data(), kImageMagic.size()) != 0) return std::nullopt;
  const std::uint64_t lists_at = engine::get_u64(all.data() + kImageMagic.size());
  if (lists_at < kHead || lists_at > all.size() || !image->load(0, lists_at)) return std::nullopt;
  Reader r{all.first(lists_at), kHead};
  const ByteView m = r.take(r.u32());
  if (!r.ok || m.size() != mirror.size() || !std::equal(m.begin(), m.end(), mirror.begin())) return std::nullopt;
  const ByteView name = r.take(r.u32());
  const ByteView conv = r.take(r.u32());
  const std::uint64_t bucket_count = r.u64();
  if (!r.ok || bucket_count == 0) return std::nullopt;
  auto converter = ScalarConverter::deserialize(conv);
  if (!converter || !fans_out(**converter)) return std::nullopt;
  FieldIndex out(std::string(name.begin(), name.end()), std::move(*converter));
  out.bucket_count_ = bucket_count;
  FanOut& f = *out.fan_;
  auto lazy = std::make_shared<LazyImage>(image);
  // Counts are reserved for up front, bounded by the bytes left (a damaged count may be anything).
  auto reserve = [&](std::uint32_t count, std::size_t min_bytes) {
    return std::min<std::size_t>(count, (r.b.size() - std::min(r.pos, r.b.size())) / min_bytes);
  };
  // The value and group tables grow with the first change (a delta file read at a start): room
  // for it, or the whole table is copied into fresh memory then (unused room is never touched).
  auto with_room = [](std::size_t n) { return n + std::max<std::size_t>(1024, n / 8); };
  const std::uint32_t files = r.u32();
  // The files' tables are left as read (see FanOut::Placed): their states are built only for a use
  // that needs them.
  auto placed = std::make_shared<FanOut::Placed>();
  FanOut::Placed& p = *placed;
  p.base = all.data();
  {
    // Numbered a batch at a time: a list of all the keys would be megabytes of fresh memory.
    constexpr std::size_t kBatch = 4096;
    std::vector<ByteView> batch;
    batch.reserve(std::min<std::size_t>(kBatch, reserve(files, 4)));
    p.numbers.reserve(reserve(files, 4));
    auto number = [&] {
      const std::vector<std::uint32_t> got = file_keys::intern_all(batch);
      p.numbers.insert(p.numbers.end(), got.begin(), got.end());
      batch.clear();
    };
    for (std::uint32_t i = 0; i < files && r.ok; ++i) {
      const ByteView k = r.take(r.u32());
      if (!r.ok) break;
      batch.push_back(k);
      if (batch.size() == kBatch) number();
    }
    if (!r.ok) return std::nullopt;
    number();
    const std::uint32_t most = p.numbers.empty() ? 0 : *std::max_element(p.numbers.begin(), p.numbers.end());
    p.dense = most < 2 * p.numbers.size() + 4096;
    if (p.dense) p.by_number.assign(std::size_t{most} + 1, UINT32_MAX);
    else p.places.reset(p.numbers.size());
    for (std::uint32_t at = 0; at < p.numbers.size(); ++at)
      if (!p.put(p.numbers[at], at)) return std::nullopt;  // a file named twice
  }
  const std::size_t file_count = p.numbers.size();
  const std::uint32_t groups = r.u32();
  f.group_file_.reserve(with_room(reserve(groups, 8)));
  f.group_live_.reserve(f.group_file_.capacity());
  f.group_size_.reserve(f.group_file_.capacity());
  for (std::uint32_t g = 0; g < groups && r.ok; ++g) {
    const std::uint32_t fi = r.u32(), size = r.u32();
    if (!r.ok || fi >= file_count) return std::nullopt;
    f.group_file_.push_back(p.numbers[fi]);
    f.group_live_.push_back(1);
    f.group_size_.push_back(size);
    f.live_entries_ += size;
  }
  p.groups = static_cast<std::uint32_t>(f.group_file_.size());
  // A list's bytes follow the previous list's; each is only viewed here (and checked when used).
  std::size_t at = lists_at;
  auto take_list = [&](PackedList& list, std::uint32_t bound) {
    const std::uint32_t count = r.u32(), last = r.u32(), length = r.u32();
    if (!r.ok || length > all.size() - at || (count == 0) != (length == 0) || (count > 0 && last >= bound)) return false;
    list.base_ = all.subspan(at, length);
    list.count_ = count;
    list.last_ = last;
    if (length > 0) lazy->add_list(list.base_, count, last, bound);
    at += length;
    return true;
  };
  const std::uint32_t keys = r.u32();
  {
    const std::size_t n = reserve(keys, 20);
    f.key_pos_.reserve(n);
    f.key_next_.reserve(n);
    f.key_list_.reserve(n);
    f.cells_.reserve(n);
  }
  for (std::uint32_t k = 0; k < keys && r.ok; ++k) {
    const std::uint64_t bits = r.u64();
    double pos;
    std::memcpy(&pos, &bits, 8);
    if (!r.ok || f.key_of(pos) != k || !take_list(f.key_list_[k], groups)) return std::nullopt;
  }
  const std::uint32_t values = r.u32();
  f.values_.reserve(with_room(reserve(values, 21)));
  std::vector<std::uint32_t> text_length;
  text_length.reserve(reserve(values, 21));
  p.values.assign(file_count, {});
  // Whether each file's values follow one another (as every writer leaves them).
  bool one_after_another = true;
  for (std::uint32_t v = 0; v < values && r.ok; ++v) {
    FanOut::Value val;
    const std::uint32_t fi = r.u32();
    val.slot = r.u32();
    val.char_len = r.u32();
    val.distinct_trigrams = r.u32();
    const ByteView keyed = r.take(1);
    text_length.push_back(r.u32());
    // A value's slot is its place among its file's values.
    if (!r.ok || fi >= file_count || val.slot != p.values[fi].count) return std::nullopt;
    auto& mine = p.values[fi];
    if (mine.count == 0) mine.first = v;
    else if (mine.first + mine.count != v) one_after_another = false;
    ++mine.count;
    val.file = p.numbers[fi];
    val.keyed = keyed[0] != 0;
    f.values_.push_back(val);
  }
  for (auto* codes : {&f.soundex_, &f.metaphone_}) {
    const std::uint32_t count = r.u32();
    for (std::uint32_t i = 0; i < count && r.ok; ++i) {
      const std::uint32_t code = r.u32();
      auto [it, fresh] = codes->try_emplace(code);
      if (!r.ok || !fresh || !take_list(it->second, values)) return std::nullopt;
    }
  }
  if (!r.ok || r.pos != lists_at) return std::nullopt;
  lazy->lists_added();
  for (const auto& mine : p.values) {
    f.live_values_ += mine.count;
    if (mine.count > 0) ++f.records_;
  }
  // Each value's text, in value order.
  std::uint64_t text_bytes = 0;
  p.text_at.reserve(f.values_.size() + 1);
  for (std::uint32_t length : text_length) {
    if (length > all.size() - at) return std::nullopt;
    p.text_at.push_back(at);
    at += length;
    text_bytes += length;
  }
  p.text_at.push_back(at);
  if (at != all.size()) return std::nullopt;
  if (image->complete()) {
    if (!lazy->check_all()) return std::nullopt;
    lazy->mark_complete();
  }
  f.image_bytes_ = f.viewed_bytes_ = text_bytes;
  f.image_ = lazy;
  f.lazy_ = std::move(lazy);
  f.placed_ = std::move(placed);
  f.built_.done.store(false, std::memory_order_release);
  // Values of a file apart from one another are only found through its state.
  if (!one_after_another) f.full();
  out.nvt_stale_ = f.live_entries_ > 0;
  return out;
}

bool FieldIndex::image_layout_is_older(ByteView image) {
  return image.size() >= kOldImageMagic.size() &&
         std::memcmp(image.data(), kOldImageMagic.data(), kOldImageMagic.size()) == 0;
}

engine::Result<void> FieldIndex::load_all() const {
  if (!fan_ || !fan_->lazy_) return {};
  return fan_->lazy_->load_all();
}

std::optional<EngineError> FieldIndex::read_error() const {
  if (!fan_) return std::nullopt;
  return fan_->read_error();
}

// An image of the older layout, read whole.
std::optional<FieldIndex> FieldIndex::read_old_image(ByteView bytes, ByteView mirror, std::shared_ptr<const void> owner) {
  Reader r{bytes};
  if (!r.need(kOldImageMagic.size()) || std::memcmp(bytes.data(), kOldImageMagic.data(), kOldImageMagic.size()) != 0)
    return std::nullopt;
  r.pos = kOldImageMagic.size();
  const ByteView m = r.take(r.u32());
  if (!r.ok || m.size() != mirror.size() || !std::equal(m.begin(), m.end(), mirror.begin())) return std::nullopt;
  const ByteView name = r.take(r.u32());
  const ByteView conv = r.take(r.u32());
  const std::uint64_t bucket_count = r.u64();
  if (!r.ok || bucket_count == 0) return std::nullopt;
  auto converter = ScalarConverter::deserialize(conv);
  if (!converter || !fans_out(**converter)) return std::nullopt;
  FieldIndex out(std::string(name.begin(), name.end()), std::move(*converter));
  out.bucket_count_ = bucket_count;
  FanOut& f = *out.fan_;
  // Every number of a list ends inside it, so that reading one never runs past its bytes.
  auto list_ends = [](ByteView data) { return data.empty() || (data.back() & 0x80) == 0; };
  // With an owner the lists stay in the image too (copied at the end when the texts are not kept).
  const bool in_place = owner != nullptr;
  auto keep_list = [&](PackedList& list, ByteView data) {
    if (in_place) list.base_ = data;
    else list.data_.assign(data.begin(), data.end());
  };
  // Counts are reserved for up front (bounded by the bytes left, as a damaged count may be
  // anything): growing tables would copy them again and again into fresh memory.
  auto reserve = [&](std::uint32_t count, std::size_t min_bytes) {
    return std::min<std::size_t>(count, (bytes.size() - std::min(r.pos, bytes.size())) / min_bytes);
  };
  const std::uint32_t files = r.u32();
  std::vector<std::uint32_t> numbers;
  numbers.reserve(reserve(files, 4));
  f.files_.reserve(numbers.capacity());
  f.file_order_.reserve(numbers.capacity());
  {
    std::vector<ByteView> keys_of_files;
    keys_of_files.reserve(numbers.capacity());
    for (std::uint32_t i = 0; i < files && r.ok; ++i) {
      const ByteView k = r.take(r.u32());
      if (r.ok) keys_of_files.push_back(k);
    }
    numbers = file_keys::intern_all(keys_of_files);
    for (std::uint32_t n : numbers) f.state(n);
  }
  const std::uint32_t groups = r.u32();
  f.group_file_.reserve(reserve(groups, 8));
  f.group_live_.reserve(f.group_file_.capacity());
  f.group_size_.reserve(f.group_file_.capacity());
  for (std::uint32_t g = 0; g < groups && r.ok; ++g) {
    const std::uint32_t fi = r.u32(), size = r.u32();
    if (!r.ok || fi >= numbers.size()) return std::nullopt;
    f.group_file_.push_back(numbers[fi]);
    f.group_live_.push_back(1);
    f.group_size_.push_back(size);
    auto& st = f.files_.at(numbers[fi]);
    st.groups.push_back(g);
    st.entries += size;
    f.live_entries_ += size;
  }
  const std::uint32_t keys = r.u32();
  {
    const std::size_t n = reserve(keys, 16);
    f.key_pos_.reserve(n);
    f.key_next_.reserve(n);
    f.key_list_.reserve(n);
    f.cells_.reserve(n);
  }
  for (std::uint32_t k = 0; k < keys && r.ok; ++k) {
    const std::uint64_t bits = r.u64();
    double p;
    std::memcpy(&p, &bits, 8);
    const std::uint32_t key = f.key_of(p);
    const std::uint32_t count = r.u32();
    const ByteView data = r.take(r.u32());
    if (!r.ok || key != k || !list_ends(data)) return std::nullopt;
    PackedList& list = f.key_list_[key];
    keep_list(list, data);
    list.count_ = count;
  }
  // Each list's last number (which later pushes continue from), checked to name a group or value
  // of the image: decoding every list is most of the work of a load, so it is spread over threads
  // at the end.
  std::vector<std::pair<PackedList*, std::uint32_t>> to_check;  // a list, the bound of its numbers
  to_check.reserve(f.key_list_.size());
  for (auto& list : f.key_list_) to_check.emplace_back(&list, groups);
  const std::uint32_t values = r.u32();
  f.values_.reserve(reserve(values, 17));
  for (std::uint32_t v = 0; v < values && r.ok; ++v) {
    FanOut::Value val;
    const std::uint32_t fi = r.u32();
    val.slot = r.u32();
    val.char_len = r.u32();
    val.distinct_trigrams = r.u32();
    const ByteView keyed = r.take(1);
    if (!r.ok || fi >= numbers.size()) return std::nullopt;
    val.file = numbers[fi];
    val.keyed = keyed[0] != 0;
    f.values_.push_back(val);
    f.files_.at(val.file).record.push_back(v);
  }
  // The texts are most of an image. With an owner the index views them instead of copying each:
  // in the image itself when they are at least half of it (so the image held is at most twice their
  // size), else in one copy of their section. Without an owner each becomes its own allocation,
  // whose first touch of fresh memory costs a page fault apiece: their bounds are found first, then
  // they are copied out on several threads.
  std::vector<std::pair<FanOut::FileState*, std::size_t>> texts_at;  // a file's state, its first text
  texts_at.reserve(numbers.size());
  std::uint64_t text_bytes = 0;
  const std::size_t texts_from = r.pos;
  for (std::uint32_t n : numbers) {
    auto& st = f.files_.at(n);
    const std::uint32_t count = r.u32();
    if (!r.ok || count != st.record.size()) return std::nullopt;
    texts_at.emplace_back(&st, r.pos);
    for (std::uint32_t i = 0; i < count && r.ok; ++i) text_bytes += r.take(r.u32()).size();
    f.live_values_ += count;
    if (count > 0) ++f.records_;
  }
  if (!r.ok) return std::nullopt;
  const bool view = in_place && text_bytes * 2 >= bytes.size();
  if (in_place) {
    ByteView home = bytes;
    std::size_t shift = 0;
    if (!view) {
      auto section = std::make_shared<const Bytes>(bytes.begin() + static_cast<std::ptrdiff_t>(texts_from),
                                                   bytes.begin() + static_cast<std::ptrdiff_t>(r.pos));
      home = *section;
      shift = texts_from;
      f.image_ = std::move(section);
    }
    for (auto& [st, at] : texts_at) {
      Reader t{home, at - shift};
      st->viewed.reserve(st->record.size());
      for (std::size_t k = 0; k < st->record.size(); ++k) st->viewed.push_back(t.take(t.u32()));
    }
    f.image_bytes_ = home.size();
    f.viewed_bytes_ = text_bytes;
  } else {
    constexpr std::size_t kFilesPerTask = 256;
    util::parallel_for((texts_at.size() + kFilesPerTask - 1) / kFilesPerTask, std::min(8u, util::worker_count()),
                       [&](std::size_t task) {
                         const std::size_t end = std::min(texts_at.size(), (task + 1) * kFilesPerTask);
                         for (std::size_t i = task * kFilesPerTask; i < end; ++i) {
                           auto& [st, at] = texts_at[i];
                           Reader t{bytes, at};
                           st->owned.reserve(st->record.size());
                           for (std::size_t k = 0; k < st->record.size(); ++k) {
                             const ByteView v = t.take(t.u32());
                             st->owned.emplace_back(v.begin(), v.end());
                           }
                         }
                       });
  }
  for (auto* codes : {&f.soundex_, &f.metaphone_}) {
    const std::uint32_t count = r.u32();
    for (std::uint32_t i = 0; i < count && r.ok; ++i) {
      const std::uint32_t code = r.u32();
      const std::uint32_t n = r.u32();
      const ByteView data = r.take(r.u32());
      if (!r.ok) break;
      if (!list_ends(data)) return std::nullopt;
      PackedList& list = (*codes)[code];
      keep_list(list, data);
      list.count_ = n;
      to_check.emplace_back(&list, values);
    }
  }
  if (!r.ok) return std::nullopt;
  std::atomic<bool> beyond{false};
  constexpr std::size_t kListsPerTask = 64;
  util::parallel_for((to_check.size() + kListsPerTask - 1) / kListsPerTask, std::min(8u, util::worker_count()),
                     [&](std::size_t task) {
                       const std::size_t end = std::min(to_check.size(), (task + 1) * kListsPerTask);
                       for (std::size_t i = task * kListsPerTask; i < end; ++i) {
                         auto [list, bound] = to_check[i];
                         std::uint32_t last = 0;
                         list->for_each([&](std::uint32_t v) { last = v; });
                         if (list->count_ > 0 && last >= bound) beyond = true;
                         list->last_ = last;
                       }
                     });
  if (beyond) return std::nullopt;
  if (view) {
    f.image_ = std::move(owner);
  } else if (in_place) {  // the image is not kept: its lists are copied
    for (auto& list : f.key_list_) list.own();
    for (auto* codes : {&f.soundex_, &f.metaphone_})
      for (auto& [code, list] : *codes) list.own();
  }
  out.nvt_stale_ = f.live_entries_ > 0;
  return out;
}

}  // namespace ymradb::index
