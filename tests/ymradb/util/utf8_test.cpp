// The one UTF-8 step function behind the storage layer's error texts and the parsers' lossy decoder.
#include <gtest/gtest.h>

#include "ymradb/parsers/scan.h"
#include "ymradb/storage/binary_utils.h"

namespace ymradb {
namespace {

TEST(Utf8, ErrorTextsAndReplacement) {
  struct Case {
    // An empty error means the bytes are valid; lossy is the text with each bad sequence replaced
    // by U+FFFD (ef bf bd).
    std::string_view bytes, error, lossy;
  };
  // The error names only the first fault, while lossy replaces them all: "ab\xc0\x80" reports 1
  // byte at index 2 but gets two replacements. A cut-off sequence counts as one unit, so e2 82
  // before "(" is 2 bytes and one replacement.
  const Case cases[] = {
      {"", "", ""},
      {"a\xc3\xa9\xf0\x9f\x98\x80", "", "a\xc3\xa9\xf0\x9f\x98\x80"},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0", "\xef\xbf\xbd"},
      {"ab\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 2", "ab\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0",  // surrogate
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0", "\xef\xbf\xbd("},
      {"x\xe2\x82", "incomplete utf-8 byte sequence from index 1", "x\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",  // above U+10FFFF
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const engine::ByteView view(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(engine::binary_utils::utf8_error(view), c.error) << c.bytes;
    EXPECT_EQ(parsers::scan::lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
}

}  // namespace
}  // namespace ymradb
