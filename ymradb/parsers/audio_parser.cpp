// Audio headers and tags: MP3 (ID3v2, ID3v1, the first frame header), WAV (fmt, data, LIST
// INFO) and Ogg Vorbis (identification and comment headers). No sample is decoded.
#include <array>
#include <cstring>
#include <map>

#include "ymradb/index/fuzzy.h"
#include "ymradb/parsers/native_parsers.h"
#include "ymradb/parsers/scan.h"
#include "ymradb/util/text.h"

namespace ymradb::parsers::audio {
namespace {

using scan::be32;
using scan::ByteView;
using scan::Endian;
using scan::le16;
using scan::le32;
using Tags = std::map<std::string, std::string>;

// The ID3v1 genre list, entries 0 to 79, spelled as the standard spells them.
constexpr std::array<const char*, 80> kGenres = {
    "Blues",        "Classic Rock", "Country",       "Dance",       "Disco",          "Funk",
    "Grunge",       "Hip-Hop",      "Jazz",          "Metal",       "New Age",        "Oldies",
    "Other",        "Pop",          "R&B",           "Rap",         "Reggae",         "Rock",
    "Techno",       "Industrial",   "Alternative",   "Ska",         "Death Metal",    "Pranks",
    "Soundtrack",   "Euro-Techno",  "Ambient",       "Trip-Hop",    "Vocal",          "Jazz+Funk",
    "Fusion",       "Trance",       "Classical",     "Instrumental", "Acid",          "House",
    "Game",         "Sound Clip",   "Gospel",        "Noise",       "AlternRock",     "Bass",
    "Soul",         "Punk",         "Space",         "Meditative",  "Instrumental Pop", "Instrumental Rock",
    "Ethnic",       "Gothic",       "Darkwave",      "Techno-Industrial", "Electronic", "Pop-Folk",
    "Eurodance",    "Dream",        "Southern Rock", "Comedy",      "Cult",           "Gangsta",
    "Top 40",       "Christian Rap", "Pop/Funk",     "Jungle",      "Native American", "Cabaret",
    "New Wave",     "Psychadelic",  "Rave",          "Showtunes",   "Trailer",        "Lo-Fi",
    "Tribal",       "Acid Punk",    "Acid Jazz",     "Polka",       "Retro",          "Musical",
    "Rock & Roll",  "Hard Rock"};

// Entry i belongs to bit-rate index i + 1, because index 0 (free format) and 15 (invalid) name no
// rate. A third header byte of 0x90 gives index 9, entry 8, 128 kbit/s.
constexpr std::array<std::uint32_t, 14> kLayer3Kbps = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

// UTF-8 with replacement, trailing U+0000 removed.
std::string utf8_without_trailing_nuls(ByteView bytes) {
  std::string s = scan::lossy_utf8(scan::chars(bytes));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// The first byte of a text frame names the encoding and the rest is text. The body must not be
// empty, which read_id3v2 checks; an unknown encoding or an empty text gives nullopt, so no tag is
// set.
std::optional<std::string> text_frame(ByteView body) {
  const ByteView rest = body.subspan(1);
  std::string value;
  switch (body[0]) {
    case 0: value = scan::latin1_to_utf8(rest); break;
    case 1:
      // Reading the byte order mark takes two bytes after the encoding byte.
      if (body.size() < 3) return std::nullopt;
      if (rest[0] == 0xFF && rest[1] == 0xFE) {
        value = scan::utf16_to_utf8(rest.subspan(2), Endian::Little, true);
      } else if (rest[0] == 0xFE && rest[1] == 0xFF) {
        value = scan::utf16_to_utf8(rest.subspan(2), Endian::Big, true);
      } else {
        // Without a mark the text is taken as little-endian.
        value = scan::utf16_to_utf8(rest, Endian::Little, true);
      }
      break;
    case 2: value = scan::utf16_to_utf8(rest, Endian::Big, true); break;
    case 3: value = utf8_without_trailing_nuls(rest); break;
    default: return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  return value;
}

// encoding, language (3 bytes), description \0, comment
std::optional<std::string> comment_frame(ByteView body) {
  // Encoding and language take four bytes, so a fifth is the least that leaves something to read.
  // A body of 0, "eng", "note", 0, "hello" yields "hello"; without a zero byte the whole remainder
  // counts as the comment.
  if (body.size() < 5) return std::nullopt;
  const std::string_view after_language = scan::chars(body.subspan(4));
  const auto zero = after_language.find('\0');
  const std::string_view comment = zero == scan::npos ? after_language : after_language.substr(zero + 1);
  const ByteView bytes{reinterpret_cast<const std::uint8_t*>(comment.data()), comment.size()};
  std::string value;
  if (body[0] == 3) {
    value = utf8_without_trailing_nuls(bytes);
  } else if (body[0] == 0) {
    value = scan::latin1_to_utf8(bytes);
  } else {
    // The two UTF-16 encodings end up here too: the split above looks for a single zero byte,
    // which in UTF-16 is also half of an ordinary Latin letter.
    return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  return value;
}

// Returns nullptr for a frame that is not kept. TYER and TDRC share the key "year", so whichever
// stands later in the tag decides it.
const char* id3v2_key(std::string_view id) {
  static constexpr std::pair<const char*, const char*> kFrames[] = {
      {"TIT2", "title"}, {"TPE1", "artist"}, {"TALB", "album"}, {"TYER", "year"},
      {"TDRC", "year"},  {"TRCK", "track"},  {"TCON", "genre"}, {"COMM", "comment"}};
  for (const auto& [frame, key] : kFrames)
    if (id == frame) return key;
  return nullptr;
}

// Returns where the audio frames may begin: the end of the tag, or 0 without one.
std::uint64_t read_id3v2(ByteView d, Tags& tags) {
  if (d.size() < 10 || !scan::has_tag(d, 0, "ID3")) return 0;
  // The size is four groups of seven bits and leaves out the 10-byte header: 00 00 02 01 is 2 *
  // 128 + 1 = 257, and the tag ends at 267.
  const std::uint64_t size = (std::uint64_t{d[6]} << 21) + (std::uint64_t{d[7]} << 14) + (std::uint64_t{d[8]} << 7) + d[9];
  const std::uint64_t tag_end = 10 + size;
  // A tag longer than the data gives no frames. The position returned lies past the end, so the
  // frame search in read_mp3 does not start either.
  if (tag_end > d.size()) return tag_end;
  // tag_end is within the data here, so the loop condition keeps the whole 10-byte frame header
  // readable, and the walk advances by at least 10 bytes a round.
  for (std::uint64_t p = 10; p + 10 <= tag_end;) {
    const std::string_view id = scan::chars(d.subspan(p, 4));
    if (id == std::string_view("\0\0\0\0", 4)) break;  // padding
    const std::uint64_t next = p + 10 + std::uint64_t{*be32(d, p + 4)};
    // A frame that overruns the tag ends the walk; values read before it stay.
    if (next > tag_end) break;
    const ByteView body = d.subspan(p + 10, next - p - 10);
    // The emptiness test guards text_frame, which reads body[0] unchecked.
    if (const char* key = id3v2_key(id); key && !body.empty()) {
      auto value = id == "COMM" ? comment_frame(body) : text_frame(body);
      if (value) tags[key] = std::move(*value);
    }
    p = next;
  }
  return tag_end;
}

// An ID3v1 tag is the last 128 bytes of the file, with fields at fixed offsets. This must run
// after read_id3v2, since add fills only keys that are still free.
void read_id3v1(ByteView d, Tags& tags) {
  if (d.size() < 128) return;
  const ByteView tag = d.last(128);
  if (!scan::has_tag(tag, 0, "TAG")) return;
  auto add = [&](const char* key, std::optional<std::string> v) {
    if (v && !tags.contains(key)) tags[key] = std::move(*v);  // ID3v2 wins
  };
  add("title", read_id3v1_field(tag, 3, 30));
  add("artist", read_id3v1_field(tag, 33, 30));
  add("album", read_id3v1_field(tag, 63, 30));
  add("year", read_id3v1_field(tag, 93, 4));
  add("comment", read_id3v1_field(tag, 97, 30));
  // Genre numbers beyond the list are ignored; 17 gives "Rock".
  if (tag[127] < kGenres.size()) add("genre", kGenres[tag[127]]);
  // ID3v1.1 keeps the track number in the last byte of the comment field, marked by a zero byte
  // before it.
  if (tag[125] == 0 && tag[126] != 0) add("track", std::to_string(tag[126]));
}

// Fields that cannot be read keep the null that parse put there. `size` is the caller's file size
// and serves the duration estimate, while all reading is bounded by d.
void read_mp3(ByteView d, std::uint64_t size, nlohmann::json& m) {
  Tags tags;
  const std::uint64_t audio_start = read_id3v2(d, tags);
  read_id3v1(d, tags);
  // The first frame sync after the tag; only this header is examined.
  for (std::uint64_t p = audio_start; p + 4 <= d.size(); ++p) {
    // The length stops the search three bytes before the end, so a hit has its full 4-byte header
    // in range. With 100 bytes and p = 10 it covers 87 bytes, positions 10 to 96.
    const auto* hit = static_cast<const std::uint8_t*>(std::memchr(d.data() + p, 0xFF, d.size() - 3 - p));
    if (!hit) break;
    p = static_cast<std::uint64_t>(hit - d.data());
    // A frame sync is eleven set bits: 0xFF and the top three bits of the next byte. On a mismatch
    // the search resumes one byte after the hit.
    if ((d[p + 1] & 0xE0) != 0xE0) continue;
    const std::uint8_t b1 = d[p + 1], b2 = d[p + 2], b3 = d[p + 3];
    // Channel mode 3 is mono; the other three modes carry two channels.
    m["channels"] = (b3 >> 6) == 3 ? 1 : 2;
    // The mask keeps the version and layer bits and drops the checksum bit, so 0xFA and 0xFB both
    // match. Other versions and layers use different tables and get no bit rate, duration or
    // sample rate.
    if ((b1 & 0x1E) == 0x1A) {  // MPEG-1 Layer III
      if (const unsigned index = b2 >> 4; index >= 1 && index <= 14) {
        // The table is in units of 1000 bits: 128 gives 128000 bit/s, or 16000 bytes a second, so
        // a file of 1600000 bytes is estimated at 100 seconds.
        const std::uint32_t bitrate = 1000 * kLayer3Kbps[index - 1];
        m["bitrate"] = bitrate;
        // A constant-bit-rate estimate over the whole file.
        m["duration_seconds"] = static_cast<double>(size) / (bitrate * 0.125);
      }
      static constexpr std::uint32_t kRates[] = {44100, 48000, 32000};
      // Index 3 is reserved and leaves the sample rate null.
      if (const unsigned index = (b2 >> 2) & 3; index < 3) m["sample_rate"] = kRates[index];
    }
    break;
  }
  // Without tags the key is absent, not null.
  if (!tags.empty()) m["tags"] = tags;
}

// `chunk` is the position of the LIST header, and `size` is the size it declares.
void read_list_info(ByteView d, std::uint64_t chunk, std::uint32_t size, nlohmann::json& m) {
  // The declared size is cut to the data at hand. The subtraction cannot wrap, because read_wav
  // has already matched INFO at chunk + 8.
  const std::uint64_t area_end = chunk + 8 + std::min<std::uint64_t>(size, d.size() - (chunk + 8));
  static constexpr std::pair<const char*, const char*> kInfo[] = {
      {"INAM", "title"}, {"IART", "artist"}, {"ICMT", "comment"},  {"ICOP", "copyright"},
      {"ICRD", "year"},  {"IGNR", "genre"},  {"ISFT", "software"}};
  Tags tags;
  // The entries start after "LIST", the size and "INFO", four bytes each.
  for (std::uint64_t q = chunk + 12; q + 8 <= area_end;) {
    const std::uint32_t n = *le32(d, q + 4);
    ByteView value = scan::slice(d, q + 8, std::min(q + 8 + n, area_end));
    while (!value.empty() && value.back() == 0) value = value.first(value.size() - 1);
    for (const auto& [id, key] : kInfo) {
      if (scan::has_tag(d, q, id) && !value.empty() && util::valid_utf8(value)) tags[key] = scan::chars(value);
    }
    // Entries are padded to an even length: a value of 5 bytes moves q by 8 + 5 + 1 = 14.
    q += 8 + std::uint64_t{n} + (n & 1);
  }
  if (!tags.empty()) m["tags"] = tags;  // a later LIST replaces an earlier one
}

void read_wav(ByteView d, nlohmann::json& m) {
  if (d.size() < 12 || !scan::has_tag(d, 0, "RIFF") || !scan::has_tag(d, 8, "WAVE")) return;
  // Set by the "fmt " chunk and needed by "data", so a data chunk that comes first yields no
  // duration.
  std::optional<std::uint32_t> byte_rate;
  for (std::uint64_t pos = 12; pos + 8 <= d.size();) {
    const std::uint32_t size = *le32(d, pos + 4);
    // 24 is the 8-byte chunk header plus the 16 bytes of basic format fields, which covers the
    // reads below, the last ending at pos + 24.
    if (scan::has_tag(d, pos, "fmt ") && size >= 16 && scan::fits(d, pos, 24)) {
      m["channels"] = *le16(d, pos + 10);
      m["sample_rate"] = *le32(d, pos + 12);
      byte_rate = *le32(d, pos + 16);
      m["bits_per_sample"] = *le16(d, pos + 22);
      // Bytes to bits: 44100 Hz, stereo, 16 bits is 176400 bytes a second, so 1411200.
      m["bitrate"] = static_cast<std::uint32_t>(*byte_rate * 8u);
    } else if (scan::has_tag(d, pos, "data")) {
      // The declared size counts, even when the file is cut short.
      if (byte_rate && *byte_rate != 0) m["duration_seconds"] = static_cast<double>(size) / *byte_rate;
    } else if (scan::has_tag(d, pos, "LIST") && size >= 4 && scan::has_tag(d, pos + 8, "INFO")) {
      read_list_info(d, pos, size, m);
    }
    // Chunks are padded to an even length too. The sum is made in 64 bits, so a huge size ends the
    // loop instead of wrapping back.
    pos += 8 + std::uint64_t{size} + (size & 1);
  }
}

// The packet must hold more than 10 bytes, as read_ogg checks, so that the vendor length at offset
// 7 can be read.
void read_vorbis_comments(ByteView packet, Tags& tags) {
  const std::uint64_t vendor = *le32(packet, 7);
  // 15 is the 7-byte packet start, the vendor length and the comment count, so the count read next
  // is in range.
  if (!scan::fits(packet, 0, vendor + 15)) return;
  const std::uint32_t count = *le32(packet, 11 + vendor);
  std::uint64_t pos = 15 + vendor;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto length = le32(packet, pos);
    // The count is merely declared, so the first comment that does not fit ends the loop, and the
    // tags found so far are kept.
    if (!length || !scan::fits(packet, pos + 4, *length)) return;
    const std::string comment = scan::lossy_utf8(scan::chars(packet.subspan(pos + 4, *length)));
    pos += 4 + std::uint64_t{*length};
    const auto eq = comment.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = index::text::to_lower(std::string_view(comment).substr(0, eq));
    const char* key = nullptr;
    if (name == "title" || name == "artist" || name == "album" || name == "genre" || name == "comment") {
      // Points into `name`, which lives until the end of this round; the key is used before that.
      key = name.c_str();
    } else if (name == "date" || name == "year") {
      key = "year";
    } else if (name == "track" || name == "tracknumber") {
      key = "track";
    }
    // The split is at the first equals sign, so "TITLE=a=b" gives "a=b". A repeated name replaces
    // the earlier value.
    if (key) tags[key] = comment.substr(eq + 1);
  }
}

// A packet is a run of segments that ends with one shorter than 255 bytes: 600 bytes are stored as
// 255, 255 and 90. `complete` and `packets` live outside the page loop, so a packet may continue
// on the next page.
void read_ogg(ByteView d, nlohmann::json& m) {
  if (d.size() < 27) return;
  constexpr int kMaxPages = 8, kPacketsWanted = 3;
  // Only the first two packets are kept; the third (setup) is only counted.
  std::array<std::vector<std::uint8_t>, 2> packets;
  int complete = 0;
  std::uint64_t page = 0;
  for (int n_page = 0; n_page < kMaxPages && complete < kPacketsWanted; ++n_page) {
    if (!scan::fits(d, page, 27) || !scan::has_tag(d, page, "OggS")) break;
    const std::uint8_t segments = d[page + 26];
    if (!scan::fits(d, page + 27, segments)) break;
    std::uint64_t at = page + 27 + segments, total = 0;
    // The whole table is summed first, so the step to the next page does not depend on where the
    // segment loop stops.
    for (std::uint8_t s = 0; s < segments; ++s) total += d[page + 27 + s];
    for (std::uint8_t s = 0; s < segments && complete < kPacketsWanted; ++s) {
      const std::uint8_t len = d[page + 27 + s];
      if (!scan::fits(d, at, len)) break;
      if (complete < 2) packets[complete].insert(packets[complete].end(), d.begin() + at, d.begin() + at + len);
      at += len;
      if (len < 255) ++complete;
    }
    page += 27 + segments + total;
  }
  const ByteView id = packets[0], comments = packets[1];
  // The identification packet is type 1 and "vorbis", then the version, the channels at 11, the
  // rate at 12 and the nominal bit rate at 20.
  if (complete >= 1 && id.size() >= 28 && id[0] == 1 && scan::has_tag(id, 1, "vorbis")) {
    m["channels"] = id[11];
    m["sample_rate"] = *le32(id, 12);
    // The field is signed; zero or a negative number means no nominal rate, and the bit rate stays
    // null.
    if (const auto nominal = static_cast<std::int32_t>(*le32(id, 20)); nominal > 0) m["bitrate"] = nominal;
  }
  Tags tags;
  if (complete >= 2 && comments.size() > 10 && comments[0] == 3 && scan::has_tag(comments, 1, "vorbis"))
    read_vorbis_comments(comments, tags);
  if (!tags.empty()) m["tags"] = tags;
}

// A name without a dot is compared whole, so a file called just "mp3" counts as mp3.
std::string format_by_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  const std::string ext = scan::ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  if (ext == "mp3") return "mp3";
  if (ext == "wav") return "wav";
  if (ext == "ogg" || ext == "oga") return "ogg";
  return "unknown";
}

}  // namespace

// A field that is blank after trimming gives nullopt, so read_id3v1 adds no empty tag.
std::optional<std::string> read_id3v1_field(engine::ByteView tag, std::size_t offset, std::size_t width) {
  const std::string text = scan::latin1_to_utf8(scan::slice(tag, offset, std::uint64_t{offset} + width));
  const std::string_view trimmed = scan::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The leading bytes decide the format, and the file name is asked when they do not. The content
// type is passed on to the metadata but has no say in the choice.
std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size) {
  const ByteView d = data;
  std::string format;
  if (scan::has_tag(d, 0, "ID3") || (d.size() >= 2 && d[0] == 0xFF && (d[1] & 0xE0) == 0xE0)) {
    format = "mp3";
  } else if (d.size() >= 12 && scan::has_tag(d, 0, "RIFF")) {
    format = scan::has_tag(d, 8, "WAVE") ? "wav" : format_by_name(file_name);
  } else if (scan::has_tag(d, 0, "OggS")) {
    format = "ogg";
  } else {
    format = format_by_name(file_name);
  }
  nlohmann::json m = native_parsers::base_metadata(file_name, content_type, size);
  m["format"] = format;
  // The keys are set to null before a reader runs, so they exist for an unknown format too; doing
  // it later would erase what the reader found.
  for (const char* key : {"duration_seconds", "sample_rate", "channels", "bitrate", "bits_per_sample"}) m[key] = nullptr;
  if (format == "mp3") read_mp3(d, size, m);
  if (format == "wav") read_wav(d, m);
  if (format == "ogg") read_ogg(d, m);
  return nlohmann::json{{"text", ""}, {"metadata", std::move(m)}};
}

}  // namespace ymradb::parsers::audio
