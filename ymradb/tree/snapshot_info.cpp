/*
 * Converts a snapshot to and from its stored bytes, and supplies the key, the name and the rate
 * limit for taking one. The two conversions mirror one layout in which the hash has no length of
 * its own, so both need the same hash_len or the fields behind the hash are read from the wrong
 * offsets. The version_manager functions keep no state: the caller owns the atomic time that
 * claim_auto_snapshot checks and replaces.
 */
#include "ymradb/tree/snapshot_info.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "ymradb/util/hash.h"
#include "ymradb/util/json_reader.h"

namespace ymradb::engine {

Result<Bytes> SnapshotInfo::serialize(std::size_t hash_len) const {
  std::string meta;
  // dump throws when a key or value is not valid UTF-8.
  try {
    meta = nlohmann::json(metadata).dump();
  } catch (const nlohmann::json::exception&) {
    meta.clear();  // metadata that cannot be written as JSON is stored as none
  }
  if (name.size() > 65535)
    return fail(EngineError::invalid_input("Snapshot name too long: " + std::to_string(name.size()) +
                                           " bytes exceeds u16 max (65535)"));
  if (meta.size() > 0xFFFFFFFFull)
    return fail(EngineError::invalid_input("Snapshot metadata too large: " + std::to_string(meta.size()) +
                                           " bytes exceeds u32 max"));
  Bytes out;
  // The 14 fixed bytes are the name length (2), created_at (8) and the metadata length (4).
  out.reserve(14 + name.size() + hash_len + meta.size());
  append_u16(out, static_cast<std::uint16_t>(name.size()));
  append_bytes(out, as_view(name));
  Bytes hash = root_hash;
  // Pads a short hash with zeros and cuts a long one, so the time always starts where deserialize
  // computes it.
  hash.resize(hash_len, 0);
  append_bytes(out, hash);
  append_u64(out, static_cast<std::uint64_t>(created_at));
  append_u32(out, static_cast<std::uint32_t>(meta.size()));
  append_bytes(out, as_view(meta));
  return out;
}

Result<SnapshotInfo> SnapshotInfo::deserialize(ByteView data, std::size_t hash_len, std::uint8_t entry_version) {
  if (entry_version != 0) return fail(EngineError::invalid_entry_version(entry_version));
  auto corrupt = [](const char* reason) { return fail(EngineError::corrupt_entry(0, reason)); };
  if (data.size() < 2) return corrupt("SnapshotInfo data too short for name_length");
  std::size_t n = get_u16(data.data());
  if (data.size() < 2 + n) return corrupt("SnapshotInfo data too short for name");
  std::string_view name(reinterpret_cast<const char*>(data.data() + 2), n);
  if (!binary_utils::utf8_error(data.subspan(2, n)).empty()) return corrupt("Invalid UTF-8 in snapshot name");
  // Covers the next three reads at once. With an 8-byte name and a 32-byte hash, 54 bytes are
  // needed: the time is at 42 and the metadata length at 50.
  if (data.size() < 14 + n + hash_len) return corrupt("SnapshotInfo data too short for hash + timestamp + metadata_length");
  SnapshotInfo info;
  info.name = std::string(name);
  info.root_hash.assign(data.begin() + static_cast<std::ptrdiff_t>(2 + n),
                        data.begin() + static_cast<std::ptrdiff_t>(2 + n + hash_len));
  info.created_at = static_cast<std::int64_t>(get_u64(data.data() + 2 + n + hash_len));
  std::size_t m = get_u32(data.data() + 10 + n + hash_len);
  if (data.size() < 14 + n + hash_len + m) return corrupt("SnapshotInfo data too short for metadata_json");
  // Must come before the parser, which would reject empty text. An empty map is written as {}, so
  // a zero length comes from metadata that could not be dumped.
  if (m == 0) return info;
  std::string_view text(reinterpret_cast<const char*>(data.data() + 14 + n + hash_len), m);
  auto meta = json::decode(text, [](const json::Cursor& c) { return c.map([](const json::Cursor& v) { return v.string(); }); });
  if (!meta)
    return fail(EngineError::corrupt_entry(0, "Failed to deserialize snapshot metadata: " + meta.error().to_string()));
  info.metadata = std::move(*meta);
  return info;
}

namespace version_manager {

Result<Bytes> snapshot_key_hash(std::uint16_t hash_algorithm, std::string_view name) {
  if (hash_algorithm != 1) return fail(EngineError::invalid_hash_algorithm(hash_algorithm));
  auto h = util::blake3_prefixed("snap:", util::as_bytes(name));
  return Bytes(h.begin(), h.end());
}

std::string auto_snapshot_name(std::string_view prefix, std::int64_t now_ms) {
  // Rounds down for times before 1970 too, which keeps millis in 0..999: -1 ms gives second -1 and
  // 999 ms.
  std::int64_t secs = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
  int millis = static_cast<int>(now_ms - secs * 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, " %04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return std::string(prefix) + buf;
}

bool claim_auto_snapshot(std::atomic<std::int64_t>& last_ms, std::int64_t now_ms, std::int64_t& previous) {
  previous = last_ms.load(std::memory_order_acquire);
  // Zero means no snapshot yet. After one at 100000, a call at 159999 is refused and one at 160000
  // goes on.
  if (previous > 0 && now_ms - previous < kAutoSnapshotIntervalMs) return false;
  std::int64_t expected = previous;
  // Of several threads that loaded the same time, one swap succeeds. A failed swap overwrites
  // expected, so previous is kept apart from it.
  return last_ms.compare_exchange_strong(expected, now_ms, std::memory_order_acq_rel);
}

}  // namespace version_manager
}  // namespace ymradb::engine
