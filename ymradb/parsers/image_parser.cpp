// Image headers: JPEG, PNG, GIF, BMP, WebP, TIFF and SVG, recognised by their first bytes. No
// pixel is decoded; each format is one forward pass that stops at the first thing that does not fit.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "ymradb/parsers/exif.h"
#include "ymradb/parsers/native_parsers.h"
#include "ymradb/parsers/scan.h"
#include "ymradb/util/text.h"

namespace ymradb::parsers::image {
namespace {

using scan::be16;
using scan::be32;
using scan::ByteView;
using scan::le16;
using scan::le32;

// Limits the SVG check to the head of the data, so unrecognised input is not decoded to its end
// just to be turned down.
constexpr std::size_t kSvgSniffBytes = 512;

// Walks the marker segments from just after the two-byte start marker. Facts found before a stop
// are kept, so a damaged file may still report its size.
void read_jpeg(ByteView d, ImageInfo& info) {
  info.has_alpha = false;
  info.is_animated = false;
  std::uint64_t pos = 2;
  while (pos + 1 < d.size()) {
    if (d[pos] != 0xFF) return;  // entropy-coded data: everything we read comes before it
    const std::uint8_t marker = d[pos + 1];
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (marker == 0x00 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    // Extra 0xFF bytes may pad a marker. Moving by one lets the second 0xFF serve as the start of
    // the next try.
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0xD9 || pos + 3 >= d.size()) return;
    const std::uint16_t length = *be16(d, pos + 2);
    if (length < 2) return;
    // The length counts its own two bytes but not the marker: a segment at 2 with length 17 ends
    // at 2 + 2 + 17 = 21. A length below 2 would not even cover itself.
    const std::uint64_t next = pos + 2 + length;
    const bool truncated = next > d.size();
    // Baseline and progressive frame headers share one layout: precision, height, width, then the
    // component count. A length of 7 reaches the last width byte and 8 reaches the count, which is
    // why the count has its own test.
    if ((marker == 0xC0 || marker == 0xC2) && !truncated && length >= 7) {
      info.bit_depth = d[pos + 4];
      info.height = *be16(d, pos + 5);
      info.width = *be16(d, pos + 7);
      if (length >= 8) {
        switch (const std::uint8_t n = d[pos + 9]) {
          case 1: info.color_type = "grayscale"; break;
          case 3: info.color_type = "rgb"; break;
          case 4: info.color_type = "cmyk"; break;
          default: info.color_type = fmt::format("components_{}", n);
        }
      }
    } else if (marker == 0xE1 && !truncated && length >= 8 && scan::has_tag(d, pos + 4, {"Exif\0\0", 6})) {
      // The block starts after the six-byte tag, because TIFF offsets count from there. Its size
      // is the length less 2 length bytes and 6 tag bytes, and the test for 8 above keeps that
      // from going below zero.
      if (auto exif = exif::parse_tiff(d.subspan(pos + 10, length - 8))) info.exif = exif::to_json(*exif);
    }
    // This waits until after the branches so that both can see the flag; a segment running past
    // the end is not read, and nothing can follow it.
    if (truncated) return;
    pos = next;
  }
}

void read_png(ByteView d, ImageInfo& info) {
  info.is_animated = false;
  // The header chunk's data ends at byte 29: 8 of signature, 4 of length, 4 of type and 13 of
  // data. The reads below need no further checks.
  if (d.size() < 29 || !scan::has_tag(d, 12, "IHDR")) return;
  info.width = *be32(d, 16);
  info.height = *be32(d, 20);
  info.bit_depth = d[24];
  const std::uint8_t color = d[25];
  // Indexed by the PNG colour type, in which 1 and 5 are not defined.
  static constexpr const char* kColor[] = {"grayscale", "unknown", "rgb", "indexed", "grayscale_alpha", "unknown",
                                           "rgba"};
  info.color_type = color <= 6 ? kColor[color] : "unknown";
  info.has_alpha = color == 4 || color == 6;
  nlohmann::json text = nlohmann::json::object();
  // Twelve bytes are the frame of a chunk: length, type and checksum. The walk starts at the
  // header chunk, which matches no branch and is stepped over.
  for (std::uint64_t pos = 8; scan::fits(d, pos, 12);) {
    const std::uint32_t n = *be32(d, pos);
    // The sum is made in 64 bits because a length near the 32-bit limit would wrap: 0xFFFFFFF8 +
    // 12 would come out as 4 and seem to fit.
    if (!scan::fits(d, pos, 12 + std::uint64_t{n})) break;
    const ByteView body = d.subspan(pos + 8, n);
    const std::string_view chars = scan::chars(body);
    if (scan::has_tag(d, pos + 4, "acTL")) {
      info.is_animated = true;
    } else if (n > 0 && scan::has_tag(d, pos + 4, "tEXt")) {
      // The keyword ends at the first NUL. Both parts are turned into valid UTF-8 for the JSON,
      // and a repeated keyword keeps its last text.
      if (const auto zero = chars.find('\0'); zero != scan::npos)
        text[scan::lossy_utf8(chars.substr(0, zero))] = scan::lossy_utf8(chars.substr(zero + 1));
    } else if (n > 0 && scan::has_tag(d, pos + 4, "iTXt")) {
      // keyword \0 compression-flag method language \0 translated-keyword \0 text
      const auto zero = chars.find('\0');
      // The flag and method bytes must exist before the flag is read; the language then starts at
      // zero + 3, past the NUL and those two bytes.
      if (zero != scan::npos && zero + 3 <= chars.size() && chars[zero + 1] == 0) {
        const auto lang_end = chars.find('\0', zero + 3);
        const auto translated_end = lang_end == scan::npos ? scan::npos : chars.find('\0', lang_end + 1);
        // Compressed text is not inflated: it is left out rather than stored as raw deflate bytes.
        if (translated_end != scan::npos)
          text[scan::lossy_utf8(chars.substr(0, zero))] = scan::lossy_utf8(chars.substr(translated_end + 1));
      }
    }
    pos += 12 + std::uint64_t{n};
  }
  if (!text.empty()) info.text_metadata = std::move(text);
}

// Skips sub-blocks (a length byte and that many bytes) up to a zero length byte.
std::uint64_t skip_sub_blocks(ByteView d, std::uint64_t pos) {
  // The bytes 02 AA BB 00 from position 0 lead to 4. With truncated data the result may lie past
  // the end, so callers must compare it with the size before reading there.
  while (pos < d.size()) {
    const std::uint8_t n = d[pos++];
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

// The top bit says whether a table follows, and the low three bits give its size as 3 * 2^(n+1)
// bytes: 0x80 gives 6 and 0xF7 gives 768.
std::uint64_t color_table_bytes(std::uint8_t packed) { return packed & 0x80 ? 3u << ((packed & 7) + 1) : 0; }

// Counts images by walking the blocks without decompressing them. With fewer than 10 bytes the
// size and the animation flag stay absent.
void read_gif(ByteView d, ImageInfo& info) {
  info.bit_depth = 8;
  info.color_type = "indexed";
  info.has_alpha = true;
  if (d.size() < 10) return;
  info.is_animated = false;
  info.width = *le16(d, 6);
  info.height = *le16(d, 8);
  if (d.size() < 11) return;  // no packed byte to walk from: taken as one image, as with 11 to 13 bytes
  // Six bytes of signature and seven of screen descriptor come before the global colour table.
  std::uint64_t pos = 13 + color_table_bytes(d[10]);
  unsigned images = 0;
  while (pos < d.size()) {
    if (d[pos] == 0x2C) {
      // Counted before the bounds checks, so a second image that is cut off still makes the file
      // animated.
      ++images;
      if (pos + 9 >= d.size()) break;
      const std::uint64_t start = pos + 10 + color_table_bytes(d[pos + 9]);
      if (start >= d.size()) break;
      // One byte, the minimum code size, lies between the colour table and the sub-blocks.
      pos = skip_sub_blocks(d, start + 1);
    } else if (d[pos] == 0x21 && pos < d.size() - 1) {
      // An extension has its introducer and a label byte before its sub-blocks. The trailer or an
      // unknown byte ends the walk in the branch below.
      pos = skip_sub_blocks(d, pos + 2);
    } else {
      break;
    }
  }
  info.is_animated = images >= 2;
}

void read_bmp(ByteView d, ImageInfo& info) {
  info.is_animated = false;
  if (d.size() < 26) return;
  // The size of the info header selects the layout: 12 means 16-bit dimensions, 40 or more means
  // 32-bit ones. With another size, only the format and the animation flag are reported.
  const std::uint32_t header = *le32(d, 14);
  std::uint16_t bits;
  if (header == 12) {
    info.width = *le16(d, 18);
    info.height = *le16(d, 20);
    bits = *le16(d, 24);
  } else if (header >= 40 && d.size() >= 30) {
    info.width = *le32(d, 18);
    // Top-down bitmaps store a negative height.
    info.height = static_cast<std::uint32_t>(std::llabs(static_cast<std::int32_t>(*le32(d, 22))));
    // The height above is widened before its sign is dropped, so even -2147483648 has a magnitude
    // that fits.
    bits = *le16(d, 28);
  } else {
    return;
  }
  info.bit_depth = bits;
  switch (bits) {
    case 1:
    case 4:
    case 8: info.color_type = "indexed"; break;
    case 16:
    case 24: info.color_type = "rgb"; break;
    case 32: info.color_type = "rgba"; break;
    default: info.color_type = "unknown";
  }
  info.has_alpha = bits == 32;
}

// The first chunk's name decides where the size is stored. With an unknown or short chunk, the
// size, alpha and colour type stay absent.
void read_webp(ByteView d, ImageInfo& info) {
  info.bit_depth = 8;
  info.is_animated = false;
  if (d.size() < 16) return;
  auto set_alpha = [&](bool alpha) {
    info.has_alpha = alpha;
    info.color_type = alpha ? "rgba" : "rgb";
  };
  if (scan::has_tag(d, 12, "VP8 ")) {
    if (d.size() < 30 || !scan::has_tag(d, 23, "\x9d\x01\x2a")) return;
    // The dimensions take the low 14 bits; the upper two hold a scaling hint and are masked off.
    info.width = *le16(d, 26) & 0x3FFF;
    info.height = *le16(d, 28) & 0x3FFF;
    set_alpha(false);
  } else if (scan::has_tag(d, 12, "VP8L")) {
    if (d.size() < 25 || d[20] != 0x2F) return;
    // One 32-bit number packs width less one, height less one and the alpha bit, in 14, 14 and 1
    // bits from the bottom. A stored 99 means 100 pixels.
    const std::uint32_t bits = *le32(d, 21);
    info.width = (bits & 0x3FFF) + 1;
    info.height = ((bits >> 14) & 0x3FFF) + 1;
    set_alpha((bits >> 28) & 1);
  } else if (scan::has_tag(d, 12, "VP8X")) {
    if (d.size() < 30) return;
    const std::uint8_t flags = d[20];
    // The canvas size is kept as two 24-bit numbers, each one less than the real value; the second
    // ends at byte 30, the size checked above.
    info.width = 1 + static_cast<std::uint32_t>(*scan::read_uint(d, 24, 3, scan::Endian::Little));
    info.height = 1 + static_cast<std::uint32_t>(*scan::read_uint(d, 27, 3, scan::Endian::Little));
    set_alpha(flags & 0x10);
    info.is_animated = (flags & 0x02) != 0;
  }
}

// Valid UTF-8, where `cut` allows a character that the sniff window split at its end.
bool valid_utf8_prefix(std::string_view s, bool cut) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = util::utf8_step(s, i);
    // An incomplete character passes only when the window was cut and its bytes run exactly to the
    // end; anywhere else the data is not UTF-8.
    if (step.valid != step.length) return cut && step.valid > 0 && i + step.valid == s.size();
    i += step.length;
  }
  return true;
}

// An XML declaration alone is enough here. If read_svg then finds no "<svg", the data is still
// reported as svg, without dimensions.
bool looks_like_svg(ByteView d) {
  std::string_view head = scan::chars(d.first(std::min(d.size(), kSvgSniffBytes)));
  if (!valid_utf8_prefix(head, d.size() > kSvgSniffBytes)) return false;
  std::size_t i = 0;
  while (i < head.size()) {
    std::size_t len = 1;
    if (!scan::is_white_space(scan::decode_at(head, i, len))) break;
    i += len;
  }
  head.remove_prefix(i);
  return head.starts_with("<svg") || (head.size() > 4 && head.starts_with("<?xml"));
}

// The fixed facts are set first and stay even when the text is not UTF-8 or has no complete "<svg"
// tag. The whole text is checked here, since sniffing saw only its head.
void read_svg(ByteView d, ImageInfo& info) {
  info.color_type = "vector";
  info.has_alpha = true;
  info.is_animated = false;
  const std::string_view text = scan::chars(d);
  if (!util::valid_utf8(text)) return;
  const auto open = text.find("<svg");
  if (open == scan::npos) return;
  const auto close = text.find('>', open);
  if (close == scan::npos) return;
  const std::string_view tag = text.substr(open, close - open + 1);
  if (auto w = attribute_value(tag, "width")) info.width = parse_svg_length(*w);
  if (auto h = attribute_value(tag, "height")) info.height = parse_svg_length(*h);
  info.viewbox = attribute_value(tag, "viewBox");
}

nlohmann::json to_metadata(const ImageInfo& info, std::string_view file_name, std::string_view content_type,
                           std::uint64_t size) {
  nlohmann::json m = native_parsers::base_metadata(file_name, content_type, size);
  m["format"] = info.format;
  // Writes a key only when the value is present, so a missing key means unknown, as distinct from
  // a stored 0 or false.
  auto put = [&](const char* key, const auto& v) {
    if (v) m[key] = *v;
  };
  put("width", info.width);
  put("height", info.height);
  put("bit_depth", info.bit_depth);
  put("color_type", info.color_type);
  put("has_alpha", info.has_alpha);
  put("is_animated", info.is_animated);
  put("byte_order", info.byte_order);
  put("viewbox", info.viewbox);
  put("exif", info.exif);
  put("text_metadata", info.text_metadata);
  return m;
}

}  // namespace

std::optional<std::string> attribute_value(std::string_view tag, std::string_view name) {
  // Double quotes are tried over the whole tag first, so that form wins wherever it stands. An
  // unclosed value falls through to the single-quoted try.
  for (const char quote : {'"', '\''}) {
    const std::string needle = std::string(name) + '=' + quote;
    const auto at = tag.find(needle);
    if (at == scan::npos) continue;
    const auto start = at + needle.size();
    const auto end = tag.find(quote, start);
    if (end == scan::npos) continue;
    return std::string(tag.substr(start, end - start));
  }
  return std::nullopt;
}

// Units are removed, not converted: "12.7px" becomes 12.7 and then 12, with the fraction cut off.
// None means the text is no number, while a negative one gives 0.
std::optional<std::uint32_t> parse_svg_length(std::string_view text) {
  std::string_view s = scan::trim(text);
  for (std::string_view unit : {"px", "pt", "em", "rem", "cm", "mm", "in"})
    while (s.ends_with(unit)) s.remove_suffix(unit.size());
  while (s.ends_with('%')) s.remove_suffix(1);
  // A decimal number: optional sign, digits and fraction, exponent, or inf / infinity / nan.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already taken, and from_chars would accept another '-', so "--5" has to be refused
  // here. The '(' test keeps out forms such as "nan(1)".
  if (s.empty() || s[0] == '+' || s[0] == '-' || s.find('(') != scan::npos) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range)) return std::nullopt;
  // Past the range of a double: strtod tells overflow (infinity) from underflow (zero).
  if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(s).c_str(), nullptr);
  if (negative) v = -v;
  if (std::isnan(v) || v <= 0) return 0u;
  // Converting a double that is out of range to an integer is undefined behaviour, so large values
  // and infinity are capped before the cast.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Does not return a ParseFailure: data that matches no format gives metadata with format
