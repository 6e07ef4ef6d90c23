// HTML and XML: substring scans over the text and an ASCII lower-cased copy with the same offsets.
#include <array>

#include "ymradb/index/fuzzy.h"
#include "ymradb/parsers/native_parsers.h"
#include "ymradb/parsers/scan.h"

namespace ymradb::parsers::html {
namespace {

using scan::npos;

// Tells a whole tag name from the start of a longer one: after "<a", a space or '>' passes, while
// the 'b' of "<abbr" does not.
bool tag_end_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>'; }

// Offset of the first character after the Unicode white space starting at `i`.
std::size_t skip_white(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    // Unicode white space can take several bytes in UTF-8, so the step is the length of the
    // decoded character, not one byte.
    std::size_t len = 1;
    const char32_t c = scan::decode_at(s, i, len);
    if (!scan::is_white_space(c)) break;
    i += len;
  }
  return i;
}

// After an attribute name ending at `i` in `tag`: white space, '=', white space; the offset of the value.
std::optional<std::size_t> after_equals(std::string_view tag, std::size_t i) {
  i = skip_white(tag, i);
  if (i >= tag.size() || tag[i] != '=') return std::nullopt;
  // The offset may equal the tag's size when nothing follows the '='. That is still a valid start
  // for substr, and the empty piece it gives has no quoted value.
  return skip_white(tag, i + 1);
}

// Tags are looked for in the lower-cased copy and the text is cut from the source at the same
// offsets, so the title keeps its case. An empty title element gives an empty string rather than
// none, and parse then does not turn to the first heading.
std::optional<std::string> title(std::string_view src, std::string_view lower) {
  const auto open = lower.find("<title");
  if (open == npos) return std::nullopt;
  const auto gt = lower.find('>', open);
  if (gt == npos) return std::nullopt;
  const auto close = lower.find("</title>", gt);
  if (close == npos) return std::nullopt;
  // Trimming comes before decoding, so white space written as a character reference at either end
  // is kept.
  return decode_entities(scan::trim(src.substr(gt + 1, close - gt - 1)));
}

// Each search resumes where the previous one stopped: the openers "<h1" to "<h6" are found as one
// "<h" and a digit, and a missing closing tag is looked for once, not once per heading.
std::vector<std::string> headings(std::string_view src, std::string_view lower) {
  std::vector<std::string> out;
  scan::NextFinder tag_end(lower, ">");
  std::array<scan::NextFinder, 6> closers = {
      scan::NextFinder(lower, "</h1>"), scan::NextFinder(lower, "</h2>"), scan::NextFinder(lower, "</h3>"),
      scan::NextFinder(lower, "</h4>"), scan::NextFinder(lower, "</h5>"), scan::NextFinder(lower, "</h6>")};
  for (std::size_t offset = 0;;) {
    std::size_t at = lower.find("<h", offset);
    // "<h" also begins tags such as "<head" and "<hr". The length test comes first because "<h"
    // may be the last two characters of the text.
    while (at != npos && !(at + 2 < lower.size() && lower[at + 2] >= '1' && lower[at + 2] <= '6'))
      at = lower.find("<h", at + 1);
    if (at == npos) return out;
    const std::size_t level = static_cast<std::size_t>(lower[at + 2] - '1');
    const auto gt = tag_end.from(at);
    // Without a '>' from here on, no later heading can be complete either, so the search is over.
    if (gt == npos) return out;
    offset = gt + 1;
    // Here the offset is already past the tag's '>', so a tag such as "<h1x>" is stepped over as a
    // whole.
    if (at + 3 >= lower.size() || (lower[at + 3] != ' ' && lower[at + 3] != '>')) continue;
    const auto close = closers[level].from(offset);
    // A heading without its closing tag is dropped, but the scan goes on just after its opening
    // tag, so headings of other levels that follow are still found.
    if (close == npos) continue;
    // Tags are stripped before entities are decoded; the other way round, an escaped "&lt;b&gt;"
    // would turn into a tag and vanish from the text.
    std::string text = decode_entities(scan::trim(scan::strip_tags(src.substr(offset, close - offset))));
    if (!text.empty()) out.push_back(std::move(text));
    // Five is the length of "</h1>". Going on from there means a heading nested in this one is not
    // listed a second time.
    offset = close + 5;
  }
}

// Counts opening tags: "</a>" cannot match because '/' follows its '<'. An "<a" at the very end of
// the text counts too.
std::uint64_t link_count(std::string_view lower) {
  std::uint64_t n = 0;
  for (auto at = lower.find("<a"); at != npos; at = lower.find("<a", at + 1))
    if (at + 2 >= lower.size() || tag_end_char(lower[at + 2])) ++n;
  return n;
}

// The name is kept as written, with prefix and case. The namespaces stand in the order of their
// attributes, and repeated values stay.
struct Root {
  std::string name;
  std::vector<std::string> namespaces;
};

// Steps over whatever may precede the first element, then reads its name and "xmlns" values. From
// `<?xml version="1.0"?><a:b xmlns:a="u">`, the '?' branch skips to the first '>', the name ends
// at the space as "a:b", and the one namespace is "u".
std::optional<Root> root_element(std::string_view src) {
  const std::string lower = scan::ascii_lower(src);
  std::size_t lt = npos;
  for (std::size_t i = 0;;) {
    lt = src.find('<', i);
    if (lt == npos) return std::nullopt;
    // Comments are tested before other '!' constructs because they may contain a '>', which would
    // end the skip too early.
    if (src.compare(lt, 4, "<!--") == 0) {
      const auto end = src.find("-->", lt + 4);
      if (end == npos) return std::nullopt;
      i = end + 3;
    } else if (lt + 1 < src.size() && (src[lt + 1] == '?' || src[lt + 1] == '!' || src[lt + 1] == '/')) {
      const auto gt = src.find('>', lt + 1);
      if (gt == npos) return std::nullopt;
      i = gt + 1;
    } else {
      break;
    }
  }
  std::size_t end = lt + 1;
  while (end < src.size() && src[end] != '/' && src[end] != '>') {
    std::size_t len = 1;
    const char32_t c = scan::decode_at(src, end, len);
    if (scan::is_white_space(c)) break;
    end += len;
  }
  // A '<' followed at once by white space, '/', '>' or the end of the text names nothing.
  if (end == lt + 1) return std::nullopt;
  Root root{std::string(src.substr(lt + 1, end - lt - 1)), {}};
  const auto gt = src.find('>', lt);
  // A tag that is never closed still gives its name, only without namespaces.
  if (gt == npos) return root;
  const std::string_view tag = src.substr(lt, gt - lt + 1), ltag = std::string_view(lower).substr(lt, gt - lt + 1);
  // Several "xmlns:" without an '=' of their own share the next one: its value is read once.
  scan::NextFinder equals(ltag, "=");
  std::size_t last_value = npos;
  std::optional<std::string_view> last;
  for (auto at = ltag.find("xmlns"); at != npos; at = ltag.find("xmlns", at + 5)) {
    const std::size_t next = at + 5;
    if (next >= ltag.size()) break;
    std::optional<std::size_t> value;
    // A default namespace must have its '=' right after the name, white space aside. A prefixed
    // one takes the next '=' in the tag, which steps over the prefix. After another character, as
    // in "xmlnsx", no value is read.
    if (ltag[next] == ' ' || ltag[next] == '=') {
      value = after_equals(ltag, next);
    } else if (ltag[next] == ':') {
      if (const auto eq = equals.from(next); eq != npos) value = skip_white(ltag, eq + 1);
    }
    if (!value) continue;
    if (*value != last_value) {
      last_value = *value;
      // The value is cut from the source tag, not the lower-cased one, because namespace names are
      // case-sensitive. A value without quotes, or with an unclosed one, resets `last` to none and
      // adds nothing.
      last = read_attribute_value(tag.substr(*value));
    }
    if (last) root.namespaces.emplace_back(*last);
  }
  return root;
}

// Copies what lies between tags and drops comments, scripts and styles with their contents. `src`
// and `lower` must have the same offsets, since positions found in one are used in the other.
std::string visible_text(std::string_view src, std::string_view lower) {
  std::string out;
  out.reserve(src.size());
  std::size_t i = 0;
  while (i < src.size()) {
    const auto lt = src.find('<', i);
    if (lt == npos) {
      out.append(src.substr(i));
      break;
    }
    out.append(src.substr(i, lt - i));
    // The length tests on `left` ensure that the character after "<script" or "<style" exists
    // before it is looked at.
    const std::size_t left = src.size() - lt;
    std::size_t resume = npos;
    if (src.compare(lt, 4, "<!--") == 0) {
      if (const auto e = src.find("-->", lt + 4); e != npos) resume = e + 3;
    } else if (left >= 8 && lower.compare(lt, 7, "<script") == 0 && tag_end_char(lower[lt + 7])) {
      if (const auto e = lower.find("</script>", lt + 7); e != npos) resume = e + 9;
    } else if (left >= 7 && lower.compare(lt, 6, "<style") == 0 && tag_end_char(lower[lt + 6])) {
      if (const auto e = lower.find("</style>", lt + 6); e != npos) resume = e + 8;
    } else if (const auto gt = src.find('>', lt); gt != npos) {
      // The space keeps words of neighbouring elements apart: "x</p><p>y" becomes "x y" once white
      // space is collapsed. Comments, scripts and styles leave no space, so "a<!-- -->b" becomes
      // "ab".
      out.push_back(' ');
      resume = gt + 1;
    }
    // A construct that never closes hides the rest of the text; what was gathered before it is
    // kept.
    if (resume == npos) break;
    i = resume;
  }
  // Decoding waits until the tags are gone, so an escaped "&lt;b&gt;" stays in the text as "<b>".
  return scan::collapse_white_space(decode_entities(out));
}

// Resolves what stands between '&' and ';'. Names are case-sensitive, and none tells
// decode_entities to leave the reference as it was written.
std::optional<char32_t> reference(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "nbsp") return U' ';
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  // "#65" and "#x41" both give 'A': 6 * 10 + 5 and 4 * 16 + 1.
  int base = 10;
  if (name.starts_with('x') || name.starts_with('X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * base + d;
    // Checking after each digit keeps `v` within 32 bits, so the next multiplication by at most 16
    // cannot overflow 64 bits, however many digits follow.
    if (v > UINT32_MAX) return std::nullopt;
  }
  // Surrogates and values above 0x10FFFF are not characters that UTF-8 can encode.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

}  // namespace

// Works in a single pass and does not look again at its own output, so "&amp;lt;" becomes "&lt;"
// and not '<'.
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto amp = s.find('&', i);
    if (amp == npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    // Up to twelve characters after the '&', stopping at the first ';'.
    std::size_t j = amp + 1, semi = npos;
    // The ';' itself must be among the twelve, so a name has at most eleven characters. Stepping
    // by whole characters keeps the cut below from splitting one.
    for (int n = 0; n < 12 && j < s.size(); ++n) {
      if (s[j] == ';') {
        semi = j;
        break;
      }
      std::size_t len = 1;
      scan::decode_at(s, j, len);
      j += len;
    }
    if (semi == npos) {
      out.append(s.substr(amp, j - amp));
      i = j;
      continue;
    }
    if (auto c = reference(s.substr(amp + 1, semi - amp - 1))) scan::append_utf8(out, *c);
    else out.append(s.substr(amp, semi + 1 - amp));
    i = semi + 1;
  }
  return out;
}

