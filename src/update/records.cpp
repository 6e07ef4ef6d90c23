/*
 * Turns update data between JSON and records, and guards the status that threads share.
 * VersionResponse::parse reads the service's answer from text, while SignedManifest::from_value
 * reads the envelope from an already parsed value; both fill a local record through a table of
 * field readers and give it up only if no reader failed. UpdateStatus::to_json writes the status
 * back out, using format_instant for its time. SharedStatus hands out copies and takes
 * replacements under its mutex, so callers work on their own record.
 */
#include "src/update/records.h"

#include <fmt/format.h>

#include <mutex>

#include "src/app/version.h"

namespace tessivar::update {

namespace vr = security::sig::value_reader;
using ymradb::json::Cursor;
using ymradb::json::Presence;

std::string current_platform() { return fmt::format("{}-{}", kOsName, kArchName); }

namespace {

// RFC 3339 date and time with offset, converted to UTC.
std::optional<Instant> parse_rfc3339(std::string_view s) {
  // Reads exactly n digits at a position, failing at a non-digit or when the text ends too soon,
  // so callers need no length check of their own. On failure `out` may hold a partial number.
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test must come before the separators are indexed; it covers every fixed position up
  // to the seconds, which end at index 18.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    // The first fraction digit is worth 100,000,000 ns: ".25" gives 200,000,000 + 50,000,000.
    // After nine digits the scale has become 0, so further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A point must be followed by at least one digit.
    if (i == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Signed minutes east of UTC: "+02:30" gives 150, "-02:30" gives -150. The six characters
    // skipped next are the sign, two digits, the colon and two digits.
    offset_minutes = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    // A time without an offset is refused, not taken as UTC or local time.
    return std::nullopt;
  }
  // Anything left after the offset makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // date.ok() rejects days such as 30 February. Second 60 is let through for leap seconds and
  // rolls over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00+02:00 becomes 10:00 UTC.
  auto t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos) - minutes(offset_minutes);
  return time_point_cast<nanoseconds>(t);
}

using security::sig::text_reader::optional;
const auto text_string = security::sig::text_reader::string;
using security::sig::text_reader::field;

// A value that is not a string fails with the reader's own error; a string that does not parse
// fails with the custom one.
ReadResult<Instant> read_instant(const Cursor& c) {
  auto text = c.string("a formatted date and time string or a unix timestamp");
  if (!text) return std::unexpected(text.error());
  auto t = parse_rfc3339(*text);
  if (!t) return std::unexpected(c.custom("input contains invalid characters"));
  return *t;
}

// Keeps a value of any shape by writing it out and parsing it again. The envelope needs this: its
// signature is checked over the whole value, including members that SignedManifest does not read.
ReadResult<nlohmann::json> read_any(const Cursor& c) {
  auto v = c.value();
  if (!v) return std::unexpected(v.error());
  // Generic values keep their members ordered by key (byte order).
  return nlohmann::json::parse(v->dump());
}

}  // namespace

ReadResult<VersionResponse> VersionResponse::parse(std::string_view body) {
  return ymradb::json::decode(body, [](const Cursor& c) -> ReadResult<VersionResponse> {
    VersionResponse r;
    const ymradb::json::Field fields[] = {
        field("version", Presence::Required, r.version, text_string),
        field("released_at", Presence::Optional, r.released_at, optional(read_instant)),
        field("release_notes_url", Presence::Optional, r.release_notes_url, optional(text_string)),
        field("platform", Presence::Optional, r.platform, optional(text_string)),
        field("download_url", Presence::Optional, r.download_url, optional(text_string)),
        field("size", Presence::Optional, r.size, optional([](const Cursor& x) { return x.i64(); })),
        field("sha256", Presence::Optional, r.sha256, optional(text_string)),
        field("signed_manifest", Presence::Optional, r.signed_manifest, optional(read_any)),
        field("key_id", Presence::Optional, r.key_id, optional(text_string)),
        field("signature", Presence::Optional, r.signature, optional(text_string)),
    };
    // r is filled through the table, so a failure partway leaves it incomplete; it is then dropped
    // and only the error is returned.
    if (auto e = ymradb::json::read_record(c, "struct VersionResponse", fields)) return std::unexpected(std::move(*e));
    return r;
  });
}

namespace {

ReadResult<SignedPlatformEntry> platform_entry(const nlohmann::json& v) {
  SignedPlatformEntry e;
  // An explicit null reads as no size, the same as leaving the member out; anything else must read
  // as a 64-bit integer.
  auto opt_i64 = [](const nlohmann::json& x) -> ReadResult<std::optional<std::int64_t>> {
    if (x.is_null()) return std::nullopt;
    auto r = vr::i64(x);
    if (!r) return std::unexpected(r.error());
    return *r;
  };
  // The readers capture e and opt_i64 by reference, so the table must not outlive this call.
  const vr::Field fields[] = {
      {"file", Presence::Required, [&](const nlohmann::json& x) -> std::optional<ReadError> {
         auto r = vr::string(x);
         if (!r) return r.error();
         e.file = std::move(*r);
         return std::nullopt;
       }},
      {"size", Presence::Optional, [&](const nlohmann::json& x) -> std::optional<ReadError> {
         auto r = opt_i64(x);
         if (!r) return r.error();
         e.size = *r;
         return std::nullopt;
       }},
      {"sha256", Presence::Required, [&](const nlohmann::json& x) -> std::optional<ReadError> {
         auto r = vr::string(x);
         if (!r) return r.error();
         e.sha256 = std::move(*r);
         return std::nullopt;
       }},
  };
  if (auto err = vr::read_record(v, "struct SignedPlatformEntry", fields)) return std::unexpected(std::move(*err));
  return e;
}

}  // namespace

