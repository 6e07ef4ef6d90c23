#pragma once
// Index field sources: a source is a list of segments (keys, array positions, "" for every
// element, "/pattern/flags" for a regular expression) that picks values out of a parsed document.
#include <vector>

#include <nlohmann/json.hpp>

namespace ymradb::engine::source_resolver {

// Every value the segments reach, in order (objects visited in ascending key order). A source
// that names nothing yields an empty list; no segments yield a copy of the root. Never fails.
std::vector<nlohmann::json> resolve_source(const nlohmann::json& root, const std::vector<nlohmann::json>& segments);
std::vector<nlohmann::ordered_json> resolve_source(const nlohmann::ordered_json& root,
                                                   const std::vector<nlohmann::ordered_json>& segments);

}  // namespace ymradb::engine::source_resolver
