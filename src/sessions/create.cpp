/*
 * Turns a submit request into a stored session and starts the work that follows it. While the body
 * still arrives, watch_submit_body supplies a watcher; create_session later asks it for the
 * finished screenshot and its chunk keys, or decodes the text itself. Decoding comes first, then
 * one transaction around every file, then deferred indexing, capture-phase sending and the created
 * event, which start only after the commit succeeded. Image data is passed on as spans, so the
 * request body, the watcher and the pooled buffers must outlive the storing; background tasks get
 * copies instead.
 */
#include "src/sessions/create.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <span>

#include "src/delivery/auto_send.h"
#include "src/server/query.h"
#include "src/sessions/dispatch.h"
#include "src/sessions/document.h"
#include "src/sessions/session_store.h"
#include "ymradb/index/index_store.h"
#include "ymradb/index/indexing_pipeline.h"
#include "ymradb/tree/directory_ops.h"

namespace tessivar::sessions {
namespace {

using Steady = std::chrono::steady_clock;
namespace auto_send = delivery::auto_send;

// Whole milliseconds, rounded down: 1.9 ms is logged as 1.
long long ms_since(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

// Undoes a half-stored session: its folder and everything in it.
void remove_partial(const store::Db& db, const std::string& path) {
  // A failed removal is only logged, because the caller is already returning the store error that
  // led here.
  if (auto r = delete_tree(db, path); !r) api_log()->warn("failed to remove incomplete session {}: {}", path, r.error());
}

// Runs in the background after create_session has returned, so it owns the document, the image and
// the destinations. The outcome goes through record_delivery, which reads the stored document
// again; `doc` itself is handed to the sending and not written back.
void capture_phase_auto_send_task(const server::AppState& state, store::Db db, std::string id, nlohmann::json doc,
                                  std::vector<std::uint8_t> screenshot, std::vector<delivery::Destination> destinations) {
  auto started = Steady::now();
  auto outcome = auto_send::dispatch_auto_send(std::move(destinations), db, state.channels, id, std::move(doc),
                                               std::move(screenshot), auto_send::AutoSendPhase::Capture);
  record_delivery(state, db, id, outcome);
  api_log()->debug("submit timing: {} capture-phase auto-send task {} ms", id, ms_since(started));
}

// One commit for the session's files: they become durable together, before the answer. The
// transaction is this request's own; other requests commit on their own meanwhile.
class Commit {
 public:
  // Keeps a reference to the caller's handle, so that handle must outlive this object.
  explicit Commit(const store::Db& db) : db_(db) { db_->begin_transaction(); }
  // Covers the early returns: they call remove_partial first, so the transaction ends with the
  // folder's removal inside it. The result is dropped because those paths already report an error
  // of their own.
  ~Commit() { (void)end(); }
  Commit(const Commit&) = delete;
  Commit& operator=(const Commit&) = delete;
  // Fails when the files may not have reached the disk.
  ymradb::engine::Result<void> end() {
    // A second call does nothing and reports success. The flag is cleared before the database
    // call, so a failed end is not repeated by the destructor.
    if (!open_) return {};
    open_ = false;
    return db_->end_transaction();
  }

 private:
  const store::Db& db_;
  bool open_ = true;
};

// A view, not a copy: it holds as long as the string is neither changed nor destroyed.
std::span<const std::uint8_t> as_bytes(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A name that reaches the database through a URL: no "/", "\" or "..".
bool plain_name(std::string_view name) {
  // Must be given the name after percent-decoding, since "%2F" becomes a "/" only then. The ".."
  // test looks anywhere in the name, so "a..b" is refused too.
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// The data URL `text` decoded: over its own text when that lies in `body`, else into `room`.
std::expected<std::span<const std::uint8_t>, std::string> decode_image(std::string* body, std::string_view text,
                                                                       server::PooledBuffer& room) {
  // std::less orders pointers even when they belong to different objects, where the built-in <
  // promises no useful answer; `text` may well lie outside `body`.
  const std::less<const char*> before;
  // Both ends must lie within the body, and a text that ends exactly at the body's end still
  // counts. The pointer is rebuilt from body->data() because decoding in place needs writable
  // memory and a string_view gives only const access.
  if (body && !text.empty() && !before(text.data(), body->data()) &&
      !before(body->data() + body->size(), text.data() + text.size()))
    return decode_data_url_in_place(std::span(body->data() + (text.data() - body->data()), text.size()));
  // Four base64 symbols give three bytes, and the extra 3 covers a last incomplete quad: 10
  // symbols give 10 / 4 * 3 + 3 = 9 bytes of room for at most 7 decoded. The returned span points
  // into `room`, which the caller has to keep alive.
  auto& out = room.room_for(text.size() / 4 * 3 + 3);
  if (auto fault = decode_data_url_into(text, out)) return std::unexpected(std::move(*fault));
  return as_bytes(out);
}

}  // namespace

// Maps "/api/v1/sessions/session-1/files/screenshot.png" to "/sessions/session-1/screenshot.png".
// With no result, create_session goes on to treat the text as image data, so a refused name ends
// there as a decoding warning and not as a file read.
std::optional<std::string> clean_screenshot_source(std::string_view text) {
  constexpr std::string_view kHistory = "/api/v1/screenshots/";
  constexpr std::string_view kSessions = "/api/v1/sessions/";
  if (text.starts_with(kHistory)) {
    const std::string name = server::percent_decode(text.substr(kHistory.size()));
    if (!plain_name(name)) return std::nullopt;
    return "/screenshots/" + name;
  }
  if (text.starts_with(kSessions)) {
    std::string_view rest = text.substr(kSessions.size());
    const auto slash = rest.find("/files/");
    if (slash == std::string_view::npos) return std::nullopt;
    // Split first, decoded afterwards: an encoded slash inside the id cannot move the place where
    // id and file name part.
    const std::string id = server::percent_decode(rest.substr(0, slash));
    // 7 is the length of "/files/".
    const std::string file = server::percent_decode(rest.substr(slash + 7));
    if (!plain_name(id) || !plain_name(file)) return std::nullopt;
    return "/sessions/" + id + "/" + file;
  }
  return std::nullopt;
}

std::shared_ptr<server::BodyWatcher> watch_submit_body(const server::AppState& state, const server::Request& request) {
  auto db = state.db->database();
  if (!db) return nullptr;
  // The declared length sizes the watcher's output buffer, so without a readable one there is no
  // watcher. That costs just the head start: create_session works the same with a null `arrived`.
  const auto length = request.header("content-length");
  std::size_t size = 0;
  if (!length || std::from_chars(length->data(), length->data() + length->size(), size).ec != std::errc()) return nullptr;
  return std::make_shared<ArrivingScreenshot>(std::move(db), state.buffers, size);
}

StampReservation::Ticket reserve_session_stamp(const server::AppState& state, const store::Db& db) {
  // One reservation shared by all requests of the process, so two submits in the same millisecond
  // meet in the same object. The callback tells it which stamps already belong to a stored session
  // folder.
  static StampReservation reservation;
  return reservation.reserve(state.clock->now_ms(), [&](std::int64_t ms) {
    auto exists = ymradb::engine::directory_ops::exists(*db, "/sessions/session-" + utc_stamp(ms));
    return exists && *exists;
  });
}

std::expected<SubmitSessionResponse, Failure> create_session(const server::AppState& state, const store::Db& db,
                                                             const SubmitSessionRequest& request, std::string* body,
                                                             ArrivingScreenshot* arrived) {
  // The id is held until the session's folder exists.
  const auto ticket = reserve_session_stamp(state, db);
  const std::string id = "session-" + utc_stamp(ticket.stamp());
  const std::string path = "/sessions/" + id;
  const auto total = Steady::now();
  api_log()->info("submitting session: {}", id);

  // Every image is decoded before anything is stored or sent. The two screenshots are decoded
  // over their own text in the request's body, or else into buffers kept from earlier requests,
  // which go back when creation ends.
  auto step = Steady::now();
  // Declared before the span that may point into it, and kept until the function returns because
  // the stores and the copy for sending still read that span.
  server::PooledBuffer screenshot_room(state.buffers, 0);
  // This call has to come before any decode_image on the body: it joins the watcher's thread,
  // which reads the same bytes that decoding in place overwrites. It also compares addresses, so
  // request.screenshot must still be a view into the body the watcher saw.
  const auto early = arrived ? arrived->decoded(request.screenshot) : std::nullopt;
  auto screenshot = early ? *early : decode_image(body, request.screenshot, screenshot_room);
  if (!screenshot) return std::unexpected(Failure{400, "invalid screenshot base64: " + screenshot.error()});
  api_log()->debug("submit timing: {} screenshot decode {} ms ({} bytes)", id, ms_since(step), screenshot->size());

  server::PooledBuffer clean_decoded(state.buffers, 0);
  // Stays empty when the page sent no clean image, or when it could not be read or decoded; that
  // is logged and the submit goes on without the file.
  std::optional<std::span<const std::uint8_t>> clean;
  if (request.clean_screenshot) {
    step = Steady::now();
    // The page may name an image the server holds (its image history, a session's file) instead
    // of sending it again.
    if (auto source = clean_screenshot_source(*request.clean_screenshot)) {
      // The file's size, or 0 when unknown, sizes the buffer ahead. The result has two levels: an
      // error when reading failed, and false when there is no such file.
      auto found = store::load_file_into(db, *source, clean_decoded.room_for(store::file_size(db, *source).value_or(0)));
      if (!found || !*found) {
        api_log()->warn("failed to read clean screenshot {}: {}", *source, found ? "not found" : found.error());
      } else {
        api_log()->debug("submit timing: {} clean screenshot decode {} ms ({} bytes)", id, ms_since(step),
                         clean_decoded.bytes().size());
        clean = as_bytes(clean_decoded.bytes());
      }
    } else if (auto decoded = decode_image(body, *request.clean_screenshot, clean_decoded); !decoded) {
      api_log()->warn("invalid clean screenshot base64: {}", decoded.error());
    } else {
      api_log()->debug("submit timing: {} clean screenshot decode {} ms ({} bytes)", id, ms_since(step),
                       decoded->size());
      clean = *decoded;
    }
  }

  // Kept in the order of the comments, since the index later becomes the file name: the image of
  // comment 0 is stored as focus-0.png.
  std::vector<std::vector<std::uint8_t>> focus;
  focus.reserve(request.comments.size());
  for (std::size_t i = 0; i < request.comments.size(); ++i) {
    step = Steady::now();
    auto decoded = decode_data_url(request.comments[i].focus_image);
    if (!decoded) return std::unexpected(Failure{400, "invalid focus image base64: " + decoded.error()});
    api_log()->debug("submit timing: {} focus-{} decode {} ms ({} bytes)", id, i, ms_since(step), decoded->size());
    focus.push_back(std::move(*decoded));
  }

  // Opened after the last decoding step, so a 400 leaves no transaction or folder behind. Every
  // store failure from here on must call remove_partial before returning.
  Commit commit(db);
  step = Steady::now();
  // The keys describe the watcher's decoded bytes, so they are passed only when those very bytes
  // are being stored.
  const auto keys = early ? arrived->chunk_keys() : std::span<const std::vector<std::uint8_t>>();
  if (auto r = store::put_file(db, path + "/screenshot.png", *screenshot, "image/png", keys); !r) {
    remove_partial(db, path);
    return std::unexpected(Failure{500, "failed to save screenshot: " + r.error().message});
  }
  api_log()->debug("submit timing: {} screenshot store {} ms", id, ms_since(step));

  step = Steady::now();
  nlohmann::json doc = build_document(request, id, state.clock->now_ms());
  api_log()->debug("submit timing: {} metadata build {} ms", id, ms_since(step));

  // The document is indexed after the answer; till then its index directory counts as having
  // unsaved changes, so a crash rebuilds the indexes from the documents.
  step = Steady::now();
  const std::string doc_path = path + "/session.json";
  auto deferred = ymradb::index::indexing_pipeline::defer(*db, doc_path);
  // False both when deferring failed and when it gave no directory; the document is then indexed
  // as it is stored. When true, each later failure has to call end_deferred, or the directory
  // would stay marked.
  const bool later = deferred && *deferred;
  auto stored = later ? store::put_json_unindexed(db, doc_path, doc) : store::put_json(db, doc_path, doc);
  if (!stored) {
    if (later) ymradb::index::index_store::end_deferred(*db, **deferred);
    remove_partial(db, path);
    return std::unexpected(Failure{500, "failed to save session meta: " + stored.error().message});
  }
  api_log()->debug("submit timing: {} metadata store {} ms", id, ms_since(step));

  if (clean) {
    step = Steady::now();
    // Without it a later edit bakes the marks into the background: the submit fails instead, and
    // the overlay keeps the mark-up.
    if (auto r = store::put_file(db, path + "/screenshot-clean.png", *clean, "image/png"); !r) {
      api_log()->warn("failed to save clean screenshot: {}", r.error().message);
      if (later) ymradb::index::index_store::end_deferred(*db, **deferred);
      remove_partial(db, path);
      return std::unexpected(Failure{500, "failed to save clean screenshot: " + r.error().message});
    }
    api_log()->debug("submit timing: {} clean screenshot store {} ms", id, ms_since(step));
  }

  for (std::size_t i = 0; i < focus.size(); ++i) {
    step = Steady::now();
    if (auto r = store::put_file(db, fmt::format("{}/focus-{}.png", path, i), focus[i], "image/png"); !r) {
      if (later) ymradb::index::index_store::end_deferred(*db, **deferred);
      remove_partial(db, path);
      return std::unexpected(Failure{500, "failed to save focus image: " + r.error().message});
    }
    api_log()->debug("submit timing: {} focus-{} store {} ms", id, i, ms_since(step));
  }
  // Ended by hand and not left to the destructor, because the answer depends on the result.
  if (auto r = commit.end(); !r) {
    if (later) ymradb::index::index_store::end_deferred(*db, **deferred);
    return std::unexpected(Failure{500, "failed to save session: " + r.error().to_string()});
  }
  if (later) {
    // Everything is captured by value, as the task may run after this function has returned. The
    // document lock keeps indexing apart from record_delivery and dispatch_task, which rewrite the
    // same session.json.
    state.background->spawn([db, id, doc_path, dir = **deferred] {
      std::lock_guard lock(document_lock(id));
      ymradb::index::indexing_pipeline::PipelineContext ctx{*db};
      ymradb::index::indexing_pipeline::run_deferred(ctx, doc_path, dir, std::string("application/json"));
    });
  }

  // Sending starts only once the whole session is stored.
  step = Steady::now();
  auto destinations = auto_send::load_phase_destinations(db, id, auto_send::AutoSendPhase::Capture);
  api_log()->debug("submit timing: {} capture-phase auto-send prepared {} destination(s) in {} ms", id,
                   destinations.size(), ms_since(step));
  step = Steady::now();
  // The sending holds its own copy of the screenshot, made only when there is somewhere to send it.
  std::vector<std::uint8_t> bytes;
  // The span may point into the request's body, the watcher's buffer or a pooled one, and the task
  // can outlive them all.
  if (!destinations.empty()) bytes.assign(screenshot->begin(), screenshot->end());
  if (!destinations.empty())
    state.background->spawn([state, db, id, doc, bytes = std::move(bytes), destinations = std::move(destinations)]() mutable {
      capture_phase_auto_send_task(state, std::move(db), id, std::move(doc), std::move(bytes), std::move(destinations));
    });
  api_log()->debug("submit timing: {} capture-phase auto-send scheduled {} ms", id, ms_since(step));

  api_log()->info("session saved: {} ({} comments, {} bubbles, {} texts)", id, request.comments.size(),
                  request.bubbles.size(), request.texts.size());
  step = Steady::now();
  // Sent after the commit, so a listener that fetches the session at once finds it complete.
  state.session_events.send(server::SessionEvent{server::SessionEvent::Kind::Created, id});
  api_log()->debug("submit timing: {} session event {} ms", id, ms_since(step));
  api_log()->debug("submit timing: {} total before response {} ms", id, ms_since(total));
  return SubmitSessionResponse{id, path};
}

}  // namespace tessivar::sessions
