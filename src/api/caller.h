#pragma once
// Telling a plug-in caller from the user interface by its bearer token.
#include <optional>
#include <string>

#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

// The plug-in id of a caller whose bearer token is a live session token minted for
// "plugin:<id>"; nothing for every other caller (the user interface). The query is not consulted.
std::optional<std::string> caller_plugin_token(const server::AppState& state, const server::Request& request);

}  // namespace tessivar::api
