#pragma once
// The start-up migration of destination templates: single-brace placeholders inside the quoted
// arguments of EACH(...) become "{{ name }}".
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessivar::app {

// Rewrites the string literals that follow "EACH(" in one template text.
std::string rewrite_each_literals(std::string_view text);

// Rewrites pluginConfig.template and pluginConfig.subject of every destination in the array, in
// place; returns the number of fields changed (0 for anything but an array).
int migrate_destination_list(nlohmann::json& destinations);

}  // namespace tessivar::app
