#include "ymradb/index/field_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "ymradb/index/value_bytes.h"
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

FieldIndex::FieldIndex(std::string field_name, std::unique_ptr<ScalarConverter> converter)
    : field_name_(std::move(field_name)), converter_(std::move(converter)), buckets_(kBuckets),
      nvt_(copy_for_nvt(*converter_), kBuckets) {}

FieldIndex::FieldIndex(const FieldIndex& o)
    : field_name_(o.field_name_), converter_(copy_for_nvt(*o.converter_)), buckets_(o.buckets_),
      entry_total_(o.entry_total_), file_buckets_(o.file_buckets_), nvt_(o.nvt_), nvt_stale_(o.nvt_stale_),
      files_(o.files_), values_(o.values_), entry_counts_(o.entry_counts_) {
  file_ids_.reserve(files_.size());
  for (std::uint32_t id = 0; id < files_.size(); ++id)
    file_ids_.emplace(std::string_view(reinterpret_cast<const char*>(files_[id].data()), files_[id].size()), id);
}

std::uint64_t FieldIndex::bucket_index(double position) const {
  return NVT::bucket_of_position(position, buckets_.size());
}

namespace {
std::string_view view_of(ByteView h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }
}  // namespace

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
  auto it = file_ids_.find(view_of(h));
  if (it == file_ids_.end()) return std::nullopt;
  return it->second;
}

const std::vector<Bytes>* FieldIndex::values_of(ByteView h) const {
  auto id = find_file(h);
  if (!id) return nullptr;
  auto it = values_.find(*id);
  return it == values_.end() || it->second.empty() ? nullptr : &it->second;
}

const Bytes* FieldIndex::value_of(ByteView h) const {
  auto v = values_of(h);
  return v ? &v->back() : nullptr;
}

std::vector<ByteView> FieldIndex::indexed_files() const {
  std::vector<ByteView> out;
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
  const std::uint32_t id = intern(h);
  values_[id] = {Bytes(value.begin(), value.end())};
  std::vector<double> positions;
  for (const auto& key : converter_->expand_keys(value)) positions.push_back(converter_->to_scalar(key));
  insert_keys(id, std::move(positions));
}

void FieldIndex::insert_all(ByteView h, const std::vector<Bytes>& values) {
  if (values.empty()) return;
  const std::uint32_t id = intern(h);
  values_[id] = values;
  std::vector<double> positions;
  for (const auto& value : values)
    for (const auto& key : converter_->expand_keys(value)) positions.push_back(converter_->to_scalar(key));
  insert_keys(id, std::move(positions));
}

void FieldIndex::remove(ByteView h) {
  auto id = find_file(h);
  if (!id) return;
  values_.erase(*id);
  if (entry_counts_[*id] == 0) return;
  for (std::uint32_t b : file_buckets_[*id])
    std::erase_if(buckets_[b], [&](const IndexEntry& e) { return e.file == *id; });
  file_buckets_[*id].clear();
  entry_total_ -= entry_counts_[*id];
  entry_counts_[*id] = 0;
  nvt_stale_ = true;
}

void FieldIndex::rebuild_nvt() const {
  std::vector<NvtBucket> table(buckets_.size());
  std::uint64_t first = 0;
  for (std::size_t b = 0; b < buckets_.size(); ++b) {
    if (!buckets_[b].empty()) table[b] = {first, static_cast<std::uint32_t>(buckets_[b].size())};
    first += buckets_[b].size();
  }
  nvt_.set_buckets(std::move(table));
  nvt_stale_ = false;
}

template <class Keep>
std::vector<EntryRef> FieldIndex::scan_buckets(std::uint64_t first, std::uint64_t last, Keep&& keep) const {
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
  const std::uint64_t b = NVT::bucket_of_position(nvt_.converter().to_scalar(v), buckets_.size());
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
  const std::uint64_t b = bucket_index(x);
  return scan_buckets(b, b, [&](const IndexEntry& e) { return std::fabs(e.scalar - x) < 1e-10; });
}

