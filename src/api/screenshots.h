#pragma once
// The latest capture and the image history: GET /api/v1/screenshot/latest[/raw],
// POST /api/v1/screenshots[/latest], GET /api/v1/screenshots/list, /{filename}, /{filename}/thumbnail.
#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

void get_latest_screenshot(const server::AppState& state, server::Request& request, server::Responder respond);
void get_latest_screenshot_raw(const server::AppState& state, server::Request& request, server::Responder respond);
void save_latest_screenshot(const server::AppState& state, server::Request& request, server::Responder respond);
void upload_screenshot(const server::AppState& state, server::Request& request, server::Responder respond);
void list_screenshots(const server::AppState& state, server::Request& request, server::Responder respond);
void get_screenshot(const server::AppState& state, server::Request& request, server::Responder respond);
void get_screenshot_thumbnail(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
