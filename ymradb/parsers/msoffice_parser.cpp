// Office Open XML (docx, xlsx): a zip package of XML parts, read by substring search.
#include <fmt/format.h>

#include "ymradb/parsers/native_parsers.h"
#include "ymradb/parsers/scan.h"
#include "ymradb/parsers/zip_reader.h"

namespace ymradb::parsers::msoffice {
namespace {

using scan::npos;

// Written to the metadata from what the package contains; the content type the caller passes to
// parse is ignored.
constexpr std::string_view kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Counts matches that do not overlap. `what` must not be empty: the search would then stay at one
// position and never end.
std::uint64_t count(std::string_view s, std::string_view what) {
  std::uint64_t n = 0;
  for (auto at = s.find(what); at != npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// Joins the texts of the `t` elements with spaces, so "<t>A</t><t>B</t>" gives "A B". The text is
// copied as it stands, with entities left undecoded.
std::string shared_strings(std::string_view xml) {
  std::string out;
  for (std::size_t from = 0;;) {
    const auto t = xml.find("<t", from);
    if (t == npos || t + 2 >= xml.size()) break;
    std::size_t start;
    if (xml[t + 2] == ' ') {
      const auto gt = xml.find('>', t + 2);
      if (gt == npos) break;
      start = gt + 1;
    } else if (xml[t + 2] == '>') {
      // A longer name that merely begins with 't' goes to the last branch, which resumes just
      // after the match.
      start = t + 3;
    } else {
      from = t + 2;
      continue;
    }
    const auto end = xml.find("</t>", start);
    // An unclosed element ends the scan, and the strings gathered so far are returned.
    if (end == npos) break;
    if (end > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(xml.substr(start, end - start));
    }
    from = end + 4;
  }
  return out;
}

// None when missing, unreadable or not UTF-8; a size-cap breach is passed up as an error.
std::expected<std::optional<std::string>, std::string> read_zip_entry(ZipArchive& zip, std::string_view name) {
  auto r = zip.read(name);
  if (!r) {
    if (r.error().kind == ZipError::Kind::TooLarge) return std::unexpected(r.error().message);
    return std::optional<std::string>{};
  }
  // The entry's text goes into JSON, which has to be UTF-8, so an entry with other bytes counts as
  // missing instead of failing the whole document.
  if (!engine::binary_utils::utf8_error(engine::ByteView(reinterpret_cast<const std::uint8_t*>(r->data()), r->size()))
           .empty())
    return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*r));
}

}  // namespace

// Finds the first "<name>" and turns to a tag with attributes only when no plain one exists
// anywhere. The result is raw text and may contain nested tags.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  std::size_t start;
  if (const auto open = xml.find(fmt::format("<{}>", name)); open != npos) {
    // Two more for '<' and '>': with "dc:title", the text starts 10 characters after the match.
    start = open + name.size() + 2;
  } else {
    const auto attr = xml.find(fmt::format("<{} ", name));
    if (attr == npos) return std::nullopt;
    const auto gt = xml.find('>', attr);
    if (gt == npos) return std::nullopt;
    start = gt + 1;
  }
  const auto end = xml.find(fmt::format("</{}>", name), start);
  // An empty element counts as absent, so its property becomes null.
  if (end == npos || end == start) return std::nullopt;
  return std::string(xml.substr(start, end - start));
}

std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view, std::uint64_t size) {
  auto zip = ZipArchive::open(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!zip) return ParseFailure{"not a valid ZIP archive: " + zip.error()};
  // The part names decide the format, and the package is taken as docx when both are present.
  const bool docx = zip->contains("word/document.xml");
  if (!docx && !zip->contains("xl/workbook.xml"))
    return ParseFailure{
        "ZIP archive is not a recognized Office format (no word/document.xml or xl/workbook.xml found)"};

  auto core = read_zip_entry(*zip, "docProps/core.xml");
  // Fails only when the entry breaks the size cap. A package without core properties still parses,
  // with those fields null.
  if (!core) return ParseFailure{core.error()};
  auto property = [&](std::string_view element) -> nlohmann::json {
    if (!*core) return nullptr;
    auto v = xml_element_text(**core, element);
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };

  nlohmann::json metadata = {{"filename", file_name}, {"size", size}};
  std::string text;
  if (docx) {
    auto document = read_zip_entry(*zip, "word/document.xml");
    if (!document) return ParseFailure{document.error()};
    // The main part is required here: if it is unreadable or not UTF-8, the parse fails, though
    // the name was found above.
    if (!*document) return ParseFailure{"DOCX file missing word/document.xml"};
    metadata["content_type"] = kDocxType;
    metadata["format"] = "docx";
    // Two exact forms are counted because a bare "<w:p" would also match tags such as "<w:pPr>".
    metadata["paragraph_count"] = count(**document, "<w:p>") + count(**document, "<w:p ");
    metadata["sheet_count"] = nullptr;
    text = scan::collapse_white_space(scan::strip_tags(**document));
  } else {
    auto strings = read_zip_entry(*zip, "xl/sharedStrings.xml");
    if (!strings) return ParseFailure{strings.error()};
    auto workbook = read_zip_entry(*zip, "xl/workbook.xml");
    if (!workbook) return ParseFailure{workbook.error()};
    metadata["content_type"] = kXlsxType;
    metadata["format"] = "xlsx";
    metadata["paragraph_count"] = nullptr;
    // The trailing space keeps the enclosing "<sheets>" element out of the count. An unreadable
    // workbook gives 0 instead of a failure.
    metadata["sheet_count"] = *workbook ? count(**workbook, "<sheet ") : 0;
    // A workbook without shared strings is valid and simply has empty text.
    if (*strings) text = shared_strings(**strings);
  }
  metadata["author"] = property("dc:creator");
  metadata["subject"] = property("dc:subject");
  metadata["description"] = property("dc:description");
  metadata["keywords"] = property("cp:keywords");
  metadata["last_modified_by"] = property("cp:lastModifiedBy");
  metadata["created"] = property("dcterms:created");
  metadata["modified"] = property("dcterms:modified");
  nlohmann::json title = property("dc:title");
  // Unlike the metadata fields, a missing title becomes an empty string, so "title" is always a
  // string.
  return nlohmann::json{{"text", std::move(text)},
                        {"title", title.is_null() ? std::string() : title.get<std::string>()},
                        {"metadata", std::move(metadata)}};
}

}  // namespace ymradb::parsers::msoffice
