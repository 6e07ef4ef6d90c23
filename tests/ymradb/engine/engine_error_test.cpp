/*
 * Pins the exact wording of both text forms of EngineError and the way raw I/O failures turn into
 * its kinds. Errors are built through the static factories, then read back through to_string(),
 * debug_string(), kind() and io_kind(). The strings are compared whole, so changing a message in
 * the engine means changing it here too.
 */
#include "ymradb/storage/engine_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ymradb::engine {
namespace {

TEST(EngineError, DisplayTexts) {
  struct Case {
    EngineError e;
    const char* text;
  };
  // Number formats differ by case: an entry version prints in decimal, an entry type as two hex
  // digits and a hash algorithm as four, so 2 becomes 0x0002.
  const Case cases[] = {
      {EngineError::io_other("boom"), "IO error: boom"},
      {EngineError::invalid_magic(), "Invalid magic bytes"},
      {EngineError::invalid_entry_version(7), "Invalid entry version: 7"},
      {EngineError::invalid_entry_type(0x0A), "Invalid entry type: 0x0A"},
      {EngineError::invalid_hash_algorithm(2), "Invalid hash algorithm: 0x0002"},
      {EngineError::corrupt_entry(0, "Page data too short for header"),
       "Corrupt entry at offset 0: Page data too short for header"},
      {EngineError::unexpected_eof(), "Unexpected end of file"},
      {EngineError::not_found("/a/b"), "Not found: /a/b"},
      {EngineError::already_exists("snap"), "Already exists: snap"},
      {EngineError::range_query_not_supported("hash"),
       "Range query not supported: converter 'hash' is not order-preserving"},
      {EngineError::json_parse_error("x"), "JSON parse error: x"},
      {EngineError::reserved_user_id(), "Cannot use the nil UUID (root user ID) for regular users or API keys"},
      {EngineError::unsafe_query_field("f"), "Unsafe query field: 'f' is not allowed in group queries"},
      {EngineError::patch_database("p"), "Patch database: p"},
      {EngineError::invalid_input("i"), "Invalid input: i"},
      {EngineError::cyclic_symlink("c"), "Cyclic symlink: c"},
      {EngineError::symlink_depth_exceeded("d"), "Symlink depth exceeded: d"},
      {EngineError::poisoned_lock(), "IO error: poisoned lock: another task failed inside"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(EngineError, DebugForms) {
  EXPECT_EQ(EngineError::invalid_magic().debug_string(), "InvalidMagic");
  EXPECT_EQ(EngineError::invalid_entry_type(9).debug_string(), "InvalidEntryType(9)");
  // Text is quoted and escaped in the debug form: the three characters a"b come out as a\"b
  // between quotes.
  EXPECT_EQ(EngineError::not_found("a\"b").debug_string(), "NotFound(\"a\\\"b\")");
  EXPECT_EQ(EngineError::corrupt_entry(12, "bad").debug_string(), "CorruptEntry { offset: 12, reason: \"bad\" }");
  EXPECT_EQ(EngineError::io_other("x").debug_string(), "IoError(Custom { kind: Other, error: \"x\" })");
}

TEST(EngineError, EndOfFileBecomesUnexpectedEofOtherIoErrorsStayIoError) {
  EXPECT_TRUE(EngineError::from_io(IoErrorKind::UnexpectedEof, "failed to fill whole buffer").is(EngineError::Kind::UnexpectedEof));
  auto wz = EngineError::from_io(IoErrorKind::WriteZero, "failed to write whole buffer");
  EXPECT_EQ(wz.to_string(), "IO error: failed to write whole buffer");
  // A missing file reported by the system stays an IoError whose io_kind() is NotFound; it does
  // not become the engine's own NotFound kind, which to_string() words differently.
  auto os = EngineError::from_errno(ENOENT);
  EXPECT_EQ(os.kind(), EngineError::Kind::IoError);
  EXPECT_EQ(os.io_kind(), IoErrorKind::NotFound);
  EXPECT_EQ(os.to_string(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ymradb::engine
