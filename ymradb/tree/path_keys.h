#pragma once
// The key scheme of the file tree: BLAKE3 of a domain prefix and a normalised path or bytes, so
// a file and a directory of one path, or a chunk and a record of equal bytes, never share a key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::engine::directory_ops {

// The only digest identifier for which keys are computed.
inline constexpr std::uint16_t kBlake3 = 1;

Result<Bytes> file_path_hash(std::string_view path, std::uint16_t hash_algorithm);
Result<Bytes> directory_path_hash(std::string_view path, std::uint16_t hash_algorithm);
Result<Bytes> symlink_path_hash(std::string_view path, std::uint16_t hash_algorithm);
Result<Bytes> chunk_hash(ByteView chunk, std::uint16_t hash_algorithm);
Result<Bytes> file_content_hash(ByteView record, std::uint16_t hash_algorithm);
Result<Bytes> directory_content_hash(ByteView listing, std::uint16_t hash_algorithm);
Result<Bytes> deletion_key_hash(std::string_view path, std::int64_t timestamp, std::uint16_t hash_algorithm);
// "fileid:" path 0x00 content-type 0x00 chunk-keys...
Result<Bytes> file_identity_hash(std::string_view path, const std::optional<std::string>& content_type,
                                 const std::vector<Bytes>& chunk_hashes, std::uint16_t hash_algorithm);

// "/.ymradb-system", "/.ymradb-config" and everything below them.
bool is_system_path(std::string_view path);
// Any component ".ymradb-indexes", ".ymradb-config" or ".ymradb-logs".
bool is_internal_path(std::string_view path);

}  // namespace ymradb::engine::directory_ops
