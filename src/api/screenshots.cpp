/*
 * Serves the latest screen capture and the stored image history, and saves new images into that
 * history. The latest capture lives in a slot shared through the application state; it is copied
 * under the slot's lock, and encoding happens after the lock is released, on a blocking worker.
 * Both ways of saving, from the slot and from an upload, end in the same storing step, but only
 * the upload is checked to be a PNG first. Thumbnails are answered from the store or made on
 * demand, by a function the session routes use too.
 */
#include "src/api/screenshots.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "src/imaging/image_encoding.h"
#include "src/server/json_body.h"
#include "src/server/runtime.h"
#include "src/sessions/document.h"
#include "src/sessions/history.h"
#include "src/sessions/session_store.h"
#include "src/sessions/thumbnails.h"

namespace tessivar::api {
namespace {

using server::Response;
using sessions::api_log;

// A snapshot of the slot that stays usable after the lock is gone. When `png` is set the image is
// already encoded and is used as it stands; otherwise `rgba` has to be encoded with the width and
// height taken in the same moment.
struct CaptureCopy {
  std::optional<std::vector<std::uint8_t>> png;
  server::SharedPixels rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Copies the slot under its lock (the pixels are shared, not copied); nothing is encoded while it
// is held.
std::optional<CaptureCopy> copy_latest(const server::AppState& state) {
  std::lock_guard lock(state.latest_capture->mutex);
  const auto& slot = state.latest_capture->value;
  if (!slot) return std::nullopt;
  return CaptureCopy{slot->png, slot->rgba, slot->width, slot->height};
}

// "no-cache" because the address of the latest capture stays the same while the picture behind it
// changes.
Response png_answer(std::vector<std::uint8_t> png) {
  Response r;
  r.status = 200;
  r.headers = {{"content-type", "image/png"}, {"cache-control", "no-cache"}};
  r.body.assign(png.begin(), png.end());
  return r;
}

// Shared by both save routes. A failed save carries its own HTTP status and message, which go to
// the caller unchanged.
Response save_answer(const server::AppState& state, const store::Db& db, std::vector<std::uint8_t> bytes) {
  auto name = sessions::save_screenshot(state, db, std::move(bytes));
  if (!name) return Response::text(name.error().status, std::move(name.error().message));
  return Response::json(200, nlohmann::ordered_json{{"filename", *name}}.dump());
}

// Why `bytes` is not one whole PNG image, or nothing.
std::optional<std::string> refuse_unless_png(const std::vector<std::uint8_t>& bytes) {
  // A PNG ends with its IEND chunk, so the last twelve bytes of the input are compared with these.
  static constexpr std::uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  if (auto decoded = imaging::decode_png(bytes); !decoded) return decoded.error();
  // The size is tested first, because the subtraction from end() would leave the buffer for an
  // input shorter than twelve bytes.
  if (bytes.size() < sizeof kEnd || !std::equal(std::begin(kEnd), std::end(kEnd), bytes.end() - sizeof kEnd))
    return std::string("bytes follow the image");
  return std::nullopt;
}

// A state store without a database (the in-memory one) cannot hold session files.
Response database_missing() { return Response::text(503, "state database not available"); }

}  // namespace

// Answers 404 with no body before the first capture, at once when a PNG is at hand, and otherwise
// after encoding on a worker.
void get_latest_screenshot(const server::AppState& state, server::Request&, server::Responder respond) {
  auto copy = copy_latest(state);
  if (!copy) return respond(Response::empty(404));
  if (copy->png) return respond(png_answer(std::move(*copy->png)));
  // The copy moves into the task and shares ownership of the pixels, so a newer capture may
  // replace the slot during encoding. `respond` moves as well; this function must not use it
  // afterwards.
  server::Runtime::spawn_blocking([copy = std::move(*copy), respond = std::move(respond)] {
    auto png = imaging::encode_rgba_png(*copy.rgba, copy.width, copy.height);
    respond(png ? png_answer(std::move(*png)) : Response::empty(500));
  });
}

// Raw pixels do not tell their own size, so width and height travel in headers: a client needs the
// width to know where a row ends. Id, size and pixels are read under one lock and so belong to the
// same capture.
void get_latest_screenshot_raw(const server::AppState& state, server::Request&, server::Responder respond) {
  Response r;
  {
    std::lock_guard lock(state.latest_capture->mutex);
    const auto& slot = state.latest_capture->value;
    if (!slot) return respond(Response::empty(404));
    r.status = 200;
    r.headers = {{"content-type", "application/octet-stream"},
                 {"cache-control", "no-cache"},
                 {"X-Tessivar-Capture-ID", std::to_string(slot->capture_id)},
                 {"X-Tessivar-Width", std::to_string(slot->width)},
                 {"X-Tessivar-Height", std::to_string(slot->height)}};
    r.shared_body = slot->rgba;  // the frame itself, not a copy
  }
  respond(std::move(r));
}

// The database is checked before the capture, so a state store without one gives 503 even when
// there is nothing to save.
void save_latest_screenshot(const server::AppState& state, server::Request&, server::Responder respond) {
  auto db = state.db->database();
  if (!db) return respond(database_missing());
  auto copy = copy_latest(state);
  if (!copy) return respond(Response::text(404, "no latest screenshot available"));
  if (copy->png) return respond(save_answer(state, db, std::move(*copy->png)));
  // State and database handle are captured by copy, since the task can run after this function has
  // returned.
  server::Runtime::spawn_blocking([state, db, copy = std::move(*copy), respond = std::move(respond)] {
    auto png = imaging::encode_rgba_png(*copy.rgba, copy.width, copy.height);
    if (!png) return respond(Response::text(500, "screenshot encode failed: " + png.error()));
    respond(save_answer(state, db, std::move(*png)));
  });
}

void upload_screenshot(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<sessions::SaveScreenshotRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  auto db = state.db->database();
  if (!db) return respond(database_missing());
  // Times the base64 decoding only; the PNG check and the save are not part of the logged figure.
  auto started = std::chrono::steady_clock::now();
  auto bytes = sessions::decode_data_url(body->screenshot);
  if (!bytes) return respond(Response::text(400, "invalid screenshot base64: " + bytes.error()));
  api_log()->info("screenshot save timing: browser base64 decode {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // The bytes go to the export folder under a .png name, and a caller needs no token to send
  // them: only an image that decodes, and nothing after it, is stored.
  server::Runtime::spawn_blocking([state, db, bytes = std::move(*bytes), respond = std::move(respond)]() mutable {
    if (auto refused = refuse_unless_png(bytes)) return respond(Response::text(400, "invalid screenshot PNG: " + *refused));
    // The bytes are moved away only after the check has read them, and the lambda is mutable to
    // allow that move.
    respond(save_answer(state, db, std::move(bytes)));
  });
}

// Without a database this answers an empty list with 200, not the 503 that the save routes give.
void list_screenshots(const server::AppState& state, server::Request&, server::Responder respond) {
  auto db = state.db->database();
  auto names = db ? sessions::list_screenshots(db) : std::vector<std::string>{};
  // File names that are not valid UTF-8 get replacement characters; the library's default would
  // throw.
  respond(Response::json(200, nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void get_screenshot(const server::AppState& state, server::Request& request, server::Responder respond) {
  std::string name(request.param("filename"));
  // The name becomes part of a database path below, so it is checked before it is joined.
  if (!sessions::is_valid_filename(name)) return respond(Response::text(400, "invalid filename"));
  auto db = state.db->database();
  auto bytes = db ? store::read_file(db, "/screenshots/" + name) : std::nullopt;
  if (!bytes) return respond(Response::text(404, "screenshot " + name + " not found"));
  Response r;
  r.status = 200;
  r.headers = {{"content-type", "image/png"}};
  r.body.assign(bytes->begin(), bytes->end());
  respond(std::move(r));
}

// `respond` is used once on either path: directly for a stored thumbnail, or from the callback
// given to make_thumbnail.
void answer_thumbnail(const store::Db& db, sessions::ThumbnailJob job, const std::string& not_found,
                      server::Responder respond) {
  auto answer = [](const std::vector<std::uint8_t>& png) {
    Response r;
    r.status = 200;
    // A thumbnail may be cached for 86400 seconds, which is one day, unlike the latest capture.
    r.headers = {{"content-type", "image/png"}, {"cache-control", "public, max-age=86400"}};
    r.body.assign(png.begin(), png.end());
    return r;
  };
  // This reads job.thumbnail and therefore has to come before the job is moved into
  // make_thumbnail.
  if (auto thumb = store::read_file(db, job.thumbnail)) return respond(answer(*thumb));
  // A store failure only costs a later re-make.
  sessions::make_thumbnail(db, std::move(job), [answer, not_found, respond = std::move(respond)](
                                                   const sessions::ThumbnailOutcome& made) {
    using Kind = sessions::ThumbnailOutcome::Kind;
    // Each case sends one answer. A new Kind needs a case here, or the request would get none.
    switch (made.kind) {
      case Kind::Made: return respond(answer(*made.png));
      case Kind::Missing: return respond(Response::text(404, not_found));
      case Kind::Failed: return respond(Response::text(500, "thumbnail encode failed: " + made.error));
      case Kind::Panicked: return respond(Response::text(500, "thumbnail task panic: " + made.error));
    }
  });
}

void get_screenshot_thumbnail(const server::AppState& state, server::Request& request, server::Responder respond) {
  std::string name(request.param("filename"));
  if (!sessions::is_valid_filename(name)) return respond(Response::text(400, "invalid filename"));
  auto db = state.db->database();
  if (!db) return respond(Response::text(404, "screenshot " + name + " not found"));
  // For "a.png" the job names "/screenshots/a.png" as the image and "/screenshots/thumbs/a.png" as
  // its thumbnail. The third field is empty here; the session route puts the session id there.
  answer_thumbnail(db, {"/screenshots/" + name, "/screenshots/thumbs/" + name, {}, nullptr},
                   "screenshot " + name + " not found", std::move(respond));
}

}  // namespace tessivar::api
