#pragma once
// Dispatching a session: the 2 s de-duplication of requests and the background task that waits
// for enrichment, runs the processed-phase sending, records dispatched_at and announces it.
#include <chrono>
#include <string>

#include "src/delivery/delivery_record.h"
#include "src/server/app_state.h"
#include "src/state/store.h"

namespace tessivar::sessions {

// Records the call in the dedup map; false when an accepted call of the same id is under 2 s old.
bool accept_dispatch(const server::AppState& state, const std::string& session_id);

// The background task (started by the handler, never awaited).
void dispatch_task(const server::AppState& state, store::Db db, std::string session_id, bool skip_wait);

// Keeps what the sends of the session did in its document (delivery_record.h) and announces a
// failed send on the session event stream. A session deleted meanwhile is left alone.
void record_delivery(const server::AppState& state, const store::Db& db, const std::string& session_id,
                     const delivery::SendOutcome& outcome);

// A duration as "1.25s", "250.5ms", "12µs" or "7ns" (the largest fitting unit, no trailing zeros).
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace tessivar::sessions
