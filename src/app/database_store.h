#pragma once
// The state database behind the server's StateStore: the store helpers and the close.
#include "src/state/state_store.h"
#include "src/state/store.h"

namespace tessivar::app {

class DatabaseStateStore final : public state::StateStore {
 public:
  explicit DatabaseStateStore(store::Db db) : db_(std::move(db)) {}

  std::optional<nlohmann::json> read_json(std::string_view path) override;
  std::expected<void, std::string> merge_json_doc(std::string_view path, const nlohmann::json& patch) override;
  void shutdown() override;
  std::shared_ptr<ymradb::engine::StorageEngine> database() const override { return db_; }
  Loaded load_file(std::string_view path) override;
  std::expected<void, std::string> put_file(std::string_view path, std::span<const std::uint8_t> bytes,
                                            std::string_view content_type) override;
  std::vector<std::string> list_dir(std::string_view path) override { return store::list_dir(db_, path); }
  std::expected<void, std::string> delete_file(std::string_view path) override;

  const store::Db& db() const { return db_; }

 private:
  store::Db db_;
};

}  // namespace tessivar::app
