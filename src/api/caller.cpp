/*
 * Turns a request's bearer token into an answer about who is asking and what they may touch. The
 * token is verified against the plug-in token store and the subject it was minted for decides the
 * kind of caller. may_act_for then weighs that kind against an owner without looking at the
 * request again, so a handler identifies once and can check several owners.
 */
#include "src/api/caller.h"

#include "src/server/auth_middleware.h"
#include "src/server/dispatch.h"

namespace tessivar::api {

std::optional<std::string> caller_plugin_token(const server::AppState& state, const server::Request& request) {
  auto token = server::auth_middleware::bearer_token(request);
  if (!token) return std::nullopt;
  auto entry = state.plugin_tokens->verify(*token);
  if (!entry) return std::nullopt;
  // A page plug-in's session token and a plug-in host's token alike.
  if (entry->subject.starts_with("plugin:") || entry->subject.starts_with("plugin/")) return entry->subject.substr(7);
  return std::nullopt;
}

Caller identify_caller(const server::AppState& state, const server::Request& request, bool query) {
  auto token = server::auth_middleware::bearer_token(request);
  if (!token && query) token = server::auth_middleware::token_from_query(request.target);
  Caller c;
  if (!token) {
    c.refusal = std::string(server::kNoToken);
    return c;
  }
  auto entry = state.plugin_tokens->verify(*token);
  if (!entry) {
    c.refusal = std::string(server::kBadToken);
    return c;
  }
  const std::string& subject = entry->subject;
  if (subject.starts_with("plugin:") || subject.starts_with("plugin/")) {
    c.kind = Caller::Kind::Plugin;
    // Both prefixes are seven characters long, so one cut serves either: "plugin:notes" and
    // "plugin/notes" both give "notes".
    c.plugin_id = subject.substr(7);
  } else {
    c.kind = Caller::Kind::Page;
  }
  return c;
}

bool may_act_for(const server::AppState& state, const Caller& caller, const std::optional<std::string>& owner) {
  if (!owner) return true;
  switch (caller.kind) {
    case Caller::Kind::Page:
      return true;
    case Caller::Kind::Plugin:
      return caller.plugin_id == *owner;
    case Caller::Kind::Nobody:
      return state.allow_unsigned_plugins;
  }
  return false;
}

}  // namespace tessivar::api
