/*
 * Fills text templates from a JSON context: render copies plain text and replaces each "{{ path >>
 * MODIFIER }}" by its value. For each expression it finds the end, swaps quoted literals for
 * markers, looks the path up and passes the value through the modifiers from left to right. EACH
 * calls render again for every list item, so item templates follow the same rules with the item as
 * context. A missing path gives empty text and an unknown modifier changes nothing, so rendering
 * goes on in both cases. build_context makes the context for a session; the literal table lives
 * for one render call.
 */
#include "src/delivery/template.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "ymradb/util/json_reader.h"
#include "ymradb/util/log.h"

namespace tessivar::delivery::template_text {

namespace {

std::shared_ptr<spdlog::logger> template_log() {
  static auto l = ymradb::log::get("tessivar::template");
  return l;
}

std::string dump(const nlohmann::json& value) {
  // Compact output with non-ASCII text kept as it is. The replace handler matters: by default dump
  // throws on invalid UTF-8, which would abort the whole render.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- quoted literals ---------------------------------------------------------------------------

// Literals are replaced by "\x01XS<n>\x02" before an expression is parsed, so that ">>", "(", ")"
// and "}}" inside them mean nothing there.
constexpr std::string_view kMarkOpen = "\x01XS";
constexpr char kMarkClose = '\x02';

// Where the expression that begins at `from` (just after its "{{") ends: the first "}}" outside
// a quoted literal, or npos when there is none (an unterminated literal runs to the end).
std::size_t expression_end(std::string_view t, std::size_t from) {
  std::size_t i = from;
  while (i < t.size()) {
    if (t[i] == '"') {
      ++i;
      while (i < t.size() && t[i] != '"') i += (t[i] == '\\' && i + 1 < t.size()) ? 2 : 1;
      // The opening quote has no partner, so no "}}" counts as the end. render then copies one
      // character and scans on, which lets a later expression still match.
      if (i >= t.size()) return std::string_view::npos;
      ++i;
      continue;
    }
    if (t.compare(i, 2, "}}") == 0) return i;
    ++i;
  }
  return std::string_view::npos;
}

// The expression text with each literal replaced by its marker; the values go to `literals`,
// numbered across the whole template.
std::string mark_literals(std::string_view expr, std::vector<std::string>& literals) {
  std::string out;
  std::size_t i = 0;
  while (i < expr.size()) {
    if (expr[i] != '"') {
      out += expr[i++];
      continue;
    }
    std::string value;
    std::size_t j = i + 1;
    while (j < expr.size() && expr[j] != '"') {
      if (expr[j] != '\\') {
        value += expr[j++];
        continue;
      }
      // A lone backslash at the very end has nothing to escape and is kept as text.
      if (j + 1 == expr.size()) {
        value += '\\';
        ++j;
        continue;
      }
      switch (const char c = expr[j + 1]) {
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        // An unknown escape keeps its backslash, so "\d" stays two characters.
        default:
          value += '\\';
          value += c;
      }
      j += 2;
    }
    out += kMarkOpen;
    // The number is the literal's index in the table, which later expressions of the same render
    // call continue: if the first expression held two literals, the next one gets number 2.
    out += std::to_string(literals.size());
    out += kMarkClose;
    literals.push_back(std::move(value));
    i = j + 1;
  }
  return out;
}

// A modifier's argument: the value of the one literal it consists of, else the empty text.
std::string resolve_argument(std::string_view arg, const std::vector<std::string>& literals) {
  arg = trim(arg);
  // The shortest valid marker has five characters: three to open, one digit, one to close.
  // Unquoted arguments, as in JOIN(x), fail here and count as empty.
  if (arg.size() <= kMarkOpen.size() + 1 || !arg.starts_with(kMarkOpen) || arg.back() != kMarkClose) return {};
  auto digits = arg.substr(kMarkOpen.size(), arg.size() - kMarkOpen.size() - 1);
  std::size_t n = 0;
  for (char c : digits) {
    // Stopping once n passes the table size keeps the multiplication from overflowing on a long
    // run of digits. Two adjacent literals also end here, because the first one's closing mark is
    // not a digit.
    if (c < '0' || c > '9' || n > literals.size()) return {};
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n < literals.size() ? literals[n] : std::string();
}

// ---- pipelines ---------------------------------------------------------------------------------

struct StageValue {
  bool is_list = false;
  std::string text;
  std::vector<nlohmann::json> list;

  std::string as_text() const {
    if (!is_list) return text;
    std::string out;
    // Items are joined without a separator, so a list that reaches the end of a pipeline without
    // JOIN reads ["a", 1] as "a1".
    for (const auto& item : list) out += value_to_text(item);
    return out;
  }
};

StageValue text_value(std::string text) { return {false, std::move(text), {}}; }

std::string map_case(const std::string& text, bool upper) {
  auto s = icu::UnicodeString::fromUTF8(text);
  if (upper) {
    // The root locale keeps the result independent of the machine's language settings; under
    // Turkish rules "i" would not become "I". The length may change, as "ß" becomes "SS".
    s.toUpper(icu::Locale::getRoot());
  } else {
    s.toLower(icu::Locale::getRoot());
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

StageValue apply_modifier(std::string_view stage, StageValue value, const std::vector<std::string>& literals) {
  std::string_view name = stage;
  std::optional<std::string_view> arg;
  // The argument runs from the first "(" to the final ")". Parentheses inside literals cannot
  // disturb this, as the literals are markers by now. A stage without parentheses, such as JOIN,
  // has an empty argument.
  if (auto open = stage.find('('); open != std::string_view::npos && !stage.empty() && stage.back() == ')') {
    name = trim(stage.substr(0, open));
    arg = trim(stage.substr(open + 1, stage.size() - open - 2));
  }
  auto argument = [&] { return arg ? resolve_argument(*arg, literals) : std::string(); };

  if (name == "EACH") {
    // A text has no items, so EACH yields an empty list, which reads as empty text; JOIN, by
    // contrast, passes a text through unchanged.
    if (!value.is_list) return {true, {}, {}};
    // Item templates may use the short "{text}" form. For comments with the texts a and b, EACH("-
    // {text}") >> JOIN(", ") renders "- {{ text }}" per item and gives "- a, - b".
    const std::string item_template = upgrade_legacy_placeholders(argument());
    std::vector<nlohmann::json> out;
    out.reserve(value.list.size());
    for (const auto& item : value.list) {
      if (item.is_object()) {
        out.emplace_back(render(item_template, item));
      } else {
        nlohmann::json wrapped = nlohmann::json::object();
        // An item that is not an object has no field names, so it is stored under the key ".";
        // lookup_path finds it there for "{{.}}".
        wrapped["."] = item;
        out.emplace_back(render(item_template, wrapped));
      }
    }
    return {true, {}, std::move(out)};
  }
  if (name == "JOIN") {
    if (!value.is_list) return value;
    const std::string separator = argument();
    std::string out;
    for (std::size_t k = 0; k < value.list.size(); ++k) {
      if (k > 0) out += separator;
      out += value_to_text(value.list[k]);
    }
    return text_value(std::move(out));
  }
  if (name == "TRIM") return text_value(std::string(trim(value.as_text())));
  if (name == "UPPER") return text_value(map_case(value.as_text(), true));
  if (name == "LOWER") return text_value(map_case(value.as_text(), false));
  template_log()->debug("[template] unknown modifier: {} (stage={})", name, stage);
  return value;
}

std::string evaluate(std::string_view expr, const nlohmann::json& context, const std::vector<std::string>& literals) {
  expr = trim(expr);
  // Without a modifier an array is written as JSON, so [1,2] gives "[1,2]"; in a pipeline it
  // becomes a list, and [1,2] >> TRIM gives "12".
  if (expr.find(">>") == std::string_view::npos) {
    const auto* v = lookup_path(context, expr);
    return v ? value_to_text(*v) : std::string();
  }
  std::vector<std::string_view> stages;
  for (std::size_t from = 0;;) {
    auto at = expr.find(">>", from);
    // Splitting at each ">>" is sound only because literals were replaced before. The first stage
    // is the path, the others are modifiers.
    stages.push_back(trim(expr.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from)));
    if (at == std::string_view::npos) break;
    from = at + 2;
  }
  StageValue value;
  if (const auto* v = lookup_path(context, stages[0]); !v) {
    value = text_value({});
  } else if (v->is_array()) {
    value = {true, {}, std::vector<nlohmann::json>(v->begin(), v->end())};
  } else {
    value = text_value(value_to_text(*v));
  }
  for (std::size_t k = 1; k < stages.size(); ++k) value = apply_modifier(stages[k], std::move(value), literals);
  return value.as_text();
}

// ---- paths -------------------------------------------------------------------------------------

// A decimal array index: an optional "+", then digits only.
std::optional<std::size_t> parse_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::size_t>(c - '0');
    // Tests before multiplying that n * 10 + d still fits, so an oversized index is refused and
    // cannot wrap round to a valid one.
    if (n > (SIZE_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// ---- dates -------------------------------------------------------------------------------------

struct Civil {
  int year, month, day, hour, minute, second;
};

// Reads exactly `n` digits at `at`, with no sign or blank allowed. `out` may hold a partial number
// when the result is false.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

// "YYYY-MM-DD?HH:MM:SS" at the start of `s`, with `sep` accepting the date-time separator.
template <class Sep>
std::optional<Civil> civil_prefix(std::string_view s, Sep sep) {
  Civil c{};
  // The length test comes first, since the fixed positions up to 18 are read without further
  // checks. Text after them is left for the caller to judge.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || !sep(s[10]) || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (!digits(s, 0, 4, c.year) || !digits(s, 5, 2, c.month) || !digits(s, 8, 2, c.day) || !digits(s, 11, 2, c.hour) ||
      !digits(s, 14, 2, c.minute) || !digits(s, 17, 2, c.second))
    return std::nullopt;
  using namespace std::chrono;
  // Refuses days the calendar does not have, such as February 30 or month 00.
  if (!year_month_day{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}}.ok())
    return std::nullopt;
  // Second 60 is let through for leap seconds; to_sys carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  return c;
}

std::chrono::sys_seconds to_sys(const Civil& c) {
  using namespace std::chrono;
  auto days = sys_days{year{c.year} / month{static_cast<unsigned>(c.month)} / day{static_cast<unsigned>(c.day)}};
  return days + hours{c.hour} + minutes{c.minute} + seconds{c.second};
}

// An RFC 3339 date-time ("T", "t" or a blank between date and time, an optional fraction, "Z" or
// a numeric offset), as a UTC instant.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view s) {
  auto c = civil_prefix(s, [](char x) { return x == 'T' || x == 't' || x == ' '; });
  if (!c) return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // The fraction is checked but not kept, so the instant is cut to whole seconds. A dot without
    // digits is an error.
    std::size_t j = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == j) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::chrono::seconds offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int h = 0, m = 0;
    // The offset takes six characters with its colon: "+02:00" passes, "+0200" does not.
    if (i + 6 > s.size() || s[i + 3] != ':' || !digits(s, i + 1, 2, h) || !digits(s, i + 4, 2, m) || h > 23 || m > 59)
      return std::nullopt;
    offset = std::chrono::hours{h} + std::chrono::minutes{m};
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Local time minus offset gives UTC: 2024-05-01T01:30:00+02:00 becomes 23:30 on April 30, so
  // capture_date_time gives "20240430" and "233000".
  return to_sys(*c) - offset;
}

// `date` ("%Y%m%d") and `time` ("%H%M%S") of a stored capture time, or two empty texts.
std::pair<std::string, std::string> capture_date_time(const nlohmann::json* created) {
  if (!created || !created->is_string()) return {};
  const auto& s = created->get_ref<const std::string&>();
  std::optional<std::chrono::sys_seconds> at = parse_rfc3339(s);
  // A time without any offset fails the RFC 3339 parse; in the exact 19-character form with "T" it
  // is taken as UTC.
  if (!at && s.size() == 19) {
    if (auto c = civil_prefix(s, [](char x) { return x == 'T'; })) at = to_sys(*c);
  }
  if (!at) return {};
  using namespace std::chrono;
  // Rounding down to the day leaves a time of day that is not negative, even before 1970.
  const auto days = floor<std::chrono::days>(*at);
  const year_month_day ymd{days};
  const hh_mm_ss hms{*at - days};
  return {fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day())),
          fmt::format("{:02}{:02}{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count())};
}

}  // namespace

// Strips Unicode white space, such as the no-break space, from both ends by whole code points.
// Malformed UTF-8 decodes to a negative value and stops the trimming. The result is a view into
// the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string render(std::string_view tpl, const nlohmann::json& context) {
  std::string out;
  out.reserve(tpl.size());
  std::vector<std::string> literals;
  std::size_t i = 0;
  while (i < tpl.size()) {
    if (tpl.compare(i, 2, "{{") == 0) {
      if (auto end = expression_end(tpl, i + 2); end != std::string_view::npos) {
        // The value goes straight to the output and is not scanned again, so a session text that
        // contains "{{date}}" appears literally.
        out += evaluate(mark_literals(tpl.substr(i + 2, end - i - 2), literals), context, literals);
        i = end + 2;
        continue;
      }
    }
    out += tpl[i++];
  }
  return out;
}

// Walks the context one segment at a time, by key in objects and by index in arrays:
// "comments.0.text" is the first comment's text. Null means not found. Otherwise the pointer leads
// into `context`, which must stay alive and unchanged while it is used.
const nlohmann::json* lookup_path(const nlohmann::json& context, std::string_view path) {
  path = trim(path);
  if (path == ".") {
    // Objects need the "." key that EACH sets for plain items; a context that is not an object is
    // itself the value.
    if (!context.is_object()) return &context;
    auto it = context.find(".");
    return it == context.end() ? nullptr : &*it;
  }
  const nlohmann::json* at = &context;
  for (std::size_t from = 0; from <= path.size();) {
    auto dot = path.find('.', from);
    auto segment = trim(path.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    from = dot == std::string_view::npos ? path.size() + 1 : dot + 1;
    // Empty segments are skipped, so "a..b" equals "a.b" and an empty path names the whole
    // context.
    if (segment.empty()) continue;
    if (at->is_object()) {
      auto it = at->find(segment);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      auto index = parse_index(segment);
      if (!index || *index >= at->size()) return nullptr;
      at = &(*at)[*index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// Strings come out without quotes and null as empty text. Integers, booleans, arrays and objects
// are written as JSON.
std::string value_to_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return {};
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_float: return ymradb::json::format_float(value.get<double>());
    default: return dump(value);
  }
}

// Works in one pass, so the ampersands it adds are not escaped again. Quotes stay as they are,
// which makes the result fit for text between tags but not for attribute values.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string upgrade_legacy_placeholders(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      // An expression is copied through its closing braces (or the rest of the text) unchanged.
      auto close = text.find("}}", i + 2);
      std::size_t end = close == std::string_view::npos ? text.size() : close + 2;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (text[i] == '{') {
      auto close = text.find('}', i + 1);
      auto next_open = text.find('{', i + 1);
      // Only the innermost pair counts: in "{a {b}" the first brace is followed by another before
      // any close, so it is copied, and "{b}" becomes "{{ b }}". Empty braces stay as written.
      if (close != std::string_view::npos && (next_open == std::string_view::npos || next_open > close)) {
        auto name = trim(text.substr(i + 1, close - i - 1));
        if (!name.empty()) {
          out += "{{ ";
          out.append(name);
          out += " }}";
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

nlohmann::json build_context(std::string_view session_id, const nlohmann::json& session) {
  auto field = [&](const char* key) -> const nlohmann::json* {
    // A session that is not an object has no fields; the context then still holds every key, with
    // empty texts and no comments.
    if (!session.is_object()) return nullptr;
    auto it = session.find(key);
    return it == session.end() ? nullptr : &*it;
  };
  auto string_of = [](const nlohmann::json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); };

  const auto* created = field("created_at");
  auto [date, time] = capture_date_time(created);
  auto comments = nlohmann::json::array();
  if (const auto* list = field("comments"); list && list->is_array()) {
    std::size_t k = 0;
    for (const auto& item : *list) {
      nlohmann::json c = nlohmann::json::object();
      const nlohmann::json* text = item.is_object() && item.contains("text") ? &item["text"] : nullptr;
      c["text"] = string_of(text);
      // The number is the comment's position in the list. A comment without text still gets an
      // entry, so the image numbers keep matching the positions.
      c["imageURL"] = fmt::format("{}/api/v1/sessions/{}/files/focus-{}.png", kLocalOrigin, session_id, k++);
      comments.push_back(std::move(c));
    }
  }
  nlohmann::json ctx = nlohmann::json::object();
  ctx["sessionID"] = session_id;
  ctx["date"] = std::move(date);
  ctx["time"] = std::move(time);
  ctx["timestamp"] = string_of(created);
  // Must come before the next line, which moves the list away and would leave a count of nothing.
  // The count is stored as text.
  ctx["commentCount"] = std::to_string(comments.size());
  ctx["comments"] = std::move(comments);
  ctx["screenshotURL"] = fmt::format("{}/api/v1/sessions/{}/files/screenshot.png", kLocalOrigin, session_id);
  ctx["ocrText"] = string_of(field("ocr_text"));
  ctx["alternativeDescription"] = string_of(field("alternative_description"));
  return ctx;
}

std::string to_upper(std::string_view text) { return map_case(std::string(text), true); }

}  // namespace tessivar::delivery::template_text
