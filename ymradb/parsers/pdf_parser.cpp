// PDF: keyword and string scanning over the raw bytes; no object model, no stream filters.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ymradb/index/fuzzy.h"
#include "ymradb/parsers/native_parsers.h"
#include "ymradb/parsers/scan.h"

namespace ymradb::parsers::pdf {
namespace {

using scan::npos;

// End of the dictionary whose "<<" is at `open` (the offset of its matching ">>"), or npos.
std::size_t match_dictionary(std::string_view d, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < d.size();) {
    if (d.compare(i, 2, "<<") == 0) {
      ++depth;
      i += 2;
    } else if (d.compare(i, 2, ">>") == 0) {
      if (depth > 0) --depth;
      if (depth == 0) return i;
      i += 2;
    } else {
      ++i;
    }
  }
  return npos;
}

bool blank(std::string_view s) { return scan::trim(s).empty(); }

bool white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool delimiter(char c) { return std::string_view("()<>[]{}/%").find(c) != npos; }
// A byte that continues a token (a number, a keyword): anything but white space and delimiters.
bool regular(char c) { return !white(c) && !delimiter(c); }

// The object header "{number} 0 obj" standing as its own tokens: "2 0 obj" is not the tail of
// "12 0 obj", which ghostscript writes before the information dictionary.
std::size_t find_object(std::string_view d, std::uint32_t number) {
  const std::string header = fmt::format("{} 0 obj", number);
  for (auto at = d.find(header); at != npos; at = d.find(header, at + 1)) {
    const std::size_t end = at + header.size();
    if ((at == 0 || !regular(d[at - 1])) && (end == d.size() || !regular(d[end]))) return at;
  }
  return npos;
}

std::optional<DocumentInfo> info_from_trailer(std::string_view d) {
  const std::string_view tail = d.size() > 4096 ? d.substr(d.size() - 4096) : d;
  const auto trailer = tail.find("trailer");
  if (trailer == npos) return std::nullopt;
  const auto info = tail.find("/Info", trailer);
  if (info == npos) return std::nullopt;
  const std::string rest = scan::lossy_utf8(tail.substr(info + 5));
  const auto pieces = index::text::split_whitespace(rest);
  if (pieces.size() < 3) return std::nullopt;
  const auto object = scan::parse_unsigned(pieces[0], UINT32_MAX);
  if (!object || !scan::parse_unsigned(pieces[1], UINT32_MAX) || !pieces[2].starts_with('R')) return std::nullopt;
  const auto obj = find_object(d, static_cast<std::uint32_t>(*object));
  if (obj == npos) return std::nullopt;
  const auto open = d.find("<<", obj);
  if (open == npos) return std::nullopt;
  const auto close = match_dictionary(d, open);
  if (close == npos) return std::nullopt;
  return read_info_dictionary(d.substr(open + 2, close - open - 2));
}

bool info_key_at(std::string_view d, std::size_t i) {
  for (std::string_view key : {"/Title", "/Author", "/Creator", "/Producer"})
    if (d.compare(i, key.size(), key) == 0) return true;
  return false;
}

// The first dictionary, in the order of its "<<", that holds one of the four keys anywhere, nested
// dictionaries included. One pass pairs every "<<" with its ">>" on a stack; a key marks the
// innermost open dictionary, and a closing dictionary hands its mark to the one around it. So
// neither nesting nor a "<<" without ">>" makes the scan start again.
DocumentInfo info_by_scan(std::string_view d) {
  struct Open {
    std::size_t at;
    bool has_key = false;
  };
  std::vector<Open> open;
  std::optional<std::string_view> found;  // the content of the qualifying dictionary opened first
  std::size_t found_at = npos;
  for (std::size_t i = d.find_first_of("<>/"); i != npos && i < d.size();) {
    if (d.compare(i, 2, "<<") == 0) {
      open.push_back({i});
      i += 2;
    } else if (d.compare(i, 2, ">>") == 0) {
      if (!open.empty()) {
        const Open closed = open.back();
        open.pop_back();
        if (closed.has_key) {
          if (closed.at < found_at) {
            found_at = closed.at;
            found = d.substr(closed.at + 2, i - closed.at - 2);
          }
          if (!open.empty()) open.back().has_key = true;
        }
        // Every dictionary still to come opens after the one found.
        if (open.empty() && found) break;
      }
      i += 2;
    } else {
      if (d[i] == '/' && !open.empty() && info_key_at(d, i)) open.back().has_key = true;
      i = d.find_first_of("<>/", i + 1);
    }
  }
  return found ? read_info_dictionary(*found) : DocumentInfo{};
}

// The hex string whose digits lie between a '<' and its '>'; none when a byte is neither a hex
// digit nor white space.
std::optional<std::string> decode_hex_digits(std::string_view digits) {
  std::string bytes;
  int high = -1;
  for (char c : digits) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) bytes.push_back(static_cast<char>(high << 4));
  return scan::lossy_utf8(bytes);
}

