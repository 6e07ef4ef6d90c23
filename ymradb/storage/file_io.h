#pragma once
// File I/O seam under the engine: positioned reads and writes, sync, length, the whole-file lock,
// folder syncs and read-only mappings. PosixFileIo is the real one; FaultyFileIo fails the N-th read, write or
// sync for fault tests.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {

class FileHandle {
 public:
  virtual ~FileHandle() = default;
  // One positioned read; may return fewer bytes than asked (0 at the end of the file).
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
  // Writes every byte at `offset` (interrupted writes are retried).
  virtual Result<void> write_all_at(std::uint64_t offset, ByteView data) = 0;
  virtual Result<void> sync() = 0;
  // Makes the written bytes durable as sync() does, but may leave the file's length (and times) as
  // the last sync() left them: only for writes inside a length a completed sync() made durable.
  // Spares the inode write of a sync where only the times changed.
  virtual Result<void> sync_data() { return sync(); }
  // Starts writing the range's written bytes to the disk without waiting for them; only sync()
  // makes them durable. Nothing happens where the system has no such call.
  virtual void start_writeback(std::uint64_t /*offset*/, std::uint64_t /*length*/) {}
  virtual Result<std::uint64_t> length() = 0;
  virtual Result<void> set_length(std::uint64_t len) = 0;
  // Exclusive lock over the whole file without waiting; fails when another holder has it. A handle
  // opened for reading only takes it shared: that is all such a handle can hold, and it still
  // keeps out every handle that locks for writing.
  virtual Result<void> try_lock_exclusive() = 0;

  // Writes the pieces back to back from `offset`, in as few calls as the system allows.
  virtual Result<void> write_all_at_v(std::uint64_t offset, std::span<const ByteView> parts);

  // Reads exactly buf.size() bytes; a read that returns nothing first fails with UnexpectedEof.
  Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf);
};

enum class OpenMode : std::uint8_t {
  Read,          // existing file, read only
  ReadWrite,     // existing file, read and write
  CreateNew,     // create exclusively (fails when it exists), read and write
  CreateOrOpen,  // create when missing, keep when present, read and write; never through a
                 // symbolic link at the name (the lock file: a planted link would make the
                 // database create or lock a file of the link's choosing)
};

// A read-only view of a whole file that follows it as it grows. A view handed out stays valid while
// the mapping lives; the caller reads only bytes that stay inside the file meanwhile.
class FileMapping {
 public:
  virtual ~FileMapping() = default;
  // The bytes [offset, offset + length); nothing when they are not mapped (past the file's end),
  // and the caller reads them through a handle instead. An error is a failed read.
  virtual Result<std::optional<ByteView>> bytes(std::uint64_t offset, std::uint64_t length) = 0;
};

class FileIo {
 public:
  virtual ~FileIo() = default;
  virtual Result<std::unique_ptr<FileHandle>> open(const std::filesystem::path& path, OpenMode mode) = 0;
  // A mapping of an existing file; null when this I/O maps nothing (every read then goes through
  // a handle).
  virtual Result<std::unique_ptr<FileMapping>> map(const std::filesystem::path& /*path*/) {
    return std::unique_ptr<FileMapping>();
  }
  // Makes the names in the folder durable (files created in it, renames into it); the real folder
  // sync unless a wrapper chooses otherwise.
  virtual Result<void> sync_folder(const std::filesystem::path& dir);
};

// The process-wide POSIX implementation.
class PosixFileIo final : public FileIo {
 public:
  Result<std::unique_ptr<FileHandle>> open(const std::filesystem::path& path, OpenMode mode) override;
  Result<std::unique_ptr<FileMapping>> map(const std::filesystem::path& path) override;
};
std::shared_ptr<FileIo> posix_file_io();

// Wraps another FileIo and fails chosen operations: the N-th read (1-based, counted over every
// handle and mapping it handed out; a mapped view is a read), the N-th write, the N-th sync or the
// N-th mapping, once or from then on.
class FaultyFileIo final : public FileIo {
 public:
  explicit FaultyFileIo(std::shared_ptr<FileIo> inner = posix_file_io());
  Result<std::unique_ptr<FileHandle>> open(const std::filesystem::path& path, OpenMode mode) override;
  Result<std::unique_ptr<FileMapping>> map(const std::filesystem::path& path) override;
  Result<void> sync_folder(const std::filesystem::path& dir) override { return inner_->sync_folder(dir); }

  // 0 disables. `sticky`: every operation of that sort after the N-th fails too.
  void fail_read(std::uint64_t nth, bool sticky = false) { set(state_->read, nth, sticky); }
  void fail_write(std::uint64_t nth, bool sticky = false) { set(state_->write, nth, sticky); }
  void fail_sync(std::uint64_t nth, bool sticky = false) { set(state_->sync, nth, sticky); }
  void fail_open(std::uint64_t nth, bool sticky = false) { set(state_->open, nth, sticky); }
  void fail_map(std::uint64_t nth, bool sticky = false) { set(state_->map, nth, sticky); }
  // Stops failing and restarts every count.
  void reset();

  std::uint64_t reads() const { return state_->read.count; }
  std::uint64_t writes() const { return state_->write.count; }
  std::uint64_t syncs() const { return state_->sync.count; }

  struct Counter {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> nth{0};
    std::atomic<bool> sticky{false};
    // True when this call should fail.
    bool hit();
  };

 private:
  static void set(Counter& c, std::uint64_t nth, bool sticky) {
    c.count = 0;
    c.nth = nth;
    c.sticky = sticky;
  }
  struct State {
    Counter read, write, sync, open, map;
  };
  class Handle;
  class Mapping;
  std::shared_ptr<FileIo> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace ymradb::engine
