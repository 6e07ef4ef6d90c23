#pragma once
// The route table of the API and the web user interface, in its three groups.
#include "src/server/app_state.h"
#include "src/server/router.h"
#include "src/server/runtime.h"

namespace tessivar::api {

// The router of the whole server: the web user interface's routes (no guard) merged with the
// API's routes, each in its group (docs/ARCHITECTURE.md, "Who may call a route").
server::Router build_router(const server::AppState& state, server::Runtime& runtime);

}  // namespace tessivar::api