// Where the literal strings of one text block end, asked for '(' by '(' in the order of the block.
// A string is read by walking from its '(' (a backslash takes the next byte along) to the ')' that
// brings the nesting depth below where it began. A string that ends is skipped past, so reading it
// costs no more than its own bytes. Once one runs to the end of the block without its ')', every
// later '(' would walk to the end as well; two passes over the rest of the block tell instead which
// of them end at all (a walk from any later '(' keeps in step with the failed one).
class LiteralEnds {
 public:
  explicit LiteralEnds(std::string_view block) : block_(block) {}

  // The offset of the ')' ending the string that starts at the '(' at `open`, or npos.
  std::size_t end(std::size_t open) {
    if (!failed_) {
      if (const std::size_t e = walk(open); e != npos) return e;
      find_ending(open);
      return npos;
    }
    return ends_[open - *failed_] ? walk(open) : npos;
  }

 private:
  std::size_t walk(std::size_t open) const {
    std::size_t depth = 1;
    for (std::size_t i = open + 1; i < block_.size();) {
      const char c = block_[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 1) return i;
        --depth;
      }
      ++i;
    }
    return npos;
  }

  // Marks each '(' after `failed` whose string ends. Forward, the walk from `failed` marks the
  // bytes a backslash takes along and reaches its final depth (never below where it began, as the
  // string at `failed` has no end); backward, a '(' ends when some later ')' leaves the depth
  // below the one the string begins at.
  void find_ending(std::size_t failed) {
    failed_ = failed;
    const std::size_t n = block_.size() - failed;
    std::vector<bool> escaped(n);
    ends_.assign(n, false);
    std::size_t depth = 0;
    for (std::size_t i = failed + 1; i < block_.size();) {
      const char c = block_[i];
      if (c == '\\') {
        if (i + 1 < block_.size()) escaped[i + 1 - failed] = true;
        i += 2;
        continue;
      }
      if (c == '(') ++depth;
      else if (c == ')') --depth;
      ++i;
    }
    std::size_t lowest = npos;  // the lowest depth a ')' further on leaves
    for (std::size_t i = block_.size() - 1; i > failed; --i) {
      const char c = block_[i];
      // `depth` is the depth after byte i. An escaped '(' opens no level but may start a string.
      if (escaped[i - failed]) {
        if (c == '(') ends_[i - failed] = lowest < depth;
      } else if (c == ')') {
        lowest = std::min(lowest, depth);
        ++depth;
      } else if (c == '(') {
        ends_[i - failed] = lowest < depth;
        --depth;
      }
    }
  }

  std::string_view block_;
  std::optional<std::size_t> failed_;  // the first '(' whose string did not end
  std::vector<bool> ends_;              // from there on: whether the string at a '(' ends
};

