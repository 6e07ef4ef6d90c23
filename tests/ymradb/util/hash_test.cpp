#include "ymradb/util/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ymradb::util;

TEST(Blake3, PublishedVectors) {
  EXPECT_EQ(to_hex(blake3("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(to_hex(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, IncrementalAndPrefixedMatchOneShot) {
  // Large enough to take the SIMD paths (many chunks).
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  Blake3Hasher h;
  h.update(std::string_view(big).substr(0, 12345));
  h.update(std::string_view(big).substr(12345));
  EXPECT_EQ(h.finalize(), blake3(big));
  EXPECT_EQ(blake3_prefixed("dir:", as_bytes("/")), blake3("dir:/"));
}

TEST(Crc32, MatchesZlibCheckValue) {
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(crc32(as_bytes("1234")), as_bytes("56789")), 0xCBF43926u);
}
