// OpenDocument (odt, ods): the package's mimetype, the text of content.xml, the properties of meta.xml.
#include <fmt/format.h>

#include "ymradb/parsers/native_parsers.h"
#include "ymradb/parsers/scan.h"
#include "ymradb/parsers/zip_reader.h"

namespace ymradb::parsers::odf {
namespace {

using scan::npos;

// The entry as text, or the message the parser wraps; `fatal` marks a size-cap breach.
struct EntryError {
  std::string message;
  // Matters only for meta.xml, whose other read errors parse() tolerates; for the two required
  // entries any error ends the parse.
  bool fatal = false;
};

// Turns each kind of ZIP error into a message naming the entry, except for a size breach, whose
// message is passed on as it is. The caller adds its own prefix in front.
std::expected<std::string, EntryError> read_zip_entry(ZipArchive& zip, std::string_view name) {
  auto r = zip.read(name);
  if (!r) {
    switch (r.error().kind) {
      case ZipError::Kind::NotFound:
        return std::unexpected(EntryError{fmt::format("entry '{}' not found: {}", name, r.error().message)});
      case ZipError::Kind::TooLarge: return std::unexpected(EntryError{r.error().message, true});
      case ZipError::Kind::Unreadable:
        return std::unexpected(EntryError{fmt::format("failed to read '{}': {}", name, r.error().message)});
    }
  }
  // The text ends up in JSON strings, which nlohmann::json can only serialise when they are valid
  // UTF-8, so a bad entry is refused here and not when the result is dumped.
  if (auto err = engine::binary_utils::utf8_error(
          engine::ByteView(reinterpret_cast<const std::uint8_t*>(r->data()), r->size()));
      !err.empty())
    return std::unexpected(EntryError{fmt::format("failed to read '{}': {}", name, err)});
  return std::move(*r);
}

// Replaces markup by single spaces so that the text of neighbouring elements does not run
// together: "<text:p>Hi</text:p><text:p>you</text:p>" becomes " Hi you " before the final
// collapse.
std::string content_text(std::string_view xml) {
  std::string out;
  out.reserve(xml.size() / 2);
  for (std::size_t i = 0; i < xml.size(); ++i) {
    if (xml[i] == '<') {
      const auto gt = xml.find('>', i);
      // A tag that never closes ends the extraction; the text gathered before it is kept.
      if (gt == npos) break;
      // Leaves i on the '>', and the loop's own increment then steps past it.
      i = gt;
      if (out.empty() || (out.back() != ' ' && out.back() != '\n')) out.push_back(' ');
    } else if (xml[i] == '>') {
      if (out.empty() || (out.back() != ' ' && out.back() != '\n')) out.push_back(' ');
    } else {
      out.push_back(xml[i]);
    }
  }
  return scan::collapse_white_space(out);
}

}  // namespace

// Returns the trimmed content of the first match. An element that is present but empty yields an
// empty string, which callers can tell apart from nullopt for a missing or unclosed one.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  // The '>' is left out of the search so that an opening tag with attributes is found too.
  const auto open = xml.find(fmt::format("<{}", name));
  if (open == npos) return std::nullopt;
  const auto gt = xml.find('>', open);
  if (gt == npos) return std::nullopt;
  const auto close = xml.find(fmt::format("</{}>", name), gt);
  if (close == npos) return std::nullopt;
  // For "<dc:title>Hi</dc:title>" gt is 9 and close is 12, so two characters are taken from offset
  // 10.
  return std::string(scan::trim(xml.substr(gt + 1, close - gt - 1)));
}

// Collects keywords in document order and keeps duplicates. An opening tag without its closing tag
// ends the scan, and the keywords found so far are returned.
std::vector<std::string> read_keywords(std::string_view xml) {
  std::vector<std::string> out;
  constexpr std::string_view kOpen = "<meta:keyword>", kClose = "</meta:keyword>";
  for (std::size_t from = 0;;) {
    const auto open = xml.find(kOpen, from);
    if (open == npos) return out;
    const auto close = xml.find(kClose, open + kOpen.size());
    if (close == npos) return out;
    if (auto k = scan::trim(xml.substr(open + kOpen.size(), close - open - kOpen.size())); !k.empty())
      out.emplace_back(k);
    from = close + kClose.size();
  }
}

