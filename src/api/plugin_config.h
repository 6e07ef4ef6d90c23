#pragma once
// Plug-in configuration documents: /plugin-configs/<scope>/<plugin id>.json, read masked unless
// the caller is the plug-in itself or the pages, merged on write, each plug-in writing only its own,
// and a stored secret never kept for a configuration that sends elsewhere.
#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

// GET /api/v1/plugins/{scope}/{plugin_id}/config
void get_plugin_config(const server::AppState& state, server::Request& request, server::Responder respond);
// PUT /api/v1/plugins/{scope}/{plugin_id}/config
void put_plugin_config(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
