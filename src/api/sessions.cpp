/*
 * Handles the session routes: submit, list, search, read, change, download, delete and dispatch.
 * Handlers that take a session id check it before building a database path from it. Changes to a
 * session document are read, altered and stored under a lock belonging to that session, which
 * deletion takes too, and the stored text is then indexed again. List pages are sent from shared
 * bytes, and two quick functions answer from pages already kept or step aside for the full
 * handlers. Dispatch only starts a background task, and download waits for a save dialog on a
 * blocking worker.
 */
#include "src/api/sessions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/api/screenshots.h"
#include "src/delivery/file_delivery.h"
#include "src/processes/records.h"
#include "src/server/dispatch.h"
#include "src/server/json_body.h"
#include "src/server/runtime.h"
#include "src/sessions/create.h"
#include "src/sessions/dispatch.h"
#include "src/sessions/document.h"
#include "src/sessions/requests.h"
#include "src/sessions/search.h"
#include "src/sessions/session_list.h"
#include "src/sessions/session_store.h"
#include "ymradb/index/indexing_pipeline.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/path_utils.h"

namespace tessivar::api {
namespace {

using server::Response;
using sessions::api_log;
using Json = nlohmann::json;

// Compact output. Text that is not valid UTF-8 gets replacement characters, where the library's
// default would throw in the middle of a request.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A state store without a database (the in-memory one) cannot hold session files.
Response database_missing() { return Response::text(503, "state database not available"); }

// Every route builds database paths from the id: it must name one folder right below /sessions
// (no "/", "\" or "..", and nothing the database's path normalisation would change).
bool valid_session_id(std::string_view id) {
  if (id.empty() || !sessions::is_plain_id(id)) return false;
  std::string folder = "/sessions/" + std::string(id);
  // The path must come back from normalisation exactly as it was built. Otherwise the id checked
  // here and the folder the database opens could differ.
  return ymradb::engine::path_utils::normalize_path(folder) == folder;
}

Response invalid_session_id() { return Response::text(400, "invalid session_id"); }

// Cuts the range out of `records` by moving, which is why it takes them by value. With 10 records,
// offset 2 and limit 3 it sends records 2, 3 and 4. An offset at or past the end gives [], and no
// limit means all the rest.
Response page(std::vector<Json> records, std::uint64_t offset, std::optional<std::uint64_t> limit) {
  auto out = Json::array();
  for (std::uint64_t i = offset; i < records.size() && (!limit || out.size() < *limit); ++i)
    out.push_back(std::move(records[i]));
  return Response::json(200, dump(out));
}

// `s` without white space, as Unicode defines it, at both ends.
std::string trimmed(std::string s) {
  // The entries are UTF-8 sequences of one to three bytes. They must be compared and removed
  // whole, or half a character would be left in the text.
  static constexpr std::string_view kSpaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0",
                                                 "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                 "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Returns the byte length of the space that starts at `at`, or with `back` the one that ends
  // just before `at`; 0 means there is none. The callers move their position by that length.
  auto is_space_at = [&](std::size_t at, bool back) -> std::size_t {
    for (auto sp : kSpaces) {
      if (!back && s.compare(at, sp.size(), sp) == 0) return sp.size();
      // `at` is compared with the length first, because the unsigned subtraction would wrap near
      // the start of the string.
      if (back && at >= sp.size() && s.compare(at - sp.size(), sp.size(), sp) == 0) return sp.size();
    }
    // U+2000..U+200A
    if (!back && s.size() >= at + 3 && s.compare(at, 2, "\xE2\x80") == 0 &&
        static_cast<unsigned char>(s[at + 2]) >= 0x80 && static_cast<unsigned char>(s[at + 2]) <= 0x8A)
      return 3;
    if (back && at >= 3 && s.compare(at - 3, 2, "\xE2\x80") == 0 &&
        static_cast<unsigned char>(s[at - 1]) >= 0x80 && static_cast<unsigned char>(s[at - 1]) <= 0x8A)
      return 3;
    return 0;
  };
  // `begin` and `end` close in from both sides. For two spaces, "a" and a newline, begin goes from
  // 0 to 2 and end from 4 to 3, leaving "a". A string of nothing but spaces ends with begin equal
  // to end and gives an empty string.
  std::size_t begin = 0, end = s.size();
  while (begin < end)
    if (auto n = is_space_at(begin, false)) begin += n; else break;
  while (end > begin)
    if (auto n = is_space_at(end, true)) end -= n; else break;
  return s.substr(begin, end - begin);
}

// A page of the session list, sent from the bytes the list keeps.
Response page_answer(const store::Db& db, const sessions::PageQuery& query) {
  // No database means no sessions to show, so the answer is an empty list and not an error.
  if (!db) return Response::json(200, "[]");
  auto r = Response::json(200, {});
  // The response shares the bytes with the list, so a large page is not copied for each request.
  r.shared_body = sessions::list_page(db, query);
  return r;
}

// The keys as ["a", "b"], for the enrichment log lines.
std::string key_list(const Json& fields) {
  std::string out = "[";
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it != fields.begin()) out += ", ";
    out += json::debug_quote(it.key());
  }
  return out + "]";
}

