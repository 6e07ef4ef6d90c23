#pragma once
// A FileIo for crash tests: it forwards to another FileIo and remembers, per file, what the last
// sync made durable. At the crash point every later write and sync fails, as if the process had
// died there; settle() then puts each file back the way a power loss could leave it: everything
// written since its last sync dropped, or torn (each 4 KiB piece kept or dropped by chance), with
// or without the length it had at that sync. A data-only sync makes the writes durable but not the
// length: a power loss cuts the file back to the length of the last full sync.
// Syncs are not passed on: the crash is simulated, so only what the wrapper remembers counts.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ymradb/storage/file_io.h"

namespace ymradb::engine {

class CrashFileIo final : public FileIo {
 public:
  explicit CrashFileIo(std::shared_ptr<FileIo> inner = posix_file_io());
  Result<std::unique_ptr<FileHandle>> open(const std::filesystem::path& path, OpenMode mode) override;
  Result<std::unique_ptr<FileMapping>> map(const std::filesystem::path& path) override;

  // The N-th write or sync from now (1-based, over every file; a length change is a write) and
  // every one after it fail. 0 never crashes.
  void crash_at(std::uint64_t nth);
  // The same at the N-th sync from now: what it was to make durable is what settle() decides on.
  void crash_at_sync(std::uint64_t nth);
  // Crashes now.
  void crash();
  bool crashed() const { return state_->crashed.load(); }
  // Writes and syncs seen so far (the crash points passed).
  std::uint64_t points() const { return state_->points.load(); }
  std::uint64_t syncs() const { return state_->syncs.load(); }

  enum class Loss : std::uint8_t { Drop, Tear, Keep, Overwrites, Heads, Pages, PagesShort, Prefix };
  // After the crash, with every handle closed: each file as the crash leaves it. Drop restores it
  // as of its last sync (a power loss); Tear keeps each 4 KiB piece of every unsynced write with
  // even odds (length changes are kept); Keep keeps everything written (the process died, the
  // system did not); Overwrites is settle_writes with each write landing with even odds; Heads
  // keeps every 4 KiB piece of every unsynced write but its first, where an entry written whole
  // has its header (the system wrote back the data pages, not the pages that say what they are);
  // Pages leaves each 4 KiB page of the file that an unsynced change touched as it was at the last
  // sync or as it is now, independently, at the length the file has now; PagesShort does the same
  // at the length of the last full sync; Prefix applies the unsynced changes in their order up to
  // one drawn by chance, that one torn (each 4 KiB piece of it kept with even odds), none after.
  // The wrapper then starts afresh, with nothing pending.
  Result<void> settle(Loss loss, std::uint64_t seed);
  // Each file's length back as of its last sync, and inside it each unsynced write landed whole
  // or not at all, as `lands` says, in any order (a journalling file system keeps the length it
  // last committed, while writes in place reach the disk whenever the kernel writes them back).
  using Lands = std::function<bool(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length)>;
  Result<void> settle_writes(const Lands& lands);

  struct FileState;
  struct State {
    std::atomic<std::uint64_t> points{0};
    std::atomic<std::uint64_t> syncs{0};
    std::atomic<std::uint64_t> crash_at{0};
    std::atomic<std::uint64_t> sync_points{0};
    std::atomic<std::uint64_t> crash_at_sync{0};
    std::atomic<bool> crashed{false};
    std::mutex files_mutex;
    std::map<std::string, std::shared_ptr<FileState>> files;
    // True when this operation may go on; false once the crash point is reached.
    bool pass(bool sync = false);
  };

 private:
  class Handle;
  // Pages, PagesShort and Prefix, for one file (under its lock).
  Result<void> settle_image(FileState& file, Loss loss, std::uint64_t seed);
  std::shared_ptr<FileIo> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace ymradb::engine
