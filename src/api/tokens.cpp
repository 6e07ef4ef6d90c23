#include "src/api/tokens.h"

#include <nlohmann/json.hpp>

#include "src/json/body.h"
#include "src/security/token.h"
#include "ymradb/util/log.h"

namespace tessivar::api {

namespace {

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

}  // namespace

std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, IssueTokenRequest& r) {
  const ymradb::json::Field fields[] = {json::optional_string_field("subject", r.subject)};
  return ymradb::json::read_record(c, "struct IssueTokenRequest", fields);
}

std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, PluginStateRequest& r) {
  const ymradb::json::Field fields[] = {json::string_field("plugin_id", r.plugin_id),
                                        json::string_field("state", r.state)};
  return ymradb::json::read_record(c, "struct PluginStateRequest", fields);
}

void issue_session_token(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<IssueTokenRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  std::string subject = body->subject && !body->subject->empty() ? *body->subject : "anonymous";
  auto minted = security::token::mint(*state.token_secret, subject);
  if (!minted) {
    api_log()->error("[session/issue] {}", minted.error());
    return respond(server::Response::empty(500));
  }
  state.plugin_tokens->issue_session_token(minted->token, subject, minted->nonce);
  api_log()->info("[session/issue] minted token for subject={}", subject);
  nlohmann::ordered_json out;
  out["token"] = minted->token;
  out["subject"] = subject;
  respond(server::Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void set_plugin_state(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<PluginStateRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  if (body->state != "offline")
    return respond(server::Response::text(
        400, "plugin-state: unsupported state " + json::debug_quote(body->state) + " (only \"offline\" is accepted in v1)"));
  std::size_t n = state.plugin_tokens->revoke_plugin("plugin/" + body->plugin_id);
  api_log()->info("[plugin/state] revoked {} token(s) for plugin {} on offline transition", n, body->plugin_id);
  nlohmann::ordered_json out;
  out["revoked"] = n;
  respond(server::Response::json(200, out.dump()));
}

}  // namespace tessivar::api
