/*
 * Pins down how paths are normalized, split, classified and turned into storage keys. Expected
 * keys are rebuilt by hashing the literal input text with BLAKE3, so a changed prefix, separator
 * or field order fails here. Such a change would also make keys already stored under the old
 * layout impossible to find.
 */
#include <gtest/gtest.h>

#include <string>

#include "ymradb/tree/path_keys.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine {
namespace {

Bytes blake(std::string_view s) {
  auto h = util::blake3(s);
  return Bytes(h.begin(), h.end());
}

// Normalizing trims white space at both ends, drops NUL bytes, empty segments and ".", and
// resolves "..", which stops at the root. For "/a/./b/../c", "b" is cancelled by "..", leaving
// "/a/c". A backslash is an ordinary character, not a separator.
TEST(PathUtils, NormalizeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},
      {"   ", "/"},
      {"/", "/"},
      {"//a///b//", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../a", "/a"},
      {std::string("a\0b", 3), "/ab"},
      {" /a b/ ", "/a b"},
      {"a/b", "/a/b"},
      {"/a\\b", "/a\\b"},
      {"\t\n/x\r", "/x"},
      {"\u3000/x\u00a0", "/x"},     // Unicode white space at both ends
      {"/x\u00a0y", "/x\u00a0y"},   // inside: kept
      {"/docs//./a.txt", "/docs/a.txt"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_utils::normalize_path(c.in), c.out) << "input: " << c.in;
}

// Both helpers give the answer for the normalized path: "a/b/c" counts as "/a/b/c", so its parent
// is "/a/b". The root, and input that reduces to it, has neither parent nor name.
TEST(PathUtils, ParentAndFileName) {
  EXPECT_EQ(path_utils::parent_path("/a"), "/");
  EXPECT_EQ(path_utils::parent_path("/a/b/"), "/a");
  EXPECT_EQ(path_utils::parent_path("a/b/c"), "/a/b");
  EXPECT_EQ(path_utils::parent_path("/"), std::nullopt);
  EXPECT_EQ(path_utils::parent_path(""), std::nullopt);

  EXPECT_EQ(path_utils::file_name("/a/b/"), "b");
  EXPECT_EQ(path_utils::file_name("a"), "a");
  EXPECT_EQ(path_utils::file_name("/"), std::nullopt);
  EXPECT_EQ(path_utils::file_name(""), std::nullopt);
  EXPECT_EQ(path_utils::file_name("///"), std::nullopt);
}

TEST(PathKeys, KeysAreDigestsOfPrefixAndText) {
  using namespace directory_ops;
  EXPECT_EQ(*file_path_hash("/docs/readme.txt", 1), blake("file:/docs/readme.txt"));
  EXPECT_EQ(std::string("file:/docs/readme.txt").size(), 21u);
  EXPECT_EQ(*directory_path_hash("/", 1), blake("dir:/"));
  EXPECT_EQ(*symlink_path_hash("/l", 1), blake("symlink:/l"));
  EXPECT_EQ(*chunk_hash(util::as_bytes("abc"), 1), blake("chunk:abc"));
  EXPECT_EQ(*file_content_hash(util::as_bytes("rec"), 1), blake("filec:rec"));
  // No children still gives a valid key, the digest of the bare prefix.
  EXPECT_EQ(*directory_content_hash({}, 1), blake("dirc:"));
  // The timestamp enters as decimal text, sign included, not as raw bytes.
  EXPECT_EQ(*deletion_key_hash("/x", 1700000000000, 1), blake("del:/x:1700000000000"));
  EXPECT_EQ(*deletion_key_hash("/x", -5, 1), blake("del:/x:-5"));
  // A file and a directory of one path never share a key.
  EXPECT_NE(*file_path_hash("/a", 1), *directory_path_hash("/a", 1));
}

// The input is prefix and path, NUL, content type, NUL, then the raw chunk hashes in order: 9 + 1
// + 10 + 1 + 64 = 85 bytes here. A missing content type keeps both NULs, so the fields stay apart.
TEST(PathKeys, IdentityKeyLayout) {
  Bytes c1(32, 0xAA), c2(32, 0xBB);
  std::string input = std::string("fileid:/a") + '\0' + "text/plain" + '\0' + std::string(32, '\xAA') +
                      std::string(32, '\xBB');
  EXPECT_EQ(*directory_ops::file_identity_hash("/a", std::string("text/plain"), {c1, c2}, 1), blake(input));
  std::string none = std::string("fileid:/a") + '\0' + '\0';
  EXPECT_EQ(*directory_ops::file_identity_hash("/a", std::nullopt, {}, 1), blake(none));
}

// Each key function takes the algorithm id last and must return an error for id 2, even when its
// data is empty.
TEST(PathKeys, OtherAlgorithmsFail) {
  using namespace directory_ops;
  std::vector<Result<Bytes>> results = {
      file_path_hash("/a", 2),       directory_path_hash("/a", 2), symlink_path_hash("/a", 2),
      chunk_hash({}, 2),             file_content_hash({}, 2),     directory_content_hash({}, 2),
      deletion_key_hash("/a", 1, 2), file_identity_hash("/a", std::nullopt, {}, 2)};
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Invalid hash algorithm: 0x0002");
  }
}

// A system path is decided by its first segment, matched whole: "/.ymradb-systemx" and
// "/a/.ymradb-system" are not. An internal name counts below other folders too, and the two
// answers are independent.
TEST(PathKeys, SystemAndInternalPaths) {
  struct Case {
    const char* path;
    bool system, internal;
  } cases[] = {
      {"/.ymradb-config/parsers.json", true, true},
      {"/notes/.ymradb-logs/x", false, true},
      {"/.ymradb-system", true, false},
      {"/.ymradb-system/users/u.json", true, false},
      {"//.ymradb-config/./x", true, true},
      {"/.ymradb-systemx", false, false},
      {"/a/.ymradb-system", false, false},
      {"/a/.ymradb-indexes/i", false, true},
      {"/docs/a.txt", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory_ops::is_system_path(c.path), c.system) << c.path;
    EXPECT_EQ(directory_ops::is_internal_path(c.path), c.internal) << c.path;
  }
}

}  // namespace
}  // namespace ymradb::engine