ReadResult<SignedManifest> SignedManifest::from_value(const nlohmann::json& v) {
  SignedManifest m;
  const vr::Field fields[] = {
      {"version", Presence::Optional, [&](const nlohmann::json& x) -> std::optional<ReadError> {
         // A null version is no error here and leaves the field unset; verify_signed_manifest is
         // what insists on a version.
         if (x.is_null()) return std::nullopt;
         auto r = vr::string(x);
         if (!r) return r.error();
         m.version = std::move(*r);
         return std::nullopt;
       }},
      {"platforms", Presence::Defaulted, [&](const nlohmann::json& x) -> std::optional<ReadError> {
         if (!x.is_object()) return vr::invalid_type(x, "a map");
         for (auto it = x.begin(); it != x.end(); ++it) {
           auto entry = platform_entry(it.value());
           // One malformed entry fails the whole manifest, even when it belongs to another
           // platform.
           if (!entry) return entry.error();
           m.platforms.insert_or_assign(it.key(), std::move(*entry));
         }
         return std::nullopt;
       }},
  };
  if (auto err = vr::read_record(v, "struct SignedManifest", fields)) return std::unexpected(std::move(*err));
  return m;
}

UpdateStatus UpdateStatus::initial() {
  UpdateStatus s;
  s.current_version = std::string(app::version());
  s.platform = current_platform();
  return s;
}

std::string format_instant(Instant instant) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: 1 ns
  // before the epoch falls on 1969-12-31 at 23:59:59.999999999.
  auto day_start = floor<days>(instant);
  year_month_day ymd{day_start};
  hh_mm_ss<nanoseconds> tod{instant - day_start};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto ns = tod.subseconds().count();
  // The fraction takes the shortest of no, three, six or nine digits that loses nothing:
  // 250,000,000 ns gives ".250", 1,500,000 ns gives ".001500" and 1,500 ns gives ".000001500".
  if (ns != 0) {
    if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
    else out += fmt::format(".{:09}", ns);
  }
  out += 'Z';
  return out;
}

// The members up to error are present in this order, with null for an unset value. The envelope,
// key_id and signature are added only when set.
std::string UpdateStatus::to_json() const {
  nlohmann::ordered_json j;
  auto opt = [](const auto& o) { return o ? nlohmann::ordered_json(*o) : nlohmann::ordered_json(); };
  j["available"] = available;
  j["current_version"] = current_version;
  j["latest_version"] = opt(latest_version);
  j["release_notes_url"] = opt(release_notes_url);
  j["download_url"] = opt(download_url);
  j["size"] = opt(size);
  j["sha256"] = opt(sha256);
  j["platform"] = platform;
  j["last_checked"] = last_checked ? nlohmann::ordered_json(format_instant(*last_checked)) : nlohmann::ordered_json();
  j["error"] = opt(error);
  // With the replace handler, text that is not valid UTF-8 gets replacement characters; the
  // default handler would throw.
  std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The envelope keeps its own (key-sorted) member order.
  auto append = [&out](std::string_view key, const std::string& value_json) {
    // Takes off the closing brace, adds the member and closes the object again: {"a":1} becomes
    // {"a":1,"k":2}. The leading comma relies on the object already having members, and the key is
    // written unescaped.
    out.pop_back();
    out += ",\"";
    out += key;
    out += "\":";
    out += value_json;
    out += '}';
  };
  auto dump = [](const auto& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  if (signed_manifest) append("signed_manifest", dump(*signed_manifest));
  if (key_id) append("key_id", dump(nlohmann::json(*key_id)));
  if (signature) append("signature", dump(nlohmann::json(*signature)));
  return out;
}

// The copy is made before the lock is released, so a caller never sees a half-replaced record.
// Readers may copy at the same time.
UpdateStatus SharedStatus::copy() const {
  std::shared_lock lock(mutex);
  return value;
}

void SharedStatus::replace(UpdateStatus fresh) {
  std::unique_lock lock(mutex);
  // A record without its own version or platform inherits the stored one. This reads the old
  // value, so it has to happen under the lock and before the assignment.
  if (fresh.current_version.empty()) fresh.current_version = value.current_version;
  if (fresh.platform.empty()) fresh.platform = value.platform;
  value = std::move(fresh);
}

std::shared_ptr<SharedStatus> new_shared_status() {
  auto s = std::make_shared<SharedStatus>();
  // No lock is needed: no other thread can hold the object before it is returned.
  s->value = UpdateStatus::initial();
  return s;
}

}  // namespace tessivar::update
