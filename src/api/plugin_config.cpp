#include "src/api/plugin_config.h"

#include <fmt/format.h>

#include "src/api/caller.h"
#include "src/api/plugins.h"
#include "src/server/json_body.h"
#include "ymradb/util/log.h"

namespace tessivar::api {

namespace {

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

// The scope and id of the path, or the refusal.
std::expected<std::pair<std::string, std::string>, server::Response> target(const server::Request& request) {
  std::string scope(request.param("scope")), id(request.param("plugin_id"));
  if (scope != "npm" && scope != "internal")
    return std::unexpected(server::Response::text(400, "unknown plugin scope: " + scope));
  // The id becomes part of a document path: it must stay one document under its scope.
  if (!is_plugin_file_path(id)) return std::unexpected(server::Response::text(400, "invalid plugin id"));
  return std::pair{std::move(scope), std::move(id)};
}

// The Referer for the log: visible ASCII only, its query redacted (it may carry a token).
std::string loggable_referer(const server::Request& request) {
  auto referer = request.header("referer");
  if (!referer) return "<none>";
  for (char c : *referer)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "<none>";
  return server::loggable_target(*referer);
}

// The first secret-looking key of a body, at any depth (the merge reaches into nested objects).
std::optional<std::string> first_secret_key(const nlohmann::json& value) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (is_secret_key(k)) return k;
      if (auto inner = first_secret_key(v)) return inner;
    }
  } else if (value.is_array()) {
    for (const auto& v : value)
      if (auto inner = first_secret_key(v)) return inner;
  }
  return std::nullopt;
}

std::string document_path(const std::string& scope, const std::string& id) {
  return fmt::format("/plugin-configs/{}/{}.json", scope, id);
}

}  // namespace

bool is_secret_key(std::string_view name) {
  std::string key(name);
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"key", "secret", "password", "token"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

nlohmann::json mask_secrets(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) out[k] = is_secret_key(k) ? nlohmann::json(kMaskedValue) : mask_secrets(v);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(mask_secrets(v));
    return out;
  }
  return value;
}

void get_plugin_config(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto t = target(request);
  if (!t) return respond(std::move(t.error()));
  const auto& [scope, id] = *t;
  // Secrets are shown to the plug-in's own token and the pages' only: a Referer is whatever the
  // sender writes.
  auto caller = identify_caller(state, request, /*query=*/false);
  const bool from_self = caller.kind == Caller::Kind::Page || (caller.kind == Caller::Kind::Plugin && caller.plugin_id == id);
  api_log()->info("[plugin config] GET {}/{} from_self={} referer={}", scope, id, from_self, loggable_referer(request));
  auto doc = state.db->read_json(document_path(scope, id));
  if (!doc) return respond(server::Response::json(200, "{}"));
  const auto& shown = from_self ? *doc : mask_secrets(*doc);
  respond(server::Response::json(200, shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void put_plugin_config(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto t = target(request);
  if (!t) return respond(std::move(t.error()));
  const auto& [scope, id] = *t;
  auto body = json::value(request.body);
  if (!body) return respond(std::move(body.error()));
  // Every plug-in identity, page plug-in or plug-in host, writes its own document only.
  auto caller = identify_caller(state, request, /*query=*/false);
  if (caller.kind == Caller::Kind::Plugin && caller.plugin_id != id) {
    api_log()->warn("[plugin config] rejected cross-plugin write: caller={} target={}", caller.plugin_id, id);
    return respond(server::Response::text(
        403, fmt::format("plugin {} cannot write {}'s config — plugins are scoped to their own namespace",
                         caller.plugin_id, id)));
  }
  // Without a token nobody is known: such a caller (any local process) never writes a secret, so
  // it cannot swap a plug-in's key for its own or learn where a secret goes by changing it.
  if (caller.kind == Caller::Kind::Nobody && !state.allow_unsigned_plugins) {
    if (auto key = first_secret_key(*body)) {
      api_log()->warn("[plugin config] rejected secret write without a token: target={} key={}", id, *key);
      return respond(server::Response::text(
          403, fmt::format("writing the secret {} of {}'s config needs a token of the plugin or of the pages", *key, id)));
    }
  }
  // The store serialises merges into one document, so concurrent writes keep each other's keys.
  if (auto r = state.db->merge_json_doc(document_path(scope, id), *body); !r)
    return respond(server::Response::text(500, "failed to save plugin config: " + r.error()));
  api_log()->info("[plugin config] {}/{} merged", scope, id);
  respond(server::Response::empty(200));
}

}  // namespace tessivar::api