// Enrichment may set any key but the two the session list rests on: the id that names the
// session's folder, and the creation time it is ordered by.
std::optional<Response> refused_fields(const Json& fields, const std::string& id) {
  // Sending back the id the session already has is allowed, so a client may return a document it
  // has read. For session "s1", {"id":"s1"} passes, while {"id":"s2"} and {"id":1} are answered
  // 400.
  if (auto it = fields.find("id"); it != fields.end() && !(it->is_string() && it->get_ref<const std::string&>() == id))
    return Response::text(400, "enrich cannot change id");
  if (auto it = fields.find("created_at"); it != fields.end()) {
    // At most nine digits of fraction and an offset: 35 characters.
    const auto* text = it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    // The 35 is 19 characters for date and time, 10 for the point and nine digits, and 6 for an
    // offset such as +00:00. The length is tested before the text is parsed.
    if (!text || text->size() > 35 || !processes::parse_rfc3339(*text))
      return Response::text(400, "created_at must be an RFC 3339 date and time");
  }
  return std::nullopt;
}

// When `refusal` is set, nothing was indexed and `compact` is empty; callers look at `refusal`
// first and return it.
struct DocumentUpdate {
  std::optional<Response> refusal;  // 404 / 500; nothing when stored
  std::string compact;              // the stored document, for the second indexing run
};

// Read, change and store one session document under its lock.
template <class Change>
DocumentUpdate update_document(const store::Db& db, const std::string& id, Change change) {
  const std::string path = sessions::document_path(id);
  // Held from the read to the store. Without it, two changes arriving together could both read the
  // old document, and the later store would drop the earlier change.
  std::lock_guard lock(sessions::document_lock(id));
  auto doc = store::read_json(db, path);
  if (!doc) return {Response::text(404, "session not found"), {}};
  if (!doc->is_object()) return {Response::text(500, "session.json is not an object"), {}};
  // Runs while the lock is held, so a change should be short and must not call update_document for
  // the same session.
  change(*doc);
  if (auto r = store::put_json(db, path, *doc); !r)
    return {Response::text(500, "failed to save session: " + r.error().message), {}};
  // Dumped before the lock is released, from the same object that was just stored.
  return {std::nullopt, dump(*doc)};
}

// Called after update_document has returned, so the session's lock is not held while indexing. A
// failure is only logged: the document is already stored, and the request still succeeds.
void reindex(const store::Db& db, const std::string& id, const std::string& compact, std::string_view tag) {
  const std::string path = sessions::document_path(id);
  ymradb::index::indexing_pipeline::PipelineContext ctx{*db};
  // A view of the caller's text, not a copy; `compact` must stay alive until run returns.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size());
  if (auto r = ymradb::index::indexing_pipeline::run(ctx, ymradb::engine::RequestContext::system(), path, bytes,
                                                     std::string("application/json"));
      !r)
    api_log()->warn("[{}] failed to re-index {}: {}", tag, path, r.error().to_string());
}

}  // namespace

