/*
 * Builds small TIFF, PNG, GIF, JPEG, BMP, WebP and SVG inputs in memory and checks which facts the
 * image parser and the EXIF reader take from them. EXIF tests pass a block from the tiff builder
 * straight to the reader through exif_of, while image tests go through image::parse by way of
 * image_meta; the JPEG test embeds such a block to cover the path between the two. Damaged inputs
 * are mostly well-formed ones cut at a chosen byte. Where a whole JSON object is compared, the
 * test also proves that no other key is present.
 */
#include <gtest/gtest.h>

#include "tests/ymradb/parsers/media_fixture.h"
#include "ymradb/parsers/exif.h"

namespace ymradb::parsers {
namespace {

using namespace std::string_literals;
using testing::Buf;
using testing::bytes;

// The full comparisons below expect the result to carry filename "f", content type "t" and the
// input's length as size, next to the facts of the format.
nlohmann::json image_meta(std::string_view d) { return testing::meta(image::parse, d); }

// ---- TIFF blocks ----

struct Entry {
  // The types used here are TIFF's own: 2 is ASCII, 3 a 16-bit and 4 a 32-bit integer, 5 a
  // rational, 7 undefined bytes.
  std::uint16_t tag, type;
  // Written as given and not checked against value, so a test can let the two disagree.
  std::uint32_t count;
  std::string value;  // bytes in the block's order; "@k" points at directory k
};

// Writes v in the block's byte order: 42 in two bytes is 2A 00 when little-endian and 00 2A when
// big-endian.
std::string num(bool big, std::uint64_t v, int width) { return big ? Buf().be(v, width) : Buf().le(v, width); }

// Directories laid out one after another from offset 8, values that do not fit in an entry after them.
std::string tiff(bool big, const std::vector<std::vector<Entry>>& ifds) {
  // A first pass fixes the start of each directory, so that "@k" can point forward as well as
  // back. Directories of two and one entries start at 8 and 38, and pos ends at 56, where the
  // outlying values begin.
  std::vector<std::uint32_t> at;
  std::uint32_t pos = 8;
  for (const auto& ifd : ifds) {
    at.push_back(pos);
    pos += 2 + 12 * static_cast<std::uint32_t>(ifd.size()) + 4;
  }
  std::string head = std::string(big ? "MM" : "II") + num(big, 42, 2) + num(big, 8, 4), data;
  for (const auto& ifd : ifds) {
    head += num(big, ifd.size(), 2);
    for (const auto& e : ifd) {
      head += num(big, e.tag, 2) + num(big, e.type, 2) + num(big, e.count, 4);
      // Tested before the length, so a text that starts with '@' would be taken for a pointer. The
      // index is a single digit and must name a directory passed to this call.
      if (e.value.starts_with('@')) {
        head += num(big, at[e.value[1] - '0'], 4);
      } else if (e.value.size() <= 4) {
        // Values of up to four bytes sit in the entry itself, left-justified in both byte orders,
        // with zeros behind them.
        head += e.value + std::string(4 - e.value.size(), '\0');
      } else {
        // The offset must be taken before the value is appended: pos is the length of all
        // directories, data.size() what earlier values have used.
        head += num(big, pos + data.size(), 4);
        data += e.value;
      }
    }
    // No next directory, so directories after the first can be reached only through a pointer
    // entry.
    head += num(big, 0, 4);
  }
  return head + data;
}

// Adds no terminator: count is exactly the text given, and tests that want a zero byte pass it
// themselves.
Entry ascii(std::uint16_t tag, std::string_view text) {
  return {tag, 2, static_cast<std::uint32_t>(text.size()), std::string(text)};
}
// Eight bytes a pair, numerator first, so even a single pair is stored outside its entry.
std::string rationals(bool big, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> parts) {
  std::string s;
  for (auto [n, d] : parts) s += num(big, n, 4) + num(big, d, 4);
  return s;
}

// A block the reader rejects gives null instead of an object. Looking up a key in that result
// yields null again, so a comparison fails without an exception.
nlohmann::json exif_of(const std::string& block) {
  auto d = exif::parse_tiff(bytes(block));
  return d ? exif::to_json(*d) : nlohmann::json();
}

TEST(ExifReader, HeaderAndAsciiValues) {
  // IFD0 offset equal to the block length.
  EXPECT_FALSE(exif::parse_tiff(bytes(Buf().raw("MM").be16(42).be32(8))));
  EXPECT_FALSE(exif::parse_tiff(bytes(Buf().raw("MI").be16(42).be32(8).zeros(4))));
  EXPECT_FALSE(exif::parse_tiff(bytes(tiff(false, {{{999, 2, 2, "x\0"s}}}))));  // only unknown tags

  const auto j = exif_of(tiff(false, {{ascii(271, std::string(1, '\0')), ascii(272, "Abcd"), ascii(270, ""),
                                       ascii(305, "Editor 5\0"s), ascii(315, "Ann\0Lee \0"s),
                                       {33432, 7, 4, "(c)"} /* not ASCII */}}));
  // Only trailing zeros are removed: the artist keeps its inner zero and its space, hence the
  // explicit length of 8. A lone zero gives an empty make, while a count of 0 gives no key at all.
  EXPECT_EQ(j, (nlohmann::json{{"camera_make", ""},
                               {"camera_model", "Abcd"},
                               {"software", "Editor 5"},
                               {"artist", std::string("Ann\0Lee ", 8)}}));
  // Five bytes do not fit in the entry: read at the offset it holds.
  EXPECT_EQ(exif_of(tiff(true, {{ascii(272, "Model")}}))["camera_model"], "Model");
  // Invalid UTF-8 and values running past the block are dropped; the other entries still count.
  EXPECT_EQ(exif_of(tiff(false, {{ascii(271, "\xff\xfe\xfd\xfc\xfb"), ascii(272, "ok")}})),
            (nlohmann::json{{"camera_model", "ok"}}));
  std::string cut = tiff(false, {{ascii(271, "Long make")}});
  // The nine bytes of the make start at 26, so the block should be 35 long; at 33 the value runs
  // past the end. With its only entry dropped, the block yields nothing.
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(exif::parse_tiff(bytes(cut)));
}

TEST(ExifReader, DatesOrientationAndSubDirectories) {
  // DateTime in IFD0, DateTimeOriginal in the EXIF sub-IFD.
  auto j = exif_of(tiff(false, {{ascii(306, "2020:01:01"), {34665, 4, 1, "@1"}}, {ascii(36867, "2019:05:05")}}));
  // The original date from the sub-directory wins over the one in IFD0, which serves only when it
  // stands alone, as in the next check.
  EXPECT_EQ(j["date_taken"], "2019:05:05");
  EXPECT_EQ(exif_of(tiff(false, {{ascii(306, "2020:01:01")}}))["date_taken"], "2020:01:01");

  EXPECT_EQ(exif_of(tiff(false, {{{274, 4, 1, num(false, 6, 4)}}}))["orientation"], 6);
  // A big-endian 16-bit value fills the first two bytes of the field. Read as one 32-bit number
  // the field would be 0x00060000, not 6.
  EXPECT_EQ(exif_of(tiff(true, {{{274, 3, 1, Buf().raw("\0\x06\0\0"s)}}}))["orientation"], 6);

  // A GPS pointer met inside the EXIF sub-IFD is not followed.
  j = exif_of(tiff(false, {{{34665, 4, 1, "@1"}}, {ascii(271, "Cam"), {34853, 4, 1, "@2"}},
                           {ascii(1, "N"), {2, 5, 3, rationals(false, {{1, 1}, {0, 1}, {0, 1}})}}}));
  // The make found in the sub-directory does count; only the GPS directory behind it is left out.
  EXPECT_EQ(j, (nlohmann::json{{"camera_make", "Cam"}}));
  // An EXIF pointer back at IFD0 reads IFD0 a second time and stops there.
  j = exif_of(tiff(true, {{ascii(271, "Cam"), {34665, 4, 1, "@0"}}}));
  EXPECT_EQ(j, (nlohmann::json{{"camera_make", "Cam"}}));
}

TEST(ExifReader, GpsCoordinates) {
  for (bool big : {false, true}) {
    const auto j = exif_of(tiff(big, {{{34853, 4, 1, "@1"}},
                                      {ascii(1, "S\0"s), {2, 5, 3, rationals(big, {{52, 1}, {30, 1}, {0, 1}})},
                                       ascii(3, "E\0"s), {4, 5, 3, rationals(big, {{13, 1}, {24, 1}, {36, 1}})}}}));
    // Degrees, minutes and seconds add up as 52 + 30/60 = 52.5, and the reference 'S' makes it
    // negative.
    EXPECT_DOUBLE_EQ(j["gps_latitude"].get<double>(), -52.5) << big;
    // 13 + 24/60 + 36/3600 = 13.41; 'E' keeps the sign.
    EXPECT_DOUBLE_EQ(j["gps_longitude"].get<double>(), 13.41) << big;
  }
  // A zero denominator counts as 0; lower-case 'w' does not negate; a count of 2 is ignored.
  auto j = exif_of(tiff(false, {{{34853, 4, 1, "@1"}},
                                {ascii(3, "w\0"s), {4, 5, 3, rationals(false, {{10, 1}, {30, 0}, {0, 1}})},
                                 {2, 5, 2, rationals(false, {{1, 1}, {1, 1}, {0, 1}})}}}));
  EXPECT_EQ(j, (nlohmann::json{{"gps_longitude", 10.0}}));
}

// Entries may point at one shared text: a few reads of it are fine, but the reads stop once they
// have covered four times the block, so thousands of entries cost no more than the block.
TEST(ExifReader, SharedTextsShareABudget) {
  const std::string text(1000, 'M');
  auto block = [&](int makes) {
    const std::uint32_t entries = static_cast<std::uint32_t>(makes) + 3;
    // The name comment_at holds the place of the artist's text, right behind the 1000 shared
    // bytes. With one make there are four entries and text_at is 8 + 2 + 48 + 4 = 62.
    const std::uint32_t text_at = 8 + 2 + 12 * entries + 4, comment_at = text_at + 1000;
    Buf b;
    b.raw("II*\0"s).le32(8).le16(entries);
    for (int i = 0; i < makes; ++i) b.le16(271).le16(2).le32(1000).le32(text_at);
    b.le16(272).le16(2).le32(1000).le32(text_at);
    b.le16(37510).le16(7).le32(1000).le32(text_at);
    b.le16(315).le16(2).le32(6).le32(comment_at);
    return b.le32(0).raw(text).raw("Artist");
  };
  // The block is 1068 bytes, so the budget is 4272. Three reads of the shared text and six bytes
  // for the artist stay within it.
  auto j = exif_of(block(1));
  EXPECT_EQ(j["camera_make"], text);
  EXPECT_EQ(j["camera_model"], text);
  // The first 8 of the 1000 bytes are taken as the character code header, which leaves 992.
  EXPECT_EQ(j["user_comment"], std::string(992, 'M'));
  EXPECT_EQ(j["artist"], "Artist");
  // Four reads of the text spend the budget: the make keeps what they found, the model and the
  // comment get nothing; a short text of its own still fits.
  j = exif_of(block(10));
  EXPECT_EQ(j["camera_make"], text);
  EXPECT_FALSE(j.contains("camera_model"));
  EXPECT_FALSE(j.contains("user_comment"));
  EXPECT_EQ(j["artist"], "Artist");
}

TEST(ExifReader, UserComment) {
  // Pads the character code to its fixed 8 bytes and returns "-" when no comment comes out.
  auto comment = [](std::string header, std::string body) {
    header.resize(8, '\0');
    const std::string v = header + body;
    const auto j = exif_of(tiff(false, {{{37510, 7, static_cast<std::uint32_t>(v.size()), v}}}));
    // The check is needed because a block without any usable entry gives null, on which value()
    // throws.
    return j.is_object() ? j.value("user_comment", "-") : "-";
  };
  EXPECT_EQ(comment("ASCII", "Hello   "), "Hello");
  // A comment of nothing but spaces is left out, not reported as empty.
  EXPECT_EQ(comment("ASCII", "    "), "-");
  EXPECT_EQ(comment("", "Zero header\0"s), "Zero header");
  // Text under this header is not converted: it is kept when it is valid UTF-8, as in the next
  // check, and dropped when it is not.
  EXPECT_EQ(comment("JIS", "\x1b$B\xff"), "-");
  EXPECT_EQ(comment("JIS", "plain"), "plain");
  // UTF-16 little-endian: trailing zero and space units go, the last letter stays.
  EXPECT_EQ(comment("UNICODE", Buf().le16('H').le16('i').le16(0xE9).le16(' ').le16(0)), "Hi\xc3\xa9");
  // A high surrogate without its partner turns into U+FFFD, and the unit after it is still read as
  // a character of its own.
  EXPECT_EQ(comment("UNICODE", Buf().le16(0xD800).le16('x')), "\xef\xbf\xbdx");
  EXPECT_EQ(comment("UNICODE", Buf().le16(0).le16(' ')), "-");
}

TEST(TiffImage, Facts) {
  auto info = [](const std::string& block) { return image_meta(block); };
  // Little-endian only, so it belongs in blocks built with tiff(false, ...).
  auto short_entry = [](std::uint16_t tag, std::uint16_t v) { return Entry{tag, 3, 1, num(false, v, 2)}; };
  auto j = info(tiff(false, {{short_entry(256, 640), {257, 4, 1, num(false, 480, 4)}, short_entry(258, 8),
                              short_entry(262, 5), short_entry(277, 4), ascii(271, "Scanner")}}));
  EXPECT_EQ(j["format"], "tiff");
  EXPECT_EQ(j["width"], 640);
  EXPECT_EQ(j["height"], 480);
  EXPECT_EQ(j["bit_depth"], 8);
  // A photometric value without a name of its own is reported by number.
  EXPECT_EQ(j["color_type"], "photometric_5");
  // Follows from the four samples per pixel; three samples, or no such entry, give false further
  // down.
  EXPECT_EQ(j["has_alpha"], true);
  EXPECT_EQ(j["is_animated"], false);
  EXPECT_EQ(j["byte_order"], "little_endian");
  EXPECT_EQ(j["exif"], (nlohmann::json{{"camera_make", "Scanner"}}));

  // BitsPerSample with three items lies at the offset the entry holds.
  j = info(tiff(true, {{{258, 3, 3, num(true, 16, 2) + num(true, 16, 2) + num(true, 16, 2)}, {262, 3, 1, "\0\x02"s},
                        {277, 3, 1, "\0\x03"s}}}));
  // One sample's depth, not the sum of the three.
  EXPECT_EQ(j["bit_depth"], 16);
  EXPECT_EQ(j["color_type"], "rgb");
  EXPECT_EQ(j["has_alpha"], false);
  EXPECT_EQ(j["byte_order"], "big_endian");
  // Tags that describe only the picture do not produce an exif object.
  EXPECT_FALSE(j.contains("exif"));
  EXPECT_EQ(info(tiff(false, {{short_entry(256, 1)}}))["has_alpha"], false);

  // Six bytes: only what the signature tells.
  j = info("II\x2a\0\x08\0"s);
  EXPECT_EQ(j, (nlohmann::json{{"filename", "f"}, {"content_type", "t"}, {"size", 6}, {"format", "tiff"},
                               {"byte_order", "little_endian"}, {"is_animated", false}}));
  // An IFD0 offset past the end: the walk stops, has_alpha stays unset.
  EXPECT_FALSE(info(Buf().raw("MM\0\x2a"s).be32(4000).zeros(4)).contains("has_alpha"));
}

// ---- Images ----

std::string png(std::uint8_t color, std::uint8_t depth, const std::vector<std::string>& chunks) {
  Buf b;
  // The 13 bytes of IHDR are two 4-byte sizes, depth, colour type and three zeros. The last four
  // zeros fill the checksum field; the tests expect such chunks to be read all the same.
  b.raw("\x89PNG\r\n\x1a\n").be32(13).raw("IHDR").be32(800).be32(600).u8(depth).u8(color).zeros(3).zeros(4);
  for (const auto& c : chunks) b.raw(c);
  return b;
}
// The length field counts the data alone, without type and checksum.
std::string png_chunk(std::string_view type, std::string_view data) {
  return Buf().be32(data.size()).raw(type).raw(data).zeros(4);
}

TEST(ImageParser, Png) {
  auto j = image_meta(png(6, 16,
                          {png_chunk("tEXt", "Title\0First"s), png_chunk("acTL", "12345678"),
                           png_chunk("tEXt", "Title\0Second"s), png_chunk("tEXt", "no zero"),
                           png_chunk("iTXt", "Comment\0\0\0en\0Kommentar\0Caf\xc3\xa9"s),
                           png_chunk("iTXt", "Packed\0\x01\0\0\0x\x9c"s), png_chunk("IEND", ""),
                           png_chunk("tEXt", "Late\0after IEND"s)}));
  EXPECT_EQ(j["format"], "png");
  EXPECT_EQ(j["width"], 800);
  EXPECT_EQ(j["height"], 600);
  EXPECT_EQ(j["bit_depth"], 16);
  EXPECT_EQ(j["color_type"], "rgba");
  EXPECT_EQ(j["has_alpha"], true);
  EXPECT_EQ(j["is_animated"], true);
  // The later Title replaces the earlier one. The text without a zero separator and the iTXt chunk
  // whose compression flag is 1 leave no key, and IEND does not end the walk, so Late is found.
  EXPECT_EQ(j["text_metadata"],
            (nlohmann::json{{"Title", "Second"}, {"Comment", "Caf\xc3\xa9"}, {"Late", "after IEND"}}));

  j = image_meta(png(5, 8, {}));
  // PNG defines no colour type 5, so it gets no name and no alpha.
  EXPECT_EQ(j["color_type"], "unknown");
  EXPECT_EQ(j["has_alpha"], false);
  EXPECT_EQ(j["is_animated"], false);
  EXPECT_FALSE(j.contains("text_metadata"));
  // A chunk that claims more than the file holds ends the walk.
  j = image_meta(png(2, 8, {png_chunk("tEXt", "A\0b"s), Buf().be32(0xFFFFFFF0).raw("tEXt").raw("C\0d"s)}));
  EXPECT_EQ(j["text_metadata"], (nlohmann::json{{"A", "b"}}));

  // Twenty bytes end right after the width: 8 of signature, 8 of chunk length and type, 4 of
  // width. An incomplete IHDR gives no facts, not even the width that is there.
  const std::string short_png = png(2, 8, {}).substr(0, 20);
  EXPECT_EQ(image_meta(short_png),
            (nlohmann::json{{"filename", "f"}, {"content_type", "t"}, {"size", 20}, {"format", "png"}, {"is_animated", false}}));
}

std::string gif(int images, bool global_table) {
  Buf b;
  // The flag byte 0x81 announces a global colour table of 4 entries, which are the 12 zeros below.
  b.raw("GIF89a").le16(320).le16(200).u8(global_table ? 0x81 : 0).zeros(2);
  if (global_table) b.zeros(12);
  b.raw("\x21\xf9\x04").zeros(4).u8(0);  // graphic control extension
  // One image takes 21 bytes: a 10-byte descriptor, a local table of two colours, the code size, a
  // data block of two bytes and its end mark. The walk has to step over all of this to find the
  // next image.
  for (int i = 0; i < images; ++i) b.u8(0x2C).zeros(8).u8(0x80).zeros(6).u8(2).u8(2).raw("ab").u8(0);
  return b.raw(";");
}

TEST(ImageParser, Gif) {
  auto j = image_meta(gif(2, true));
  EXPECT_EQ(j["width"], 320);
  EXPECT_EQ(j["height"], 200);
  EXPECT_EQ(j["bit_depth"], 8);
  EXPECT_EQ(j["color_type"], "indexed");
  EXPECT_EQ(j["has_alpha"], true);
  EXPECT_EQ(j["is_animated"], true);
  EXPECT_EQ(image_meta(gif(1, false))["is_animated"], false);
  // A second image cut short still counts.
  std::string cut = gif(2, false);
  // Removes the final ';' and nine bytes of the second image. Its 10-byte descriptor and two bytes
  // of colour table remain.
  cut.resize(cut.size() - 10);
  EXPECT_EQ(image_meta(cut)["is_animated"], true);
  // Nine bytes reach only halfway into the height, so the size is missing, but depth, colour type
  // and alpha are the same for any GIF and are still reported.
  EXPECT_EQ(image_meta(gif(1, false).substr(0, 9)),
            (nlohmann::json{{"filename", "f"}, {"content_type", "t"}, {"size", 9}, {"format", "gif"},
                            {"bit_depth", 8}, {"color_type", "indexed"}, {"has_alpha", true}}));
}

std::string jpeg(std::initializer_list<std::string> segments) {
  Buf b;
  b.raw("\xff\xd8");
  for (const auto& s : segments) b.raw(s);
  return b.raw("\xff\xda").be16(2).raw("\x12\x34\xff\x00").raw("\xff\xd9");
}
// The length field counts its own two bytes but not the marker, hence the + 2.
std::string segment(std::uint8_t marker, std::string_view body) {
  return Buf().u8(0xFF).u8(marker).be16(body.size() + 2).raw(body);
}
// The frame header stores the height before the width, so 480 comes first.
std::string sof(std::uint8_t marker, std::uint8_t components) {
  return segment(marker, Buf().u8(8).be16(480).be16(640).u8(components).zeros(3 * components));
}

TEST(ImageParser, Jpeg) {
  const std::string exif = tiff(false, {{ascii(271, "Canon"), ascii(272, "EOS")}});
  // Offsets inside the EXIF block count from its own first byte, so the block can be placed behind
  // other segments unchanged.
  auto j = image_meta(jpeg({segment(0xE0, "JFIF\0"s), segment(0xE1, "Exif\0\0"s + exif), sof(0xC0, 3)}));
  EXPECT_EQ(j["format"], "jpeg");
  EXPECT_EQ(j["width"], 640);
  EXPECT_EQ(j["height"], 480);
  EXPECT_EQ(j["bit_depth"], 8);
  EXPECT_EQ(j["color_type"], "rgb");
  EXPECT_EQ(j["has_alpha"], false);
  EXPECT_EQ(j["is_animated"], false);
  EXPECT_EQ(j["exif"], (nlohmann::json{{"camera_make", "Canon"}, {"camera_model", "EOS"}}));

  // Component counts 1 and 3 have names of their own; 2 falls back to the number.
  EXPECT_EQ(image_meta(jpeg({sof(0xC0, 2)}))["color_type"], "components_2");
  EXPECT_EQ(image_meta(jpeg({sof(0xC2, 1)}))["color_type"], "grayscale");
  EXPECT_EQ(image_meta(jpeg({sof(0xC2, 4)}))["width"], 640);
  EXPECT_FALSE(image_meta(jpeg({sof(0xC1, 3)})).contains("width"));  // extended sequential is not read
  // Fill bytes and restart markers are stepped over; a segment running past the end stops the walk.
  EXPECT_EQ(image_meta(jpeg({"\xff\xff\xff\xd0"s, sof(0xC0, 3)}))["width"], 640);
  // The segment claims 17 bytes but only the first six, length field included, are present, which
  // cuts the width in half.
  EXPECT_FALSE(image_meta(jpeg({}).substr(0, 2) + sof(0xC0, 3).substr(0, 8)).contains("width"));
  EXPECT_FALSE(image_meta("\xff\xd8\xff\xc0\x00\x01"s).contains("width"));  // length below 2
}

std::string bmp(std::uint32_t header_size, std::int32_t height, std::uint16_t bits) {
  Buf b;
  b.raw("BM").zeros(12).le32(header_size);
  // The 12-byte header has 16-bit sizes; the larger ones have 32-bit sizes at the same starting
  // offset. The 24 zeros below complete a 40-byte header, whatever larger size the field claims.
  if (header_size == 12) return b.le16(100).le16(static_cast<std::uint16_t>(height)).le16(1).le16(bits);
  return b.le32(100).le32(static_cast<std::uint32_t>(height)).le16(1).le16(bits).zeros(24);
}

TEST(ImageParser, Bmp) {
  auto j = image_meta(bmp(40, -480, 24));
  EXPECT_EQ(j["width"], 100);
  // A negative height means rows stored from top to bottom; its magnitude is reported.
  EXPECT_EQ(j["height"], 480);
  EXPECT_EQ(j["bit_depth"], 24);
  EXPECT_EQ(j["color_type"], "rgb");
  EXPECT_EQ(j["has_alpha"], false);
  j = image_meta(bmp(124, 480, 32));
  EXPECT_EQ(j["color_type"], "rgba");
  EXPECT_EQ(j["has_alpha"], true);
  // The magnitude of INT32_MIN is one more than a signed 32-bit value can hold, so it must be
  // computed in a wider or unsigned type.
  EXPECT_EQ(image_meta(bmp(40, INT32_MIN, 8))["height"], 2147483648u);
  EXPECT_EQ(image_meta(bmp(12, 64, 8))["color_type"], "indexed");
  EXPECT_EQ(image_meta(bmp(40, 1, 2))["color_type"], "unknown");
  // Byte 28 is where the bit count begins. Width and height are complete at this point, yet
  // without the bit count they are not reported either.
  EXPECT_EQ(image_meta(bmp(64, 480, 24).substr(0, 28)),
            (nlohmann::json{{"filename", "f"}, {"content_type", "t"}, {"size", 28}, {"format", "bmp"}, {"is_animated", false}}));
}

std::string webp(std::string_view chunk_type, std::string_view payload) {
  // The RIFF size covers "WEBP" (4 bytes), the chunk header (8) and the payload, but not the first
  // eight bytes of the file.
  return Buf().raw("RIFF").le32(4 + 8 + payload.size()).raw("WEBP").raw(chunk_type).le32(payload.size()).raw(payload);
}

TEST(ImageParser, WebP) {
  // Sizes are stored less one in three bytes, so 1919 means 1920. The flags 0x12 combine alpha
  // (0x10) and animation (0x02).
  auto j = image_meta(webp("VP8X", Buf().u8(0x12).zeros(3).le(1919, 3).le(1079, 3)));
  EXPECT_EQ(j["width"], 1920);
  EXPECT_EQ(j["height"], 1080);
  EXPECT_EQ(j["has_alpha"], true);
  EXPECT_EQ(j["is_animated"], true);
  EXPECT_EQ(j["color_type"], "rgba");
  EXPECT_EQ(j["bit_depth"], 8);
  // Only the low 14 bits are the width; the two bits set by 0xC000 are a scaling hint and must be
  // masked off.
  j = image_meta(webp("VP8 ", Buf().zeros(3).raw("\x9d\x01\x2a").le16(0xC000 | 640).le16(480)));
  EXPECT_EQ(j["width"], 640);
  EXPECT_EQ(j["height"], 480);
  EXPECT_EQ(j["color_type"], "rgb");
  // Two 14-bit sizes less one share the word: 199 gives a width of 200 and 99 a height of 100. Bit
  // 28 says that alpha is used.
  j = image_meta(webp("VP8L", Buf().u8(0x2F).le32((1u << 28) | (99u << 14) | 199u)));
  EXPECT_EQ(j["width"], 200);
  EXPECT_EQ(j["height"], 100);
  EXPECT_EQ(j["has_alpha"], true);
  // No start code: format only.
  EXPECT_FALSE(image_meta(webp("VP8 ", Buf().zeros(10))).contains("width"));
  EXPECT_EQ(image_meta(Buf().raw("RIFF").le32(4).raw("WAVE"))["format"], "unknown");
}

TEST(ImageParser, Svg) {
  const std::string_view doc = "  <svg width='300px' height=\"10em\" viewBox=\"0 0 30 20\"><rect/></svg>";
  auto j = image_meta(doc);
  EXPECT_EQ(j, (nlohmann::json{{"filename", "f"}, {"content_type", "t"}, {"size", doc.size()}, {"format", "svg"},
                               {"width", 300}, {"height", 10}, {"viewbox", "0 0 30 20"}, {"color_type", "vector"},
                               {"has_alpha", true}, {"is_animated", false}}));
  EXPECT_EQ(image_meta("\xef\xbb\xbf<svg width=\"1\"/>")["format"], "unknown");
  j = image_meta("<?xml version=\"1.0\"?><note/>");
  // An XML declaration at the start is enough for the format, whatever the root element is;
  // without an svg tag there is no size.
  EXPECT_EQ(j["format"], "svg");
  EXPECT_FALSE(j.contains("width"));
  // The sniff window may cut a character in two; invalid UTF-8 later keeps the format, not the size.
  std::string wide = "<svg width=\"5\"><desc>" + std::string(490, 'a') + "\xc3\xa9</desc></svg>";
  // Guards the input itself: the two-byte character must start at the last byte of a 512-byte
  // window, or the check below would no longer test the split.
  ASSERT_EQ(wide.find('\xc3'), 511u);
  EXPECT_EQ(image_meta(wide)["width"], 5);
  j = image_meta("<svg width=\"5\">" + std::string(600, 'a') + "\xff</svg>");
  EXPECT_EQ(j["format"], "svg");
  EXPECT_FALSE(j.contains("width"));

  // The first match wins, and it may be the tail of a longer attribute name. A value without its
  // closing quote is no match, and the search goes on behind it, as the third check shows.
  EXPECT_EQ(image::attribute_value("<svg stroke-width=\"2\" width=\"100\">", "width"), "2");
  EXPECT_EQ(image::attribute_value("<svg width=\"100>", "width"), std::nullopt);
  EXPECT_EQ(image::attribute_value("<svg width=\"100 width='7'>", "width"), "7");
  const std::pair<const char*, std::optional<std::uint32_t>> lengths[] = {
      {" 42.9 ", 42u}, {"-5", 0u},      {"1e10", 4294967295u}, {"auto", std::nullopt}, {"2.5in", 2u},
      {"50%", 50u},    {"2rem", std::nullopt}, {"3pxpx", 3u},  {"NaN", 0u},           {"inf", 4294967295u},
      {"+7", 7u},      {".5", 0u},      {"1e999", 4294967295u}, {"", std::nullopt},   {"0x10", std::nullopt},
      {"--1", std::nullopt}, {"nan(1)", std::nullopt}};
  // Fractions are cut off, not rounded (42.9 gives 42). Negative numbers and NaN become 0, and
  // values too large for 32 bits stop at 4294967295. Text that is no number with a known unit
  // gives no value.
  for (auto [text, want] : lengths) EXPECT_EQ(image::parse_svg_length(text), want) << text;
}

TEST(ImageParser, Unknown) {
  const nlohmann::json base = {{"filename", "f"}, {"content_type", "t"}, {"size", 0}, {"format", "unknown"}};
  EXPECT_EQ(image_meta(""), base);
  auto j = image_meta("\xff\xfe\x00\x01 binary");
  EXPECT_EQ(j["format"], "unknown");
  EXPECT_FALSE(j.contains("has_alpha"));
  EXPECT_FALSE(j.contains("is_animated"));
  auto r = image::parse(bytes("x"), "a.png", "image/png", 1);
  // The text key is present even though an image has no text, which matches what the fuzz tests
  // demand of each successful parse.
  EXPECT_EQ(std::get<nlohmann::json>(r)["text"], "");
  EXPECT_FALSE(std::get<nlohmann::json>(r).contains("title"));
}

}  // namespace
}  // namespace ymradb::parsers
