/*
 * Turns records of child processes into JSON and back, and their start times into RFC 3339 text
 * and back. Reading runs from parse_records through read_record to read_member, which chooses the
 * check for a value by its position in kMembers. Each step returns its error as text, and the
 * first error ends the whole read, so a caller gets the full list or nothing. Writing goes through
 * to_json, which calls format_utc for the time. The functions share no state beyond the constant
 * name table.
 */
#include "src/processes/records.h"

#include <charconv>

#include <fmt/format.h>

#include "ymradb/util/json_reader.h"

namespace tessivar::processes {

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using Fault = std::unexpected<std::string>;

// Checks the length before touching a character, so callers may ask for a range beyond the end.
// `out` is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::expected<std::string, std::string> text(const Json& v, std::string_view name) {
  if (!v.is_string()) return Fault(fmt::format("`{}` must be a string", name));
  return v.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& v, std::string_view name) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = text(v, name);
  if (!t) return Fault(t.error());
  return std::optional<std::string>(std::move(*t));
}

// The unsigned test comes first so that a negative number or a fraction is refused, not converted.
// The range is checked on 64 bits before narrowing: 4294967296 is an error here, where a bare cast
// would give 0.
std::expected<std::uint32_t, std::string> u32(const Json& v, std::string_view name) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFull)
    return Fault(fmt::format("`{}` must be an integer from 0 to 4294967295", name));
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

std::expected<UtcTime, std::string> time(const Json& v) {
  auto t = text(v, "spawned_at");
  if (!t) return Fault(t.error());
  auto parsed = parse_rfc3339(*t);
  if (!parsed) return Fault("`spawned_at` is not an RFC 3339 date and time");
  return *parsed;
}

// The positions matter: the switch in read_member, the array form and the list of required members
// in read_record all use these indices.
constexpr std::string_view kMembers[] = {"id", "pid", "pgid", "kind", "mode", "plugin_id", "spawned_at"};

// Reads member `index` of the record from `v`.
std::optional<std::string> read_member(ActiveProcessRecord& r, std::size_t index, const Json& v) {
  // Note the reversed sense: an empty result means the member was stored, a string is the error.
  auto set = [](auto result, auto& out) -> std::optional<std::string> {
    if (!result) return result.error();
    out = std::move(*result);
    return std::nullopt;
  };
  switch (index) {
    case 0: return set(text(v, "id"), r.id);
    case 1: return set(u32(v, "pid"), r.pid);
    case 2: return set(u32(v, "pgid"), r.pgid);
    case 3: return set(text(v, "kind"), r.kind);
    case 4: return set(optional_text(v, "mode"), r.mode);
    case 5: return set(optional_text(v, "plugin_id"), r.plugin_id);
    // Stands for index 6; both loops in read_record stay below 7.
    default: return set(time(v), r.spawned_at);
  }
}

std::expected<ActiveProcessRecord, std::string> read_record(const Json& v) {
  ActiveProcessRecord r;
  if (v.is_array()) {
    if (v.size() != 7) return Fault(fmt::format("a record array holds 7 values, not {}", v.size()));
    for (std::size_t i = 0; i < 7; ++i)
      if (auto e = read_member(r, i, v[i])) return Fault(*e);
    return r;
  }
  if (!v.is_object()) return Fault("a record must be an object or an array");
  // Notes that a key occurred, whatever its value. A key that matches no name leaves no trace.
  bool seen[7] = {};
  for (const auto& [key, value] : v.items()) {
    for (std::size_t i = 0; i < 7; ++i) {
      if (key != kMembers[i]) continue;
      if (auto e = read_member(r, i, value)) return Fault(*e);
      seen[i] = true;
    }
  }
  // Indices 4 and 5, `mode` and `plugin_id`, are left out because they may be missing; they then
  // keep their empty default.
  for (std::size_t i : {0u, 1u, 2u, 3u, 6u})
    if (!seen[i]) return Fault(fmt::format("missing field `{}`", kMembers[i]));
  return r;
}

}  // namespace

std::string format_utc(UtcTime t) {
  // Rounds down, not toward zero, so the fraction is never negative: one nanosecond before 1970
  // becomes 23:59:59 with 999999999 ns, on 1969-12-31.
  const auto secs = floor<seconds>(t);
  const auto nanos = (t - secs).count();
  const auto day_start = floor<days>(secs);
  const year_month_day date{day_start};
  const hh_mm_ss clock{secs - day_start};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (nanos != 0) {
    // Tries the coarsest unit first: 500000000 ns gives ".500", 250000 ns gives ".000250" and 1500
    // ns gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "Z";
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test stands before the first fixed index, so the separators up to s[16] can be read
  // without further checks.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped over but not counted in, so a finer fraction is cut
      // off, not rounded.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
    // times, giving 250000000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -330 minutes.
    offset = minutes(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // A leap second reads as the last nanosecond before the next minute would.
  UtcTime t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec == 60 ? 59 : sec) + nanoseconds(nanos);
  // The fields are local to the offset, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
  return t - offset;
}

nlohmann::ordered_json to_json(const ActiveProcessRecord& r) {
  // This JSON type keeps insertion order, so the order of these assignments is the order in the
  // output.
  Json j;
  j["id"] = r.id;
  j["pid"] = r.pid;
  j["pgid"] = r.pgid;
  j["kind"] = r.kind;
  j["mode"] = r.mode ? Json(*r.mode) : Json(nullptr);
  j["plugin_id"] = r.plugin_id ? Json(*r.plugin_id) : Json(nullptr);
  j["spawned_at"] = format_utc(r.spawned_at);
  return j;
}

std::expected<std::vector<ActiveProcessRecord>, std::string> parse_records(std::string_view text) {
  ymradb::json::ParseOptions options;
  // Repeated keys have to be refused by the parser, as read_record does not look at whether a
  // member was seen before.
  options.reject_duplicate_keys = true;
  auto doc = ymradb::json::parse_value(text, options);
  if (!doc) return Fault(doc.error().to_string());
  if (!doc->is_array()) return Fault("the document must be an array of records");
  std::vector<ActiveProcessRecord> list;
  for (const auto& item : *doc) {
    auto r = read_record(item);
    // The count of records accepted so far is also the zero-based index of the failing one.
    if (!r) return Fault(fmt::format("record {}: {}", list.size(), r.error()));
    list.push_back(std::move(*r));
  }
  return list;
}

}  // namespace tessivar::processes
