#pragma once
// Update endpoints: the last known update state, a fresh check, and the apply with its stream of
// progress lines.
#include <string_view>

#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

inline constexpr std::string_view kNoUpdateAvailable = "no update available";
inline constexpr std::string_view kApplyInProgress = "an update is already being applied";
inline constexpr std::chrono::milliseconds kExitAfterApply{500};

// GET /api/v1/update/status
void get_update_status(const server::AppState& state, server::Request& request, server::Responder respond);
// POST /api/v1/update/check: always 200; failures are inside the record.
void check_update(const server::AppState& state, server::Request& request, server::Responder respond);
// POST /api/v1/update/apply: 409 without an available update or while another apply runs; else
// 200 application/x-ndjson streaming the apply's progress lines.
void apply_update(const server::AppState& state, server::Request& request, server::Responder respond);

// The apply task: runs the apply; on failure sends one error line and the program goes on; on
// success gives up its sending end, waits 500 ms, and ends the process in order (database closed,
// server stopped) with code 0.
void update_apply_task(const server::AppState& state, update::UpdateStatus status, update::ProgressSender sender);

}  // namespace tessivar::api
