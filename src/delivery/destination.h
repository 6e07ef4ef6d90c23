#pragma once
// Destination records (/config/destinations.json) and the auto-send document
// (/config/auto-send-destinations.json): their strict reading and their writing in declared
// member order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/util/json_reader.h"

namespace tessivar::delivery {

inline constexpr std::string_view kDestinationsPath = "/config/destinations.json";
inline constexpr std::string_view kAutoSendPath = "/config/auto-send-destinations.json";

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
  bool enabled = true;                       // absent in a stored document: on

  friend bool operator==(const AutoSendResponse&, const AutoSendResponse&) = default;
};

// Strict reading: every key required ("enabled" of the auto-send document may be left out), a
// key given twice refused, other keys skipped; faults carry the reader's exact texts.
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, Destination& d);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, AutoSendResponse& a);
ymradb::json::Result<std::vector<Destination>> decode_destination_list(std::string_view text);
ymradb::json::Result<AutoSendResponse> decode_auto_send(std::string_view text);

// Members in declared order: compact for answers, pretty for the stored document.
nlohmann::ordered_json to_json(const Destination& d);
nlohmann::ordered_json to_json(const std::vector<Destination>& list);
nlohmann::ordered_json to_json(const AutoSendResponse& a);
// The record as a generic JSON object (keys sorted), as the dispatcher takes it.
nlohmann::json to_plain_json(const Destination& d);

// Typed reads that throw nlohmann::json::exception on a mismatch (documents already parsed).
Destination destination_from_json(const nlohmann::json& j);
AutoSendResponse auto_send_from_json(const nlohmann::json& j);

}  // namespace tessivar::delivery
