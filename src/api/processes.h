#pragma once
// The child-process routes: spawn, list, send and kill (the output stream is in events.h).
#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

// POST /api/v1/processes/{kind}/spawn: {"id","pid","pgid","kind","spawned_at"}.
void spawn_process(const server::AppState& state, server::Request& request, server::Responder respond);
// GET /api/v1/processes: every registered child.
void list_processes(const server::AppState& state, server::Request& request, server::Responder respond);
// POST /api/v1/processes/{id}/send: writes `data` to the child's standard input.
void send_to_process(const server::AppState& state, server::Request& request, server::Responder respond);
// POST /api/v1/processes/{id}/kill: removes the child, stops it and waits for its end.
void kill_process(const server::AppState& state, server::Request& request, server::Responder respond);

// 403 text when the caller's token is a plug-in's other than the process's owner.
std::string not_owner_refusal(std::string_view id);

}  // namespace tessivar::api