// Creates a session from the submitted body and answers with its id and path. The exits all go
// through `answer`, so that give_back comes before the response; a new early return must do the
// same.
void submit_session(const server::AppState& state, server::Request& request, server::Responder respond) {
  // What was written ahead while the body arrived and not taken by the session's files goes back
  // before the answer.
  auto* arrived = dynamic_cast<sessions::ArrivingScreenshot*>(request.watcher.get());
  // Captures by reference, which holds only because it is not kept beyond this call.
  auto answer = [&](Response r) {
    if (arrived) arrived->give_back();
    respond(std::move(r));
  };
  auto body = json::decode<sessions::SubmitSessionRequest>(request.body);
  if (!body) return answer(std::move(body.error()));
  auto db = state.db->database();
  if (!db) return answer(database_missing());
  // The body is read no more once creation begins: its images are decoded over their text.
  auto created = sessions::create_session(state, db, *body, &request.body, arrived);
  if (!created) return answer(Response::text(created.error().status, std::move(created.error().message)));
  // The ordered type keeps session_id ahead of session_path in the output.
  nlohmann::ordered_json ids{{"session_id", created->session_id}, {"session_path", created->session_path}};
  answer(Response::json(200, ids.dump()));
}

// Returning nothing means "not answered here", and list_sessions then handles the request. A
// malformed query is answered at once with its error. The function asks only for a page that is
// already kept and does not build one.
std::optional<Response> kept_session_list(const server::AppState& state, server::Request& request) {
  auto query = sessions::list_query(request);
  if (!query) return std::move(query.error());
  auto db = state.db->database();
  auto page = db ? sessions::kept_page(db, {query->since, query->offset.value_or(0), query->limit}) : nullptr;
  if (!page) return std::nullopt;
  auto r = Response::json(200, {});
  r.shared_body = std::move(page);
  return r;
}

std::optional<Response> kept_session_search(const server::AppState& state, server::Request& request) {
  auto query = sessions::search_query(request);
  if (!query) return std::move(query.error());
  // Text made only of white space counts as no search at all, just as in search_sessions.
  if (!trimmed(query->q.value_or("")).empty()) return std::nullopt;
  auto db = state.db->database();
  // The defaults, offset 0 and limit 50, must match those in search_sessions, or the same request
  // would give different pages depending on which function answers.
  auto page =
      db ? sessions::kept_page(db, {std::nullopt, query->offset.value_or(0), query->limit.value_or(50)}) : nullptr;
  if (!page) return std::nullopt;
  auto r = Response::json(200, {});
  r.shared_body = std::move(page);
  return r;
}

void list_sessions(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto query = sessions::list_query(request);
  if (!query) return respond(std::move(query.error()));
  auto db = state.db->database();
  // Offset defaults to 0, but an absent limit stays absent here; the default of 50 belongs to
  // search alone.
  respond(page_answer(db, {query->since, query->offset.value_or(0), query->limit}));
}

// A search without text is a page of the plain list. With text, a missing database or a failed
// search gives 503, while the plain list without a database gives [].
void search_sessions(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto query = sessions::search_query(request);
  if (!query) return respond(std::move(query.error()));
  auto db = state.db->database();
  const std::string text = trimmed(query->q.value_or(""));
  const std::uint64_t limit = query->limit.value_or(50);
  const std::uint64_t offset = query->offset.value_or(0);
  if (text.empty()) return respond(page_answer(db, {std::nullopt, offset, limit}));
  // The page is cut in session order before the documents are read.
  auto records = db ? sessions::search_page(db, text, offset, limit) : std::unexpected(std::string("no database"));
  if (!records) {
    // An empty answer would pass for "nothing matches" (an index that cannot be read is rebuilt
    // from the documents; this is a rebuild that failed too).
    api_log()->warn("session search degraded for q={}: {}", text, records.error());
    return respond(Response::text(503, "session search failed: " + records.error()));
  }
  // The offset is 0 because search_page has already applied it. With offset 100 and limit 50 it
  // returns only the wanted records, and skipping another 100 would leave nothing.
  respond(page(std::move(*records), 0, limit));
}

void get_session_meta(const server::AppState& state, server::Request& request, server::Responder respond) {
  std::string id(request.param("session_id"));
  if (!valid_session_id(id)) return respond(invalid_session_id());
  auto db = state.db->database();
  // A missing database and a missing document look the same to the caller: both end in the 404
  // below.
  auto doc = db ? store::read_json(db, sessions::document_path(id)) : std::nullopt;
  if (!doc) return respond(Response::text(404, "session not found"));
  respond(Response::json(200, dump(*doc)));
}

