#pragma once
// Creating a session from submitted mark-up: the id, the stored files, capture-phase sending and
// the created event.
#include <expected>
#include <span>
#include <string>

#include "src/server/app_state.h"
#include "src/sessions/arriving_screenshot.h"
#include "src/sessions/requests.h"
#include "src/state/store.h"

namespace tessivar::sessions {

struct SubmitSessionResponse {
  std::string session_id;
  std::string session_path;
};

struct Failure {
  unsigned status = 500;
  std::string message;
};

// The database path of an image the server holds that a clean screenshot text names instead of
// carrying it: "/api/v1/screenshots/<name>" (the image history) or
// "/api/v1/sessions/<id>/files/<name>"; none for any other text (a data URL, base64).
std::optional<std::string> clean_screenshot_source(std::string_view text);

// Decodes every submitted image first, so a request refused with 400 stores and sends nothing;
// then stores the session's files (removing the folder again when a store fails), starts the
// capture-phase sending and sends the created event. `body`, when given, is the text the
// request's views lie in: the screenshots are decoded over their own text there (the text is
// not read again), so they need no memory of their own. `arrived`, when given, watched the body
// arrive: the screenshot it decoded (and stored ahead) is taken when it is the request's own.
std::expected<SubmitSessionResponse, Failure> create_session(const server::AppState& state, const store::Db& db,
                                                             const SubmitSessionRequest& request,
                                                             std::string* body = nullptr,
                                                             ArrivingScreenshot* arrived = nullptr);

// The watcher of a submit's body, or none when the database is not open.
std::shared_ptr<server::BodyWatcher> watch_submit_body(const server::AppState& state, const server::Request& request);

}  // namespace tessivar::sessions
