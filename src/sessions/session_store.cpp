#include "src/sessions/session_store.h"

#include <array>
#include <functional>
#include <string>

#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/log.h"

namespace tessivar::sessions {

namespace dir = ymradb::engine::directory_ops;

std::mutex& document_lock(std::string_view session_id) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string_view>{}(session_id) % locks.size()];
}

std::expected<void, std::string> delete_tree(const store::Db& db, std::string_view folder) {
  auto ctx = ymradb::engine::RequestContext::system();
  auto children = dir::list_directory(*db, folder);
  if (!children) return std::unexpected(children.error().to_string());
  for (const auto& child : *children) {
    std::string path = std::string(folder) + "/" + child.name;
    if (child.entry_type == 3) {
      if (auto r = delete_tree(db, path); !r) return r;
    } else if (auto r = dir::delete_file(*db, ctx, path); !r) {
      return std::unexpected(r.error().to_string());
    }
  }
  if (auto r = dir::delete_directory(*db, ctx, folder); !r) return std::unexpected(r.error().to_string());
  return {};
}

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

}  // namespace tessivar::sessions
