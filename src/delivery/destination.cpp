#include "src/delivery/destination.h"

namespace tessivar::delivery {

nlohmann::ordered_json to_json(const Destination& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["pluginID"] = d.plugin_id;
  j["pluginConfig"] = d.plugin_config;  // generic: its own members stay sorted
  j["enabled"] = d.enabled;
  return j;
}

Destination destination_from_json(const nlohmann::json& j) {
  Destination d;
  d.id = j.at("id").get<std::string>();
  d.name = j.at("name").get<std::string>();
  d.plugin_id = j.at("pluginID").get<std::string>();
  d.plugin_config = j.at("pluginConfig");
  d.enabled = j.at("enabled").get<bool>();
  return d;
}

nlohmann::ordered_json to_json(const AutoSendResponse& a) {
  nlohmann::ordered_json j;
  j["destinationIDs"] = a.destination_ids;
  j["enabled"] = a.enabled;
  return j;
}

AutoSendResponse auto_send_from_json(const nlohmann::json& j) {
  return {j.at("destinationIDs").get<std::vector<std::string>>(), j.at("enabled").get<bool>()};
}

}  // namespace tessivar::delivery