// Strings shown between BT and ET in one content stream.
void collect_text(std::string_view content, std::string& out) {
  auto collect = [&](const std::string& s) {
    if (blank(s)) return;
    if (!out.empty()) out.push_back(' ');
    out.append(s);
  };
  for (std::size_t pos = 0;;) {
    const auto bt = content.find("BT", pos);
    if (bt == npos || content.size() - bt - 2 < 2) return;
    const auto et = content.find("ET", bt + 2);
    if (et == npos) return;
    const std::string_view block = content.substr(bt + 2, et - bt - 2);
    LiteralEnds literal_ends(block);
    scan::NextFinder hex_end(block, ">");
    for (std::size_t i = 0; i < block.size();) {
      if (block[i] == '(') {
        const std::size_t end = literal_ends.end(i);
        if (end == npos) {
          ++i;
          continue;
        }
        collect(*decode_literal_string(block.substr(i, end + 1 - i)));
        i = end + 1;
      } else if (block[i] == '<' && !(i + 1 < block.size() && block[i + 1] == '<')) {
        const auto gt = hex_end.from(i);
        std::optional<std::string> s;
        if (gt != npos) s = decode_hex_digits(block.substr(i + 1, gt - i - 1));
        if (s) {
          collect(*s);
          i = gt + 1;
        } else {
          ++i;
        }
      } else {
        ++i;
      }
    }
    pos = et + 2;
  }
}

}  // namespace

std::optional<std::string> decode_literal_string(std::string_view d) {
  if (d.empty() || d[0] != '(') return std::nullopt;
  std::string out;
  std::size_t depth = 1;
  for (std::size_t i = 1; i < d.size();) {
    const char c = d[i];
    if (c == '\\') {
      if (i + 1 >= d.size()) {
        out.push_back('\\');
        break;
      }
      const char e = d[i + 1];
      out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
      i += 2;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) break;
      --depth;
    }
    out.push_back(c);
    ++i;
  }
  return scan::lossy_utf8(out);
}

std::optional<std::string> decode_hex_string(std::string_view d) {
  if (d.empty() || d[0] != '<') return std::nullopt;
  const auto close = d.find('>');
  if (close == npos) return std::nullopt;
  return decode_hex_digits(d.substr(1, close - 1));
}

std::optional<std::string> read_info_string(std::string_view dict, std::string_view key) {
  auto at = dict.find(key);
  if (at == npos) return std::nullopt;
  at += key.size();
  while (at < dict.size() && (dict[at] == ' ' || dict[at] == '\t' || dict[at] == '\n' || dict[at] == '\r')) ++at;
  if (at >= dict.size()) return std::nullopt;
  if (dict[at] == '(') return decode_literal_string(dict.substr(at));
  if (dict[at] == '<' && !(at + 1 < dict.size() && dict[at + 1] == '<')) return decode_hex_string(dict.substr(at));
  return std::nullopt;
}

DocumentInfo read_info_dictionary(std::string_view dict) {
  DocumentInfo info;
  info.title = read_info_string(dict, "/Title");
  info.author = read_info_string(dict, "/Author");
  info.subject = read_info_string(dict, "/Subject");
  info.keywords = read_info_string(dict, "/Keywords");
  info.creator = read_info_string(dict, "/Creator");
  info.producer = read_info_string(dict, "/Producer");
  if (auto d = read_info_string(dict, "/CreationDate")) info.creation_date = parse_date(*d);
  if (auto d = read_info_string(dict, "/ModDate")) info.mod_date = parse_date(*d);
  return info;
}

std::string parse_date_timezone(std::string_view tz) {
  tz = scan::trim(tz);
  if (tz.empty()) return "";
  if (tz == "Z") return "Z";
  if (tz[0] != '+' && tz[0] != '-') return "";
  std::string digits;
  for (char c : tz.substr(1))
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() >= 4) return fmt::format("{}{}:{}", tz[0], digits.substr(0, 2), digits.substr(2, 2));
  if (digits.size() >= 2) return fmt::format("{}{}:00", tz[0], digits.substr(0, 2));
  return "";
}

