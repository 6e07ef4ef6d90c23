/*
 * Checks the metadata read from MP4, AVI, Matroska and FLV containers. Small builders nest boxes,
 * chunks or elements into a file image, video_meta runs the parser on it, and the tests compare
 * the resulting JSON. Besides well-formed input they cover sizes that are too small, too large or
 * overflowing, the limits on how many items a walk visits, and media data that must not be
 * touched. A null field means that the container didn't tell, which the tests keep apart from
 * false. The last test goes through the general dispatcher instead of the video parser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "tests/ymradb/parsers/media_fixture.h"

namespace ymradb::parsers {
namespace {

using namespace std::string_literals;
using testing::box;
using testing::Buf;
using testing::chunk;

// Parses with the fixed name "f" and type "t", which the full comparison in Mp4Family relies on. A
// parse failure would throw from std::get and fail the test.
nlohmann::json video_meta(std::string_view d) { return testing::meta(video::parse, d); }

// The body is the major brand, a zero minor version and one compatible brand, "isom", so a format
// other than mp4 can only come from the major brand.
std::string ftyp(std::string_view brand) { return box("ftyp", std::string(brand) + "\0\0\0\0isom"s); }
// Version 0 header: 12 bytes of version, flags and two 32-bit times precede the timescale. Seconds
// are duration over timescale, so (600, 6000) means 10.
std::string mvhd0(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd", Buf().zeros(12).be32(timescale).be32(duration).zeros(80));
}
// The handler sits 8 bytes into hdlr and tells sound ("soun") from picture ("vide"). Without a
// tkhd body the track has no tkhd box at all.
std::string trak(std::string_view handler, std::string tkhd_body = {}) {
  std::string t = box("mdia", box("mdhd", std::string(24, '\0')) + box("hdlr", Buf().zeros(8).raw(handler).zeros(12)));
  if (!tkhd_body.empty()) t = box("tkhd", tkhd_body) + t;
  return box("trak", t);
}
// Width and height end the box as 16.16 fixed-point numbers, hence the shift by 16. Version 1
// widens three time fields from 4 to 8 bytes, which moves the width from offset 76 to 88.
std::string tkhd(std::uint8_t version, std::uint32_t width, std::uint32_t height) {
  return Buf().u8(version).zeros(version ? 87 : 75).be32(width << 16).be32(height << 16);
}
// Type 1 marks the value as UTF-8 text; the second number is the locale.
std::string ilst_item(std::string_view type, std::string_view value) {
  return box(type, box("data", Buf().be32(1).be32(0).raw(value)));
}
std::string udta(std::string_view items) { return box("udta", box("meta", std::string(4, '\0') + box("ilst", items))); }

TEST(VideoParser, Mp4Family) {
  auto m = video_meta(ftyp("qt  ") + box("moov", mvhd0(600, 6000)));
  // The size is copied from the result, so it isn't checked here. The brand loses its padding
  // spaces, has_video is true without any track, and no tags key appears when there are no tags.
  EXPECT_EQ(m, (nlohmann::json{{"filename", "f"}, {"content_type", "t"}, {"size", m["size"]}, {"format", "mov"},
                               {"brand", "qt"}, {"duration_seconds", 10.0}, {"width", nullptr}, {"height", nullptr},
                               {"frame_rate", nullptr}, {"has_audio", nullptr}, {"has_video", true},
                               {"video_codec", nullptr}, {"audio_codec", nullptr}}));

  m = video_meta(ftyp("isom") + box("mdat", std::string(64, 'x')) +
                 box("moov", mvhd0(1000, 1500) + trak("soun") + trak("vide", tkhd(0, 1920, 1080)) +
                                 trak("vide", tkhd(1, 1280, 0)) +
                                 udta(ilst_item("\xa9nam", "Clip\0\0"s) + ilst_item("aART", "Skipped") +
                                      ilst_item("cprt", std::string(3, '\0')) + ilst_item("desc", "ab"))));
  EXPECT_EQ(m["format"], "mp4");
  EXPECT_EQ(m["brand"], "isom");
  EXPECT_EQ(m["duration_seconds"], 1.5);
  EXPECT_EQ(m["has_audio"], true);
  EXPECT_EQ(m["width"], 1280);  // a later video track overwrites, but a zero height does not
  EXPECT_EQ(m["height"], 1080);
  // Trailing NULs are cut from "Clip" but a value of NULs alone stays as it is, and aART yields no
  // tag.
  EXPECT_EQ(m["tags"],
            (nlohmann::json{{"title", "Clip"}, {"copyright", std::string(3, '\0')}, {"description", "ab"}}));

  for (auto [brand, format] : {std::pair{"M4A ", "m4a"}, {"M4V ", "m4v"}, {"M4VP", "m4v"}, {"mp42", "mp4"}})
    EXPECT_EQ(video_meta(ftyp(brand))["format"], format) << brand;
  // Version 1 header with a zero timescale; an unknown version is skipped.
  m = video_meta(box("moov", box("mvhd", Buf().u8(1).zeros(19).be32(0).be(5000, 8))));
  // A zero timescale can't be divided by, so the duration stays null.
  EXPECT_TRUE(m["duration_seconds"].is_null());
  // With no ftyp box at all, a leading moov is enough to be taken for mp4.
  EXPECT_EQ(m["format"], "mp4");
  // Version 1 has two 64-bit times, so the timescale starts at offset 20 and a 64-bit duration
  // follows: 50 / 10 = 5.
  EXPECT_EQ(video_meta(box("moov", box("mvhd", Buf().u8(1).zeros(19).be32(10).be(50, 8))))["duration_seconds"], 5.0);
  EXPECT_TRUE(video_meta(box("moov", box("mvhd", Buf().u8(2).zeros(40))))["duration_seconds"].is_null());
}

TEST(VideoParser, BoxSizes) {
  // Size 1: a 64-bit size follows; one running past the end is cut to the end of the data.
  const std::string moov_body = mvhd0(10, 20);
  auto m = video_meta(ftyp("isom") + Buf().be32(1).raw("moov").be(1ull << 40, 8).raw(moov_body));
  // The moov claims 2^40 bytes, yet its children are still read: 20 / 10 = 2.
  EXPECT_EQ(m["duration_seconds"], 2.0);
  // Size 0 runs to the end of its container.
  m = video_meta(ftyp("isom") + Buf().be32(0).raw("moov").raw(moov_body));
  EXPECT_EQ(m["duration_seconds"], 2.0);
  // A declared size below the header ends the walk.
  m = video_meta(ftyp("isom") + Buf().be32(4).raw("free") + box("moov", moov_body));
  // The moov after the bad box is well formed, so a null duration shows that the walk stopped
  // instead of resynchronising.
  EXPECT_TRUE(m["duration_seconds"].is_null());
  // A size that overflows 64 bits saturates instead of wrapping back into the file.
  m = video_meta(ftyp("isom") + Buf().be32(1).raw("free").be(~0ull, 8) + box("moov", moov_body));
  EXPECT_TRUE(m["duration_seconds"].is_null());
}

TEST(VideoParser, WalksAreCapped) {
  // Ten thousand boxes per level: the moov box is the 10,000th, then the 10,001st.
  std::string free_boxes;
  // With ftyp counted first, 9,998 free boxes make moov number 10,000, the last one visited.
  for (int i = 0; i < 9998; ++i) free_boxes += box("free", "");
  const std::string moov = box("moov", mvhd0(1, 3));
  EXPECT_EQ(video_meta(ftyp("isom") + free_boxes + moov)["duration_seconds"], 3.0);
  EXPECT_TRUE(video_meta(ftyp("isom") + free_boxes + box("free", "") + moov)["duration_seconds"].is_null());
}

// ftyp, then an mdat whose body lies on pages that cannot be read, then moov.
TEST(VideoParser, MdatIsSkippedNotRead) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // 64 MiB is a multiple of the usual page sizes, so the moov behind it starts on a page of its
  // own and stays readable after mprotect.
  const std::size_t hidden = 64 << 20;
  const std::size_t total = page + hidden + page;
  auto* base = static_cast<std::uint8_t*>(::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  const std::string head = ftyp("isom");
  std::memcpy(base, head.data(), head.size());
  // Fills the first page up to its last 16 bytes, where the mdat header goes. With 4096-byte
  // pages, ftyp takes 20 bytes and this box 4060, so the header starts at 4080. The 8 taken off is
  // this box's own header.
  const std::string pad = box("free", std::string(page - head.size() - 16 - 8, '\0'));
  std::memcpy(base + head.size(), pad.data(), pad.size());
  // Size 1 selects the 64-bit form, whose header is 16 bytes long and counts towards the size. The
  // next box therefore begins exactly at page + hidden.
  const std::string mdat = Buf().be32(1).raw("mdat").be(16 + hidden, 8);
  std::memcpy(base + page - 16, mdat.data(), mdat.size());
  const std::string moov = box("moov", mvhd0(25, 250));
  std::memcpy(base + page + hidden, moov.data(), moov.size());
  // Must follow the writes above. From here on, a read inside the mdat body kills the process with
  // a signal instead of failing an expectation.
  ASSERT_EQ(::mprotect(base + page, hidden, PROT_NONE), 0);
  const std::size_t size = page + hidden + moov.size();
  auto r = video::parse({base, size}, "big.mp4", "video/mp4", size);
  EXPECT_EQ(std::get<nlohmann::json>(r)["metadata"]["duration_seconds"], 10.0);
  ::munmap(base, total);
}

// The RIFF size counts the "AVI " form type as well as the chunks, but not the 8 bytes before it.
std::string avi(std::initializer_list<std::string> chunks) {
  std::string body = "AVI ";
  for (const auto& c : chunks) body += c;
  return Buf().raw("RIFF").le32(body.size()).raw(body);
}
// A 56-byte main header: microseconds per frame at offset 0, frame count at 16, width at 32,
// height at 36. With (40000, 250) that is 1,000,000 / 40,000 = 25 frames a second and 250 / 25 =
// 10 seconds.
std::string avih(std::uint32_t us, std::uint32_t frames) {
  return chunk("avih", Buf().le32(us).zeros(12).le32(frames).zeros(12).le32(640).le32(360).zeros(16));
}

// A stream list holding a stream header of the given type ("vids", "auds", ...).
std::string strl(std::string_view type) {
  return chunk("LIST", "strl" + chunk("strh", Buf().raw(type).zeros(52)) + chunk("strf", std::string(40, '\0')));
}

TEST(VideoParser, Avi) {
  // JUNK has an odd length of 3, so the hdrl list is found only if the pad byte is stepped over.
  auto m = video_meta(avi({chunk("JUNK", "xyz"), chunk("LIST", "hdrl" + avih(40000, 250) + strl("vids") + strl("auds"))}));
  EXPECT_EQ(m["format"], "avi");
  EXPECT_EQ(m["frame_rate"], 25.0);
  EXPECT_EQ(m["duration_seconds"], 10.0);
  EXPECT_EQ(m["width"], 640);
  EXPECT_EQ(m["height"], 360);
  EXPECT_EQ(m["has_audio"], true);
  EXPECT_EQ(m["has_video"], true);
  // A zero frame duration stops at the avih; only the first hdrl list counts.
  m = video_meta(avi({chunk("LIST", "hdrl" + avih(0, 250)), chunk("LIST", "hdrl" + avih(40000, 250))}));
  EXPECT_TRUE(m["frame_rate"].is_null());
  // A list of another type is passed over to reach hdrl. Its avih, at 39 bytes, ends one byte
  // short of the height field and yields no width either, though its bytes aren't zero.
  m = video_meta(avi({chunk("LIST", "INFO"), chunk("LIST", "hdrl" + chunk("avih", std::string(39, '\1')))}));
  EXPECT_TRUE(m["width"].is_null());

  std::string junk;
  for (int i = 0; i < 10000; ++i) junk += chunk("JUNK", "");
  // The 10,000 empty chunks use up the walk's limit before it gets to the hdrl list.
  EXPECT_TRUE(video_meta(avi({junk, chunk("LIST", "hdrl" + avih(40000, 250))}))["frame_rate"].is_null());

  // RIFF alone isn't enough: the form type must be AVI too.
  EXPECT_TRUE(video_meta(Buf().raw("RIFF").le32(4).raw("WAVE").raw(chunk("fmt ", "x")))["format"].is_null());
}

// Audio comes from the stream headers: a clip of video alone has none.
TEST(VideoParser, AviAudioFromStreamHeaders) {
  struct Case {
    const char* name;
    std::string hdrl;
    nlohmann::json has_audio;
  };
  // False needs at least one readable stream header, none of them audio; without any, the answer
  // is null. The order of avih and the streams doesn't matter, nor does a zero frame duration.
  const Case cases[] = {
      {"video", avih(40000, 250) + strl("vids"), false},
      {"video and audio", avih(40000, 250) + strl("vids") + strl("auds"), true},
      {"streams before avih", strl("auds") + avih(40000, 250), true},
      {"unusable avih", avih(0, 250) + strl("auds"), true},
      {"no stream header", avih(40000, 250), nullptr},
      {"header outside a stream list", avih(40000, 250) + chunk("strh", "auds"), nullptr},
      {"header too short for its type", avih(40000, 250) + chunk("LIST", "strl" + chunk("strh", "aud")), nullptr},
  };
  for (const auto& c : cases) {
    auto m = video_meta(avi({chunk("LIST", "hdrl" + c.hdrl)}));
    EXPECT_EQ(m["has_audio"], c.has_audio) << c.name;
    // Holds even where no stream header was found, so it isn't evidence of a video stream.
    EXPECT_EQ(m["has_video"], true) << c.name;
  }
  // Files written by ffmpeg: one 16x16 frame, with and without a short tone.
  for (const auto& [file, audio] : {std::pair{"ffmpeg-video-only.avi", false}, std::pair{"ffmpeg-video-audio.avi", true}}) {
    std::ifstream in(std::string(TESSIVAR_SOURCE_DIR) + "/tests/ymradb/parsers/fixtures/" + file, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), {}};
    // A fixture that can't be opened reads as empty, so the test stops here with the file's name.
    ASSERT_FALSE(data.empty()) << file;
    auto m = video_meta(data);
    EXPECT_EQ(m["has_audio"], audio) << file;
    EXPECT_EQ(m["width"], 16) << file;
    EXPECT_EQ(m["frame_rate"], 1.0) << file;
  }
}

// The size is a one-byte variable-length integer whose top bit marks its length, so the body must
// stay below 127 bytes; seven ones are reserved for an unknown size.
std::string ebml(std::string_view header_body) {
  return Buf().raw("\x1a\x45\xdf\xa3").u8(0x80 | static_cast<std::uint8_t>(header_body.size())).raw(header_body);
}
// Writes a two-byte identifier, such as 0x4282 for DocType, and then the same one-byte size with
// the same limit.
std::string element(std::uint16_t id, std::string_view data) {
  return Buf().be16(id).u8(0x80 | static_cast<std::uint8_t>(data.size())).raw(data);
}

TEST(VideoParser, MatroskaAndFlv) {
  // The DocType is found behind another element, and its trailing NUL is dropped.
  auto m = video_meta(ebml(element(0x4286, "\x01") + element(0x4282, "webm\0"s)));
  EXPECT_EQ(m["format"], "webm");
  EXPECT_EQ(m["has_video"], true);
  EXPECT_TRUE(m["has_audio"].is_null());
  EXPECT_EQ(video_meta(ebml(element(0x4282, "matroska")))["format"], "matroska");
  EXPECT_EQ(video_meta(ebml(element(0x4282, "mka")))["format"], "mka");
  // DocType after the header's declared end, and a two-byte size.
  m = video_meta(ebml(element(0x4286, "\x01")) + element(0x4282, "webm"));
  EXPECT_EQ(m["format"], "matroska");
  // 0x4004 is a size of 4 in two bytes: the leading 01 bits mark the length and the rest is the
  // value.
  EXPECT_EQ(video_meta(ebml(Buf().be16(0x4282).be16(0x4004).raw("webm")))["format"], "webm");
  // An element too large for the header, and a header body larger than the file.
  EXPECT_EQ(video_meta(ebml(Buf().be16(0x4282).u8(0x90).raw("webm")))["format"], "matroska");
  // Size byte 0x01 announces an eight-byte integer, here with every value bit set.
  EXPECT_EQ(video_meta(Buf().raw("\x1a\x45\xdf\xa3\x01\xff\xff\xff\xff\xff\xff\xff"))["format"], "matroska");
  // With no size after the identifier, the format still falls back to matroska.
  EXPECT_EQ(video_meta("\x1a\x45\xdf\xa3")["format"], "matroska");

  // Element counts: 999 voids then the DocType fit in 1,000; 1,000 voids do not.
  auto with_voids = [&](int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += "\xec\x80";
    body += element(0x4282, "webm");
    // Uses the eight-byte size form, as the body with 999 two-byte voids is already 2,005 bytes
    // long.
    return Buf().raw("\x1a\x45\xdf\xa3").u8(0x01).be(body.size(), 7).raw(body);
  };
  EXPECT_EQ(video_meta(with_voids(999))["format"], "webm");
  EXPECT_EQ(video_meta(with_voids(1000))["format"], "matroska");

  // Byte 4 holds the flags: 4 for audio and 1 for video, so 5 means both and 1 means video alone.
  m = video_meta("FLV\x01\x05\0\0\0\x09"s);
  EXPECT_EQ(m["format"], "flv");
  EXPECT_EQ(m["has_audio"], true);
  EXPECT_EQ(m["has_video"], true);
  m = video_meta("FLV\x01\x01\0\0\0\x09"s);
  EXPECT_EQ(m["has_audio"], false);
  m = video_meta("FLV");
  // The signature is there but the flags byte is not, so both answers are null and not false.
  EXPECT_TRUE(m["has_audio"].is_null());
  EXPECT_TRUE(m["has_video"].is_null());
}

TEST(VideoParser, UnrecognisedAndCodecs) {
  // The last input is the Matroska identifier cut to three of its four bytes.
  for (std::string_view d : {"", "abc", "\x1a\x45\xdf"}) {
    const auto m = video_meta(d);
    EXPECT_TRUE(m["format"].is_null());
    EXPECT_TRUE(m["video_codec"].is_null() && m.contains("video_codec"));
    EXPECT_TRUE(m["audio_codec"].is_null() && m.contains("audio_codec"));
    EXPECT_FALSE(m.contains("tags"));
  }
}

TEST(NativeParsers, DispatchReachesMediaParsers) {
  // Each pair leaves one clue: a media type with a name that has no extension, or an extension
  // with an empty or generic type.
  const std::pair<const char*, const char*> cases[] = {{"image/png", "x"},       {"", "a.webp"},
                                                       {"audio/mpeg", "x"},      {"application/octet-stream", "a.ogg"},
                                                       {"video/x-matroska", "x"}, {"", "a.mkv"}};
  for (auto [type, name] : cases) {
    auto r = native_parsers::parse(testing::bytes("data"), type, name, name, 4);
    ASSERT_TRUE(r) << type << name;
    // "data" is no media file, so only the presence of the format key is checked, as a sign that a
    // media parser ran.
    EXPECT_TRUE(std::get<nlohmann::json>(*r)["metadata"].contains("format")) << type << name;
  }
  // The extension match is case-sensitive, so with an empty type nothing is chosen and the result
  // is empty.
  EXPECT_FALSE(native_parsers::parse(testing::bytes("data"), "", "a.MKV", "a.MKV", 4));
}

}  // namespace
}  // namespace ymradb::parsers
