/*
 * Checks that decompression stops at a caller's size limit and reports bad input as an error. The
 * compress helper builds frames with or without a declared content size, so the limit is tried
 * both where the header gives the size away and where only inflating shows it.
 */
#include "ymradb/util/zstd_bounded.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <vector>

namespace {

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, bool declare_size = true) {
  // The bound covers the worst case, so the whole frame fits in out and the streaming loop below
  // never runs short of room.
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  if (declare_size) {
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
    return out;
  }
  // A streamed frame does not declare its content size.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // Needed because zstd would otherwise record the size, as all the input arrives with the first
  // ZSTD_e_end call.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

TEST(ZstdBoundedTest, InflatesUpToTheLimitAndRefusesBeyond) {
  constexpr std::size_t kLimit = 262144;
  std::vector<std::uint8_t> full(kLimit, 'a');
  for (bool declared : {true, false}) {
    auto ok = ymradb::util::zstd_decompress_bounded(compress(full, declared), kLimit);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, full);
    std::vector<std::uint8_t> bomb(kLimit * 8, 0);
    auto refused = ymradb::util::zstd_decompress_bounded(compress(bomb, declared), kLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "decompressed size exceeds 262144 bytes");
    EXPECT_TRUE(refused.error().too_large);
  }
  // Two frames together may not pass the limit either.
  auto one = compress(std::vector<std::uint8_t>(kLimit / 2 + 1, 'b'));
  // Each frame holds 131073 bytes, within the limit alone, but the two make 262146, which is 2
  // over.
  auto two = one;
  two.insert(two.end(), one.begin(), one.end());
  EXPECT_FALSE(ymradb::util::zstd_decompress_bounded(two, kLimit));
  EXPECT_EQ(ymradb::util::zstd_decompress_bounded(one, kLimit)->size(), kLimit / 2 + 1);
}

TEST(ZstdBoundedTest, DamagedFramesAreErrors) {
  auto frame = compress(std::vector<std::uint8_t>(1000, 'c'), false);
  auto truncated = frame;
  // Losing the last 3 bytes leaves the frame unfinished, and no size is declared to compare with.
  truncated.resize(truncated.size() - 3);
  EXPECT_FALSE(ymradb::util::zstd_decompress_bounded(truncated, 262144));
  std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(ymradb::util::zstd_decompress_bounded(junk, 262144));
  // Empty input is an error too, not an empty result.
  EXPECT_FALSE(ymradb::util::zstd_decompress_bounded({}, 262144));
}

}  // namespace
