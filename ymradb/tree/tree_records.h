#pragma once
// The file tree's stored records: file records, directory children and symlink records.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {

struct FileRecord {
  std::string path;
  std::optional<std::string> content_type;
  std::uint64_t total_size = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  Bytes metadata;
  std::vector<Bytes> chunk_hashes;

  // created_at = updated_at = now (UTC ms), empty metadata.
  static FileRecord make(std::string path, std::optional<std::string> content_type, std::uint64_t total_size,
                         std::vector<Bytes> chunk_hashes);

  Result<Bytes> serialize(std::size_t hash_len) const;
  static Result<FileRecord> deserialize(ByteView data, std::size_t hash_len, std::uint8_t entry_version);

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

struct ChildEntry {
  std::uint8_t entry_type = 0;  // 2 file, 3 directory
  Bytes hash;
  std::uint64_t total_size = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string name;
  std::optional<std::string> content_type;
  std::int64_t listed_at = 0;
  std::uint64_t reserved = 0;

  // The bytes serialize_into appends.
  std::size_t encoded_size() const;
  Result<void> serialize_into(Bytes& out) const;
  Result<Bytes> serialize(std::size_t hash_len) const;
  static Result<Bytes> serialize_list(const std::vector<ChildEntry>& entries, std::size_t hash_len);
  // The entry and the number of bytes it took.
  static Result<std::pair<ChildEntry, std::size_t>> deserialize(ByteView data, std::size_t hash_len,
                                                                std::uint8_t entry_version);
  // `expected`: the count when the caller knows it, to size the list once.
  static Result<std::vector<ChildEntry>> deserialize_list(ByteView data, std::size_t hash_len,
                                                          std::uint8_t entry_version, std::size_t expected = 0);

  friend bool operator==(const ChildEntry&, const ChildEntry&) = default;
};

struct SymlinkRecord {
  std::string path;
  std::string target;
  std::int64_t timestamp_a = 0;
  std::int64_t timestamp_b = 0;

  static Result<SymlinkRecord> deserialize(ByteView data, std::uint8_t entry_version);
};

}  // namespace ymradb::engine
