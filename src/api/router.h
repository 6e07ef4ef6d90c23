#pragma once
// The route table of the API and the web user interface, in its three groups.
#include "src/server/app_state.h"
#include "src/server/router.h"
#include "src/server/runtime.h"

namespace tessivar::api {

// The router of the whole server: the web user interface's routes (no guard) merged with the
// API's 73 routes. Routes whose subsystem is not built yet answer 501.
server::Router build_router(const server::AppState& state, server::Runtime& runtime);

// 501 with a short text.
void not_implemented(server::Request& request, server::Responder respond);

}  // namespace tessivar::api
