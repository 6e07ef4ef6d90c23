/*
 * Writes JSON values as text and merges patches into them. Both public overloads share one
 * template, so sorted and ordered values get the same layout, and the writer's exceptions come
 * back as error strings.
 */
#include "src/state/json_doc.h"

namespace tessivar::state {
namespace {

template <typename Json>
std::expected<std::string, std::string> dump(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<std::string, std::string> stored_json_text(const nlohmann::json& value) { return dump(value); }
std::expected<std::string, std::string> stored_json_text(const nlohmann::ordered_json& value) { return dump(value); }

void merge_json(nlohmann::json& base, nlohmann::json patch) {
  if (!base.is_object() || !patch.is_object()) {
    base = std::move(patch);
    return;
  }
  for (auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      base.erase(key);
    } else if (auto it = base.find(key); it != base.end()) {
      // {"a":{"x":1}} patched with {"a":{"y":2,"x":null}} recurses here and ends as {"a":{"y":2}}.
      merge_json(*it, std::move(value));
    } else {
      base[key] = std::move(value);
    }
  }
}

}  // namespace tessivar::state
