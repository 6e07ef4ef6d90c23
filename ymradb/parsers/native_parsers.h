#pragma once
// Native document parsers: turn the bytes of a stored file into {"text", "title", "metadata"}.
// The dispatcher looks only at the content type and the file's extension, never at the bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/storage/binary_utils.h"

namespace ymradb::parsers {

enum class NativeParserKind { Text, Pdf, Html, MsOffice, Image, Audio, Video, Odf };

// A parser's failure message.
struct ParseFailure {
  std::string message;
};

// None (no parser fits), a failure, or the parser output (keys sorted).
using ParseOutcome = std::optional<std::variant<ParseFailure, nlohmann::json>>;

namespace native_parsers {

// The parser the content type (or, for an empty or octet-stream type, the extension) selects.
std::optional<NativeParserKind> choose(std::string_view content_type, std::string_view file_name,
                                       std::string_view path);
ParseOutcome parse(engine::ByteView data, std::string_view content_type, std::string_view file_name,
                   std::string_view path, std::uint64_t size);
std::optional<std::string> file_extension(std::string_view name_or_path);
nlohmann::json base_metadata(std::string_view file_name, std::string_view content_type, std::uint64_t size);

}  // namespace native_parsers

namespace text {
std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size);
}  // namespace text

namespace pdf {
// The document information dictionary's strings (dates already converted).
struct DocumentInfo {
  std::optional<std::string> title, author, subject, keywords, creator, producer, creation_date, mod_date;
};
std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size);
DocumentInfo read_info_dictionary(std::string_view dict);
std::optional<std::string> read_info_string(std::string_view dict, std::string_view key);
// From the opening '(' or '<'.
std::optional<std::string> decode_literal_string(std::string_view bytes);
std::optional<std::string> decode_hex_string(std::string_view bytes);
std::string parse_date(std::string_view date);
std::string parse_date_timezone(std::string_view zone);
// Offset where the first stream's data begins.
std::optional<std::size_t> find_stream(std::string_view bytes);
}  // namespace pdf

namespace html {
std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size);
std::string decode_entities(std::string_view text);
std::optional<std::string> find_meta_content(std::string_view text, std::string_view name);
// From the opening quote: the value up to the matching quote.
std::optional<std::string_view> read_attribute_value(std::string_view text);
}  // namespace html

namespace msoffice {
std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size);
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name);
}  // namespace msoffice

// Images: format and header facts (dimensions, depth, colour, alpha, animation, EXIF, PNG text).
namespace image {
std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size);
// The value of `name="..."` (or `name='...'`) in an SVG tag; the name is matched as a plain substring.
std::optional<std::string> attribute_value(std::string_view tag, std::string_view name);
// An SVG length in user units: units and '%' dropped, clamped to 0..4294967295, truncated.
std::optional<std::uint32_t> parse_svg_length(std::string_view text);
}  // namespace image

// Audio: MP3, WAV and Ogg Vorbis technical facts and tags.
namespace audio {
std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size);
// An ID3v1 field: ISO-8859-1 up to the first zero byte, trimmed; absent when empty.
std::optional<std::string> read_id3v1_field(engine::ByteView tag, std::size_t offset, std::size_t width);
}  // namespace audio

// Video containers: format, brand, duration, dimensions, frame rate, audio/video presence, MP4 tags.
namespace video {
std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size);
}  // namespace video

namespace odf {
std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size);
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name);
std::vector<std::string> read_keywords(std::string_view xml);
std::vector<std::pair<std::string, std::uint64_t>> read_document_statistics(std::string_view xml);
}  // namespace odf

}  // namespace ymradb::parsers
