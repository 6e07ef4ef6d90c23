#include "src/api/settings.h"

#include <fmt/format.h>

#include "src/api/caller.h"
#include "src/server/json_body.h"
#include "src/server/runtime.h"
#include "ymradb/util/log.h"

namespace tessivar::api {

namespace {

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

// Whether the caller holds the pages' token (or the token guard is off): only the user, through
// the pages, decides where exports are written and which programs run.
bool from_pages(const server::AppState& state, const server::Request& request) {
  if (state.allow_unsigned_plugins) return true;
  return identify_caller(state, request, /*query=*/false).kind == Caller::Kind::Page;
}

// The first member of a settings patch that needs the pages' token.
std::optional<std::string_view> guarded_member(const nlohmann::json& patch,
                                               std::initializer_list<std::string_view> guarded) {
  if (!patch.is_object()) return std::nullopt;
  for (auto key : guarded)
    if (patch.contains(key)) return key;
  return std::nullopt;
}

// A read never fails towards the caller: a missing or unusable document reads as {}.
void answer_document(const server::AppState& state, std::string_view path, server::Responder& respond) {
  auto doc = state.db->read_json(path);
  std::string text = doc ? doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "{}";
  respond(server::Response::json(200, std::move(text)));
}

}  // namespace

void get_settings(const server::AppState& state, server::Request&, server::Responder respond) {
  answer_document(state, kSettingsPath, respond);
}

void get_session_settings(const server::AppState& state, server::Request&, server::Responder respond) {
  answer_document(state, kSessionSettingsPath, respond);
}

void post_settings(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto patch = json::value(request.body);
  if (!patch) return respond(std::move(patch.error()));
  if (auto plugin = caller_plugin_token(state, request)) {
    api_log()->warn("[settings] rejected General-settings write from plugin {}", *plugin);
    return respond(server::Response::text(403, std::string(kPluginSettingsRefusal)));
  }
  // The export folder and file name decide where the program writes every capture's bytes.
  if (auto key = guarded_member(*patch, {"screenshot_path", "screenshot_template"}); key && !from_pages(state, request)) {
    api_log()->warn("[settings] rejected {} write without the pages' token", *key);
    return respond(server::Response::text(403, fmt::format("writing {} needs the pages' token", *key)));
  }
  if (auto r = state.db->merge_json_doc(kSettingsPath, *patch); !r)
    return respond(server::Response::text(500, "failed to save settings: " + r.error()));
  api_log()->info("settings merged");
  respond(server::Response::empty(200));
}

void post_session_settings(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto patch = json::value(request.body);
  if (!patch) return respond(std::move(patch.error()));
  // The approved argument lists of child processes are the user's decision: a plug-in may not
  // approve its own.
  if (patch->is_object() && patch->contains("process_argv")) {
    if (auto plugin = caller_plugin_token(state, request)) {
      api_log()->warn("[session-settings] rejected process_argv write from plugin {}", *plugin);
      return respond(server::Response::text(403, std::string(kPluginProcessArgvRefusal)));
    }
    // Nor may a plug-in, or anyone else, approve them by leaving its token out.
    if (!from_pages(state, request)) {
      api_log()->warn("[session-settings] rejected process_argv write without the pages' token");
      return respond(server::Response::text(403, "writing process_argv needs the pages' token"));
    }
  }
  if (auto r = state.db->merge_json_doc(kSessionSettingsPath, *patch); !r)
    return respond(server::Response::text(500, "failed to save session settings: " + r.error()));
  respond(server::Response::empty(200));
}

}  // namespace tessivar::api

namespace tessivar::api {

void pick_directory(const server::AppState& state, server::Request&, server::Responder respond) {
  server::Runtime::spawn_blocking([dialog = state.folder_dialog, respond = std::move(respond)] {
    std::optional<std::string> path;
    try {
      if (!dialog) return respond(server::Response::empty(500));
      path = dialog();
    } catch (...) {
      return respond(server::Response::empty(500));  // the dialog task ended abnormally
    }
    if (!path) return respond(server::Response::empty(204));
    nlohmann::json body;
    body["path"] = *path;
    respond(server::Response::json(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  });
}

}  // namespace tessivar::api
