#pragma once
// The start-up migration of destination templates: single-brace placeholders "{name}" in the
// "template" and "subject" of every destination's pluginConfig become "{{ name }}".
#include <nlohmann/json.hpp>

namespace tessivar::app {

// Rewrites pluginConfig.template and pluginConfig.subject of every destination in the array, in
// place; returns the number of fields changed (0 for anything but an array).
int migrate_destination_list(nlohmann::json& destinations);

}  // namespace tessivar::app
