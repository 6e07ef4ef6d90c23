#pragma once
// The event streams of the API: session events and the output of one child process.
#include <memory>

#include "src/processes/process_registry.h"
#include "src/server/app_state.h"
#include "src/server/http.h"
#include "src/server/router.h"

namespace tessivar::api {

// The stream of one child process's output over its two subscriptions: a "line" event per line
// or lost-lines note (ids 1, 2, ... across both channels), then one "close" event once both
// channels have closed.
std::shared_ptr<server::StreamBody> process_output_stream(processes::LineChannel::Receiver out,
                                                          processes::LineChannel::Receiver err);

// The session event stream: "message" events with the event's JSON, {"kind":"refresh"} for lost
// events; ends when the bus closes.
std::shared_ptr<server::StreamBody> session_event_stream(server::SessionEventBus::Receiver rx);

std::string serialize_session_event(const server::SessionEvent& event);

// GET /api/v1/processes/{id}/events
void process_events(const server::AppState& state, server::Request& request, server::Responder respond);
// GET /api/v1/sessions/events
void session_events(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
