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

// Every length from empty to past one chunk, in one call and shuffled, so that groups of equal
// block counts fill partly, fully and across many lanes, beside messages taken one by one.
TEST(Blake3, ManyPrefixedMatchOneByOne) {
  std::string bytes(1200, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 17);
  std::vector<std::uint8_t> prefixes;
  std::vector<std::span<const std::uint8_t>> bodies;
  for (std::size_t len = 0; len <= 1100; ++len) {
    for (int copy = 0; copy < (len % 64 == 0 ? 20 : 1); ++copy) {  // some groups wider than the kernel
      prefixes.push_back(static_cast<std::uint8_t>(len + copy));
      bodies.push_back(as_bytes(std::string_view(bytes).substr(copy, len)));
    }
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) std::swap(bodies[i], bodies[(i * 7919) % bodies.size()]);
  std::vector<Hash> out(bodies.size());
  blake3_prefixed_many(prefixes.data(), bodies.data(), bodies.size(), out.data());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    Blake3Hasher h;
    h.update(std::span(&prefixes[i], 1));
    h.update(bodies[i]);
    ASSERT_EQ(out[i], h.finalize()) << "message " << i << " of " << 1 + bodies[i].size() << " bytes";
  }
}

TEST(Crc32, MatchesZlibCheckValue) {
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(crc32(as_bytes("1234")), as_bytes("56789")), 0xCBF43926u);
}
