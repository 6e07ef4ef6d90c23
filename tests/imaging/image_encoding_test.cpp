/*
 * Checks PNG writing at two levels: the file is taken apart into chunks and its pixel stream
 * inflated with zlib, and it is also decoded again with decode_png and compared with the source
 * pixels. The first catches a wrong header, checksum or row filter that a lenient decoder might
 * accept, the second any lost pixel. A generated gradient feeds both the whole-frame encoder and
 * the streaming one, whose caller asks for room for some rows, fills it, commits them, and calls
 * finish after the last. Re-encoding to a bounding box is tested on the same helpers.
 */
#include "src/imaging/image_encoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <expected>
#include <span>

namespace tessivar::imaging {
namespace {

// One PNG chunk: its four-letter type and its payload, without the length and checksum around
// them.
struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

std::uint32_t be32(const std::uint8_t* p) {
  // The bytes are widened before shifting, because a first byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Splits a PNG after its 8-byte signature and verifies each checksum on the way. A chunk takes 12
// bytes besides its payload: length, type and CRC.
std::vector<Chunk> chunks(const std::vector<std::uint8_t>& png) {
  std::vector<Chunk> out;
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  // An empty IEND is exactly 12 bytes, so the condition has to let the end of the chunk meet the
  // end of the file.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t len = be32(&png[at]);
    Chunk c{std::string(reinterpret_cast<const char*>(&png[at + 4]), 4),
            std::vector<std::uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + len)};
    // The checksum covers type and payload but not the length, hence len + 4 bytes from the type
    // on.
    EXPECT_EQ(crc32(0, &png[at + 4], len + 4), be32(&png[at + 8 + len])) << c.type;
    out.push_back(std::move(c));
    at += 12 + len;
  }
  return out;
}

// The IDAT payloads are pieces of a single zlib stream and can be inflated only when joined in
// file order. `expected` must be exact: too small fails in uncompress, too large in the length
// check.
std::vector<std::uint8_t> inflate_idat(const std::vector<Chunk>& cs, std::size_t expected) {
  std::vector<std::uint8_t> z;
  for (const auto& c : cs) {
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  }
  std::vector<std::uint8_t> raw(expected);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  uLongf len = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &len, z.data(), z.size()), Z_OK);
  EXPECT_EQ(len, expected);
  return raw;
}

// Opaque test pixels that differ by column, row and index, so swapped, shifted or repeated rows
// show. Values wrap at 256: in a 1920 wide image, column 300 of row 2 is pixel 4140 and gets red
// 44, green 2, blue 52.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    std::size_t p = i / 4;
    px[i] = static_cast<std::uint8_t>(p % w);
    px[i + 1] = static_cast<std::uint8_t>(p / w);
    px[i + 2] = static_cast<std::uint8_t>(p * 7);
    px[i + 3] = 255;
  }
  return px;
}

TEST(EncodeRgbaPng, OnePixelHeaderAndRoundTrip) {
  // Alpha is 40, so the round trip also shows that colours are not multiplied by alpha.
  std::vector<std::uint8_t> px{10, 20, 30, 40};
  auto png = encode_rgba_png(px, 1, 1);
  ASSERT_TRUE(png) << png.error();
  auto cs = chunks(*png);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].type, "IHDR");
  EXPECT_EQ(cs[1].type, "IDAT");
  EXPECT_EQ(cs[2].type, "IEND");
  const auto& ihdr = cs[0].data;
  EXPECT_EQ(be32(&ihdr[0]), 1u);
  EXPECT_EQ(be32(&ihdr[4]), 1u);
  EXPECT_EQ(ihdr[8], 8);   // bit depth
  EXPECT_EQ(ihdr[9], 6);   // RGBA
  // Compression and filter method, for which PNG defines just 0.
  EXPECT_EQ(ihdr[10], 0);
  EXPECT_EQ(ihdr[11], 0);
  EXPECT_EQ(ihdr[12], 0);  // not interlaced
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, px);
}

