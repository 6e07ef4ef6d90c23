/*
 * Builds the table that ties a method and path to a handler, a guard group and the kind of body to
 * expect. Handlers get their own copy of the application state, and two also keep a reference to
 * the runtime. Registration comes first. After it, the same method and path texts are used again
 * to mark quick routes, to attach a watcher to the session submit's body, and to try a kept page
 * before the list and search handlers run. An environment variable, read once while the table is
 * built, can swap two built-in pages for files on disk.
 */
#include "src/api/router.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/api/control.h"
#include "src/api/delivery.h"
#include "src/api/destinations.h"
#include "src/api/email.h"
#include "src/api/events.h"
#include "src/api/plugin_config.h"
#include "src/api/plugin_install.h"
#include "src/api/plugins.h"
#include "src/api/processes.h"
#include "src/api/screenshots.h"
#include "src/api/sessions.h"
#include "src/api/settings.h"
#include "src/api/static_files.h"
#include "src/api/tokens.h"
#include "src/api/update.h"
#include "src/sessions/create.h"

namespace tessivar::api {

using server::BodyKind;
using server::Group;
using server::Request;
using server::Responder;


namespace {

// Test aid: with TESSIVAR_TEST_PAGES naming a folder, /overlay and /client serve its overlay.html
// and client.html, so display tests can load pages that report the shell's hook calls.
std::optional<std::filesystem::path> test_pages_dir() {
  // Only an absolute path counts. "/tmp/pages" gives a folder, while "pages", an empty value or an
  // unset variable gives nothing, and the built-in pages stay in use.
  const char* dir = std::getenv("TESSIVAR_TEST_PAGES");
  if (dir == nullptr || *dir != '/') return std::nullopt;
  return std::filesystem::path(dir);
}

// The file is opened anew for each request, so an edited page shows on the next load without a
// restart. A missing file is answered 404 and does not fall back to the built-in page. The path is
// moved into the handler, which therefore owns it for as long as the router keeps the handler.
server::Handler test_page(std::filesystem::path file) {
  return [file = std::move(file)](Request&, Responder respond) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return respond(server::Response::text(404, "Not Found"));
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The response starts without a body or text type, so the HTML content type is set here, where
    // the page is known to be HTML.
    auto r = server::Response::empty(200);
    r.body = std::move(body);
    respond(std::move(r.with_header("content-type", "text/html; charset=utf-8")));
  };
}

}  // namespace

