#pragma once
// What the server's handlers need of the state database: the generic JSON reads and merges of
// the store helpers, and the close. The application wires the real database behind it; tests use
// MemoryStateStore.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ymradb::engine {
class StorageEngine;
}

namespace tessivar::server {

class StateStore {
 public:
  virtual ~StateStore() = default;
  // store::read_json: absent when the document is missing, unreadable or not JSON.
  virtual std::optional<nlohmann::json> read_json(std::string_view path) = 0;
  // store::merge_json_doc: null removes a key, objects merge recursively, anything else replaces.
  virtual std::expected<void, std::string> merge_json_doc(std::string_view path, const nlohmann::json& patch) = 0;
  // store::shutdown_state_db: flushes; failures are only logged. Harmless to call twice.
  virtual void shutdown() = 0;
  // The database itself, for the routes that store files and folders (sessions, the image
  // history); none for a store kept in memory, where those routes are not served.
  virtual std::shared_ptr<ymradb::engine::StorageEngine> database() const { return nullptr; }
};

// The merge rule of the store helpers, on generic JSON values.
void merge_json(nlohmann::json& doc, const nlohmann::json& patch);

// Documents kept in memory: for tests, and for running the server without a database.
class MemoryStateStore final : public StateStore {
 public:
  std::optional<nlohmann::json> read_json(std::string_view path) override;
  std::expected<void, std::string> merge_json_doc(std::string_view path, const nlohmann::json& patch) override;
  void shutdown() override;

  // Test aids: raw document text (may be broken JSON), a failure for every write, close count.
  void put_raw(std::string path, std::string text);
  void fail_writes(std::optional<std::string> error);
  int shutdown_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> docs_;
  std::optional<std::string> write_error_;
  int shutdowns_ = 0;
};

}  // namespace tessivar::server
