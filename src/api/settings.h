#pragma once
// The general and session settings documents: read whole, merged from partial patches.
#include <string_view>

#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

inline constexpr std::string_view kSettingsPath = "/config/settings.json";
inline constexpr std::string_view kSessionSettingsPath = "/config/session-settings.json";
inline constexpr std::string_view kPluginSettingsRefusal =
    "plugins cannot write General settings — write to your own plugin-config namespace instead";
inline constexpr std::string_view kPluginProcessArgvRefusal =
    "plugins cannot write process_argv — approved child-process argument lists are the user's to set";

void get_settings(const server::AppState& state, server::Request& request, server::Responder respond);
void post_settings(const server::AppState& state, server::Request& request, server::Responder respond);
void get_session_settings(const server::AppState& state, server::Request& request, server::Responder respond);
void post_session_settings(const server::AppState& state, server::Request& request, server::Responder respond);
// POST /api/v1/pick-directory: the folder dialog on a thread of its own.
void pick_directory(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
