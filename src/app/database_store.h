#pragma once
// The state database behind the server's StateStore: the store helpers and the close. After a
// sync of the file fails the engine takes no more writes (it cannot tell what reached the disk);
// a store opened through `open` then opens the file again, with its recovery, once nothing holds
// the failed engine any more, and goes on with the new one. When that open fails, the store tells
// why and that a restart is needed.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/state/state_store.h"
#include "src/state/store.h"

namespace tessivar::app {

class DatabaseStateStore final : public state::StateStore, public std::enable_shared_from_this<DatabaseStateStore> {
 public:
  // Over `db`, which is never opened again.
  explicit DatabaseStateStore(store::Db db) : db_(std::move(db)) {}

  // How the store opens the database: `options` carry its watch on the file's syncs.
  using Open = std::function<std::expected<store::Db, std::string>(const ymradb::engine::EngineOptions& options)>;
  struct Reopening {
    Open again;                                          // the open after a failed sync
    std::function<void(const std::string&)> unusable;    // told the text when that open fails
    std::chrono::milliseconds wait_for_holders{30'000};  // how long the failed engine may stay held
    std::chrono::milliseconds wait_for_reopen{2'000};    // how long a caller waits for the new one
  };
  // Opens through `first` with `options` (their file I/O watched), and again as `reopening` says
  // after a sync of the file failed.
  static std::expected<std::shared_ptr<DatabaseStateStore>, std::string> open(const Open& first, Reopening reopening,
                                                                              ymradb::engine::EngineOptions options = {});

  std::optional<nlohmann::json> read_json(std::string_view path) override;
  std::expected<void, std::string> merge_json_doc(std::string_view path, const nlohmann::json& patch) override;
  void shutdown() override;
  std::shared_ptr<ymradb::engine::StorageEngine> database() const override { return current(); }
  std::optional<std::string> unusable() const override;
  Loaded load_file(std::string_view path) override;
  std::expected<void, std::string> put_file(std::string_view path, std::span<const std::uint8_t> bytes,
                                            std::string_view content_type) override;
  std::vector<std::string> list_dir(std::string_view path) override;
  std::expected<void, std::string> delete_file(std::string_view path) override;


 private:
  DatabaseStateStore(Reopening reopening, ymradb::engine::EngineOptions options)
      : reopening_(std::move(reopening)), options_(std::move(options)) {}
  class SyncWatch;
  // The options of the open of generation `generation`: the file I/O reports its failed syncs.
  ymradb::engine::EngineOptions watched(std::uint64_t generation);
  // A sync of the engine of `generation` failed (on the engine's thread: only starts the reopen).
  void sync_failed(std::uint64_t generation);
  void reopen(std::uint64_t generation);
  store::Db current() const;
  // The error of a store without a usable database.
  std::string unavailable_text() const;

  std::optional<Reopening> reopening_;
  ymradb::engine::EngineOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  store::Db db_;
  // The engine whose sync failed, while someone still holds it.
  std::weak_ptr<ymradb::engine::StorageEngine> failed_;
  std::uint64_t generation_ = 0;
  bool reopen_running_ = false;
  bool closed_ = false;
  std::optional<std::string> unusable_;
};

}  // namespace tessivar::app
