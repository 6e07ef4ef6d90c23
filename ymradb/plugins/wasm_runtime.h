#pragma once
// WebAssembly plug-ins of the database: a module is compiled once into a WasmPlugin, and every
// run gets a fresh instance with its own fuel, memory and host state (PluginContext). Guests
// reach the database and the log only through the nine host functions of import module
// "ymradb"; every path-taking call passes check_path_access first, and no host call ever traps
// the guest: each failure is the answer {"error": message}.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/index/query_engine.h"
#include "ymradb/plugins/wasm_vm.h"
#include "ymradb/storage/binary_utils.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/event_bus.h"
#include "ymradb/tree/permission_records.h"
#include "ymradb/tree/permission_resolver.h"
#include "ymradb/util/clock.h"

namespace ymradb::engine {
class StorageEngine;
}

namespace ymradb::plugins {

class WasmPluginError {
 public:
  enum class Kind {
    CompileFailed,
    InstantiateFailed,
    Trapped,
    ExportNotFound,
    MemoryLimitExceeded,
    FuelExhausted,
    MemoryOutOfBounds,
    Serialization
  };
  Kind kind = Kind::Trapped;
  std::string text;

  std::string message() const;
};

struct WasmPlugin {
  std::shared_ptr<const wasm_vm::Module> module;
  std::uint64_t memory_limit = 0;  // bytes
  std::uint64_t fuel = 0;          // per run
};

// The host state of one run.
struct PluginContext {
  std::optional<engine::RequestContext> request;
  std::shared_ptr<engine::StorageEngine> engine;
  // The group and API-key caches (the engine's own, so key and permission writes reach them).
  std::shared_ptr<engine::PermissionCaches> group_cache;
  std::shared_ptr<engine::PermissionCaches> api_key_cache;
  // Set by the run once the instance exists and its start function has returned.
  wasm_vm::Instance* memory = nullptr;
  // Time of API-key expiry checks; the system clock when unset.
  std::shared_ptr<const util::Clock> clock;
};

enum class AccessOperation : std::uint8_t { Create = 0, Read = 1, Update = 2, Delete = 3, List = 4 };

namespace wasm_runtime {

inline constexpr std::uint64_t kMaxGuestMessage = 16777216;
inline constexpr const char* kNoDatabase = "Database access not available in this plugin context";

std::expected<std::shared_ptr<const WasmPlugin>, WasmPluginError> compile_plugin(engine::ByteView bytes,
                                                                                 std::uint64_t memory_limit,
                                                                                 std::uint64_t fuel);
// One run of "handle" on the input, with a context whose fields are all absent.
std::expected<engine::Bytes, WasmPluginError> execute_plugin(const WasmPlugin& plugin, engine::ByteView input);
// The same with the host state given (database, caller, caches); `memory` is set by the run.
std::expected<engine::Bytes, WasmPluginError> execute_plugin(const WasmPlugin& plugin, engine::ByteView input,
                                                             PluginContext context);

// Registers the nine imports on a run's instance, in their fixed order.
std::expected<void, WasmPluginError> define_host_functions(wasm_vm::Instance& instance, PluginContext& context);

// --- Guest memory ------------------------------------------------------------------------------
std::expected<nlohmann::ordered_json, std::string> read_guest_json(PluginContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t write_guest_response(PluginContext& context, const nlohmann::json& answer);
std::int64_t write_guest_error(PluginContext& context, std::string_view message);

// --- Host functions (ptr, len) -> answer length at guest offset 0 ------------------------------
std::int64_t ymradb_read_file(PluginContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t ymradb_write_file(PluginContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t ymradb_extract_file(PluginContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t ymradb_delete_file(PluginContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t ymradb_file_metadata(PluginContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t ymradb_list_directory(PluginContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t ymradb_query(PluginContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t ymradb_aggregate(PluginContext& context, std::int32_t ptr, std::int32_t len);
void log_message(PluginContext& context, std::int32_t level_ptr, std::int32_t level_len, std::int32_t msg_ptr,
                 std::int32_t msg_len);

nlohmann::json directory_entries_json(const std::vector<engine::ChildEntry>& children);

struct ExtractedText {
  std::string text;
  bool truncated = false;
};
std::expected<ExtractedText, std::string> extract_chars(engine::FileStream& stream, std::uint64_t start,
                                                        std::optional<std::uint64_t> end, std::uint64_t budget);
std::expected<ExtractedText, std::string> extract_lines(engine::FileStream& stream, std::uint64_t start,
                                                        std::optional<std::uint64_t> end, std::uint64_t budget);

// Strict RFC 4648 base64 (canonical padding, zero trailing bits, nothing else allowed); the error
// is the decoder's description ("Invalid symbol 32, offset 3.", "Invalid padding", ...).
std::expected<engine::Bytes, std::string> base64_decode(std::string_view text);

// --- Access control ------------------------------------------------------------------------------
// Allowed: the normalised path, the one the operation must act on. Refused: the message.
std::expected<std::string, std::string> check_path_access(PluginContext& context, std::string_view path,
                                                          AccessOperation op);
struct WriteTarget {
  std::shared_ptr<engine::StorageEngine> engine;
  engine::RequestContext request;
};
std::expected<WriteTarget, std::string> request_context_for_write(const PluginContext& context);

// --- Query documents -----------------------------------------------------------------------------
std::expected<index::Query, std::string> parse_query(const nlohmann::ordered_json& document);
std::expected<index::QueryNode, std::string> parse_where(const nlohmann::ordered_json& value);
std::expected<index::QueryNode, std::string> parse_field_clause(const nlohmann::ordered_json& clause);
std::optional<index::OrderBy> parse_order_by(const nlohmann::ordered_json& value);
std::expected<engine::Bytes, std::string> where_value_bytes(const nlohmann::ordered_json& value);
std::optional<nlohmann::json> query_item_json(PluginContext& context, const index::QueryResult& result);

}  // namespace wasm_runtime
}  // namespace ymradb::plugins
