#pragma once
// Minting session tokens and taking a plug-in offline.
#include <optional>
#include <string>

#include "src/server/app_state.h"
#include "ymradb/util/json_reader.h"
#include "src/server/http.h"

namespace tessivar::api {

struct IssueTokenRequest {
  std::optional<std::string> subject;
};

struct PluginStateRequest {
  std::string plugin_id;
  std::string state;
};

std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, IssueTokenRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, PluginStateRequest& r);

// POST /api/v1/_session/issue (behind the launch secret): {"token", "subject"}.
void issue_session_token(const server::AppState& state, server::Request& request, server::Responder respond);
// POST /api/v1/plugin/issue-token (behind the launch secret): a 24-hour token for an installed
// npm plug-in whose signed manifest checks out: {"token", "plugin_id", "ttl_secs"}.
void issue_plugin_token(const server::AppState& state, server::Request& request, server::Responder respond);
// PATCH /api/v1/plugin/state: {"revoked": n}.
void set_plugin_state(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