// The quote that opens the value must close it, so the other kind may appear inside. The result is
// a view into `s`, valid only as long as the text behind it, and its entities are not decoded.
std::optional<std::string_view> read_attribute_value(std::string_view s) {
  if (s.empty() || (s[0] != '"' && s[0] != '\'')) return std::nullopt;
  const auto close = s.find(s[0], 1);
  if (close == npos) return std::nullopt;
  return s.substr(1, close - 1);
}

namespace {
// The value after an attribute name that ends at `i` of a meta tag: quoted (up to the same quote)
// or bare (up to white space); none without '=' or with an unclosed quote.
std::optional<std::string_view> content_value(std::string_view tag, std::string_view stag, std::size_t i) {
  // Delimiters are found in the lower-cased `tag`, but the value is cut from `stag`, the same
  // stretch of the source, so its case survives.
  const auto cv = after_equals(tag, i);
  if (!cv) return std::nullopt;
  if (*cv < tag.size() && (tag[*cv] == '"' || tag[*cv] == '\'')) return read_attribute_value(stag.substr(*cv));
  std::size_t end = *cv;
  while (end < tag.size()) {
    std::size_t len = 1;
    const char32_t ch = scan::decode_at(tag, end, len);
    if (ch == '>' || scan::is_white_space(ch)) break;
    end += len;
  }
  return stag.substr(*cv, end - *cv);
}

// Tags run from "<meta" to the next '>', so a "<meta" inside another tag's text ends at the same
// '>' and finds the same first "name" and "content" in it. Each search resumes from the last, and
// an attribute is read once, however many openers share it.
std::optional<std::string> meta_content(std::string_view src, std::string_view lower, std::string_view name) {
  // `name` must be in lower case, because it is compared with a value from the lower-cased text.
  scan::NextFinder metas(lower, "<meta"), tag_ends(lower, ">"), names(lower, "name"), contents(lower, "content");
  std::size_t name_read = npos, content_read = npos;  // attribute offsets, unique to their tag
  bool name_matches = false;
  std::optional<std::string_view> content;
  for (std::size_t from = 0;;) {
    const auto open = metas.from(from);
    if (open == npos) return std::nullopt;
    from = open + 5;
    const auto gt = tag_ends.from(open);
    if (gt == npos) return std::nullopt;
    const std::string_view tag = lower.substr(open, gt - open), stag = src.substr(open, gt - open);
    const auto n = names.from(open);
    // The next "name" lies beyond this tag, so the tag has none; a later opener may still fit.
    if (n == npos || n + 4 > gt) continue;
    if (n != name_read) {
      name_read = n;
      // Finder offsets count from the start of the text, while `tag` begins at `open`, hence the
      // subtraction.
      const auto nv = after_equals(tag, n + 4 - open);
      const auto wanted = nv ? read_attribute_value(tag.substr(*nv)) : std::nullopt;
      name_matches = wanted && *wanted == name;
    }
    if (!name_matches) continue;
    // This search starts at the tag's opening again, not after "name", so the two attributes may
    // come in either order.
    const auto c = contents.from(open);
    if (c == npos || c + 7 > gt) continue;
    if (c != content_read) {
      content_read = c;
      content = content_value(tag, stag, c + 7 - open);
    }
    if (content) return decode_entities(*content);
  }
}
}  // namespace

