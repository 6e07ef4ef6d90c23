/*
 * Maps session ids to a fixed set of locks, narrows folder removal to a text error and hands out
 * the handlers' logger.
 */
#include "src/sessions/session_store.h"

#include <array>
#include <functional>
#include <string>

#include "ymradb/util/log.h"

namespace tessivar::sessions {

std::mutex& document_lock(std::string_view session_id) {
  // Ids whose hashes fall on one slot share a mutex, so a thread must not hold two sessions' locks
  // at once.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string_view>{}(session_id) % locks.size()];
}

std::expected<void, std::string> delete_tree(const store::Db& db, std::string_view folder) {
  if (auto r = store::delete_tree(db, folder, "session.json"); !r) return std::unexpected(std::move(r.error().message));
  return {};
}

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

}  // namespace tessivar::sessions
