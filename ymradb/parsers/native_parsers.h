#pragma once
// Native document parsers: turn the bytes of a stored file into {"text", "title", "metadata"}.
// The dispatcher looks only at the content type and the file's extension, never at the bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

}  // namespace ymradb::parsers