Bytes FieldIndex::serialize(std::size_t hash_len) const {
  if (nvt_stale_) rebuild_nvt();
  const Bytes conv = converter_->serialize();
  const Bytes table = nvt_.serialize();
  Bytes out;
  out.reserve(19 + field_name_.size() + conv.size() + table.size() + entry_total_ * (8 + hash_len));
  engine::append_u8(out, 0);
  engine::append_u16(out, static_cast<std::uint16_t>(field_name_.size()));
  out.insert(out.end(), field_name_.begin(), field_name_.end());
  engine::append_u32(out, static_cast<std::uint32_t>(conv.size()));
  engine::append_bytes(out, conv);
  engine::append_u32(out, static_cast<std::uint32_t>(table.size()));
  engine::append_bytes(out, table);
  engine::append_u32(out, static_cast<std::uint32_t>(entry_total_));
  for (const auto& bucket : buckets_)
    for (const auto& e : bucket) {
      std::uint64_t bits;
      std::memcpy(&bits, &e.scalar, 8);
      engine::append_u64(out, bits);
      engine::append_bytes(out, files_[e.file]);
    }
  std::vector<std::uint32_t> ids;
  std::uint32_t records = 0;
  for (const auto& [id, v] : values_) {
    ids.push_back(id);
    records += static_cast<std::uint32_t>(v.size());
  }
  std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return compare(files_[a], files_[b]) < 0; });
  engine::append_u32(out, records);
  for (std::uint32_t id : ids) {
    for (const Bytes& v : values_.at(id)) {
      engine::append_bytes(out, files_[id]);
      engine::append_u32(out, static_cast<std::uint32_t>(v.size()));
      engine::append_bytes(out, v);
    }
  }
  return out;
}

engine::Result<FieldIndex> FieldIndex::deserialize(ByteView b, std::size_t H) {
  auto corrupt = [](std::string reason) { return engine::fail(EngineError::corrupt_entry(0, std::move(reason))); };
  if (b.empty()) return corrupt("FieldIndex data is empty");
  if (b[0] != 0) return engine::fail(EngineError::invalid_entry_version(b[0]));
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
  const std::uint64_t R = b.size() - (count_at + 4);
  const std::uint64_t need = E * (8 + H);
  if (need > R) return corrupt(fmt::format("FieldIndex data too short for {} entries (need {} bytes, have {})", E, need, R));

  FieldIndex out(std::move(name), std::move(*converter));
  // A stored table keeps its bucket count; one without buckets cannot hold entries and is replaced.
  if (table && table->bucket_count() > 0) {
    out.buckets_.assign(table->bucket_count(), {});
    out.nvt_ = std::move(*table);
  }
  std::size_t pos = count_at + 4;
  for (std::uint64_t i = 0; i < E; ++i) {
    double s;
    std::uint64_t bits = engine::get_u64(b.data() + pos);
    std::memcpy(&s, &bits, 8);
    const std::uint32_t id = out.intern(b.subspan(pos + 8, H));
    const auto bucket = static_cast<std::uint32_t>(out.bucket_index(s));
    out.buckets_[bucket].push_back({s, id});
    auto& mine = out.file_buckets_[id];
    if (auto at = std::lower_bound(mine.begin(), mine.end(), bucket); at == mine.end() || *at != bucket) mine.insert(at, bucket);
    ++out.entry_counts_[id];
    ++out.entry_total_;
    pos += 8 + H;
  }
  // Value records: several records of one key are the values of a multi-valued field.
  if (b.size() - pos > 4) {
    const std::uint64_t M = engine::get_u32(b.data() + pos);
    pos += 4;
    std::uint32_t last = UINT32_MAX;
    for (std::uint64_t i = 0; i < M; ++i) {
      if (b.size() - pos < H + 4) break;
      const ByteView h = b.subspan(pos, H);
      const std::uint64_t L = engine::get_u32(b.data() + pos + H);
      if (b.size() - pos - H - 4 < L) break;
      const std::uint32_t id = out.intern(h);
      Bytes v(b.begin() + static_cast<std::ptrdiff_t>(pos + H + 4),
              b.begin() + static_cast<std::ptrdiff_t>(pos + H + 4 + L));
      auto& list = out.values_[id];
      if (id != last) list.clear();
      list.push_back(std::move(v));
      last = id;
      pos += H + 4 + L;
    }
  }
  out.nvt_stale_ = true;
  out.rebuild_nvt();
  return out;
}

}  // namespace ymradb::index
