#pragma once
// Plug-in configuration documents: /plugin-configs/<scope>/<plugin id>.json, read masked unless
// the caller is the plug-in itself or the pages, merged on write, each plug-in writing only its own.
#include <nlohmann/json.hpp>

#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

inline constexpr std::string_view kMaskedValue = "--------";

// Whether a member of that name holds a secret: its lower-cased key holds "key", "secret",
// "password" or "token".
bool is_secret_key(std::string_view key);

// Every member whose lower-cased key holds "key", "secret", "password" or "token" becomes
// kMaskedValue, whatever its value; everything else is masked recursively.
nlohmann::json mask_secrets(const nlohmann::json& value);

// GET /api/v1/plugins/{scope}/{plugin_id}/config
void get_plugin_config(const server::AppState& state, server::Request& request, server::Responder respond);
// PUT /api/v1/plugins/{scope}/{plugin_id}/config
void put_plugin_config(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
