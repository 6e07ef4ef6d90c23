#pragma once
// Telling a plug-in caller from the user interface by its bearer token.
#include <optional>
#include <string>

#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

// The plug-in id of a caller whose bearer token is a live token minted for "plugin:<id>" (a page
// plug-in) or "plugin/<id>" (a plug-in host); nothing for every other caller (the user interface).
// The query is not consulted.
std::optional<std::string> caller_plugin_token(const server::AppState& state, const server::Request& request);

// Who presents the request's token, for the checks that keep one plug-in out of another's
// processes and configuration. A plug-in is any token minted for "plugin:<id>" (a page plug-in)
// or "plugin/<id>" (a plug-in host); every other live token is the user interface's.
struct Caller {
  enum class Kind { Nobody, Page, Plugin };
  Kind kind = Kind::Nobody;
  std::string plugin_id;  // with Kind::Plugin
  // With Kind::Nobody: the token guard's refusal for this request (no token, or a dead one).
  std::string refusal;
};
// The bearer token, else (with `query`, for event streams) the `token` query parameter.
Caller identify_caller(const server::AppState& state, const server::Request& request, bool query);

// Whether a caller may act on what belongs to `owner` (a plug-in id, or nothing for the user
// interface's own): the owner's token or the page's; without a token only when the guard lets
// every request through (--dev-mode --unsafe-allow-unsigned-plugins).
bool may_act_for(const server::AppState& state, const Caller& caller, const std::optional<std::string>& owner);

}  // namespace tessivar::api
