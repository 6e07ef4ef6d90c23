#pragma once
// The stored JSON text of the application's documents and the deep merge of settings patches.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace tessivar::state {

// Pretty-printed with a 2-space indent, no line break at the end, non-ASCII written as is.
// nlohmann::json writes keys sorted; nlohmann::ordered_json keeps first-written order. A value
// the writer cannot turn into JSON (invalid UTF-8) gives the writer's own message.
std::expected<std::string, std::string> stored_json_text(const nlohmann::json& value);
std::expected<std::string, std::string> stored_json_text(const nlohmann::ordered_json& value);

// Deep merge, `base` changed in place: with both sides objects, a null member of `patch` removes
// the key, an object member merges into an existing one, anything else is set; otherwise `patch`
// replaces `base`. Arrays are replaced, never joined.
void merge_json(nlohmann::json& base, nlohmann::json patch);

}  // namespace tessivar::state
