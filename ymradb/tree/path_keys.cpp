/*
 * Builds the tree's BLAKE3 keys and recognises reserved paths. Most key functions pass their own
 * prefix to prefixed, which refuses digest identifiers other than kBlake3; file_identity_hash
 * makes that test itself and feeds a hasher piece by piece. Paths are hashed as given, so callers
 * normalise them first, whereas the two path tests normalise their argument themselves.
 */
#include "ymradb/tree/path_keys.h"

#include <string>

#include "ymradb/tree/path_utils.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine::directory_ops {
namespace {

Result<Bytes> prefixed(std::string_view prefix, ByteView data, std::uint16_t alg) {
  if (alg != kBlake3) return fail(EngineError::invalid_hash_algorithm(alg));
  auto h = util::blake3_prefixed(prefix, data);
  return Bytes(h.begin(), h.end());
}

ByteView view(std::string_view s) { return util::as_bytes(s); }

}  // namespace

Result<Bytes> file_path_hash(std::string_view path, std::uint16_t alg) { return prefixed("file:", view(path), alg); }
Result<Bytes> directory_path_hash(std::string_view path, std::uint16_t alg) {
  return prefixed("dir:", view(path), alg);
}
Result<Bytes> symlink_path_hash(std::string_view path, std::uint16_t alg) {
  return prefixed("symlink:", view(path), alg);
}
Result<Bytes> chunk_hash(ByteView chunk, std::uint16_t alg) { return prefixed("chunk:", chunk, alg); }
Result<Bytes> file_content_hash(ByteView record, std::uint16_t alg) { return prefixed("filec:", record, alg); }
Result<Bytes> directory_content_hash(ByteView listing, std::uint16_t alg) { return prefixed("dirc:", listing, alg); }

// Path "/a" at timestamp 5 hashes "del:/a:5", so deletions of one path at different times get
// different keys.
Result<Bytes> deletion_key_hash(std::string_view path, std::int64_t timestamp, std::uint16_t alg) {
  std::string text(path);
  text += ':';
  text += std::to_string(timestamp);
  return prefixed("del:", view(text), alg);
}

Result<Bytes> file_identity_hash(std::string_view path, const std::optional<std::string>& content_type,
                                 const std::vector<Bytes>& chunk_hashes, std::uint16_t alg) {
  if (alg != kBlake3) return fail(EngineError::invalid_hash_algorithm(alg));
  util::Blake3Hasher h;
  h.update("fileid:");
  h.update(path);
  // The zero byte marks where path and content type end: without it "/a" with "bc" and "/ab" with
  // "c" would feed the same bytes. An absent content type feeds the same bytes as an empty one.
  const std::uint8_t zero = 0;
  h.update(ByteView(&zero, 1));
  if (content_type) h.update(*content_type);
  h.update(ByteView(&zero, 1));
  for (const auto& c : chunk_hashes) h.update(c);
  auto d = h.finalize();
  return Bytes(d.begin(), d.end());
}

bool is_system_path(std::string_view path) {
  std::string n = path_utils::normalize_path(path);
  std::string_view s = n;
  for (std::string_view root : {"/.ymradb-system", "/.ymradb-config"}) {
    if (s == root) return true;
    // The slash after the root is required: "/.ymradb-system/x" counts, "/.ymradb-system2" does
    // not.
    if (s.size() > root.size() && s.substr(0, root.size()) == root && s[root.size()] == '/') return true;
  }
  return false;
}

bool is_internal_path(std::string_view path) {
  std::string n = path_utils::normalize_path(path);
  std::string_view s = n;
  std::size_t pos = 0;
  // Whole segments are compared, so "/a/.ymradb-logs/x" is internal and "/a/my.ymradb-logs" is
  // not. The last segment moves pos to size() + 1, which ends the loop.
  while (pos <= s.size()) {
    std::size_t slash = s.find('/', pos);
    if (slash == std::string_view::npos) slash = s.size();
    std::string_view seg = s.substr(pos, slash - pos);
    if (seg == ".ymradb-indexes" || seg == ".ymradb-config" || seg == ".ymradb-logs") return true;
    pos = slash + 1;
  }
  return false;
}

}  // namespace ymradb::engine::directory_ops
