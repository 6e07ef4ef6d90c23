#pragma once
// Destination records (/config/destinations.json) and the auto-send selection
// (/config/auto-send-destinations.json), written in their declared member order.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessivar::delivery {

struct Destination {
  std::string id;
  std::string name;
  std::string plugin_id;          // "pluginID"
  nlohmann::json plugin_config = nlohmann::json::object();  // "pluginConfig", plug-in specific
  bool enabled = true;

  friend bool operator==(const Destination&, const Destination&) = default;
};

struct AutoSendResponse {
  std::vector<std::string> destination_ids;  // "destinationIDs"
  bool enabled = false;

  friend bool operator==(const AutoSendResponse&, const AutoSendResponse&) = default;
};

// Typed JSON: members in declared order; reading throws nlohmann::json::exception on a mismatch.
nlohmann::ordered_json to_json(const Destination& d);
Destination destination_from_json(const nlohmann::json& j);
nlohmann::ordered_json to_json(const AutoSendResponse& a);
AutoSendResponse auto_send_from_json(const nlohmann::json& j);

}  // namespace tessivar::delivery
