#include "src/api/plugin_config.h"

#include <mutex>

#include <fmt/format.h>

#include "src/api/caller.h"
#include "src/api/plugins.h"
#include "src/security/stored_secrets.h"
#include "src/server/json_body.h"
#include "src/state/json_doc.h"
#include "ymradb/util/log.h"

namespace tessivar::api {

namespace {

namespace secrets = security::stored_secrets;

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

std::string document_path(const std::string& scope, const std::string& id) {
  return fmt::format("/plugin-configs/{}/{}.json", scope, id);
}

// Writes are serialised from their read to their write, so the re-entry rule is decided on the
// document the write changes.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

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
  const auto& shown = from_self ? *doc : secrets::masked(*doc);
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
    if (auto key = secrets::first_secret(*body)) {
      api_log()->warn("[plugin config] rejected secret write without a token: target={} key={}", id, *key);
      return respond(server::Response::text(
          403, fmt::format("writing the secret {} of {}'s config needs a token of the plugin or of the pages", *key, id)));
    }
  }
  const std::string path = document_path(scope, id);
  std::lock_guard lock(write_lock());
  // A stored secret the body leaves out is kept by the merge as if posted as the mask: kept only
  // while the configuration still sends where it did, like a destination's.
  const auto stored = state.db->read_json(path).value_or(nlohmann::json::object());
  nlohmann::json merged = secrets::masked(stored);
  state::merge_json(merged, std::move(*body));
  if (auto again = secrets::keep_masked(merged, &stored, secrets::same_places(merged, stored))) {
    api_log()->warn("[plugin config] rejected move that keeps a secret: target={} key={}", id, *again);
    return respond(server::Response::text(
        400, fmt::format("{} must be entered again: the configuration no longer sends where it did", *again)));
  }
  if (auto r = state.db->put_json(path, merged); !r)
    return respond(server::Response::text(500, "failed to save plugin config: " + r.error()));
  api_log()->info("[plugin config] {}/{} merged", scope, id);
  respond(server::Response::empty(200));
}

}  // namespace tessivar::api
