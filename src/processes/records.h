#pragma once
// Records of child processes started for plug-ins (/processes/active.json).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tessivar::processes {

struct ActiveProcessRecord {
  std::string id;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> pgid;
  std::string kind;  // "claude", "codex", "gemini", "generic"
  std::optional<std::string> mode;
  std::optional<std::string> plugin_id;
  nlohmann::json spawned_at;  // as the spawner wrote it

  friend bool operator==(const ActiveProcessRecord&, const ActiveProcessRecord&) = default;
};

// Members in the order id, pid, pgid, kind, mode, plugin_id, spawned_at; reading throws
// nlohmann::json::exception when id, pid or kind is missing or of the wrong type.
nlohmann::ordered_json to_json(const ActiveProcessRecord& r);
ActiveProcessRecord process_record_from_json(const nlohmann::json& j);

}  // namespace tessivar::processes
