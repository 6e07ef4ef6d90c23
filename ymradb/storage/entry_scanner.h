#pragma once
// Log entries: the 31-byte header plus entry hash, key and value; the positioned read of one entry,
// and the scanner that walks the log and steps over damage.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/storage/file_io.h"

namespace ymradb::engine {

inline constexpr std::uint32_t kEntryMagic = 0x3C91F5D7;
inline constexpr std::size_t kEntryFixedHeader = 31;
inline constexpr std::uint64_t kMaxKeyOrValue = 1073741824;  // 2^30

enum class EntryType : std::uint8_t {
  Chunk = 1,
  FileRecord = 2,
  Directory = 3,
  Deletion = 4,
  Snapshot = 5,
  Void = 6,
  Reserved = 7,
  Symlink = 8,
};

// The KV kind under which the index files an entry type (1..8 -> 0,1,2,3,4,5,7,9).
std::uint8_t kv_kind_of(EntryType type);

struct EntryHeader {
  std::uint8_t entry_version = 0;
  EntryType entry_type = EntryType::Chunk;
  std::uint8_t flags = 0;
  std::uint16_t hash_algorithm = 1;
  std::uint8_t compression = 0;
  std::uint8_t reserved = 0;
  std::uint32_t key_length = 0;
  std::uint32_t value_length = 0;
  std::int64_t timestamp = 0;
  std::uint32_t total_length = 0;
  Bytes hash;

  // 31 + H bytes (hash padded or cut to H).
  Bytes serialize() const;
  // Decodes the fixed 31 bytes (magic, type, algorithm, compression checks); hash not read.
  static Result<EntryHeader> decode_fixed(ByteView fixed31);
  // Decodes header and hash from a buffer at `pos`; advances pos by 31 + H.
  static Result<EntryHeader> read_at(ByteView data, std::size_t& pos);
  // Reads header and hash from a file at `offset` (UnexpectedEof when the file ends inside).
  static Result<EntryHeader> read_from(FileHandle& file, std::uint64_t offset);

  friend bool operator==(const EntryHeader&, const EntryHeader&) = default;
};

// The digest of type byte + key + value (BLAKE3 for identifier 1, InvalidHashAlgorithm otherwise).
Result<Bytes> compute_entry_hash(EntryType type, ByteView key, ByteView value, std::uint16_t hash_algorithm);
bool verify_entry_hash(const EntryHeader& header, ByteView key, ByteView value);

// One entry read at a known offset.
struct ReadEntry {
  EntryHeader header;
  Bytes key;
  Bytes value;
};
// `expected_length` (the index slot's length, 0 for none) lets the common case take one read; the
// entry's own header still decides how many bytes it has.
Result<ReadEntry> read_entry_at(FileHandle& file, std::uint64_t offset, bool verify, std::uint32_t expected_length = 0);
// The entry whose bytes are `buf` exactly (its total length is buf.size()), found at `offset`.
Result<ReadEntry> parse_entry(ByteView buf, std::uint64_t offset, bool verify);

// True when a whole entry starts at `pos` and ends by `end`: its header decodes, its lengths fit
// and its hash verifies. The test a walk that lost its step uses to find firm ground again, so
// that stored content which merely looks like an entry cannot pass for one.
bool entry_verifies_at(FileHandle& file, std::uint64_t pos, std::uint64_t end);

struct ScannedEntry {
  EntryHeader header;
  Bytes key;
  Bytes value;
  std::uint64_t offset = 0;
};

// One entry as walk() hands it over: the views point into the walk's buffer and are valid only
// during the call.
struct EntryRef {
  std::uint64_t offset = 0;
  EntryType type = EntryType::Chunk;
  std::uint8_t version = 0;
  std::int64_t timestamp = 0;
  std::uint32_t value_length = 0;
  std::uint32_t total_length = 0;
  ByteView key;
  ByteView value;
};

// A sequential walk over the log. Owns its handle.
class EntryScanner {
 public:
  // Reads the file header to find where the log starts and ends.
  static Result<EntryScanner> create(std::unique_ptr<FileHandle> file, bool report_errors, bool to_end_of_file);
  // A scanner over [start, end) without consulting the header (recovery and tests).
  static EntryScanner over_range(std::unique_ptr<FileHandle> file, std::uint64_t start, std::uint64_t end,
                                 bool report_errors);

  struct End {};
  using Item = std::variant<ScannedEntry, EngineError, End>;
  Item next_entry();

  // The rest of the walk at once: the same entries, errors and warnings, in the same order, as
  // calling next_entry() to the end. Sound entries are read a large window at a time and their
  // hashes checked on several threads; anything else is left to next_entry().
  void walk(const std::function<void(const EntryRef&)>& on_entry,
            const std::function<void(const EngineError&)>& on_error);

  std::uint64_t position() const { return position_; }
  std::uint64_t end() const { return end_; }
  const std::optional<std::pair<std::uint64_t, std::uint64_t>>& last_skipped() const { return last_skipped_; }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& skipped() const { return skipped_; }

 private:
  EntryScanner(std::unique_ptr<FileHandle> file, std::uint64_t start, std::uint64_t end, bool report_errors)
      : file_(std::move(file)), position_(start), end_(end), report_errors_(report_errors) {}
  // After a bad header at p: true when a next entry was found (position moved).
  bool resync(std::uint64_t p, const EngineError& e);
  // The first whole entry that verifies in the resync window after p.
  std::optional<std::uint64_t> next_verifying(std::uint64_t p);
  // Where the walk goes on after an entry at p whose hash failed: its length may be torn too (the
  // hash does not cover it), so the step by `total` holds only where an entry header lies (or the
  // log ends); else the first entry that verifies after p, if any within the window.
  std::uint64_t after_unverified(std::uint64_t p, std::uint64_t total);
  void skip(std::uint64_t offset, std::uint64_t length);

  std::unique_ptr<FileHandle> file_;
  std::uint64_t position_;
  std::uint64_t end_;
  bool report_errors_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_skipped_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped_;
};

}  // namespace ymradb::engine
