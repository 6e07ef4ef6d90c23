#pragma once
// Rebuilding the KV index from the log after an unclean stop: the scanned entries are partitioned
// by bucket and collapsed to one slot per key with deletion records applied, and the free regions
// of the log are found again by a gap scan over the live slots. The engine-side steps
// (StorageEngine::rebuild_kv, recover_voids_gap_scan, restore_pending_voids) live in recovery.cpp.
#include <cstdint>
#include <functional>
#include <memory>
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

// The scanned slots grouped by index bucket, one winner per key: the newest version (at equal
// times the later one in the file; an empty directory listing never replaces a non-empty one),
// marked deleted when a deletion record of its path is newer. A deletion covers the file,
// directory and symlink keys of its normalised path and the plain digest of the path as stored.
struct SlotPartition {
  // One per slot, grouped by bucket: bucket b's stretch starts at first[b], and its first
  // winners[b] entries are the bucket's winners in key order (the rest of the stretch is scratch).
  struct Ranked {
    std::uint64_t prefix;  // the key's first eight bytes, big-endian: most comparisons end here
    std::uint32_t index;   // into the slot list
  };
  // Left uninitialised by the allocation and hinted to huge pages: the threads that fill it touch
  // its memory first.
  std::unique_ptr<Ranked[]> ranked;
  std::vector<std::uint32_t> first;    // bucket_count + 1 entries
  std::vector<std::uint32_t> winners;  // bucket_count entries
  enum State : std::uint8_t { kSuperseded = 0, kLive = 1, kDeleted = 2 };
  std::vector<std::uint8_t> state;  // per slot
  std::uint64_t winner_count = 0;

  std::uint64_t bucket_count() const { return winners.size(); }
  // The index slot of winner `index`.
  KVEntry entry(const ScannedSlot& s, std::uint32_t index) const {
    KVEntry e;
    e.hash = s.key;
    e.kind = state[index] == kDeleted ? std::uint8_t((s.kind & 0x0F) | kDeletedFlag) : s.kind;
    e.offset = s.offset;
    e.length = s.length;
    return e;
  }
};

// Partitions `slots` (in scan order) over `bucket_count` buckets by `bucket_of`, which is called
// from several threads at once. Fails when a deletion's keys cannot be made or the slots are too
// many to index.
using BucketOf = std::function<std::uint64_t(ByteView key)>;
Result<SlotPartition> partition_scanned_entries(const std::vector<ScannedSlot>& slots, std::uint16_t hash_algorithm,
                                                const std::vector<DeletionReplay>& deletions,
                                                std::uint64_t bucket_count, const BucketOf& bucket_of);

// What a rebuild leaves for the gap scan: the scanned slots in log order, each with its state
// (SlotPartition::kLive for a winner that is not deleted).
struct RebuiltSlots {
  std::vector<ScannedSlot> slots;
  std::vector<std::uint8_t> state;
};

// The (offset, length) of every live slot, in scan order.
std::vector<std::pair<std::uint64_t, std::uint32_t>> live_ranges(const RebuiltSlots& rebuilt);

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
// The same over a rebuild's live slots, which come in log order: no list is built and nothing is
// sorted (unless the slots turn out not to be in order after all).
GapScanResult gap_scan(const storage_engine::RebuiltSlots& rebuilt, std::uint64_t wal_start, std::uint64_t wal_end);

// The gap scan fed one range at a time, those inside the region in ascending order of offset.
class GapScan {
 public:
  GapScan(std::uint64_t wal_start, std::uint64_t wal_end) : wal_start_(wal_start), wal_end_(wal_end), cursor_(wal_start) {}
  bool inside(std::uint64_t offset, std::uint32_t length) const;
  // False, with nothing recorded, for a range inside the region that starts before the last one.
  bool add(std::uint64_t offset, std::uint32_t length);
  GapScanResult finish() && { return std::move(out_); }

 private:
  std::uint64_t wal_start_, wal_end_, cursor_;
  std::uint64_t last_ = 0;
  GapScanResult out_;
};

}  // namespace recovery

}  // namespace ymradb::engine