// The state is copied into the handlers, but the runtime is held by reference in the
// hide-and-capture and shutdown handlers, so it must outlive the returned router. A new route
// needs its group chosen with care, because the group decides which guards a request passes before
// its handler runs.
server::Router build_router(const server::AppState& state, server::Runtime& runtime) {
  server::Router r;
  // Each handler holds its own copy of the state (shared handles: copies share every object).
  auto with = [&state](void (*fn)(const server::AppState&, Request&, Responder)) -> server::Handler {
    // The outer lambda holds the state by reference and is of use only during this call. The inner
    // one copies the state and the function pointer, so a handler stays valid after build_router
    // returns.
    return [state, fn](Request& req, Responder respond) { fn(state, req, std::move(respond)); };
  };

  // The web user interface.
  r.add("GET", "/", Group::None, BodyKind::None, static_files::serve_root);
  // Read once here, so changing the variable later has no effect on a running server.
  const auto pages = test_pages_dir();
  // The explicit server::Handler gives both branches of the conditional one type, since test_page
  // returns a Handler and serve_client is named directly.
  r.add("GET", "/client", Group::None, BodyKind::None,
        pages ? test_page(*pages / "client.html") : server::Handler(static_files::serve_client));
  r.add("GET", "/overlay", Group::None, BodyKind::None,
        pages ? test_page(*pages / "overlay.html") : server::Handler(static_files::serve_overlay));
  r.add("GET", "/static/{*path}", Group::None, BodyKind::None, static_files::serve_static);

  // A: read-only routes, no guard.
  constexpr auto A = Group::ReadOnly;
  r.add("GET", "/api/v1/server/info", A, BodyKind::None, with(get_server_info));
  r.add("GET", "/api/v1/update/status", A, BodyKind::None, with(get_update_status));
  // The paths for reading processes sit in this group, while spawn, send and kill on the same
  // prefix are in group C below.
  r.add("GET", "/api/v1/processes", A, BodyKind::None, with(list_processes));
  r.add("GET", "/api/v1/processes/{id}/events", A, BodyKind::None, with(process_events));
  r.add("GET", "/api/v1/sessions/list", A, BodyKind::None, with(list_sessions));
  r.add("GET", "/api/v1/sessions/events", A, BodyKind::None, with(session_events));
  r.add("GET", "/api/v1/sessions/search", A, BodyKind::None, with(search_sessions));
  r.add("GET", "/api/v1/sessions/{session_id}/meta", A, BodyKind::None, with(get_session_meta));
  // The names in braces are the ones the handlers ask request.param for, here "session_id" and
  // "file_path". Renaming one in the pattern means changing the handler too. The starred name
  // takes the rest of the path, so a file in a subfolder of the session can be asked for.
  r.add("GET", "/api/v1/sessions/{session_id}/files/{*file_path}", A, BodyKind::None, with(get_session_file));
  r.add("GET", "/api/v1/sessions/{session_id}/thumbnail", A, BodyKind::None, with(get_session_thumbnail));
  r.add("GET", "/api/v1/screenshots/list", A, BodyKind::None, with(list_screenshots));
  // "/api/v1/screenshots/list" fits this pattern as well as its own, so the table relies on the
  // router preferring the literal segment.
  r.add("GET", "/api/v1/screenshots/{filename}", A, BodyKind::None, with(get_screenshot));
  r.add("GET", "/api/v1/screenshots/{filename}/thumbnail", A, BodyKind::None, with(get_screenshot_thumbnail));
  r.add("GET", "/api/v1/screenshot/latest", A, BodyKind::None, with(get_latest_screenshot));
  r.add("GET", "/api/v1/screenshot/latest/raw", A, BodyKind::None, with(get_latest_screenshot_raw));
  r.add("GET", "/api/v1/plugins/list", A, BodyKind::None, with(list_plugins));
  r.add("GET", "/api/v1/plugins/search", A, BodyKind::None, with(search_plugins));
  r.add("GET", "/api/v1/destinations", A, BodyKind::None, with(list_destinations));
  r.add("GET", "/api/v1/auto-send", A, BodyKind::None, with(get_auto_send));
  r.add("GET", "/api/v1/hotkey/captured", A, BodyKind::None, with(get_captured_hotkey));
  r.add("GET", "/api/v1/channels/list", A, BodyKind::None, with(list_channels));
  r.add("GET", "/api/v1/overlay/pending-edit", A, BodyKind::None, with(get_pending_edit));
  r.add("GET", "/api/v1/plugins/{scope}/{plugin_id}/{*file_path}", A, BodyKind::None, with(get_plugin_file));

  // B: main API routes, behind the origin guard. Among them, marked C, the changes that say where
  // the program writes files, sends mail and connects (destinations, the auto-send list, the e-mail
  // configuration): a caller without a token may read these, not change or use them.
  constexpr auto B = Group::Main;
  // Group C routes are listed in two places: here, next to the group B routes of the same subject,
  // and in the block of their own further down. Look at the group argument, not at the position in
  // the list, to learn how a route is guarded.
  constexpr auto C = Group::Dangerous;
  r.add("POST", "/api/v1/sessions", B, BodyKind::Json, with(submit_session));
  r.add("POST", "/api/v1/screenshots", B, BodyKind::Json, with(upload_screenshot));
  // Takes no body because the picture is already in memory: the handler saves the latest capture.
  // The route above it takes the picture from the request as JSON.
  r.add("POST", "/api/v1/screenshots/latest", B, BodyKind::None, with(save_latest_screenshot));
  r.add("POST", "/api/v1/sessions/{session_id}/ocr-text", B, BodyKind::Json, with(set_ocr_text));
  r.add("POST", "/api/v1/sessions/{session_id}/enrich", B, BodyKind::Json, with(enrich_session));
  // Passed on as plain bytes because the body is optional. dispatch_session looks at the content
  // type itself: without one it uses default options, and with one that is not JSON it answers
  // 415.
  r.add("POST", "/api/v1/sessions/{session_id}/dispatch", B, BodyKind::Bytes, with(dispatch_session));
  r.add("POST", "/api/v1/sessions/{session_id}/download", B, BodyKind::None, with(download_session));
  r.add("DELETE", "/api/v1/sessions/{session_id}", B, BodyKind::None, with(delete_session));
  // These settings reads are GET routes but belong to group B, so the origin guard applies to
  // them, unlike the reads in group A.
  r.add("GET", "/api/v1/settings", B, BodyKind::None, with(get_settings));
  r.add("POST", "/api/v1/settings", B, BodyKind::Json, with(post_settings));
  r.add("GET", "/api/v1/session-settings", B, BodyKind::None, with(get_session_settings));
  r.add("POST", "/api/v1/session-settings", B, BodyKind::Json, with(post_session_settings));
  r.add("POST", "/api/v1/pick-directory", B, BodyKind::None, with(pick_directory));
  r.add("POST", "/api/v1/destinations", C, BodyKind::Json, with(create_destination));
  r.add("PUT", "/api/v1/destinations/{id}", C, BodyKind::Json, with(update_destination));
  r.add("DELETE", "/api/v1/destinations/{id}", B, BodyKind::None, with(delete_destination));
  r.add("POST", "/api/v1/destinations/{id}/send", C, BodyKind::Json, with(send_to_destination));
  r.add("PUT", "/api/v1/auto-send", C, BodyKind::Json, with(set_auto_send));
  r.add("GET", "/api/v1/email/config", B, BodyKind::None, with(get_email_config));
  r.add("PUT", "/api/v1/email/config", C, BodyKind::Json, with(put_email_config));
  // The helper `with` accepts only a pointer to a function of exactly three parameters. A direct
  // call in a lambda also works when the function's declared signature differs.
  r.add("POST", "/api/v1/email/test", C, BodyKind::Json,
        [state](Request& req, Responder respond) { send_test_email(state, req, std::move(respond)); });
  r.add("GET", "/api/v1/plugins/{scope}/{plugin_id}/config", B, BodyKind::None, with(get_plugin_config));
  r.add("PUT", "/api/v1/plugins/{scope}/{plugin_id}/config", B, BodyKind::Json, with(put_plugin_config));
  r.add("PUT", "/api/v1/plugins/{scope}/{plugin_id}/{*file_path}", B, BodyKind::Bytes, with(put_plugin_file));
  r.add("POST", "/api/v1/overlay/hide", B, BodyKind::OptionalJson, with(hide_overlay));
  r.add("POST", "/api/v1/overlay/show", B, BodyKind::None, with(show_overlay));
  // Written out because the handler needs the runtime as a fourth argument. The state is copied,
  // the runtime only referred to.
  r.add("POST", "/api/v1/client/hide-and-capture", B, BodyKind::None, [state, &runtime](Request& req, Responder respond) {
    hide_client_and_capture(state, runtime, req, std::move(respond));
  });
  r.add("POST", "/api/v1/client/show", B, BodyKind::None, with(show_client));
  r.add("POST", "/api/v1/hotkey", B, BodyKind::Json, with(set_hotkey));
  r.add("POST", "/api/v1/hotkey/suspend", B, BodyKind::Json, with(set_hotkey_suspended));
  r.add("POST", "/api/v1/autostart", B, BodyKind::Json, with(set_autostart));
  r.add("POST", "/api/v1/overlay/edit", B, BodyKind::Json, with(edit_overlay));
  r.add("POST", "/api/v1/debug/log", B, BodyKind::Json, with(debug_log));
  r.add("POST", "/api/v1/update/check", B, BodyKind::None, with(check_update));
  r.add("POST", "/api/v1/update/apply", B, BodyKind::None, with(apply_update));
  r.add("POST", "/api/v1/template/render", B, BodyKind::Json, with(render_template));
  // This route and the plug-in token route below are the two that pass true for launch_secret; the
  // others leave that argument at its default.
  r.add("POST", "/api/v1/_session/issue", B, BodyKind::Json, with(issue_session_token), /*launch_secret=*/true);
  r.add("POST", "/api/v1/plugins/install", B, BodyKind::Json, with(install_plugin));
  r.add("POST", "/api/v1/plugins/install-from-source", B, BodyKind::Json, with(install_plugin_from_source));
  r.add("POST", "/api/v1/plugins/uninstall", B, BodyKind::Json, with(uninstall_plugin));
  r.add("POST", "/api/v1/plugin/issue-token", B, BodyKind::Json, with(issue_plugin_token), /*launch_secret=*/true);

  // C: dangerous routes, behind the origin guard and then the token guard.
  r.add("POST", "/api/v1/deliver/http", C, BodyKind::Json, with(deliver_http));
  r.add("POST", "/api/v1/deliver/command", C, BodyKind::Json, with(deliver_command));
  r.add("POST", "/api/v1/deliver/file", C, BodyKind::Json, with(deliver_file));
  // Channels carry every session's screen text to assistants: only token holders (the plug-in
  // hosts, the pages) may listen on or feed one.
  r.add("GET", "/api/v1/channels/events", C, BodyKind::None, with(channel_events));
  r.add("POST", "/api/v1/channels/send", C, BodyKind::Json, with(send_to_channels));
  // The segment after "processes" is a kind when spawning and an id afterwards. The spawn answer
  // carries the id that the send and kill routes then take.
  r.add("POST", "/api/v1/processes/{kind}/spawn", C, BodyKind::Json, with(spawn_process));
  r.add("POST", "/api/v1/processes/{id}/send", C, BodyKind::Json, with(send_to_process));
  r.add("POST", "/api/v1/processes/{id}/kill", C, BodyKind::None, with(kill_process));
  // Like hide-and-capture, this needs the runtime, so it cannot go through `with`.
  r.add("POST", "/api/v1/shutdown", C, BodyKind::None,
        [state, &runtime](Request& req, Responder respond) { request_shutdown(state, runtime, req, std::move(respond)); });
  r.add("PATCH", "/api/v1/plugin/state", C, BodyKind::Json, with(set_plugin_state));

  // Routes that answer from memory, a small document or a flag for a shell worker run on the
  // server's own threads; every other runs on the handler pool.
  for (auto [method, path] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"GET", "/"},
           {"GET", "/client"},
           {"GET", "/overlay"},
           {"GET", "/static/{*path}"},
           {"GET", "/api/v1/server/info"},
           {"GET", "/api/v1/update/status"},
           {"GET", "/api/v1/processes"},
           {"GET", "/api/v1/processes/{id}/events"},
           {"GET", "/api/v1/sessions/events"},
           {"GET", "/api/v1/hotkey/captured"},
           {"GET", "/api/v1/channels/list"},
           {"GET", "/api/v1/channels/events"},
           {"GET", "/api/v1/overlay/pending-edit"},
           {"GET", "/api/v1/settings"},
           {"GET", "/api/v1/session-settings"},
           {"POST", "/api/v1/overlay/hide"},
           {"POST", "/api/v1/overlay/show"},
           {"POST", "/api/v1/client/show"},
           {"POST", "/api/v1/hotkey"},
           {"POST", "/api/v1/hotkey/suspend"},
           {"POST", "/api/v1/autostart"},
           {"POST", "/api/v1/overlay/edit"},
           {"POST", "/api/v1/debug/log"},
       })
    r.mark_quick(method, path);
  // A page of sessions kept from an earlier request is sent at once.
  // A submit's screenshot is decoded and stored while its body arrives.
  r.watch_body("POST", "/api/v1/sessions",
               [state](const Request& req) { return sessions::watch_submit_body(state, req); });
  // kept_session_list returns nothing when no kept page fits, and the request then goes on to
  // list_sessions. The list route is left out of the quick routes above because building a page
  // reads the database.
  r.answer_quickly_when("GET", "/api/v1/sessions/list",
                        [state](Request& req) { return kept_session_list(state, req); });
  // Only a search without text can be answered here, since it equals a page of the plain list. A
  // search with text yields nothing from kept_session_search and is left to search_sessions.
  r.answer_quickly_when("GET", "/api/v1/sessions/search",
                        [state](Request& req) { return kept_session_search(state, req); });
  return r;
}

}  // namespace tessivar::api
