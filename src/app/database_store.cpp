#include "src/app/database_store.h"

#include "src/app/state_db.h"

namespace tessivar::app {

std::optional<nlohmann::json> DatabaseStateStore::read_json(std::string_view path) {
  return store::read_json(db_, path);
}

std::expected<void, std::string> DatabaseStateStore::merge_json_doc(std::string_view path,
                                                                    const nlohmann::json& patch) {
  if (auto r = store::merge_json_doc(db_, path, patch); !r) return std::unexpected(r.error().message);
  return {};
}

state::StateStore::Loaded DatabaseStateStore::load_file(std::string_view path) { return store::load_file(db_, path); }

std::expected<void, std::string> DatabaseStateStore::put_file(std::string_view path, std::span<const std::uint8_t> bytes,
                                                              std::string_view content_type) {
  if (auto r = store::put_file(db_, path, bytes, content_type); !r) return std::unexpected(r.error().message);
  return {};
}

std::expected<void, std::string> DatabaseStateStore::delete_file(std::string_view path) {
  if (auto r = store::delete_file(db_, path); !r) return std::unexpected(r.error().message);
  return {};
}

void DatabaseStateStore::shutdown() { store::shutdown_state_db(db_); }

}  // namespace tessivar::app