void get_session_file(const server::AppState& state, server::Request& request, server::Responder respond) {
  std::string id(request.param("session_id"));
  std::string file(request.param("file_path"));
  if (!valid_session_id(id)) return respond(invalid_session_id());
  // The file must lie inside the session's folder.
  const std::string folder = "/sessions/" + id + "/";
  const std::string path = ymradb::engine::path_utils::normalize_path(folder + file);
  // The prefix is tested on the normalised path, so a file part that leads out of the folder no
  // longer matches. The folder's closing slash matters: without it, "/sessions/abcd/x" would pass
  // for session "abc".
  if (file.find('\\') != std::string::npos || !path.starts_with(folder)) return respond(Response::empty(404));
  auto db = state.db->database();
  auto bytes = db ? store::read_file(db, path) : std::nullopt;
  if (!bytes) return respond(Response::empty(404));
  // Chosen by the ending alone and sensitive to case: "a.png" is sent as an image, "a.PNG" as
  // plain bytes.
  std::string type = file.ends_with(".png")    ? "image/png"
                     : file.ends_with(".json") ? "application/json"
                                               : "application/octet-stream";
  Response r;
  r.status = 200;
  r.headers = {{"content-type", std::move(type)}};
  r.body.assign(bytes->begin(), bytes->end());
  respond(std::move(r));
}

void get_session_thumbnail(const server::AppState& state, server::Request& request, server::Responder respond) {
  std::string id(request.param("session_id"));
  if (!valid_session_id(id)) return respond(invalid_session_id());
  auto db = state.db->database();
  if (!db) return respond(Response::text(404, "no screenshot.png for " + id));
  const std::string folder = "/sessions/" + id + "/";
  // Image and thumbnail both lie in the session's own folder, so deleting that folder removes the
  // thumbnail as well.
  answer_thumbnail(db, {folder + "screenshot.png", folder + "thumbnail.png", id, nullptr}, "no screenshot.png for " + id,
                   std::move(respond));
}

// Writes the screenshot to a file picked in a save dialog and answers with the path and size, not
// with the image. The image is read before the dialog opens, so a session without one gets 404 and
// no dialog.
void download_session(const server::AppState& state, server::Request& request, server::Responder respond) {
  std::string id(request.param("session_id"));
  if (!valid_session_id(id)) return respond(invalid_session_id());
  auto db = state.db->database();
  auto bytes = db ? store::read_file(db, "/sessions/" + id + "/screenshot.png") : std::nullopt;
  if (!bytes) return respond(Response::text(404, "no screenshot.png for " + id));
  // The dialog waits for a person, so it must not hold up a handler thread. The task owns the
  // dialog function, the image bytes and the responder.
  server::Runtime::spawn_blocking([dialog = state.save_dialog, id, bytes = std::move(*bytes),
                                   respond = std::move(respond)] {
    std::optional<std::string> target;
    // Turns an exception from the dialog into a 500 answer; otherwise it would leave the task with
    // the request unanswered.
    try {
      if (!dialog) return respond(Response::text(500, "dialog task failed"));
      target = dialog(id + ".png");
    } catch (...) {
      return respond(Response::text(500, "dialog task failed"));
    }
    // An empty target means the dialog was closed without a choice, which is not treated as an
    // error.
    if (!target) return respond(Response::text(204, "user cancelled"));
    // Replaced by rename: a link planted at the chosen name is not written through.
    if (auto written = delivery::replace_file(*target, bytes); !written)
      return respond(Response::text(500, fmt::format("write {}: {}", *target, std::strerror(written.error()))));
    api_log()->info("download_session: wrote {} bytes to {}", bytes.size(), *target);
    Json answer{{"bytes", bytes.size()}, {"path", *target}, {"written", true}};
    respond(Response::json(200, dump(answer)));
  });
}

