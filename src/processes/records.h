#pragma once
// Records of child processes started for plug-ins: the list kept in /processes/active.json so that
// the next start learns which children of the previous run may still be running.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessivar::processes {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ActiveProcessRecord {
  std::string id;
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;
  std::string kind;  // "claude", "codex", "gemini", "generic" (read back as free text)
  std::optional<std::string> mode;
  std::optional<std::string> plugin_id;
  UtcTime spawned_at{};

  friend bool operator==(const ActiveProcessRecord&, const ActiveProcessRecord&) = default;
};

// RFC 3339 in UTC ending in "Z"; a fraction only when the nanoseconds are not zero, with 3, 6 or 9
// digits, the fewest that hold it exactly.
std::string format_utc(UtcTime t);
// Any RFC 3339 date and time with "Z" or a numeric offset, converted to UTC.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Members in the order id, pid, pgid, kind, mode, plugin_id, spawned_at; absent ones as null.
nlohmann::ordered_json to_json(const ActiveProcessRecord& r);

// The stored list: an array of records, each an object (members in any order, unknown ones
// ignored, none twice; mode and plugin_id may be missing or null) or an array of exactly seven
// values in member order. Any fault makes the whole document unreadable (the error says why).
std::expected<std::vector<ActiveProcessRecord>, std::string> parse_records(std::string_view text);

}  // namespace tessivar::processes