TEST(EncodeRgbaPng, FullHdFrameRoundTripsWithSubOnEveryRow) {
  const std::uint32_t w = 1920, h = 1080;
  auto px = gradient(w, h);
  auto png = encode_rgba_png(px, w, h);
  ASSERT_TRUE(png);
  auto cs = chunks(*png);
  EXPECT_EQ(cs.front().type, "IHDR");
  EXPECT_EQ(cs.back().type, "IEND");
  for (std::size_t i = 1; i + 1 < cs.size(); ++i) EXPECT_EQ(cs[i].type, "IDAT");
  // Each row is preceded by one filter byte, so this frame inflates to (7680 + 1) * 1080 =
  // 8,295,480 bytes.
  auto raw = inflate_idat(cs, (std::size_t{w} * 4 + 1) * h);
  // The filter byte opens each row, and type 1 is Sub, which predicts a byte from the pixel to its
  // left.
  for (std::size_t row = 0; row < h; ++row) ASSERT_EQ(raw[row * (w * 4 + 1)], 1) << row;
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba.size(), 8'294'400u);
  EXPECT_EQ(decoded->rgba, px);
}

TEST(EncodeRgbaPng, RefusesBadSizes) {
  EXPECT_FALSE(encode_rgba_png({}, 0, 10));
  EXPECT_FALSE(encode_rgba_png({}, 10, 0));
  // 63 bytes where a 4x4 image needs 64.
  std::vector<std::uint8_t> short_buffer(4 * 4 * 4 - 1);
  EXPECT_FALSE(encode_rgba_png(short_buffer, 4, 4));
}