// The counts are attributes of a single element. The result follows the order of kStats, not that
// of the attributes, and leaves out any count that is absent or does not parse.
std::vector<std::pair<std::string, std::uint64_t>> read_document_statistics(std::string_view xml) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  const auto open = xml.find("<meta:document-statistic");
  if (open == npos) return out;
  const auto gt = xml.find('>', open);
  if (gt == npos) return out;
  // Limiting the search to this one tag keeps attributes of later elements from being picked up.
  const std::string_view tag = xml.substr(open, gt - open + 1);
  static constexpr std::pair<std::string_view, std::string_view> kStats[] = {
      {"meta:page-count", "page_count"},
      {"meta:paragraph-count", "paragraph_count"},
      {"meta:word-count", "word_count"},
      {"meta:character-count", "character_count"},
      {"meta:table-count", "table_count"}};
  for (const auto& [attr, key] : kStats) {
    // The "meta:" prefix and the closing =" pin down the whole name, so meta:character-count is
    // not found inside meta:non-whitespace-character-count. The attribute meta:word-count="12"
    // gives the pair word_count, 12.
    const std::string needle = fmt::format("{}=\"", attr);
    const auto at = tag.find(needle);
    if (at == npos) continue;
    const auto start = at + needle.size();
    const auto end = tag.find('"', start);
    if (end == npos) continue;
    if (auto v = scan::parse_unsigned(tag.substr(start, end - start))) out.emplace_back(key, *v);
  }
  return out;
}

std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view, std::uint64_t size) {
  auto zip = ZipArchive::open(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!zip) return ParseFailure{"not a valid ZIP archive: " + zip.error()};
  auto mimetype = read_zip_entry(*zip, "mimetype");
  if (!mimetype) return ParseFailure{"failed to read mimetype: " + mimetype.error().message};
  // Trimming lets a mimetype entry with a trailing line break still match the exact comparisons
  // below.
  const std::string type(scan::trim(*mimetype));
  std::string format;
  if (type == "application/vnd.oasis.opendocument.text") format = "odt";
  else if (type == "application/vnd.oasis.opendocument.spreadsheet") format = "ods";
  else return ParseFailure{"unsupported ODF mimetype: " + type};
  auto content = read_zip_entry(*zip, "content.xml");
  if (!content) return ParseFailure{"failed to read content.xml: " + content.error().message};

  nlohmann::json metadata = {{"filename", file_name}, {"content_type", type}, {"size", size}, {"format", format}};
  std::string title;
  auto meta = read_zip_entry(*zip, "meta.xml");
  // A missing or unreadable meta.xml only costs the properties, but one over the size cap fails
  // the whole document.
  if (!meta && meta.error().fatal) return ParseFailure{"failed to read meta.xml: " + meta.error().message};
  if (meta) {
    title = xml_element_text(*meta, "dc:title").value_or("");
    static constexpr std::pair<std::string_view, std::string_view> kProps[] = {{"dc:creator", "author"},
                                                                                {"dc:subject", "subject"},
                                                                                {"dc:description", "description"},
                                                                                {"meta:creation-date", "created"},
                                                                                {"dc:date", "modified"}};
    // A property that is not found gets no key at all, unlike the title, which falls back to an
    // empty string.
    for (const auto& [element, key] : kProps)
      if (auto v = xml_element_text(*meta, element)) metadata[std::string(key)] = *v;
    if (auto k = read_keywords(*meta); !k.empty()) metadata["keywords"] = std::move(k);
    // Counts are stored as JSON numbers beside the text properties; their keys are fixed by kStats
    // and overlap none of those set above.
    for (auto& [key, value] : read_document_statistics(*meta)) metadata[key] = value;
  }
  return nlohmann::json{
      {"text", content_text(*content)}, {"title", std::move(title)}, {"metadata", std::move(metadata)}};
}

}  // namespace ymradb::parsers::odf
