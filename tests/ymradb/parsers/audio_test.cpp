/*
 * Builds small MP3, WAV and Ogg files in memory and compares the metadata that audio::parse reads
 * from them. The helpers each write one layer, such as an ID3 frame, a RIFF chunk, an Ogg page or
 * a Vorbis packet, and the tests join these into a file. Sizes declared in headers are often
 * larger than the data behind them, either to stand for a long recording or to show where a walk
 * stops.
 */
#include <gtest/gtest.h>

#include "tests/ymradb/parsers/media_fixture.h"

namespace ymradb::parsers {
namespace {

using namespace std::string_literals;
using testing::Buf;
using testing::chunk;

// The default name has no extension, so the format has to come from the bytes. Tests of the
// fallback by name pass one.
nlohmann::json audio_meta(std::string_view d, std::string_view name = "f") { return testing::meta(audio::parse, d, name); }

// Ten header bytes come before the body: the id, a plain big-endian size as in ID3v2.3, and two
// flag bytes.
std::string frame(std::string_view id, std::string_view body) {
  return Buf().raw(id).be32(body.size()).zeros(2).raw(body);
}
std::string id3v2(std::string_view frames, std::size_t padding = 0) {
  // The declared size covers frames and padding but not the ten-byte tag header. It is stored
  // seven bits to a byte, so 300 is written as 0, 0, 2, 44.
  const std::size_t n = frames.size() + padding;
  return Buf().raw("ID3\x03\x00\x00"s).u8((n >> 21) & 0x7F).u8((n >> 14) & 0x7F).u8((n >> 7) & 0x7F).u8(n & 0x7F).raw(
             frames).zeros(padding);
}
std::string id3v1(std::string_view title, std::uint8_t track, std::uint8_t genre) {
  // The tag is always 128 bytes. Each replace swaps equal lengths, so the fixed offsets hold; a
  // title over 30 characters would run into the artist at 33.
  std::string tag = "TAG" + std::string(125, '\0');
  tag.replace(3, title.size(), title);
  tag.replace(33, 6, "Artist");
  tag.replace(93, 4, "1999");
  tag.replace(97, 9, "  note   ");
  // Byte 125 is still zero from the fill, which marks byte 126 as a track number. A track of 0 is
  // expected to give no tag.
  tag[126] = static_cast<char>(track);
  tag[127] = static_cast<char>(genre);
  return tag;
}

TEST(AudioParser, Mp3FrameHeader) {
  const nlohmann::json nulls = {{"filename", "f"}, {"content_type", "t"}, {"size", 2}, {"format", "mp3"},
                                {"duration_seconds", nullptr}, {"sample_rate", nullptr}, {"channels", nullptr},
                                {"bitrate", nullptr}, {"bits_per_sample", nullptr}};
  // Two bytes hold a sync but not the whole four-byte frame header, so the audio fields are
  // present and null.
  EXPECT_EQ(audio_meta("\xff\xfb"), nulls);

  // MPEG-1 Layer III, 128 kbit/s, 44100 Hz, mono; the duration comes from the size argument.
  const std::string header = "\xff\xfb\x90\xc4"s + std::string(60, '\0');
  // The buffer holds 64 bytes but the size passed is 160000: 160000 * 8 / 128000 gives the 10
  // seconds.
  auto r = audio::parse(testing::bytes(header), "a.mp3", "audio/mpeg", 160000);
  auto m = std::get<nlohmann::json>(r)["metadata"];
  EXPECT_EQ(m["bitrate"], 128000);
  EXPECT_EQ(m["duration_seconds"], 10.0);
  EXPECT_EQ(m["sample_rate"], 44100);
  EXPECT_EQ(m["channels"], 1);
  // After an ID3v2 tag, stereo 48 kHz; junk before the sync is skipped.
  m = audio_meta(id3v2(frame("TIT2", "\x03Song"s)) + "junk\xff\x10\xff\xfb\xa4\x00"s);
  // The bytes ff 10 are no sync because the top three bits of the second are not all set. In a4
  // the high four bits are bit rate index 10, 160 kbit/s, and the next two are sample rate index
  // 1, 48000 Hz.
  EXPECT_EQ(m["channels"], 2);
  EXPECT_EQ(m["sample_rate"], 48000);
  EXPECT_EQ(m["bitrate"], 160000);
  // MPEG-2 (not MPEG-1 Layer III): channels only.
  m = audio_meta("\xff\xf3\x90\x00"s);
  // The byte f3 differs from fb in one version bit, so the MPEG-1 rate tables do not apply, while
  // the channel bits sit in the same place.
  EXPECT_EQ(m["channels"], 2);
  EXPECT_TRUE(m["bitrate"].is_null());
  EXPECT_TRUE(m["sample_rate"].is_null());
  // Free-format bit rate index 0 and the reserved sample rate set nothing.
  m = audio_meta("\xff\xfb\x0c\x00"s);
  EXPECT_TRUE(m["bitrate"].is_null());
  // The duration is size over bit rate, so without a rate it stays null too.
  EXPECT_TRUE(m["duration_seconds"].is_null());
  EXPECT_TRUE(m["sample_rate"].is_null());
}

TEST(AudioParser, Id3Tags) {
  // The first byte of a text frame is its encoding: 0 Latin-1, 1 UTF-16 with a mark, 2 UTF-16
  // big-endian, 3 UTF-8. The TPE1 frame with encoding 9 must not replace AB, and TXXX is not a
  // known tag.
  const std::string frames = frame("TIT2", "\x00Song"s) + frame("TPE1", "\x01\xff\xfe" "A\0B\0\0\0"s) +
                             frame("TALB", "\x01" "A\0l\0"s) + frame("TYER", "\x03" "2001\0"s) +
                             frame("TDRC", "\x02\0" "2\0" "0\0" "2\0" "4"s) + frame("TCON", "\x00(17)"s) +
                             frame("COMM", "\x00" "engdesc\0Nice"s) + frame("COMM", "\x01" "eng\0\xff\xfeX\0"s) +
                             frame("TRCK", "") + frame("TXXX", "\x03skip") + frame("TPE1", "\x09x");
  auto m = audio_meta(id3v2(frames, 20) + "\xff\xfb\x90\xc4"s + id3v1("Other", 7, 17));
  // The ID3v2 values win over the trailer: the title stays Song, not Other. Only the track is
  // taken from ID3v1, since the TRCK frame is empty.
  EXPECT_EQ(m["tags"], (nlohmann::json{{"title", "Song"},
                                       {"artist", "AB"},
                                       {"album", "Al"},
                                       {"year", "2024"},
                                       {"genre", "(17)"},
                                       {"comment", "Nice"},
                                       {"track", "7"}}));
  // ID3v1 alone: trimmed fields, the genre list, no track when byte 125 is not zero.
  std::string v1 = id3v1("  Title  ", 0, 79);
  m = audio_meta("\xff\xfb\x90\xc4"s + v1);
  EXPECT_EQ(m["tags"], (nlohmann::json{{"title", "Title"}, {"artist", "Artist"}, {"year", "1999"},
                                       {"comment", "note"}, {"genre", "Hard Rock"}}));
  // Genre 255 has no entry in the name list, so the key is left out.
  v1 = id3v1("T", 5, 255);
  v1[125] = 'x';
  m = audio_meta("\xff\xfb\x90\xc4"s + v1);
  EXPECT_FALSE(m["tags"].contains("genre"));
  EXPECT_FALSE(m["tags"].contains("track"));
  EXPECT_EQ(m["tags"]["comment"], "note");
  EXPECT_EQ(audio_meta("\xff\xfb\x90\xc4"s + id3v1("", 0, 0))["tags"]["genre"], "Blues");
  EXPECT_EQ(audio_meta("\xff\xfb\x90\xc4"s + id3v1("", 0, 40))["tags"]["genre"], "AlternRock");
  // Psychadelic and AlternRock are the spellings of the common ID3v1 list; changing them in the
  // table would change the output.
  EXPECT_EQ(audio_meta("\xff\xfb\x90\xc4"s + id3v1("", 0, 67))["tags"]["genre"], "Psychadelic");
  EXPECT_EQ(audio_meta("\xff\xfb\x90\xc4"s + id3v1("", 0, 78))["tags"]["genre"], "Rock & Roll");
  // Latin-1 bytes come out as UTF-8, and the field ends at its first zero byte, so the x behind it
  // is not read.
  EXPECT_EQ(audio::read_id3v1_field(testing::bytes("TAG\xe9t\xe9\0x"s), 3, 5), "\xc3\xa9t\xc3\xa9");

  // UTF-16 without a byte-order mark is read little-endian.
  m = audio_meta(id3v2(frame("TPE1", "\x01" "A\0B\0"s)));
  EXPECT_EQ(m["tags"]["artist"], "AB");
  // A tag larger than the file is not walked, and no frame header is looked for.
  const std::string big = id3v2(frame("TIT2", "\x03Song"s), 1000).substr(0, 40) + "\xff\xfb\x90\xc4"s;
  // The tag declares 1015 bytes, a 15-byte frame and 1000 of padding, but only 34 follow its
  // header.
  m = audio_meta(big);
  EXPECT_FALSE(m.contains("tags"));
  EXPECT_TRUE(m["channels"].is_null());
  // A frame that runs past the tag ends the walk; earlier frames stay.
  m = audio_meta(id3v2(frame("TIT2", "\x03One"s) + Buf().raw("TPE1").be32(500).zeros(2).raw("\x03Two")));
  EXPECT_EQ(m["tags"], (nlohmann::json{{"title", "One"}}));
}

std::string wav(std::initializer_list<std::string> chunks) {
  std::string body = "WAVE";
  for (const auto& c : chunks) body += c;
  // The RIFF size counts "WAVE" and the chunks, not the eight bytes of id and size before them.
  return Buf().raw("RIFF").le32(body.size()).raw(body);
}
// PCM, 2 channels, 44100 Hz, 16 bits. The byte rate must agree with these: 44100 * 2 * 2 = 176400.
std::string fmt_chunk() { return chunk("fmt ", Buf().le16(1).le16(2).le32(44100).le32(176400).le16(4).le16(16)); }
// The declared length is independent of the 16 bytes that follow, so a test can stand for ten
// seconds of sound.
std::string data_chunk(std::uint32_t declared) { return Buf().raw("data").le32(declared).zeros(16); }

TEST(AudioParser, Wav) {
  auto m = audio_meta(wav({fmt_chunk(), data_chunk(1764000)}));
  EXPECT_EQ(m["format"], "wav");
  EXPECT_EQ(m["channels"], 2);
  EXPECT_EQ(m["sample_rate"], 44100);
  // Both derived values come from the byte rate: 176400 * 8 = 1411200 bit/s, and 1764000 / 176400
  // = 10 seconds.
  EXPECT_EQ(m["bitrate"], 1411200);
  EXPECT_EQ(m["bits_per_sample"], 16);
  EXPECT_EQ(m["duration_seconds"], 10.0);
  EXPECT_FALSE(m.contains("_byte_rate"));
  // With the data chunk first, the byte rate is not known yet when its length is read, so there is
  // no duration; the later fmt chunk still fills the rest.
  m = audio_meta(wav({chunk("data", "abcd"), fmt_chunk()}));
  EXPECT_TRUE(m["duration_seconds"].is_null());
  EXPECT_EQ(m["sample_rate"], 44100);

  const std::string info1 = chunk("LIST", "INFO" + chunk("INAM", "Title\0\0"s) + chunk("IART", "\xff\xfe") +
                                             chunk("ISFT", "odd") + chunk("ICMT", std::string(3, '\0')) +
                                             chunk("IXYZ", "skip"));
  m = audio_meta(wav({fmt_chunk(), info1}));
  // Trailing zeros are cut from the title. IART is not UTF-8, ICMT is nothing but zeros and IXYZ
  // is an unknown id, so none of them leaves a tag.
  EXPECT_EQ(m["tags"], (nlohmann::json{{"title", "Title"}, {"software", "odd"}}));
  // A second INFO list replaces the tags of the first instead of adding to them.
  m = audio_meta(wav({info1, chunk("LIST", "INFO" + chunk("ICOP", "(c)") + chunk("ICRD", "2001"))}));
  EXPECT_EQ(m["tags"], (nlohmann::json{{"copyright", "(c)"}, {"year", "2001"}}));
  // A sub-chunk cut by the end of the file keeps what is there.
  m = audio_meta(wav({Buf().raw("LIST").le32(400).raw("INFO").raw("IGNR").le32(100).raw("Jazz")}));
  EXPECT_EQ(m["tags"], (nlohmann::json{{"genre", "Jazz"}}));

  // Named .wav but no RIFF header: the format by name, nothing else.
  m = audio_meta("not audio", "clip.WAV");
  EXPECT_EQ(m["format"], "wav");
  EXPECT_TRUE(m["channels"].is_null());
}

std::string ogg_page(const std::vector<std::string>& segments) {
  Buf b;
  // The 22 zero bytes include the page checksum, so these pages parse only while it is not
  // verified. The count and each length are single bytes, which limits a page to 255 segments of
  // 255 bytes.
  b.raw("OggS").zeros(22).u8(static_cast<std::uint8_t>(segments.size()));
  for (const auto& s : segments) b.u8(static_cast<std::uint8_t>(s.size()));
  for (const auto& s : segments) b.raw(s);
  return b;
}
// A packet cut into lacing segments of 255 bytes and a shorter last one.
std::vector<std::string> laced(const std::string& packet) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // A length below 255 marks the end of a packet, so one of exactly 510 bytes is cut into 255, 255
  // and an empty segment.
  for (; packet.size() - at >= 255; at += 255) out.push_back(packet.substr(at, 255));
  out.push_back(packet.substr(at));
  return out;
}
std::string vorbis_id(std::int32_t nominal) {
  // The three rates are maximum, nominal and minimum. The cast keeps the bit pattern, so -1 is
  // written as four ff bytes.
  return Buf().u8(1).raw("vorbis").le32(0).u8(2).le32(48000).le32(0).le32(static_cast<std::uint32_t>(nominal)).le32(0).u8(
      0xB8).u8(1);
}
std::string vorbis_comments(std::initializer_list<std::string_view> comments) {
  Buf b;
  // The vendor string and each comment carry their own length, and the count stands between them.
  // The closing 1 is the framing bit.
  b.u8(3).raw("vorbis").le32(6).raw("vendor").le32(comments.size());
  for (auto c : comments) b.le32(c.size()).raw(c);
  return b.u8(1);
}

TEST(AudioParser, OggVorbis) {
  // Keys match in either case and only the first '=' splits, so "ARTIST=x=y" gives x=y. An entry
  // without '=' or with an unlisted key is dropped, and an invalid byte becomes U+FFFD.
  const std::string comments =
      vorbis_comments({"TITLE=a", "tracknumber=3", "Date=2020", "ARTIST=x=y", "noequals", "Encoder=z", "COMMENT=\xff"});
  auto m = audio_meta(ogg_page(laced(vorbis_id(128000))) + ogg_page(laced(comments)) + ogg_page({"setup"}));
  EXPECT_EQ(m["format"], "ogg");
  EXPECT_EQ(m["channels"], 2);
  EXPECT_EQ(m["sample_rate"], 48000);
  EXPECT_EQ(m["bitrate"], 128000);
  EXPECT_TRUE(m["duration_seconds"].is_null());
  EXPECT_EQ(m["tags"], (nlohmann::json{{"title", "a"}, {"track", "3"}, {"year", "2020"}, {"artist", "x=y"},
                                       {"comment", "\xef\xbf\xbd"}}));
  // Vorbis encoders write zero or a negative number for a rate that is not set.
  for (std::int32_t nominal : {0, -1})
    EXPECT_TRUE(audio_meta(ogg_page(laced(vorbis_id(nominal))))["bitrate"].is_null()) << nominal;

  // Packets assemble across pages; the walk stops after eight pages.
  std::string big = vorbis_comments({"TITLE=far"});
  auto spread = [&](int pages) {
    // The length is chosen to fill the given number of pages with one segment each: for 7 pages it
    // is 255 * 6 + 10 = 1540 bytes, six full segments and one of 10.
    std::string packet = big + std::string(255 * (pages - 1) + 10 - big.size(), 'p');
    auto segs = laced(packet);
    std::string file = ogg_page(laced(vorbis_id(1)));
    for (int p = 0; p + 1 < pages; ++p) file += ogg_page({segs[p]});
    return file + ogg_page({segs.back()});
  };
  EXPECT_EQ(audio_meta(spread(7))["tags"]["title"], "far");  // 1 + 7 pages
  EXPECT_FALSE(audio_meta(spread(8)).contains("tags"));      // would need a ninth page

  // A comment count larger than the packet, and an Opus stream: nothing breaks, nothing is invented.
  m = audio_meta(ogg_page(laced(vorbis_id(1))) + ogg_page(laced(Buf().u8(3).raw("vorbis").le32(0).le32(1000000).le32(3).raw("A=b"))));
  EXPECT_FALSE(m.contains("tags"));
  m = audio_meta(ogg_page(laced("OpusHead" + std::string(30, '\1'))));
  EXPECT_EQ(m["format"], "ogg");
  EXPECT_TRUE(m["channels"].is_null());

  m = audio_meta("no signature here", "track.OGG");
  EXPECT_EQ(m["format"], "ogg");
  EXPECT_TRUE(m["sample_rate"].is_null());
  EXPECT_EQ(audio_meta("no signature here", "noext")["format"], "unknown");
  // RIFF alone does not make a WAV file; the form type here is AVI, so the name decides.
  EXPECT_EQ(audio_meta("RIFF\x04\0\0\0AVI "s, "x.oga")["format"], "ogg");
}

}  // namespace
}  // namespace ymradb::parsers