// Feeds `px` to a stream encoder in pieces of the given row counts (the last repeats until the
// image is whole) and returns what it writes.
std::expected<std::vector<std::uint8_t>, std::string> stream(const std::vector<std::uint8_t>& px, std::uint32_t w,
                                                             std::uint32_t h, std::vector<std::uint32_t> pieces) {
  PngStreamEncoder encoder(w, h);
  const std::size_t row = std::size_t{w} * 4;
  std::uint32_t y = 0;
  for (std::size_t i = 0; y < h; ++i) {
    // Past the end of the list its last entry repeats, and the final piece is cut to the rows
    // left. With {50, 300, 7} and 1080 rows that is 50, 300, then 7 over and over, and 2 at the
    // end.
    const std::uint32_t n = std::min(pieces[std::min(i, pieces.size() - 1)], h - y);
    // next_rows only lends the space; the rows count once commit_rows is called with the same
    // number.
    std::memcpy(encoder.next_rows(n), px.data() + y * row, n * row);
    encoder.commit_rows(n);
    y += n;
  }
  std::vector<std::uint8_t> out;
  // The encoder hands over its output as lists of byte ranges, which have to be joined in the
  // order given.
  auto done = encoder.finish([&out](std::span<const std::span<const std::uint8_t>> parts) {
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return std::expected<void, std::string>{};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

TEST(PngStreamEncoder, RowsInAnyPiecesGiveTheSameImageAsTheWholeFrameEncoder) {
  struct Case {
    std::uint32_t w, h;
    std::vector<std::uint32_t> pieces;
  };
  // 3840 px rows: a band holds 68 of them; 1920 px rows: 136. Pieces of one row, of a capture
  // strip, across band edges, larger than a band, and the whole image at once.
  for (const auto& c : std::vector<Case>{{3840, 700, {68}},
                                         {3840, 700, {1}},
                                         {1920, 1080, {50, 300, 7}},
                                         {1920, 1080, {1080}},
                                         {1, 1, {1}},
                                         {33, 5, {2}}}) {
    const auto px = gradient(c.w, c.h);
    auto png = stream(px, c.w, c.h, c.pieces);
    ASSERT_TRUE(png) << png.error();
    auto cs = chunks(*png);
    ASSERT_EQ(cs.front().type, "IHDR");
    // Header and decoded pixels are compared, not the whole files: the two encoders may cut and
    // compress the data differently.
    EXPECT_EQ(cs.front().data, chunks(encode_rgba_png(px, c.w, c.h).value()).front().data);
    EXPECT_EQ(cs.back().type, "IEND");
    auto raw = inflate_idat(cs, (std::size_t{c.w} * 4 + 1) * c.h);  // one zlib stream, Adler-32 checked
    for (std::size_t row = 0; row < c.h; ++row) ASSERT_EQ(raw[row * (c.w * 4 + 1)], 1) << row;
    auto decoded = decode_png(*png);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(decoded->rgba == px) << c.w << "x" << c.h << " in pieces of " << c.pieces.front();
  }
}

TEST(PngStreamEncoder, ErrorsOfSizeRowsAndWriter) {
  // The writer here accepts everything, so an error can come only from the encoder. Success gives
  // an empty string, which matches none of the expected messages.
  auto fails = [](PngStreamEncoder& e) {
    auto r = e.finish([](std::span<const std::span<const std::uint8_t>>) { return std::expected<void, std::string>{}; });
    return r ? std::string() : r.error();
  };
  // The constructor does not report a bad size; the error waits for finish.
  PngStreamEncoder empty(0, 10);
  EXPECT_EQ(fails(empty), "invalid image dimensions 0x10: width and height must be non-zero");

  PngStreamEncoder short_image(4, 4);
  std::memset(short_image.next_rows(3), 0, 3 * 16);
  short_image.commit_rows(3);
  EXPECT_EQ(fails(short_image), "the image ended after 3 of its 4 rows");

  PngStreamEncoder long_image(4, 2);
  // One row too many can still be requested and filled; the surplus is reported at finish, just
  // like missing rows.
  std::memset(long_image.next_rows(3), 0, 3 * 16);
  long_image.commit_rows(3);
  EXPECT_EQ(fails(long_image), "more rows than the image's 2 were given");

  // The writer's error ends the encoding and comes back as it is.
  const auto px = gradient(640, 480);
  PngStreamEncoder encoder(640, 480);
  std::memcpy(encoder.next_rows(480), px.data(), px.size());
  encoder.commit_rows(480);
  int calls = 0;
  auto r = encoder.finish([&calls](std::span<const std::span<const std::uint8_t>>) -> std::expected<void, std::string> {
    // Fails on the third call. The count checked below would be higher if the encoder went on
    // writing after the error.
    if (++calls == 3) return std::unexpected(std::string("No space left on device"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device");
  EXPECT_EQ(calls, 3);
}

TEST(ReencodePng, FitsTheBox) {
  struct Case {
    std::uint32_t w, h, box, out_w, out_h;
  };
  // The longer side becomes 320 and the other keeps the ratio, also when that enlarges: 100x50
  // turns into 320x160. A side never falls to zero: 1x1000 would be 0.32 wide and gets 1.
  for (auto c : {Case{1920, 1080, 320, 320, 180}, Case{100, 50, 320, 320, 160}, Case{1, 1000, 320, 1, 320},
                 Case{320, 320, 320, 320, 320}, Case{333, 1, 320, 320, 1}}) {
    auto src = encode_rgba_png(gradient(c.w, c.h), c.w, c.h);
    ASSERT_TRUE(src);
    auto out = reencode_png(*src, c.box);
    ASSERT_TRUE(out) << out.error();
    auto decoded = decode_png(*out);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(decoded->height, c.out_h) << c.w << "x" << c.h;
    auto cs = chunks(*out);
    // The output holds no chunks besides the essential ones, so no metadata such as text or times.
    for (const auto& chunk : cs) EXPECT_TRUE(chunk.type == "IHDR" || chunk.type == "IDAT" || chunk.type == "IEND");
  }
}

TEST(ReencodePng, UnchangedSizeKeepsPixelsAndPlainColourStaysPlain) {
  std::vector<std::uint8_t> px(320 * 320 * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 200, px[i + 1] = 100, px[i + 2] = 50, px[i + 3] = 255;
  auto out = reencode_png(*encode_rgba_png(px, 320, 320), 320);
  ASSERT_TRUE(out);
  EXPECT_EQ(decode_png(*out)->rgba, px);
  // Shrinking averages neighbouring pixels, and for a plain colour the result has to be that
  // colour exactly, with no rounding drift or darker edges.
  auto small = reencode_png(*encode_rgba_png(px, 320, 320), 100);
  auto decoded = decode_png(*small);
  ASSERT_TRUE(decoded);
  for (std::size_t i = 0; i < decoded->rgba.size(); i += 4) {
    ASSERT_EQ(decoded->rgba[i], 200);
    ASSERT_EQ(decoded->rgba[i + 3], 255);
  }
}

TEST(ReencodePng, NonImageIsADecodeError) {
  std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  auto out = reencode_png(text, 320);
  ASSERT_FALSE(out);
  // The prefix tells a failure to read the source from one in a later step.
  EXPECT_TRUE(out.error().starts_with("decode: ")) << out.error();
}

}  // namespace
}  // namespace tessivar::imaging
