#include "ymradb/index/index_store_internal.h"

#include <cstring>

namespace ymradb::index::index_store_internal {

using engine::EngineError;
using engine::fail;

// A delta file holds the changed files' values, not their entries: reading it inserts the values
// again, which rebuilds the same entries (a file's entries are its values' keys). Entries cost 8
// bytes of position and a whole file key each, hundreds per text; the values are a few bytes a
// file and compress well. Layout, little-endian: the magic, u32 record count, then per record
// u32 key length, the key, u32 value count (0: the file has no values now), and per value u32
// length and its bytes. Delta files in the index file's format (written before) are read too.
constexpr std::string_view kDeltaMagic = "YMRADLT1";

bool is_value_delta(ByteView bytes) {
  return bytes.size() >= kDeltaMagic.size() && std::memcmp(bytes.data(), kDeltaMagic.data(), kDeltaMagic.size()) == 0;
}

Bytes value_delta(const FieldIndex& index, const std::vector<Bytes>& changed) {
  Bytes out(kDeltaMagic.begin(), kDeltaMagic.end());
  engine::append_u32(out, static_cast<std::uint32_t>(changed.size()));
  for (const auto& h : changed) {
    engine::append_u32(out, static_cast<std::uint32_t>(h.size()));
    engine::append_bytes(out, h);
    const auto values = index.values_of(h);
    engine::append_u32(out, values ? static_cast<std::uint32_t>(values->size()) : 0);
    if (!values) continue;
    for (const auto& v : *values) {
      engine::append_u32(out, static_cast<std::uint32_t>(v.size()));
      engine::append_bytes(out, v);
    }
  }
  return out;
}

// Reads the whole delta before it changes the index, so a damaged one changes nothing. Returns
// the number of records applied.
engine::Result<std::uint64_t> apply_value_delta(FieldIndex& index, ByteView bytes, const std::string& name) {
  std::size_t pos = kDeltaMagic.size();
  auto damaged = [&] { return fail(EngineError::corrupt_entry(0, "index delta file " + name + " is damaged")); };
  auto u32 = [&](std::uint32_t& v) {
    if (bytes.size() - pos < 4) return false;
    v = engine::get_u32(bytes.data() + pos);
    pos += 4;
    return true;
  };
  auto take = [&](std::uint32_t n, ByteView& v) {
    if (bytes.size() - pos < n) return false;
    v = bytes.subspan(pos, n);
    pos += n;
    return true;
  };
  std::uint32_t count = 0;
  if (!u32(count)) return damaged();
  std::vector<std::pair<ByteView, std::vector<Bytes>>> records;
  records.reserve(std::min<std::size_t>(count, bytes.size() / 8));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t hlen = 0, n = 0;
    ByteView h;
    if (!u32(hlen) || !take(hlen, h) || !u32(n)) return damaged();
    std::vector<Bytes> values;
    for (std::uint32_t k = 0; k < n; ++k) {
      std::uint32_t len = 0;
      ByteView v;
      if (!u32(len) || !take(len, v)) return damaged();
      values.emplace_back(v.begin(), v.end());
    }
    records.emplace_back(h, std::move(values));
  }
  if (pos != bytes.size()) return damaged();
  const std::size_t applied = records.size();
  index.replace_all_values(std::move(records));
  return applied;
}

}  // namespace ymradb::index::index_store_internal
