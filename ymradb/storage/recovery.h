#pragma once
// Rebuilding the KV index from the log after an unclean stop: the scanned entries are collapsed to
// one slot per key with deletion records applied, and the free regions of the log are found again
// by a gap scan over the live slots. The engine-side steps (StorageEngine::rebuild_kv,
// recover_voids_gap_scan, restore_pending_voids) live in recovery.cpp.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/storage/hot_tail.h"
#include "ymradb/storage/kv_pages.h"

namespace ymradb::engine {

// One log entry returned by the scan.
struct ScannedSlot {
  SlotHash key;  // inline for digest-sized keys: a million slots make no million allocations
  std::uint64_t offset = 0;
  std::int64_t timestamp = 0;
  std::uint32_t value_length = 0;
  std::uint32_t length = 0;
  std::uint8_t kind = 0;  // KV kind, no flags
};

// One deletion record found by the scan: the path as stored and the entry's own time and place.
struct DeletionReplay {
  std::string path;
  std::int64_t timestamp = 0;
  std::uint64_t offset = 0;
};

namespace storage_engine {

// One slot per key (newest wins; at equal times the later one in the file; an empty directory
// listing never replaces a non-empty one), then every deletion marks the winning version of the
// file, directory and symlink keys of its path (and the plain digest of the path) when older.
Result<std::vector<KVEntry>> collapse_scanned_entries(std::vector<ScannedSlot> slots, std::uint16_t hash_algorithm,
                                                      std::vector<DeletionReplay> deletions);

}  // namespace storage_engine

namespace recovery {

// The free regions between live ranges of [wal_start, wal_end): one void per gap before a range
// (capped at 2^32 - 1 bytes), none behind the last range. Ranges outside the region are left out
// and counted in `outside` (with their (offset, length) for the caller's warnings).
struct GapScanResult {
  std::vector<Void> voids;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> outside;
};
GapScanResult gap_scan(std::vector<std::pair<std::uint64_t, std::uint32_t>> live_ranges, std::uint64_t wal_start,
                       std::uint64_t wal_end);


}  // namespace recovery

}  // namespace ymradb::engine
