/*
 * Turns a deletion record into bytes and back: path length, path, timestamp, reason length,
 * reason, with both lengths held in sixteen bits, which is why longer strings are refused before
 * anything is written.
 */
#include "ymradb/storage/deletion_record.h"

#include <fmt/format.h>

namespace ymradb::engine {

Result<Bytes> DeletionRecord::serialize() const {
  if (path.size() > 0xFFFF) return fail(EngineError::invalid_input(fmt::format("path length {} exceeds maximum 65535 bytes", path.size())));
  // A missing reason and an empty one both become length 0, so either reads back as no reason.
  const std::string r = reason.value_or("");
  if (r.size() > 0xFFFF) return fail(EngineError::invalid_input(fmt::format("reason length {} exceeds maximum 65535 bytes", r.size())));
  Bytes b;
  // The 12 is two 2-byte lengths and the 8-byte timestamp; a 5-byte path without a reason takes
  // 17.
  b.reserve(12 + path.size() + r.size());
  append_u16(b, static_cast<std::uint16_t>(path.size()));
  append_bytes(b, as_view(path));
  append_u64(b, static_cast<std::uint64_t>(timestamp));
  append_u16(b, static_cast<std::uint16_t>(r.size()));
  append_bytes(b, as_view(r));
  return b;
}

Result<DeletionRecord> DeletionRecord::deserialize(ByteView data, std::uint8_t entry_version) {
  if (entry_version != 0) return fail(EngineError::invalid_entry_version(entry_version));
  std::size_t pos = 0;
  auto plen = binary_utils::read_u16_le(data, pos);
  if (!plen) return fail(std::move(plen.error()));
  auto path = binary_utils::read_string(data, pos, *plen);
  if (!path) return fail(std::move(path.error()));
  // One check covers the 8-byte timestamp and the 2-byte reason length, read below without further
  // checks.
  if (data.size() - pos < 10) return fail(EngineError::unexpected_eof());
  DeletionRecord rec;
  rec.path = std::move(*path);
  rec.timestamp = static_cast<std::int64_t>(get_u64(data.data() + pos));
  pos += 8;
  const std::uint16_t rlen = get_u16(data.data() + pos);
  pos += 2;
  if (rlen != 0) {
    auto reason = binary_utils::read_string(data, pos, rlen);
    if (!reason) return fail(std::move(reason.error()));
    rec.reason = std::move(*reason);
  }
  return rec;
}

}  // namespace ymradb::engine
