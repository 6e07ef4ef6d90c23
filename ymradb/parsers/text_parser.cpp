/*
 * Turns a text or source file into a JSON document with its text, a title and metadata. parse
 * drops a leading byte order mark, rejects anything that is not valid UTF-8, and only then runs
 * the steps that work on characters: the title search, the counts and the trimming. language picks
 * its label from the content type or, failing that, from the file extension.
 */
#include <algorithm>
#include <string_view>

#include "ymradb/index/fuzzy.h"
#include "ymradb/parsers/native_parsers.h"

namespace ymradb::parsers::text {
namespace {

std::string language(std::string_view content_type, std::string_view file_name) {
  if (content_type == "application/json") return "json";
  if (content_type == "application/yaml") return "yaml";
  if (content_type == "application/xml") return "xml";
  if (content_type == "text/markdown") return "markdown";
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return "plaintext";
  // Only the part after the last dot counts, matched exactly: with content type text/plain,
  // "a.test.py" gives "python" and "a.txt" falls through to "plaintext".
  const std::string_view e = file_name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"c", "c"},       {"h", "c"},          {"cpp", "cpp"},          {"hpp", "cpp"},   {"java", "java"},
      {"go", "go"},     {"css", "css"},      {"json", "json"},        {"yml", "yaml"},  {"yaml", "yaml"},
      {"toml", "toml"}, {"xml", "xml"},      {"sql", "sql"},          {"htm", "html"},  {"html", "html"},
      {"sh", "shell"},  {"ts", "typescript"}, {"py", "python"},       {"js", "javascript"},
      {"mjs", "javascript"}, {"rs", "rust"}, {"md", "markdown"}};
  for (const auto& [ext, lang] : kTable)
    if (e == ext) return std::string(lang);
  return "plaintext";
}

}  // namespace

std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size) {
  bool has_bom = false;
  // Removed before anything is measured, so the mark appears in neither the text nor char_count;
  // has_bom is its only trace.
  if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    data = data.subspan(3);
    has_bom = true;
  }
  if (auto err = engine::binary_utils::utf8_error(data); !err.empty()) return ParseFailure{"not valid UTF-8: " + err};
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());

  std::string title;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto t = index::text::trim(line); !t.empty()) {
      title = t;
      break;
    }
    // On the last line npos + 1 would wrap to 0 and restart the search forever. A text of blank
    // lines leaves the title empty.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  std::uint64_t lines = 0;
  if (!text.empty()) {
    lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    // An unterminated last line still counts: "a\nb" has one newline and 2 lines, "a\n" has 1
    // line, and empty text has 0.
    if (!text.ends_with('\n')) ++lines;
  }
  const std::u32string chars = index::text::code_points(text);
  std::uint64_t words = 0;
  bool in_word = false;
  for (char32_t c : chars) {
    const bool ws = index::text::is_white_space(c);
    if (!ws && !in_word) ++words;
    in_word = !ws;
  }

  nlohmann::json metadata = native_parsers::base_metadata(file_name, content_type, size);
  metadata["line_count"] = lines;
  metadata["word_count"] = words;
  // Code points, not bytes: U+00E9 adds 1 although it takes two bytes.
  metadata["char_count"] = static_cast<std::uint64_t>(chars.size());
  metadata["language"] = language(content_type, file_name);
  metadata["encoding"] = "utf-8";
  metadata["is_empty"] = index::text::trim(text).empty();
  metadata["has_bom"] = has_bom;
  return nlohmann::json{{"text", text}, {"title", title}, {"metadata", std::move(metadata)}};
}

}  // namespace ymradb::parsers::text