void delete_session(const server::AppState& state, server::Request& request, server::Responder respond) {
  std::string id(request.param("session_id"));
  if (!valid_session_id(id)) return respond(invalid_session_id());
  auto db = state.db->database();
  if (!db) return respond(database_missing());
  const std::string folder = "/sessions/" + id;
  // The same lock as in update_document. Without it, an update that had already read the document
  // could store it again after the folder was deleted.
  std::lock_guard lock(sessions::document_lock(id));
  auto exists = ymradb::engine::directory_ops::exists(*db, folder);
  // A check that fails is a 500; only a check that succeeds and finds no folder is a 404.
  if (!exists) return respond(Response::text(500, "exists check: " + exists.error().to_string()));
  if (!*exists) return respond(Response::text(404, fmt::format("session {} not found", id)));
  if (auto r = sessions::delete_tree(db, folder); !r) return respond(Response::text(500, "delete failed: " + r.error()));
  api_log()->info("session deleted: {}", id);
  respond(Response::empty(204));
}

void set_ocr_text(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<sessions::SetOcrTextRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  std::string id(request.param("session_id"));
  if (!valid_session_id(id)) return respond(invalid_session_id());
  auto db = state.db->database();
  if (!db) return respond(database_missing());
  // Replaces the whole text, or adds the key when the document has none. Capturing by reference is
  // fine because the change runs before update_document returns.
  auto update = update_document(db, id, [&](Json& doc) { doc["ocr_text"] = body->text; });
  if (update.refusal) return respond(std::move(*update.refusal));
  reindex(db, id, update.compact, "ocr-text");
  api_log()->info("[ocr-text] {} updated ({} chars)", id, body->text.size());
  respond(Response::empty(200));
}

void enrich_session(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<sessions::EnrichRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  std::string id(request.param("session_id"));
  if (!valid_session_id(id)) return respond(invalid_session_id());
  // With no fields there is nothing to write, so the answer is 200 before the database is looked
  // at, whether or not the session exists.
  if (body->fields.empty()) return respond(Response::empty(200));
  // Checked ahead of any write, so one refused field means that none of the others is stored
  // either.
  if (auto refused = refused_fields(body->fields, id)) return respond(std::move(*refused));
  auto db = state.db->database();
  if (!db) return respond(database_missing());
  const std::string keys = key_list(body->fields);
  auto update = update_document(db, id, [&](Json& doc) {
    // A merge of the top level only. A given key replaces the old value whole: {"tags":["b"]} over
    // ["a"] leaves ["b"]. A null is stored as null and does not remove the key. Keys that are not
    // named keep their values.
    for (auto& [key, value] : body->fields.items()) doc[key] = value;
    api_log()->info("[enrich] {} write START keys={}", id, keys);
  });
  if (update.refusal) return respond(std::move(*update.refusal));
  api_log()->info("[enrich] {} write DONE", id);
  reindex(db, id, update.compact, "enrich");
  api_log()->info("[enrich] {} done (merged keys: {})", id, keys);
  respond(Response::empty(200));
}

// Queues the session's delivery and answers 202 without waiting for its outcome, so a later
// failure does not show in this response.
void dispatch_session(const server::AppState& state, server::Request& request, server::Responder respond) {
  sessions::DispatchSessionBody body;
  // The body is optional. Without a content type the default options stand, and the request body
  // is not looked at.
  if (auto type = request.header("content-type")) {
    if (!server::is_json_content_type(type)) return respond(Response::text(415, std::string(server::kNotJson)));
    auto decoded = json::decode<sessions::DispatchSessionBody>(request.body);
    if (!decoded) return respond(std::move(decoded.error()));
    body = *decoded;
  }
  std::string id(request.param("session_id"));
  if (!valid_session_id(id)) return respond(invalid_session_id());
  api_log()->info("[dispatch] /dispatch called for {} (skip_wait={})", id, body.skip_wait_for_enrichment);
  // When accept_dispatch says no, the caller still gets 202, but no task is started.
  if (!sessions::accept_dispatch(state, id)) return respond(Response::empty(202));
  auto db = state.db->database();
  if (!db || !store::read_json(db, sessions::document_path(id))) return respond(Response::text(404, "session not found"));
  // State, database handle, id and flag are copied into the task, because the request may be
  // finished and gone by the time it runs.
  state.background->spawn([state, db, id, skip = body.skip_wait_for_enrichment] {
    sessions::dispatch_task(state, db, id, skip);
  });
  respond(Response::empty(202));
}

}  // namespace tessivar::api
