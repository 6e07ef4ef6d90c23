#include "src/processes/records.h"

namespace tessivar::processes {

nlohmann::ordered_json to_json(const ActiveProcessRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["pid"] = r.pid;
  j["pgid"] = r.pgid ? nlohmann::ordered_json(*r.pgid) : nlohmann::ordered_json(nullptr);
  j["kind"] = r.kind;
  j["mode"] = r.mode ? nlohmann::ordered_json(*r.mode) : nlohmann::ordered_json(nullptr);
  j["plugin_id"] = r.plugin_id ? nlohmann::ordered_json(*r.plugin_id) : nlohmann::ordered_json(nullptr);
  j["spawned_at"] = r.spawned_at;
  return j;
}

ActiveProcessRecord process_record_from_json(const nlohmann::json& j) {
  ActiveProcessRecord r;
  r.id = j.at("id").get<std::string>();
  r.pid = j.at("pid").get<std::uint32_t>();
  r.kind = j.at("kind").get<std::string>();
  auto optional = [&j](const char* key) { return j.contains(key) && !j.at(key).is_null(); };
  if (optional("pgid")) r.pgid = j.at("pgid").get<std::uint32_t>();
  if (optional("mode")) r.mode = j.at("mode").get<std::string>();
  if (optional("plugin_id")) r.plugin_id = j.at("plugin_id").get<std::string>();
  if (j.contains("spawned_at")) r.spawned_at = j.at("spawned_at");
  return r;
}

}  // namespace tessivar::processes
