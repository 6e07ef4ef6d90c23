#pragma once
// What the server's handlers need of the state database: the store helpers' reads, writes and
// merges, and the close. The application wires the real database behind it; tests use
// MemoryStateStore.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ymradb::engine {
class StorageEngine;
}

namespace tessivar::state {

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
  // Why the database cannot be used any more and the program must be restarted, when that is so
  // (it could not be opened again after a failed write).
  virtual std::optional<std::string> unusable() const { return std::nullopt; }

  // A file's bytes: nothing when it is absent (or the database cannot say whether it exists), the
  // database's error text when it exists but cannot be read. Logs nothing.
  using Loaded = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;
  virtual Loaded load_file(std::string_view path) = 0;
  // store::put_file: one write replacing any earlier content; "failed to store {}: {}" on failure.
  virtual std::expected<void, std::string> put_file(std::string_view path, std::span<const std::uint8_t> bytes,
                                                    std::string_view content_type) = 0;
  // store::list_dir: the names of a folder's direct children (files and folders) in listing
  // order; empty, with a warning, when the folder cannot be listed.
  virtual std::vector<std::string> list_dir(std::string_view path) = 0;
  // store::delete_file: a path that holds no file (a folder, nothing) is an error.
  virtual std::expected<void, std::string> delete_file(std::string_view path) = 0;

  // store::read_file: nothing when absent, or when unreadable (with the store's warning).
  std::optional<std::vector<std::uint8_t>> read_file(std::string_view path);
  // store::put_json: pretty-printed "application/json"; records keep their member order, generic
  // values their sorted keys.
  std::expected<void, std::string> put_json(std::string_view path, const nlohmann::json& value);
  std::expected<void, std::string> put_json(std::string_view path, const nlohmann::ordered_json& value);
};

// Documents kept in memory: for tests, and for running the server without a database.
class MemoryStateStore final : public StateStore {
 public:
  std::optional<nlohmann::json> read_json(std::string_view path) override;
  std::expected<void, std::string> merge_json_doc(std::string_view path, const nlohmann::json& patch) override;
  void shutdown() override;
  Loaded load_file(std::string_view path) override;
  std::expected<void, std::string> put_file(std::string_view path, std::span<const std::uint8_t> bytes,
                                            std::string_view content_type) override;
  std::vector<std::string> list_dir(std::string_view path) override;
  std::expected<void, std::string> delete_file(std::string_view path) override;

  // Test aids: raw document text (may be broken JSON), a failure for every write, a failure for
  // every read of one path, close count, and a call made at the moment of the close (on the
  // closing thread; none removes it, after a running call has returned).
  void put_raw(std::string path, std::string text);
  std::optional<std::string> raw(std::string_view path) const;
  void fail_writes(std::optional<std::string> error);
  void fail_reads(std::string path, std::string error);
  int shutdown_count() const;
  void on_shutdown(std::function<void()> call);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> docs_;
  std::optional<std::string> write_error_;
  std::map<std::string, std::string, std::less<>> read_errors_;
  int shutdowns_ = 0;
  std::function<void()> on_shutdown_;
};

}  // namespace tessivar::state
