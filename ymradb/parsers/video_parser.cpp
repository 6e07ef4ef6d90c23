// Video containers: the ISO base media family (MP4, QuickTime, M4A, M4V), AVI, Matroska/WebM
// and FLV. Only headers are read; bodies that are not needed (mdat above all) are skipped by
// their declared sizes, and every walk is capped per level.
#include <map>

#include "ymradb/parsers/native_parsers.h"
#include "ymradb/parsers/scan.h"

namespace ymradb::parsers::video {
namespace {

using scan::be32;
using scan::be64;
using scan::ByteView;
using scan::le32;

constexpr int kMaxBoxes = 10000;        // per walk, at every level
constexpr int kMaxEbmlElements = 1000;

struct Box {
  std::string_view type;
  std::uint64_t body, end;  // body start and end, inside the container
};

// Calls `visit` for each box in [begin, end) until a box does not fit or the cap is reached.
template <class Visit>
void walk_boxes(ByteView d, std::uint64_t begin, std::uint64_t end, Visit&& visit) {
  std::uint64_t p = begin;
  for (int n = 0; n < kMaxBoxes && p <= end && end - p >= 8; ++n) {
    std::uint64_t size = *be32(d, p), header = 8;
    if (size == 1) {
      if (end - p < 16) return;
      size = *be64(d, p + 8);
      header = 16;
    } else if (size == 0) {
      size = end - p;  // runs to the end of its container
    }
    if (size < header) return;
    const std::uint64_t declared_end = engine::saturating_add(p, size);
    const Box box{scan::chars(d.subspan(p + 4, 4)), p + header, std::min(declared_end, end)};
    if (box.body > box.end) return;
    visit(box);
    p = declared_end;
  }
}

void for_children(ByteView d, const Box& parent, std::string_view type, auto&& visit) {
  walk_boxes(d, parent.body, parent.end, [&](const Box& b) {
    if (b.type == type) visit(b);
  });
}

ByteView body_of(ByteView d, const Box& b) { return d.subspan(b.body, b.end - b.body); }

const char* ilst_key(std::string_view type) {
  static constexpr std::pair<std::string_view, const char*> kItems[] = {
      {"\xa9nam", "title"}, {"\xa9" "ART", "artist"}, {"\xa9" "alb", "album"},       {"\xa9" "cmt", "comment"},
      {"\xa9" "day", "year"}, {"\xa9" "gen", "genre"}, {"\xa9" "too", "encoder"},     {"desc", "description"},
      {"cprt", "copyright"}};
  for (const auto& [item, key] : kItems)
    if (type == item) return key;
  return nullptr;
}

void read_ilst(ByteView d, const Box& ilst, nlohmann::json& m) {
  std::map<std::string, std::string> tags;
  walk_boxes(d, ilst.body, ilst.end, [&](const Box& item) {
    const char* key = ilst_key(item.type);
    if (!key) return;
    for_children(d, item, "data", [&](const Box& data) {
      ByteView value = body_of(d, data);
      if (value.size() <= 8) return;
      value = value.subspan(8);  // type indicator and locale
      std::size_t n = value.size();
      while (n > 0 && value[n - 1] == 0) --n;
      if (n > 0) value = value.first(n);  // a value of zero bytes only is kept whole
      tags[key] = scan::lossy_utf8(scan::chars(value));
    });
  });
  if (!tags.empty()) m["tags"] = tags;
}

void read_trak(ByteView d, const Box& trak, nlohmann::json& m) {
  bool video = false;
  for_children(d, trak, "mdia", [&](const Box& mdia) {
    for_children(d, mdia, "hdlr", [&](const Box& hdlr) {
      const ByteView body = body_of(d, hdlr);
      if (body.size() < 12) return;
      if (scan::has_tag(body, 8, "vide")) video = true;
      if (scan::has_tag(body, 8, "soun")) m["has_audio"] = true;
    });
  });
  if (!video) return;
  for_children(d, trak, "tkhd", [&](const Box& tkhd) {
    const ByteView body = body_of(d, tkhd);
    if (body.empty()) return;
    const bool v1 = body[0] != 0;
    // 16.16 fixed point: the integer part.
    if (auto w = be32(body, v1 ? 88 : 76); w && (*w >> 16) != 0) m["width"] = *w >> 16;
    if (auto h = be32(body, v1 ? 92 : 80); h && (*h >> 16) != 0) m["height"] = *h >> 16;
  });
}

void read_mvhd(ByteView body, nlohmann::json& m) {
  if (body.empty()) return;
  std::uint32_t timescale;
  std::uint64_t duration;
  if (body[0] == 0 && body.size() >= 20) {
    timescale = *be32(body, 12);
    duration = *be32(body, 16);
  } else if (body[0] == 1 && body.size() >= 32) {
    timescale = *be32(body, 20);
    duration = *be64(body, 24);
  } else {
    return;
  }
  if (timescale != 0) m["duration_seconds"] = static_cast<double>(duration) / timescale;
}

void read_mp4(ByteView d, nlohmann::json& m) {
  m["format"] = "mp4";
  m["has_video"] = true;
  const Box file{{}, 0, d.size()};
  for_children(d, file, "ftyp", [&](const Box& ftyp) {
    const ByteView body = body_of(d, ftyp);
    if (body.size() < 4) return;
    const std::string brand(scan::trim(scan::lossy_utf8(scan::chars(body.first(4)))));
    m["brand"] = brand;
    if (brand.starts_with("qt")) {
      m["format"] = "mov";
    } else if (brand == "M4A") {
      m["format"] = "m4a";
    } else if (brand == "M4V" || brand == "M4VP") {
      m["format"] = "m4v";
    }
  });
  for_children(d, file, "moov", [&](const Box& moov) {
    walk_boxes(d, moov.body, moov.end, [&](const Box& child) {
      if (child.type == "mvhd") {
        read_mvhd(body_of(d, child), m);
      } else if (child.type == "trak") {
        read_trak(d, child, m);
      } else if (child.type == "udta") {
        for_children(d, child, "meta", [&](const Box& meta) {
          if (meta.end - meta.body <= 4) return;
          // version and flags come before the children
          for_children(d, Box{meta.type, meta.body + 4, meta.end}, "ilst", [&](const Box& ilst) { read_ilst(d, ilst, m); });
        });
      }
    });
  });
}

// Calls `visit` with the offset and size of each RIFF chunk in [begin, end) (a 4-byte identifier, a
// little-endian size, the data, padded to even), until a header does not fit or the cap is reached.
template <class Visit>
void walk_chunks(ByteView d, std::uint64_t begin, std::uint64_t end, Visit&& visit) {
  std::uint64_t q = begin;
  for (int k = 0; k < kMaxBoxes && q <= end && end - q >= 8; ++k) {
    const std::uint32_t size = *le32(d, q + 4);
    visit(q, size);
    q += 8 + std::uint64_t{size} + (size & 1);
  }
}

void read_avi(ByteView d, nlohmann::json& m) {
  m["format"] = "avi";
  m["has_video"] = true;
  std::uint64_t pos = 12;
  for (int n = 0; n < kMaxBoxes && scan::fits(d, pos, 8); ++n) {
    const std::uint32_t size = *le32(d, pos + 4);
    if (scan::has_tag(d, pos, "LIST") && scan::has_tag(d, pos + 8, "hdrl")) {
      const std::uint64_t area = std::min<std::uint64_t>(size >= 4 ? size - 4 : 0, d.size() - (pos + 12));
      const std::uint64_t end = pos + 12 + area;
      bool avih_read = false, streams = false, audio = false;
      walk_chunks(d, pos + 12, end, [&](std::uint64_t q, std::uint32_t sub) {
        if (!avih_read && scan::has_tag(d, q, "avih") && end - (q + 8) >= sub) {
          avih_read = true;
          const std::uint32_t us_per_frame = *le32(d, q + 8);
          if (sub < 40 || us_per_frame == 0) return;
          const std::uint32_t frames = *le32(d, q + 8 + 16);
          m["frame_rate"] = 1000000.0 / us_per_frame;
          m["duration_seconds"] = static_cast<double>(frames) * us_per_frame / 1000000.0;
          m["width"] = *le32(d, q + 8 + 32);
          m["height"] = *le32(d, q + 8 + 36);
        } else if (scan::has_tag(d, q, "LIST") && sub >= 4 && end - (q + 8) >= 4 && scan::has_tag(d, q + 8, "strl")) {
          // One stream list per stream; its header's type says what the stream carries.
          const std::uint64_t strl_end = q + 12 + std::min<std::uint64_t>(sub - 4, end - (q + 12));
          walk_chunks(d, q + 12, strl_end, [&](std::uint64_t h, std::uint32_t h_size) {
            if (!scan::has_tag(d, h, "strh") || h_size < 4 || strl_end - (h + 8) < 4) return;
            streams = true;
            if (scan::has_tag(d, h + 8, "auds")) audio = true;
          });
        }
      });
      // Audio is reported from the stream headers; without any, nothing is known.
      if (streams) m["has_audio"] = audio;
      return;  // later LIST chunks are not examined
    }
    pos += 8 + std::uint64_t{size} + (size & 1);
  }
}

// An EBML variable-length integer: its length is 1 + the leading zero bits of the first byte.
// `keep_marker` keeps the length marker bit (element IDs); sizes drop it.
struct Vint {
  std::uint64_t value;
  unsigned length;
};
std::optional<Vint> read_vint(ByteView d, std::uint64_t pos, std::uint64_t end, bool keep_marker) {
  if (pos >= end || d[pos] == 0) return std::nullopt;
  const unsigned length = 1 + static_cast<unsigned>(__builtin_clz(d[pos]) - 24);
  if (end - pos < length) return std::nullopt;
  std::uint64_t v = keep_marker ? d[pos] : d[pos] & (0xFFu >> length);
  for (unsigned k = 1; k < length; ++k) v = (v << 8) | d[pos + k];
  return Vint{v, length};
}

void read_matroska(ByteView d, nlohmann::json& m) {
  m["format"] = "matroska";
  m["has_video"] = true;
  const auto header = read_vint(d, 4, d.size(), false);
  if (!header) return;
  const std::uint64_t body = 4 + header->length;
  if (d.size() - body < header->value) return;
  const std::uint64_t end = body + header->value;
  std::uint64_t pos = body;
  for (int n = 0; n < kMaxEbmlElements; ++n) {
    if (pos >= end || d[pos] < 0x10) return;  // IDs are one to four bytes long
    const auto id = read_vint(d, pos, end, true);
    if (!id) return;
    const auto size = read_vint(d, pos + id->length, end, false);
    if (!size) return;
    const std::uint64_t data = pos + id->length + size->length;
    if (end - data < size->value) return;
    if (id->value == 0x4282) {  // DocType
      std::string doc_type = scan::lossy_utf8(scan::chars(d.subspan(data, size->value)));
      while (!doc_type.empty() && doc_type.back() == '\0') doc_type.pop_back();
      m["format"] = doc_type;  // "matroska", "webm", or whatever the file names
      return;
    }
    pos = data + size->value;
  }
}

void read_flv(ByteView d, nlohmann::json& m) {
  m["format"] = "flv";
  if (d.size() < 9) return;
  m["has_audio"] = (d[4] & 0x04) != 0;
  m["has_video"] = (d[4] & 0x01) != 0;
}

}  // namespace

std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size) {
  const ByteView d = data;
  nlohmann::json m = native_parsers::base_metadata(file_name, content_type, size);
  for (const char* key : {"format", "brand", "duration_seconds", "width", "height", "frame_rate", "has_audio",
                          "has_video", "video_codec", "audio_codec"})
    m[key] = nullptr;  // codecs are never read
  if (d.size() >= 8) {
    const std::string_view kind = scan::chars(d.subspan(4, 4));
    for (std::string_view t : {"ftyp", "free", "mdat", "moov", "pnot", "skip", "wide"})
      if (kind == t) read_mp4(d, m);
  }
  if (m["format"].is_null()) {
    if (d.size() >= 12 && scan::has_tag(d, 0, "RIFF")) {
      if (scan::has_tag(d, 8, "AVI ")) read_avi(d, m);  // any other RIFF file is not a video
    } else if (scan::has_tag(d, 0, "\x1a\x45\xdf\xa3")) {
      read_matroska(d, m);
    } else if (scan::has_tag(d, 0, "FLV")) {
      read_flv(d, m);
    }
  }
  return nlohmann::json{{"text", ""}, {"metadata", std::move(m)}};
}

}  // namespace ymradb::parsers::video
