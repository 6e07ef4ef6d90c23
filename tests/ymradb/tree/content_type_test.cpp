/*
 * Pins how content gets its type and whether it is worth compressing. Detection takes a usable
 * caller type first and looks at the bytes otherwise; the compression rule sees the type and the
 * length alone, so a table without content covers it.
 */
#include <gtest/gtest.h>

#include <string>

#include "ymradb/tree/content_type.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine {
namespace {

using directory_ops::detect_content_type;
using directory_ops::should_compress;

// A view, not a copy: for a literal argument the temporary string ends with the full expression,
// so the result must not be kept in a variable.
std::span<const std::uint8_t> b(const std::string& s) { return util::as_bytes(s); }

// The length is given because the bytes contain zeros, at which a plain C string would end.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

TEST(ContentType, CallerTypeWinsUnlessEmptyOrOctetStream) {
  EXPECT_EQ(detect_content_type(b("hello"), std::string("IMAGE/PNG")), "IMAGE/PNG");
  EXPECT_EQ(detect_content_type(b("hello"), std::string("application/octet-stream")), "text/plain");
  EXPECT_EQ(detect_content_type(b("hello"), std::string("")), "text/plain");
  EXPECT_EQ(detect_content_type(b("hello"), std::nullopt), "text/plain");
}

TEST(ContentType, DetectorAndTextCheck) {
  EXPECT_EQ(detect_content_type(b(kPng), std::nullopt), "image/png");
  // Empty content counts as binary, not as text.
  EXPECT_EQ(detect_content_type({}, std::nullopt), "application/octet-stream");
  std::string binary = "\x01\x02\x03\xfe\xff\x00\x10";
  EXPECT_EQ(detect_content_type(b(binary), std::nullopt), "application/octet-stream");
  EXPECT_EQ(detect_content_type(b("%PDF-1.4\n%\xe2\xe3\n"), std::nullopt), "application/pdf");
  // Texts are decided by the text check, whatever they hold.
  std::string words;
  while (words.size() < 4096) words += "quarterly report, session notes\n";
  EXPECT_EQ(detect_content_type(b(words), std::nullopt), "text/plain");
  EXPECT_EQ(detect_content_type(b("<!DOCTYPE html><html><body>hi</body></html>\n"), std::nullopt), "text/plain");
}

TEST(ContentType, CompressionRule) {
  // Both sides of the 500-byte threshold, where a missing type counts as compressible. Types match
  // without regard to case, and image/svg+xml is the exception among the images.
  struct Case {
    std::optional<std::string> type;
    std::uint64_t len;
    bool want;
  } cases[] = {
      {"text/plain", 499, false}, {"text/plain", 500, true},    {std::nullopt, 500, true},
      {std::nullopt, 10, false},  {"image/png", 5000, false},    {"IMAGE/PNG", 5000, false},
      {"image/jpeg", 5000, false}, {"image/svg+xml", 5000, true}, {"video/mp4", 5000, false},
      {"audio/ogg", 5000, false}, {"application/zip", 5000, false}, {"application/x-gzip", 5000, false},
      {"application/x-compressed", 5000, false}, {"application/zstd", 5000, false},
      {"application/json", 5000, true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_compress(c.type, c.len), c.want) << c.type.value_or("<none>") << c.len;
}

}  // namespace
}  // namespace ymradb::engine