// For callers that hold only the text; parse calls meta_content directly to reuse the lower-cased
// copy it already has.
std::optional<std::string> find_meta_content(std::string_view text, std::string_view name) {
  const std::string lower = scan::ascii_lower(text);
  return meta_content(text, lower, name);
}

std::variant<ParseFailure, nlohmann::json> parse(engine::ByteView data, std::string_view file_name,
                                                 std::string_view content_type, std::uint64_t size) {
  // This check comes first because the strings below go into JSON, which has to be UTF-8.
  if (auto err = engine::binary_utils::utf8_error(data); !err.empty()) return ParseFailure{"invalid UTF-8: " + err};
  const std::string_view src(reinterpret_cast<const char*>(data.data()), data.size());
  const std::string lower = scan::ascii_lower(src);
  const bool is_html = lower.find("<!doctype html") != npos || lower.find("<html") != npos;

  const std::string text = visible_text(src, lower);
  nlohmann::json metadata = native_parsers::base_metadata(file_name, content_type, size);
  metadata["format"] = is_html ? "html" : "xml";
  // Collapsed text is a single line, so the count is 0 or 1.
  metadata["line_count"] = text.empty() ? 0 : 1;
  metadata["word_count"] = scan::count_words(text);
  std::string page_title;
  if (is_html) {
    // Headings are gathered before the title because the first one stands in for a missing title.
    // It is copied there, before the list is moved into the metadata.
    auto heads = headings(src, lower);
    if (auto t = title(src, lower)) page_title = std::move(*t);
    else if (!heads.empty()) page_title = heads.front();
    if (auto d = meta_content(src, lower, "description")) metadata["description"] = *d;
    if (auto k = meta_content(src, lower, "keywords")) metadata["keywords"] = *k;
    metadata["headings"] = std::move(heads);
    metadata["link_count"] = link_count(lower);
  } else if (auto root = root_element(scan::trim(src))) {
    metadata["root_element"] = root->name;
    if (!root->namespaces.empty()) metadata["namespaces"] = std::move(root->namespaces);
  }
  return nlohmann::json{{"text", text}, {"title", page_title}, {"metadata", std::move(metadata)}};
}

}  // namespace ymradb::parsers::html
