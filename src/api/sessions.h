#pragma once
// The session routes: create, list and search, meta and files, download, delete, OCR text,
// enrichment and dispatch.
#include <optional>

#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

void submit_session(const server::AppState& state, server::Request& request, server::Responder respond);
void list_sessions(const server::AppState& state, server::Request& request, server::Responder respond);
void search_sessions(const server::AppState& state, server::Request& request, server::Responder respond);
// The page of the list, or of a search without a text, when it is at hand (or the refusal of the
// query); nothing when the handler has to make it.
std::optional<server::Response> kept_session_list(const server::AppState& state, server::Request& request);
std::optional<server::Response> kept_session_search(const server::AppState& state, server::Request& request);
void get_session_meta(const server::AppState& state, server::Request& request, server::Responder respond);
void get_session_file(const server::AppState& state, server::Request& request, server::Responder respond);
// GET /api/v1/sessions/{session_id}/thumbnail: the session's screenshot fitted into 320 pixels,
// made once and kept in the session's folder, so a list of cards never decodes full captures.
void get_session_thumbnail(const server::AppState& state, server::Request& request, server::Responder respond);
void download_session(const server::AppState& state, server::Request& request, server::Responder respond);
void delete_session(const server::AppState& state, server::Request& request, server::Responder respond);
void set_ocr_text(const server::AppState& state, server::Request& request, server::Responder respond);
void enrich_session(const server::AppState& state, server::Request& request, server::Responder respond);
void dispatch_session(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
