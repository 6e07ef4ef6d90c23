#include "src/api/caller.h"

#include "src/security/auth_middleware.h"

namespace tessivar::api {

std::optional<std::string> caller_plugin_token(const server::AppState& state, const server::Request& request) {
  auto token = security::auth_middleware::bearer_token(request);
  if (!token) return std::nullopt;
  auto entry = state.plugin_tokens->verify(*token);
  if (!entry) return std::nullopt;
  if (entry->subject.size() >= 7 && entry->subject.starts_with("plugin:")) return entry->subject.substr(7);
  return std::nullopt;
}

}  // namespace tessivar::api
