#pragma once
// What the session routes need of the state database beyond the store helpers: one lock per
// session document for its read-change-store writers, and the removal of a whole folder.
#include <mutex>
#include <string_view>

#include "src/state/store.h"
#include "ymradb/util/log.h"

namespace tessivar::sessions {

// Held around the read, change and store of one session's document, so that concurrent writers
// (OCR text, enrichment, dispatch) never erase each other's keys.
std::mutex& document_lock(std::string_view session_id);

// Removes a session's folder with everything below it, as the system context: its document goes
// first, so the session is no longer listed, and what a cut leaves is finished at the next open
// (store::delete_tree). The error carries the database's text.
std::expected<void, std::string> delete_tree(const store::Db& db, std::string_view folder);

// The logger of the handlers, "tessivar::api".
std::shared_ptr<spdlog::logger> api_log();

}  // namespace tessivar::sessions
