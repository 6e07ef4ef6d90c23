#pragma once
// The TIFF structure that holds EXIF data (inside a JPEG APP1 segment, or a whole TIFF file).
// Nothing here fails: a read that does not fit yields nothing, and at most three directories
// are read, so hostile offsets and pointer cycles cost a bounded amount of work. The texts that
// entries point at may overlap, so their reads share a budget (see TextBudget).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ymradb/parsers/scan.h"

namespace ymradb::parsers {

// Image facts, filled by the image parser for every format; absent fields are not written out.
struct ImageInfo {
  std::string format = "unknown";
  std::optional<std::uint32_t> width, height, bit_depth;
  std::optional<std::string> color_type, byte_order, viewbox;
  std::optional<nlohmann::json> exif, text_metadata;
  std::optional<bool> has_alpha, is_animated;
};

namespace exif {

using scan::ByteView;
using scan::Endian;

struct ExifData {
  std::optional<std::string> camera_make, camera_model, date_taken, image_description, artist, copyright, software,
      user_comment;
  std::optional<std::uint32_t> orientation;
  std::optional<double> gps_latitude, gps_longitude;
};

// Bytes that the texts stored away from their entries (ASCII values, user comments) may cover
// together: four times the block. Real files point each entry at a text of its own; a block whose
// thousands of entries all point at one large text gets nothing past the budget instead of costing
// entries times text length.
class TextBudget {
 public:
  explicit TextBudget(ByteView block) : left_(4 * std::uint64_t{block.size()}) {}
  // Whether `n` more bytes may be read; they are taken from the budget when they may.
  bool take(std::uint64_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }

 private:
  std::uint64_t left_;
};

// The 32-bit number at `offset` in the block's order; 0 when it does not fit.
std::uint32_t read_uint(ByteView block, std::uint64_t offset, Endian order);
// An ASCII entry's text: in the entry itself (at `value_pos`) when count <= 4, else at the offset
// `value_field` holds. One trailing NUL is dropped; the rest must be UTF-8.
std::optional<std::string> read_ascii(ByteView block, std::uint16_t type, std::uint32_t count, std::uint32_t value_field,
                                      std::uint64_t value_pos);
// Three consecutive RATIONALs (degrees, minutes, seconds); a zero denominator counts as 0.
std::optional<std::array<double, 3>> read_rational(ByteView block, std::uint64_t offset, Endian order);
// Walks one directory into `out`, noting the EXIF and GPS pointers when asked for.
void read_ifd(ByteView block, std::uint64_t offset, Endian order, ExifData& out, std::optional<std::uint32_t>* exif_ifd,
              std::optional<std::uint32_t>* gps_ifd, TextBudget& budget);
// Absent when the header is not a TIFF header or no value was found.
std::optional<ExifData> parse_tiff(ByteView block);
nlohmann::json to_json(const ExifData& data);
// The image facts of a TIFF file (whose signature the caller has checked).
ImageInfo read_tiff_image(ByteView data);

}  // namespace exif
}  // namespace ymradb::parsers
