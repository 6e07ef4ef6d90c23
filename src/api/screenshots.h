#pragma once
// The latest capture and the image history: GET /api/v1/screenshot/latest[/raw],
// POST /api/v1/screenshots[/latest], GET /api/v1/screenshots/list, /{filename}, /{filename}/thumbnail.
#include <string>

#include "src/state/store.h"
#include "src/server/app_state.h"
#include "src/server/http.h"
#include "src/sessions/thumbnails.h"

namespace tessivar::api {

void get_latest_screenshot(const server::AppState& state, server::Request& request, server::Responder respond);
void get_latest_screenshot_raw(const server::AppState& state, server::Request& request, server::Responder respond);
void save_latest_screenshot(const server::AppState& state, server::Request& request, server::Responder respond);
void upload_screenshot(const server::AppState& state, server::Request& request, server::Responder respond);
void list_screenshots(const server::AppState& state, server::Request& request, server::Responder respond);
void get_screenshot(const server::AppState& state, server::Request& request, server::Responder respond);
void get_screenshot_thumbnail(const server::AppState& state, server::Request& request, server::Responder respond);

// Answers the stored thumbnail; without one, has it made from the image (320 pixels at most,
// sessions::make_thumbnail), which stores it for the next request. A missing image is 404
// `not_found`.
void answer_thumbnail(const store::Db& db, sessions::ThumbnailJob job, const std::string& not_found,
                      server::Responder respond);

}  // namespace tessivar::api
