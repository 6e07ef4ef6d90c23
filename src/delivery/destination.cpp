/*
 * Converts destination and auto-send records to and from JSON. Text goes through strict readers
 * driven by field tables, while documents already parsed go through typed reads that throw. The
 * key names are repeated in the tables, the writers and the typed reads, so a change to one must
 * be made in all of them.
 */
#include "src/delivery/destination.h"

#include "src/json/fields.h"

namespace tessivar::delivery {

namespace {

namespace rj = ymradb::json;

// The overload of read_json for T does the reading and fills out by reference; the bool only marks
// success, and an error is handed on unchanged.
template <class T>
rj::Result<T> decode_record(std::string_view text) {
  T out{};
  auto r = rj::decode(text, [&](const rj::Cursor& c) -> rj::Result<bool> {
    if (auto e = read_json(c, out)) return std::unexpected(std::move(*e));
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

std::optional<rj::Error> read_json(const rj::Cursor& c, Destination& d) {
  const rj::Field fields[] = {
      json::string_field("id", d.id),
      json::string_field("name", d.name),
      json::string_field("pluginID", d.plugin_id),
      json::value_field("pluginConfig", rj::Presence::Required, d.plugin_config),
      json::bool_field("enabled", rj::Presence::Required, d.enabled),
  };
  return rj::read_record(c, "struct Destination", fields);
}

std::optional<rj::Error> read_json(const rj::Cursor& c, AutoSendResponse& a) {
  // Set before reading, so that an object that held false does not carry it over when the key is
  // absent.
  a.enabled = true;
  const rj::Field fields[] = {
      json::string_list_field("destinationIDs", a.destination_ids),
      json::bool_field("enabled", rj::Presence::Defaulted, a.enabled),
  };
  return rj::read_record(c, "struct AutoSendResponse", fields);
}

rj::Result<std::vector<Destination>> decode_destination_list(std::string_view text) {
  std::vector<Destination> list;
  auto r = rj::decode(text, [&](const rj::Cursor& c) -> rj::Result<bool> {
    auto items = c.sequence([](const rj::Cursor& item) -> rj::Result<Destination> {
      Destination d;
      if (auto e = read_json(item, d)) return std::unexpected(std::move(*e));
      return d;
    });
    if (!items) return std::unexpected(std::move(items.error()));
    // Assigned only after the whole array has been read; one bad item fails the list and no
    // partial result gets out.
    list = std::move(*items);
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return list;
}

rj::Result<AutoSendResponse> decode_auto_send(std::string_view text) { return decode_record<AutoSendResponse>(text); }

nlohmann::ordered_json to_json(const Destination& d) {
  // ordered_json keeps insertion order, so the order of these assignments is the order written.
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["pluginID"] = d.plugin_id;
  j["pluginConfig"] = d.plugin_config;  // generic: its own members stay sorted
  j["enabled"] = d.enabled;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<Destination>& list) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& d : list) array.push_back(to_json(d));
  return array;
}

nlohmann::json to_plain_json(const Destination& d) {
  // Here the keys come out sorted whatever the order of assignment: enabled, id, name,
  // pluginConfig, pluginID.
  nlohmann::json j = nlohmann::json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["pluginID"] = d.plugin_id;
  j["pluginConfig"] = d.plugin_config;
  j["enabled"] = d.enabled;
  return j;
}

Destination destination_from_json(const nlohmann::json& j) {
  // A missing key throws out_of_range and a wrong type throws type_error, so no half-filled record
  // is returned.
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
  // Starts as enabled, so {"destinationIDs":["a"]} gives one id and true. A key that is present
  // must hold a boolean; null throws.
  AutoSendResponse a{j.at("destinationIDs").get<std::vector<std::string>>(), true};
  if (auto it = j.find("enabled"); it != j.end()) a.enabled = it->get<bool>();
  return a;
}

}  // namespace tessivar::delivery
