#pragma once
// Control endpoints: server info, shutdown, the client log, and the window, capture, hotkey and
// autostart requests the shell's workers carry out (a handler records the request, raises the
// worker's signal and answers at once).
#include <string>
#include <string_view>

#include "src/server/app_state.h"
#include "src/server/http.h"
#include "src/server/runtime.h"

namespace tessivar::api {

// The server's fixed address, as server info reports it.
inline constexpr std::string_view kServerUrl = "http://127.0.0.1:9500";
// What the client log keeps of a line (longer texts are cut).
inline constexpr std::size_t kClientLogMessageMax = 8192;
inline constexpr std::size_t kClientLogSourceMax = 128;

// GET /api/v1/server/info
void get_server_info(const server::AppState& state, server::Request& request, server::Responder respond);
std::string server_info_json(const server::AppState& state);

// The way out that a request asks for (the shutdown route, an applied update): wakes the server's
// graceful shutdown, stops in order (server::stop_in_order), logs `farewell` (when not empty) and
// ends the process with 0. Blocks; the request that asked is answered before the database closes.
void stop_for_request(const server::AppState& state, std::string_view farewell);

// POST /api/v1/shutdown: answers 200 and, on a thread of its own, stops for the request.
void request_shutdown(const server::AppState& state, server::Runtime& runtime, server::Request& request,
                      server::Responder respond);

// POST /api/v1/debug/log
void debug_log(const server::AppState& state, server::Request& request, server::Responder respond);

// Window and capture requests.
void show_overlay(const server::AppState& state, server::Request& request, server::Responder respond);
void hide_overlay(const server::AppState& state, server::Request& request, server::Responder respond);
void edit_overlay(const server::AppState& state, server::Request& request, server::Responder respond);
void get_pending_edit(const server::AppState& state, server::Request& request, server::Responder respond);
void show_client(const server::AppState& state, server::Request& request, server::Responder respond);
// Checks the monitors, raises the client hide, and 400 ms later (on `runtime`'s timer) the
// overlay show, then answers 202.
void hide_client_and_capture(const server::AppState& state, server::Runtime& runtime, server::Request& request,
                             server::Responder respond);

// Hotkey and autostart requests.
void set_hotkey(const server::AppState& state, server::Request& request, server::Responder respond);
void set_hotkey_suspended(const server::AppState& state, server::Request& request, server::Responder respond);
void get_captured_hotkey(const server::AppState& state, server::Request& request, server::Responder respond);
void set_autostart(const server::AppState& state, server::Request& request, server::Responder respond);

// Control characters removed, then cut to at most `max` bytes at a character boundary.
std::string sanitize_log_text(std::string_view text, std::size_t max);

}  // namespace tessivar::api
