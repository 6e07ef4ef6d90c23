#pragma once
// The log writer (appends, writes at an offset, void entries, region copies, header writes) and
// the void registry of free log regions that content chunks may reuse.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "ymradb/storage/entry_scanner.h"
#include "ymradb/storage/file_header.h"
#include "ymradb/storage/file_io.h"
#include "ymradb/storage/hot_tail.h"
#include "ymradb/util/clock.h"

namespace ymradb::engine {

// InvalidInput when a key or value passes the largest length an entry can hold.
Result<void> check_entry_sizes(ByteView key, ByteView value);

class AppendWriter {
 public:
  // Creates the file exclusively and writes the first header (slot 0, sequence 1).
  static Result<std::unique_ptr<AppendWriter>> create(FileIo& io, const std::filesystem::path& path,
                                                      const util::Clock& clock);
  // Opens an existing file and reads its header; the append position is the file length.
  static Result<std::unique_ptr<AppendWriter>> open(FileIo& io, const std::filesystem::path& path);

  std::size_t header_size() const { return kEntryFixedHeader + digest_length(header.hash_algorithm); }
  std::uint64_t wal_start() const { return saturating_add(header.kv_block_offset, header.kv_block_length); }

  // Appends one entry at the append position: (offset, total length).
  Result<std::pair<std::uint64_t, std::uint32_t>> append_entry(EntryType type, ByteView key, ByteView value,
                                                               std::uint8_t flags, std::uint8_t compression,
                                                               const util::Clock& clock);
  // Appends several entries back to back in one write: (offset, total length) of each. On
  // failure nothing counts as written (the append position stays).
  struct EntryToWrite {
    EntryType type;
    ByteView key;
    ByteView value;
    std::uint8_t flags = 0;
    std::uint8_t compression = 0;
  };
  Result<std::vector<std::pair<std::uint64_t, std::uint32_t>>> append_entries(std::span<const EntryToWrite> entries,
                                                                              const util::Clock& clock);
  // Writes one entry at `offset`; the append position and entry_count stay. With `fill_to` larger
  // than the entry, its total length is `fill_to`: the bytes behind its value are padding (zeros)
  // that a scan steps over with the entry.
  Result<std::uint32_t> append_entry_at(std::uint64_t offset, EntryType type, ByteView key, ByteView value,
                                        std::uint8_t flags, std::uint8_t compression, const util::Clock& clock,
                                        std::uint32_t fill_to = 0);
  // A void entry of exactly `size` bytes at `offset`.
  Result<void> write_void(std::uint64_t offset, std::uint32_t size, const util::Clock& clock, bool sync_after = false);
  // Copies n bytes from s to d, front to back, at most 64 MiB at a time.
  Result<void> copy_range(std::uint64_t s, std::uint64_t d, std::uint64_t n);
  Result<void> sync() { return file->sync(); }
  // Writes `h` as the next header image, synced before (what it names) and after; on success it
  // becomes the writer's header. `sync_after` adds nothing: the header write always syncs.
  Result<void> write_header(const FileHeader& h, bool sync_after);
  // Writes `h` with the next header sequence into the other slot, without syncing (the caller has
  // synced what it names and syncs it after). Only the sequence and the slot are taken over: the
  // writer's header keeps what changed in memory since `h` was copied.
  Result<void> write_header_image(const FileHeader& h);

  std::filesystem::path path;
  FileHeader header;
  std::unique_ptr<FileHandle> file;
  std::unique_ptr<FileHandle> read_file;
  std::uint64_t append_position = 0;
  std::uint8_t header_slot = 0;
  // No header on disk names a hot tail past this: the largest any header written here named (taken
  // before the write, which may reach the disk even when it reports a failure), or at open the
  // larger of the header's and the file's end.
  std::uint64_t header_tail_bound = 0;

 private:
  Result<std::uint32_t> write_entry(std::uint64_t offset, EntryType type, ByteView key, ByteView value,
                                    std::uint8_t flags, std::uint8_t compression, const util::Clock& clock,
                                    std::uint32_t fill_to = 0);
  // Checks the sizes, stamps the time and serialises the entry header into `out`: the total length
  // (at least `fill_to`).
  Result<std::uint32_t> encode_head(EntryType type, ByteView key, ByteView value, std::uint8_t flags,
                                    std::uint8_t compression, const util::Clock& clock, Bytes& out,
                                    std::uint32_t fill_to = 0);
};

class VoidRegistry {
 public:
  explicit VoidRegistry(std::size_t min_entry_size = 63) : min_entry_size_(min_entry_size) {}

  void insert(std::uint64_t offset, std::uint32_t size);
  // The smallest void of at least `needed` bytes (lowest offset among equals), removed; a
  // remainder of at least the minimum entry size is registered again.
  std::optional<Void> take_best_fit(std::uint32_t needed);
  std::vector<Void> list() const;
  std::uint64_t total_size() const;
  void replace(const std::vector<Void>& voids);
  std::size_t size() const { return by_offset_.size(); }

 private:
  void remove(std::uint64_t offset);
  std::size_t min_entry_size_;
  std::map<std::uint64_t, std::uint32_t> by_offset_;
  std::map<std::uint32_t, std::set<std::uint64_t>> by_size_;
};

}  // namespace ymradb::engine
