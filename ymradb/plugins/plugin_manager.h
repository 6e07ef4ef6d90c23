#pragma once
// The database's WebAssembly plug-ins: records stored as JSON under "/.ymradb-system/plugins/"
// (the plug-in path with every "/" written "::"), a cache of compiled modules per plug-in path,
// and runs that are logged and counted in the metrics ymradb_plugin_invocations_total,
// ymradb_plugin_duration_seconds and ymradb_plugin_errors_total{error_type}.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ymradb/plugins/wasm_runtime.h"
#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {
class StorageEngine;
}

namespace ymradb::plugins {

enum class PluginType { Wasm, Native, Rule };

struct PluginRecord {
  std::string plugin_id;
  std::string name;
  std::string path;
  PluginType plugin_type = PluginType::Wasm;
  engine::Bytes wasm_bytes;
  std::string created_at;  // RFC 3339
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::string checksum;    // "blake3:<hex>" once read through the manager
  std::string updated_at;  // RFC 3339; the time of reading when the document has none

  // The stored document: an object (unknown keys skipped, duplicates refused) or an array of the
  // ten values in field order. The error is the reader's message.
  static std::expected<PluginRecord, std::string> parse(std::string_view document);
};

class PluginManagerError {
 public:
  enum class Kind { NotFound, InvalidPlugin, ExecutionFailed, StorageError };
  Kind kind = Kind::StorageError;
  std::string text;

  std::string message() const;
};

inline constexpr std::uint64_t kManagerMemoryLimit = 16777216;
inline constexpr std::uint64_t kManagerFuel = 10000000;
inline constexpr std::uint64_t kParserFuel = 1000000;

// Shared by any number of threads. The engine must outlive the manager.
class PluginManager {
 public:
  explicit PluginManager(engine::StorageEngine& engine) : engine_(engine) {}

  // "/.ymradb-system/plugins/" + the plug-in path with "/" replaced by "::".
  static std::string document_path(std::string_view plugin_path);
  static engine::Result<std::optional<engine::Bytes>> read_plugin_document(engine::StorageEngine& engine,
                                                                           std::string_view plugin_path);

  std::expected<std::optional<PluginRecord>, PluginManagerError> get_plugin(std::string_view plugin_path) const;
  std::expected<std::shared_ptr<const WasmPlugin>, PluginManagerError> load_module(std::string_view plugin_path,
                                                                                   engine::ByteView bytes);
  std::expected<engine::Bytes, PluginManagerError> invoke_wasm_plugin(std::string_view plugin_path,
                                                                      engine::ByteView request);

 private:
  engine::StorageEngine& engine_;
  std::mutex cache_mutex_;
  std::map<std::string, std::shared_ptr<const WasmPlugin>, std::less<>> cache_;
};

namespace plugin_manager {
// The indexing pipeline's parser run: the record compiled afresh with `memory_limit` and a fuel
// budget of 1,000,000, run once, without the cache, logs or metrics.
std::expected<engine::Bytes, PluginManagerError> invoke_parser_plugin(const PluginManager& manager,
                                                                      std::string_view plugin_path,
                                                                      engine::ByteView input,
                                                                      std::uint64_t memory_limit);
// The plug-in manager of an open database, made on first use and released with the engine.
std::shared_ptr<PluginManager> for_engine(engine::StorageEngine& engine);
}  // namespace plugin_manager

}  // namespace ymradb::plugins