// "unknown", and damaged data gives the facts read before the damage.
std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size) {
  const ByteView d = data;
  ImageInfo info;
  if (d.empty()) {
    // nothing to recognise
  } else if (scan::has_tag(d, 0, "\xff\xd8")) {
    info.format = "jpeg";
    read_jpeg(d, info);
  } else if (scan::has_tag(d, 0, "\x89PNG\r\n\x1a\n")) {
    info.format = "png";
    read_png(d, info);
  } else if (scan::has_tag(d, 0, "GIF87a") || scan::has_tag(d, 0, "GIF89a")) {
    info.format = "gif";
    read_gif(d, info);
  } else if (scan::has_tag(d, 0, "BM")) {
    info.format = "bmp";
    read_bmp(d, info);
  } else if (d.size() >= 12 && scan::has_tag(d, 0, "RIFF") && scan::has_tag(d, 8, "WEBP")) {
    info.format = "webp";
    read_webp(d, info);
  } else if (scan::has_tag(d, 0, {"II\x2a\0", 4}) || scan::has_tag(d, 0, {"MM\0\x2a", 4})) {
    // Replaces the whole record, format included. The tags above carry explicit lengths because
    // their NUL bytes would otherwise end the string.
    info = exif::read_tiff_image(d);
  } else if (looks_like_svg(d)) {
    // Tried last because it rests on text after optional white space rather than on a fixed
    // signature at the first byte.
    info.format = "svg";
    read_svg(d, info);
  }
  return nlohmann::json{{"text", ""}, {"metadata", to_metadata(info, file_name, content_type, size)}};
}

}  // namespace ymradb::parsers::image
