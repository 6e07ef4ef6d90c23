#pragma once
// Sixteen statistics of one database, computed at first use from the index and the directory tree
// and kept up to date by the file tree's writes and reads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {

class StorageEngine;

struct EngineCounters {
  std::atomic<std::uint64_t> live_files{0};
  std::atomic<std::uint64_t> live_directories{0};
  std::atomic<std::uint64_t> symlinks{0};
  std::atomic<std::uint64_t> chunks_stored{0};
  std::atomic<std::uint64_t> snapshots{0};
  std::atomic<std::uint64_t> type7_entries{0};
  std::atomic<std::uint64_t> logical_bytes{0};
  std::atomic<std::uint64_t> chunk_bytes{0};
  std::atomic<std::uint64_t> total_void_bytes{0};
  std::atomic<std::uint64_t> write_ops{0};
  std::atomic<std::uint64_t> read_ops{0};
  std::atomic<std::uint64_t> bytes_written{0};
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> chunks_deduplicated{0};
  std::atomic<std::uint64_t> write_buffer_len{0};
  std::atomic<std::uint64_t> void_count{0};

  // Lowers a counter by n, held at zero.
  static void sub_saturating(std::atomic<std::uint64_t>& c, std::uint64_t n);
  // Adds a signed change, held at zero.
  static void add_signed_saturating(std::atomic<std::uint64_t>& c, std::int64_t delta);
};

namespace engine_counters {

// Counts from the published index and the tree walk. Never fails.
std::shared_ptr<EngineCounters> init_counters(StorageEngine& engine);
// (files, directories) reachable from the root, the root itself not counted.
Result<std::pair<std::uint64_t, std::uint64_t>> count_live_tree(StorageEngine& engine);
Result<void> count_live_tree_walk(StorageEngine& engine, ByteView directory_value, std::size_t hash_len,
                                  std::uint64_t& files, std::uint64_t& directories);

// The engine's counters cell: computed by init_counters on first use, then shared.
std::shared_ptr<EngineCounters> counters(StorageEngine& engine);
// Replaces the cell's record (after a rebuild, or in tests).
void install(StorageEngine& engine, std::shared_ptr<EngineCounters> record);
// Counts one opened file stream (read_ops, bytes_read). Reads do not compute the counters (a walk
// of the whole tree): the reads before they are computed are added in then.
void count_read(StorageEngine& engine, std::uint64_t bytes);

}  // namespace engine_counters

namespace engine_state {
// One lock per engine that serialises every change of a directory listing: held from reading a
// parent listing to writing the batch that moves HEAD, so concurrent changes of one directory
// all survive.
std::mutex& tree_lock(StorageEngine& engine);
}  // namespace engine_state

}  // namespace ymradb::engine
