/*
 * Reads EXIF fields and basic image properties out of a TIFF block, whose directories are lists of
 * 12-byte entries. parse_tiff checks the header, reads the first directory and then the EXIF and
 * GPS directories it points to, gathering everything in one ExifData that to_json turns into JSON.
 * read_tiff_image walks the first directory itself for size and colour, then calls parse_tiff on
 * the same bytes. All of them go through walk_entries, and a value that does not fit the block is
 * skipped or read as zero instead of failing the whole parse.
 */
#include "ymradb/parsers/exif.h"

#include <fmt/format.h>

#include "ymradb/util/text.h"

namespace ymradb::parsers::exif {
namespace {

// TIFF field type numbers; entries whose type does not suit their tag are mostly passed over.
constexpr std::uint16_t kAscii = 2, kShort = 3, kRational = 5, kUndefined = 7;
constexpr std::uint64_t kEntrySize = 12;

// Gives 0 when the two bytes are not there, so callers that must tell the difference check the
// range first.
std::uint16_t read_u16(ByteView block, std::uint64_t offset, Endian order) {
  return static_cast<std::uint16_t>(scan::read_uint(block, offset, 2, order).value_or(0));
}

// value_field is the last four bytes read as one number, which is an offset when the value is too
// long to fit there. value_pos() is where those bytes stand, for values kept in the entry itself.
struct Entry {
  std::uint64_t at;  // first byte of the 12-byte entry
  std::uint16_t tag, type;
  std::uint32_t count, value_field;
  std::uint64_t value_pos() const { return at + 8; }
};

// Calls `visit` for each entry of the directory at `offset`, ending at the counted number of
// entries or at the first entry that does not fit.
template <class Visit>
void walk_entries(ByteView block, std::uint64_t offset, Endian order, Visit&& visit) {
  if (!scan::fits(block, offset, 2)) return;
  const std::uint16_t count = read_u16(block, offset, order);
  // The 64-bit counter keeps the position arithmetic from wrapping for a large offset.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = offset + 2 + i * kEntrySize;
    if (!scan::fits(block, at, kEntrySize)) return;
    visit(Entry{at, read_u16(block, at, order), read_u16(block, at + 2, order), read_uint(block, at + 4, order),
                read_uint(block, at + 8, order)});
  }
}

// The header is "II" or "MM", the number 42 in that byte order, and the offset of the first
// directory, 8 bytes together.
std::optional<Endian> header_order(ByteView block) {
  if (block.size() < 8 || block[0] != block[1]) return std::nullopt;
  if (block[0] != 'I' && block[0] != 'M') return std::nullopt;
  const Endian order = block[0] == 'I' ? Endian::Little : Endian::Big;
  if (read_u16(block, 2, order) != 42) return std::nullopt;
  return order;
}

// Trailing NUL and space units go; a lone odd byte cannot hold a character.
std::optional<std::string> unicode_comment(ByteView body) {
  std::size_t units = body.size() / 2;
  // The bytes 41 00 20 00 00 00 start as three units and end as one, "A".
  while (units > 0) {
    const std::uint16_t u = static_cast<std::uint16_t>(body[2 * units - 2] | body[2 * units - 1] << 8);
    if (u != 0x0000 && u != 0x0020) break;
    --units;
  }
  std::string text = scan::utf16_to_utf8(body.first(units * 2), Endian::Little, false);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> user_comment(ByteView block, const Entry& e, TextBudget& budget) {
  // The first 8 bytes name the character code, so 9 is the least count with any text. Such a value
  // is too long for the entry, hence value_field is an offset.
  if (e.type != kUndefined || e.count < 9 || !scan::fits(block, e.value_field, e.count)) return std::nullopt;
  // Several entries can point at the same long text, so its length is charged before anything is
  // copied.
  if (!budget.take(e.count)) return std::nullopt;
  const ByteView header = block.subspan(e.value_field, 8);
  const ByteView body = block.subspan(e.value_field + 8, e.count - 8);
  if (scan::chars(header).starts_with("UNICODE")) return unicode_comment(body);
  std::size_t n = body.size();
  while (n > 0 && (body[n - 1] == 0x00 || body[n - 1] == 0x20)) --n;
  if (n == 0) return std::nullopt;
  const std::string_view text = scan::chars(body.first(n));
  // Text under any other character code is kept if it is valid UTF-8 and dropped if not.
  if (!util::valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// Tags 1 and 3 hold the hemisphere letters, 2 and 4 the latitude and longitude. They are collected
// first and combined after the walk, so their order in the directory does not matter.
void read_gps(ByteView block, std::uint64_t offset, Endian order, ExifData& out) {
  std::optional<std::uint8_t> lat_ref, lon_ref;
  std::optional<std::array<double, 3>> lat, lon;
  walk_entries(block, offset, order, [&](const Entry& e) {
    const std::uint64_t pos = e.count <= 4 ? e.value_pos() : e.value_field;
    switch (e.tag) {
      case 1:
      case 3:
        if (e.type == kAscii && e.count >= 1 && pos < block.size()) (e.tag == 1 ? lat_ref : lon_ref) = block[pos];
        break;
      case 2:
      case 4:
        // Three rationals take 24 bytes, so they lie at value_field and not in the entry.
        if (e.type == kRational && e.count == 3) {
          if (auto r = read_rational(block, e.value_field, order)) (e.tag == 2 ? lat : lon) = r;
        }
        break;
      default: break;
    }
  });
  auto degrees = [](const std::array<double, 3>& dms, bool negate) {
    // 40 degrees, 30 minutes and 36 seconds give 40 + 0.5 + 0.01 = 40.51, negated for south or
    // west.
    const double v = dms[0] + dms[1] / 60.0 + dms[2] / 3600.0;
    return negate ? -v : v;
  };
  // A missing letter compares unequal, which leaves the value positive.
  if (lat) out.gps_latitude = degrees(*lat, lat_ref == 'S');
  if (lon) out.gps_longitude = degrees(*lon, lon_ref == 'W');
}

// parse_tiff returns nothing when this is false, so a new ExifData field must be added here as
// well as in to_json.
bool any_value(const ExifData& d) {
  return d.camera_make || d.camera_model || d.date_taken || d.image_description || d.artist || d.copyright ||
         d.software || d.user_comment || d.orientation || d.gps_latitude || d.gps_longitude;
}

}  // namespace

std::uint32_t read_uint(ByteView block, std::uint64_t offset, Endian order) {
  return static_cast<std::uint32_t>(scan::read_uint(block, offset, 4, order).value_or(0));
}

std::optional<std::string> read_ascii(ByteView block, std::uint16_t type, std::uint32_t count, std::uint32_t value_field,
                                      std::uint64_t value_pos) {
  if (type != kAscii || count < 1) return std::nullopt;
  // Up to four bytes, the final NUL included, stand in the entry: "abc" with its NUL has count 4.
  const std::uint64_t pos = count <= 4 ? value_pos : value_field;
  if (!scan::fits(block, pos, count)) return std::nullopt;
  ByteView bytes = block.subspan(pos, count);
  // One NUL is removed. A text that is just a NUL becomes an empty string, which still counts as a
  // value.
  if (bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
  if (!util::valid_utf8(bytes)) return std::nullopt;
  return std::string(scan::chars(bytes));
}

std::optional<std::array<double, 3>> read_rational(ByteView block, std::uint64_t offset, Endian order) {
  if (!scan::fits(block, offset, 24)) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint32_t num = read_uint(block, offset + 8 * i, order), den = read_uint(block, offset + 8 * i + 4, order);
    // A zero denominator counts as 0, so an unused 0/0 for the seconds does not turn the whole
    // coordinate into NaN.
    out[i] = den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
  }
  return out;
}

// With null for exif_ifd or gps_ifd, pointer entries of that kind are ignored. The caller follows
// the offsets stored there.
void read_ifd(ByteView block, std::uint64_t offset, Endian order, ExifData& out, std::optional<std::uint32_t>* exif_ifd,
              std::optional<std::uint32_t>* gps_ifd, TextBudget& budget) {
  walk_entries(block, offset, order, [&](const Entry& e) {
    auto text = [&]() -> std::optional<std::string> {
      // A text kept in the entry itself costs nothing worth counting.
      if (e.type == kAscii && e.count > 4 && scan::fits(block, e.value_field, e.count) && !budget.take(e.count))
        return std::nullopt;
      return read_ascii(block, e.type, e.count, e.value_field, e.value_pos());
    };
    auto set_text = [&](std::optional<std::string>& field) {
      // An unreadable text leaves the field as it was.
      if (auto t = text()) field = std::move(t);
    };
    switch (e.tag) {
      case 270: set_text(out.image_description); break;
      case 271: set_text(out.camera_make); break;
      case 272: set_text(out.camera_model); break;
      case 305: set_text(out.software); break;
      case 315: set_text(out.artist); break;
      case 33432: set_text(out.copyright); break;
      case 306:
        // Tag 306 is the time of last change and 36867 the time the picture was taken. The first
        // fills an empty field and the second overwrites, so 36867 wins in either order.
        if (!out.date_taken) set_text(out.date_taken);
        break;
      case 36867: set_text(out.date_taken); break;
      case 274:
        // A short fills the first two of the four value bytes. Big-endian 00 06 00 00 is 6 read as
        // a short, but 393216 as value_field.
        out.orientation = e.type == kShort ? read_u16(block, e.value_pos(), order) : e.value_field;
        break;
      case 34665:
        if (exif_ifd) *exif_ifd = e.value_field;
        break;
      case 34853:
        if (gps_ifd) *gps_ifd = e.value_field;
        break;
      case 37510:
        if (auto c = user_comment(block, e, budget)) out.user_comment = std::move(c);
        break;
      default: break;
    }
  });
}

std::optional<ExifData> parse_tiff(ByteView block) {
  const auto order = header_order(block);
  if (!order) return std::nullopt;
  const std::uint32_t ifd0 = read_uint(block, 4, *order);
  if (ifd0 >= block.size()) return std::nullopt;
  ExifData data;
  std::optional<std::uint32_t> exif_ifd, gps_ifd;
  // One budget serves both directories, so their texts are counted together.
  TextBudget budget(block);
  read_ifd(block, ifd0, *order, data, &exif_ifd, &gps_ifd, budget);
  // Pointers inside the sub-directory are not followed: three directories at most, no cycles.
  if (exif_ifd) read_ifd(block, *exif_ifd, *order, data, nullptr, nullptr, budget);
  if (gps_ifd) read_gps(block, *gps_ifd, *order, data);
  if (!any_value(data)) return std::nullopt;
  return data;
}

// Fields without a value are left out, not written as null.
nlohmann::json to_json(const ExifData& d) {
  nlohmann::json j = nlohmann::json::object();
  auto put = [&](const char* key, const auto& v) {
    if (v) j[key] = *v;
  };
  put("camera_make", d.camera_make);
  put("camera_model", d.camera_model);
  put("orientation", d.orientation);
  put("date_taken", d.date_taken);
  put("image_description", d.image_description);
  put("artist", d.artist);
  put("copyright", d.copyright);
  put("software", d.software);
  put("user_comment", d.user_comment);
  put("gps_latitude", d.gps_latitude);
  put("gps_longitude", d.gps_longitude);
  return j;
}

ImageInfo read_tiff_image(ByteView data) {
  ImageInfo info;
  info.format = "tiff";
  info.is_animated = false;
  info.byte_order = !data.empty() && data[0] == 'I' ? "little_endian" : "big_endian";
  if (data.size() < 8) return info;
  const Endian order = data[0] == 'I' ? Endian::Little : Endian::Big;
  const std::uint32_t ifd0 = read_uint(data, 4, order);
  if (!scan::fits(data, ifd0, 2)) return info;
  bool samples_seen = false;
  walk_entries(data, ifd0, order, [&](const Entry& e) {
    std::uint32_t value = e.value_field;
    // Two shorts fit in the entry. An RGB image lists three bit depths, 6 bytes, so value_field is
    // then an offset and the first of the three is read.
    if (e.type == kShort) value = read_u16(data, e.count <= 2 ? e.value_pos() : std::uint64_t{e.value_field}, order);
    switch (e.tag) {
      case 256: info.width = value; break;
      case 257: info.height = value; break;
      case 258: info.bit_depth = value; break;
      case 262:
        switch (value) {
          case 0: info.color_type = "grayscale_inverted"; break;
          case 1: info.color_type = "grayscale"; break;
          case 2: info.color_type = "rgb"; break;
          case 3: info.color_type = "indexed"; break;
          default: info.color_type = fmt::format("photometric_{}", value);
        }
        break;
      case 277:
        info.has_alpha = value >= 4;
        samples_seen = true;
        break;
      default: break;
    }
  });
  // Reached once the directory could be read; the early returns above leave has_alpha at its
  // default.
  if (!samples_seen) info.has_alpha = false;
  if (auto exif = parse_tiff(data)) info.exif = to_json(*exif);
  return info;
}

}  // namespace ymradb::parsers::exif