std::string parse_date(std::string_view text) {
  const std::string_view trimmed = scan::trim(text);
  std::string_view s = trimmed;
  if (s.starts_with("D:")) s.remove_prefix(2);
  // Components are taken by character, so find the byte offset of each character boundary.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < s.size() && at.size() <= 14;) {
    at.push_back(i);
    std::size_t len = 1;
    scan::decode_at(s, i, len);
    i += len;
  }
  std::size_t chars = at.size();
  if (chars <= 14) {
    // Count the rest only when it matters (fewer than four characters).
    at.push_back(s.size());
  } else {
    chars = 15;  // more than 14: the exact count is not needed
  }
  if (chars < 4) return std::string(trimmed);
  auto part = [&](std::size_t from, std::size_t to, const char* fallback) -> std::optional<std::string> {
    if (chars < to) return std::string(fallback);
    const std::string_view p = s.substr(at[from], at[to] - at[from]);
    for (char c : p)
      if (c < '0' || c > '9') return std::nullopt;
    return std::string(p);
  };
  const auto year = part(0, 4, ""), month = part(4, 6, "01"), day = part(6, 8, "01"), hour = part(8, 10, "00"),
             minute = part(10, 12, "00"), second = part(12, 14, "00");
  if (!year || !month || !day || !hour || !minute || !second) return std::string(trimmed);
  std::string out = fmt::format("{}-{}-{}T{}:{}:{}", *year, *month, *day, *hour, *minute, *second);
  if (chars > 14) out += parse_date_timezone(s.substr(at[14]));
  return out;
}

std::optional<std::size_t> find_stream(std::string_view d) {
  for (std::size_t from = 0;;) {
    const auto at = d.find("stream", from);
    if (at == npos) return std::nullopt;
    const std::size_t after = at + 6;
    if (after < d.size() && d[after] == '\r') return after + 1 < d.size() && d[after + 1] == '\n' ? after + 2 : after + 1;
    if (after < d.size() && d[after] == '\n') return after + 1;
    from = after;
  }
}

std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size) {
  const std::string_view d(reinterpret_cast<const char*>(data.data()), data.size());
  if (d.size() < 5) return ParseFailure{"file too small to be a valid PDF"};
  if (!d.starts_with("%PDF-")) return ParseFailure{"not a PDF file (missing %PDF- magic)"};

  auto line_end = d.find_first_of("\n\r");
  if (line_end == npos) line_end = std::min<std::size_t>(20, d.size());
  std::string version(scan::trim(scan::lossy_utf8(d.substr(5, line_end > 5 ? line_end - 5 : 0))));
  if (version.empty()) version = "unknown";

  // Page objects: /Type /Page, with or without white space between the names (ghostscript writes
  // /Type/Page), never the page tree's /Type /Pages.
  std::uint64_t pages = 0;
  for (auto at = d.find("/Type"); at != npos; at = d.find("/Type", at + 5)) {
    std::size_t name = at + 5;
    while (name < d.size() && white(d[name])) ++name;
    if (d.compare(name, 5, "/Page") == 0 && (name + 5 == d.size() || d[name + 5] != 's')) ++pages;
  }

  DocumentInfo info;
  if (auto found = info_from_trailer(d)) info = std::move(*found);
  else info = info_by_scan(d);

  std::string text;
  for (std::size_t offset = 0; offset < d.size();) {
    const auto start = find_stream(d.substr(offset));
    if (!start) break;
    const std::size_t begin = offset + *start;
    if (d.size() - begin < 9) break;
    const auto end = d.find("endstream", begin);
    if (end == npos) break;
    collect_text(d.substr(begin, end - begin), text);
    offset = end + 9;
  }

  auto or_empty = [](const std::optional<std::string>& v) { return v.value_or(""); };
  nlohmann::json metadata = native_parsers::base_metadata(file_name, content_type, size);
  metadata["format"] = "pdf";
  metadata["version"] = version;
  metadata["page_count"] = pages;
  metadata["author"] = or_empty(info.author);
  metadata["subject"] = or_empty(info.subject);
  metadata["keywords"] = or_empty(info.keywords);
  metadata["creator"] = or_empty(info.creator);
  metadata["producer"] = or_empty(info.producer);
  metadata["creation_date"] = or_empty(info.creation_date);
  metadata["mod_date"] = or_empty(info.mod_date);
  return nlohmann::json{
      {"text", scan::collapse_white_space(text)}, {"title", or_empty(info.title)}, {"metadata", std::move(metadata)}};
}

}  // namespace ymradb::parsers::pdf
