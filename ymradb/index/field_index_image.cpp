// The fan-out index's image: written whole, opened to be read in part.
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

#include "ymradb/index/field_codec.h"
#include "ymradb/index/file_keys.h"
#include "ymradb/index/lazy_image.h"
#include "ymradb/index/text_features.h"
#include "ymradb/index/value_bytes.h"
#include "ymradb/util/parallel.h"
#include "ymradb/util/text.h"

// --- Images -------------------------------------------------------------------------------------------

namespace ymradb::index {

using engine::EngineError;
using namespace field_codec;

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
