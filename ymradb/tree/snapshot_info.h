#pragma once
// A snapshot: a named, timestamped record of a root hash, stored as an entry of type 5 (KV kind
// 4) under the digest of "snap:" + name. Stored form, little-endian, H the hash length:
//   u16 N | name (N bytes) | root hash (H) | i64 created_at ms | u32 M | metadata JSON (M bytes)
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {

struct SnapshotInfo {
  std::string name;
  Bytes root_hash;
  std::int64_t created_at = 0;
  std::map<std::string, std::string> metadata;

  // The stored bytes; InvalidInput for a name over 65,535 bytes or metadata of 4 GiB or more.
  Result<Bytes> serialize(std::size_t hash_len) const;
  static Result<SnapshotInfo> deserialize(ByteView data, std::size_t hash_len, std::uint8_t entry_version);

  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

namespace version_manager {

// BLAKE3 of "snap:" + name; InvalidHashAlgorithm for any algorithm but BLAKE3 (code 1).
Result<Bytes> snapshot_key_hash(std::uint16_t hash_algorithm, std::string_view name);

// "<prefix> YYYY-MM-DD HH:MM:SS.mmm" for a UTC time in milliseconds since the epoch.
std::string auto_snapshot_name(std::string_view prefix, std::int64_t now_ms);

inline constexpr std::string_view kAutoSnapshotPrefix = "auto-pre-delete";
inline constexpr std::int64_t kAutoSnapshotIntervalMs = 60'000;

// The rate limit of automatic snapshots: true when this caller is the one to take the snapshot
// now (no automatic snapshot yet, or the last one 60 s or more ago, and no other thread claimed it
// first). `previous` receives the stored time it replaced, for putting back after a failure.
bool claim_auto_snapshot(std::atomic<std::int64_t>& last_ms, std::int64_t now_ms, std::int64_t& previous);

}  // namespace version_manager
}  // namespace ymradb::engine
