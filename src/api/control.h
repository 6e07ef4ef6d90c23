#pragma once
// Control endpoints: server info, shutdown, and the client log.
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

// Closes the database and wakes the server's graceful shutdown (the process is ended by the caller).
void begin_orderly_stop(const server::AppState& state);

// POST /api/v1/shutdown: close the database, wake the graceful shutdown, end the process 100 ms
// later (on `runtime`'s timer).
void request_shutdown(const server::AppState& state, server::Runtime& runtime, server::Request& request,
                      server::Responder respond);

// POST /api/v1/debug/log
void debug_log(const server::AppState& state, server::Request& request, server::Responder respond);

// Control characters removed, then cut to at most `max` bytes at a character boundary.
std::string sanitize_log_text(std::string_view text, std::size_t max);

}  // namespace tessivar::api
