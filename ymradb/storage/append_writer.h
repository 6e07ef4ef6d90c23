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

// A free region is laid as a chain of void entries that break at every multiple of this in the
// file (and at the region's start): a walk that meets loose bytes inside free space finds a header
// at the next break, however a crash left the region.
inline constexpr std::uint64_t kVoidPiece = 65536;
// The end of the void entry that starts at `at` in a free region ending at `end` (end - at is at
// least the entry header): the next break, unless a piece shorter than a header would be left
// before or behind it.
std::uint64_t void_piece_end(std::uint64_t at, std::uint64_t end, std::size_t header_size);

class AppendWriter {
 public:
  // Writes the first header (slot 0, sequence 1) into the new, empty file the caller created.
  static Result<std::unique_ptr<AppendWriter>> create(FileIo& io, const std::filesystem::path& path,
                                                      const util::Clock& clock);
  // Opens an existing file and reads its header; the append position is the file length.
  static Result<std::unique_ptr<AppendWriter>> open(FileIo& io, const std::filesystem::path& path);

  std::size_t header_size() const { return kEntryFixedHeader + digest_length(header.hash_algorithm); }
  std::uint64_t wal_start() const { return saturating_add(header.kv_block_offset, header.kv_block_length); }

  // Appends one entry at the append position: (offset, total length). `entry_hash`, when given,
  // is compute_entry_hash of the entry, made by the caller before it took the writer's lock.
  Result<std::pair<std::uint64_t, std::uint32_t>> append_entry(EntryType type, ByteView key, ByteView value,
                                                               std::uint8_t flags, std::uint8_t compression,
                                                               const util::Clock& clock,
                                                               const Bytes* entry_hash = nullptr);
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
                                        std::uint32_t fill_to = 0, const Bytes* entry_hash = nullptr);
  // Lays [offset, offset + size) as a chain of void entries (see kVoidPiece).
  Result<void> write_void(std::uint64_t offset, std::uint32_t size, const util::Clock& clock, bool sync_after = false);
  // One void entry of exactly `size` bytes at `offset`, for a region that is never filled.
  Result<void> write_void_entry(std::uint64_t offset, std::uint32_t size, const util::Clock& clock,
                                bool sync_after = false);
  // Lays free regions whose bytes are not known to be a chain (stale entries, a void entry of an
  // older layout, a chain a crash cut short) so that a walk passes each of them at every crash
  // point: one void header over each whole region first, then the chains behind their first
  // header, then the first headers, each step synced. Regions already laid are left as they are.
  Result<void> lay_free_regions(std::span<const Void> regions, const util::Clock& clock);
  // Before a chunk goes at the start of the free region [start, end), lays the region from `rest`
  // (the chunk's end) up to the next break. A chunk over a region that is not a chain as far as
  // chunks stored before a crash could have reached would hide the rest of the log from a walk:
  // such a region is laid whole first.
  Result<void> prepare_fill(std::uint64_t start, std::uint64_t rest, std::uint64_t end, const util::Clock& clock);
  // The void entry a chain of [.., end) has at `at` is on disk (its header; the filler is not read).
  bool void_laid_at(std::uint64_t at, std::uint64_t end);
  // Copies n bytes from s to d, front to back, at most 64 MiB at a time.
  Result<void> copy_range(std::uint64_t s, std::uint64_t d, std::uint64_t n);
  Result<void> sync() { return file->sync(); }
  // Only after a sync() that made the file's length durable (see FileHandle::sync_data).
  Result<void> sync_data() { return file->sync_data(); }
  // Writes `h` as the next header image, synced before (what it names) and after; on success it
  // becomes the writer's header. `sync_after` adds nothing: the header write always syncs.
  Result<void> write_header(const FileHeader& h, bool sync_after);
  // A commit's header in three steps, so that its write needs no lock of the writer's: `h` with
  // the next header sequence and where it goes (the other slot), the tail bound raised to it; then
  // the caller writes it, without syncing (it has synced what it names and syncs it after); then,
  // once written, the sequence and the slot are taken over: the writer's header keeps what
  // changed in memory since `h` was copied. The caller serialises header writes.
  struct HeaderImage {
    std::uint64_t offset = 0;
    Bytes bytes;
  };
  HeaderImage next_header_image(const FileHeader& h);
  void header_image_written();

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
                                    std::uint32_t fill_to = 0, const Bytes* entry_hash = nullptr);
  // Checks the sizes, stamps the time and serialises the entry header into `out`: the total length
  // (at least `fill_to`).
  Result<std::uint32_t> encode_head(EntryType type, ByteView key, ByteView value, std::uint8_t flags,
                                    std::uint8_t compression, const util::Clock& clock, Bytes& out,
                                    std::uint32_t fill_to = 0, const Bytes* entry_hash = nullptr);
  // The next entry time: the clock's, or one past the last one given.
  std::int64_t next_stamp(const util::Clock& clock);
  // The header of a void entry of `length` bytes stamped `ts`.
  Result<Bytes> void_head(std::int64_t ts, std::uint32_t length);
  // Writes the chain over [offset, offset + size), all but its first header when `hold_first_head`.
  Result<void> write_chain(std::uint64_t offset, std::uint64_t size, std::int64_t ts, bool hold_first_head);
  Bytes full_piece_hash_;  // a whole piece's hash, made once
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
