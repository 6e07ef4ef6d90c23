/*
 * Routes a stored document to the format parser that fits it and passes that parser's result back
 * unchanged. A recognised content type decides on its own, while an extension counts only for an
 * empty or generic type, so an explicit but unknown type ends the search. The selection, the
 * extension lookup and the basic metadata are free functions without shared state, so they can be
 * called in any order.
 */
#include "ymradb/parsers/native_parsers.h"

#include <algorithm>
#include <array>

namespace ymradb::parsers::native_parsers {
namespace {

// Compares whole strings byte by byte, so case matters and a type carrying parameters, such as
// "text/html; charset=utf-8", matches no entry.
template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// N is spelled out here and in the lists below, so it has to change together with the entries: too
// small fails to compile, too large adds empty strings that would match an empty input.
constexpr std::array<std::string_view, 9> kTextTypes = {"text/css",        "text/csv",         "text/plain",
                                                        "text/markdown",   "text/javascript",  "application/xml",
                                                        "application/json", "application/yaml", "application/javascript"};

// Covers the types that choose() has not already claimed as text. That is why application/xml goes
// to the text parser, while text/xml is listed here and goes to the HTML one.
std::optional<NativeParserKind> by_type(std::string_view t) {
  using K = NativeParserKind;
  if (one_of(t, std::array<std::string_view, 3>{"text/html", "text/xml", "application/xhtml+xml"})) return K::Html;
  if (one_of(t, std::array<std::string_view, 7>{"image/png", "image/gif", "image/bmp", "image/jpeg", "image/webp",
                                                "image/tiff", "image/svg+xml"}))
    return K::Image;
  if (one_of(t, std::array<std::string_view, 6>{"audio/mp3", "audio/wav", "audio/ogg", "audio/mpeg", "audio/x-wav",
                                                "audio/vorbis"}))
    return K::Audio;
  if (one_of(t, std::array<std::string_view, 7>{"video/mp4", "video/avi", "video/webm", "video/x-flv",
                                                "video/quicktime", "video/x-msvideo", "video/x-matroska"}))
    return K::Video;
  if (t == "application/pdf") return K::Pdf;
  if (one_of(t, std::array<std::string_view, 2>{"application/vnd.oasis.opendocument.text",
                                                "application/vnd.oasis.opendocument.spreadsheet"}))
    return K::Odf;
  if (one_of(t, std::array<std::string_view, 4>{
                    "application/msword", "application/vnd.ms-excel",
                    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}))
    return K::MsOffice;
  return std::nullopt;
}

// Expects the extension without its dot and in lower case: "pdf" selects Pdf, "PDF" selects
// nothing.
std::optional<NativeParserKind> by_extension(std::string_view e) {
  using K = NativeParserKind;
  if (one_of(e, std::array<std::string_view, 19>{"c", "h", "md", "rs", "js", "py", "ts", "go", "sh", "txt", "cpp",
                                                 "css", "yml", "xml", "sql", "java", "json", "yaml", "toml"}))
    return K::Text;
  if (one_of(e, std::array<std::string_view, 3>{"htm", "html", "xhtml"})) return K::Html;
  if (one_of(e, std::array<std::string_view, 9>{"jpg", "png", "gif", "bmp", "tif", "svg", "jpeg", "webp", "tiff"}))
    return K::Image;
  if (one_of(e, std::array<std::string_view, 3>{"mp3", "wav", "ogg"})) return K::Audio;
  if (one_of(e, std::array<std::string_view, 6>{"mp4", "mov", "avi", "mkv", "flv", "webm"})) return K::Video;
  if (e == "pdf") return K::Pdf;
  if (e == "odt" || e == "ods") return K::Odf;
  if (e == "docx" || e == "xlsx") return K::MsOffice;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> file_extension(std::string_view s) {
  // Cutting at the last slash first keeps a dot in a directory name from counting: "v1.2/readme"
  // has no extension, "v1.2/a.tar.gz" gives "gz".
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  auto dot = s.rfind('.');
  // A trailing dot counts as no extension, so a returned string is never empty.
  if (dot == std::string_view::npos || dot + 1 == s.size()) return std::nullopt;
  return std::string(s.substr(dot + 1));
}

nlohmann::json base_metadata(std::string_view file_name, std::string_view content_type, std::uint64_t size) {
  return {{"filename", file_name}, {"content_type", content_type}, {"size", size}};
}

std::optional<NativeParserKind> choose(std::string_view t, std::string_view file_name, std::string_view path) {
  if (one_of(t, kTextTypes)) return NativeParserKind::Text;
  // Accepts source types such as text/x-python. text/xml does not match, because its "x" is
  // followed by "m" and not by a hyphen.
  if (t.size() >= 7 && t.starts_with("text/x-")) return NativeParserKind::Text;
  if (auto k = by_type(t)) return k;
  if (!t.empty() && t != "application/octet-stream") return std::nullopt;
  auto ext = file_extension(file_name);
  // The path is consulted only when the file name has no extension at all. An unknown one, as in
  // "a.bin", still wins over a path ending in ".pdf", and nothing is selected.
  if (!ext) ext = file_extension(path);
  if (!ext) return std::nullopt;
  return by_extension(*ext);
}

// Note that file_name and content_type change places between this signature and the parsers' own.
ParseOutcome parse(engine::ByteView data, std::string_view content_type, std::string_view file_name,
                   std::string_view path, std::uint64_t size) {
  auto kind = choose(content_type, file_name, path);
  if (!kind) return std::nullopt;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added.
  switch (*kind) {
    case NativeParserKind::Text: return text::parse(data, file_name, content_type, size);
    case NativeParserKind::Pdf: return pdf::parse(data, file_name, content_type, size);
    case NativeParserKind::Html: return html::parse(data, file_name, content_type, size);
    case NativeParserKind::MsOffice: return msoffice::parse(data, file_name, content_type, size);
    case NativeParserKind::Odf: return odf::parse(data, file_name, content_type, size);
    case NativeParserKind::Image: return image::parse(data, file_name, content_type, size);
    case NativeParserKind::Audio: return audio::parse(data, file_name, content_type, size);
    case NativeParserKind::Video: return video::parse(data, file_name, content_type, size);
  }
  return std::nullopt;
}

}  // namespace ymradb::parsers::native_parsers
