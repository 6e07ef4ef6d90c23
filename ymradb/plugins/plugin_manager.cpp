/*
 * Turns plug-in records stored as JSON in the database into runs of WebAssembly code. A run reads
 * the document at the path's mapped location, parses it into a record, requires the wasm type,
 * compiles the bytes and executes them on the caller's input. The manager's own run goes through a
 * mutex-guarded cache of compiled modules and reports to the log and metrics, while the parser run
 * compiles with its own memory limit and reports nothing. A global table, under its own mutex,
 * hands out one manager per engine and recognises entries left by released engines.
 */
#include "ymradb/plugins/plugin_manager.h"

#include <chrono>
#include <regex>
#include <unordered_map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/json_reader.h"
#include "ymradb/util/log.h"
#include "ymradb/util/metrics.h"

namespace ymradb::plugins {

using engine::Bytes;
using engine::EngineError;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "ymradb::plugins::plugin_manager";
// The position in this list is the field's number everywhere below: read_field switches on it, and
// an array document is read in this order. The first six are required and the last four optional,
// so a new field has to go at the end, with the counts 6 and 10 in parse and the switch kept in
// step.
constexpr const char* kFields[] = {"plugin_id", "name",    "path",   "plugin_type", "wasm_bytes",
                                   "created_at", "version", "author", "checksum",    "updated_at"};

std::unexpected<PluginManagerError> error(PluginManagerError::Kind kind, std::string text) {
  return std::unexpected(PluginManagerError{kind, std::move(text)});
}

std::string type_text(const ojson& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  // Unsigned is tested first because the library also answers true to is_number_integer for
  // unsigned values; the next line is then left with negative numbers, and a value above the
  // signed 64-bit range still prints correctly.
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.get<double>());
  if (v.is_string()) return fmt::format("string \"{}\"", v.get<std::string>());
  return v.is_array() ? "sequence" : "map";
}

// For the number 7 where text is wanted this gives "invalid type: integer `7`, expected a string".
std::string invalid_type(const ojson& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_text(v), expected);
}

// Matches the shape of the text: T, t or a space between date and time, an optional fraction, and
// a mandatory zone, either Z or a signed hh:mm offset. The pattern is static, so it is compiled on
// the first call and reused afterwards.
bool is_rfc3339(const std::string& s) {
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  return std::regex_match(s, re);
}

// Stands in for updated_at when a document has none. The value is cut to whole microseconds, and
// the literal Z marks it as UTC.
std::string now_rfc3339() {
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// Reads one field's value into the record; the message on a value of the wrong shape.
std::optional<std::string> read_field(PluginRecord& r, std::size_t field, const ojson& v) {
  // These helpers return nullopt for success and a message for failure, and assign the output only
  // after the value has passed its check.
  auto text = [&](std::string& out) -> std::optional<std::string> {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
  };
  auto optional_text = [&](std::optional<std::string>& out) -> std::optional<std::string> {
    // An explicit null counts as the field being absent, so the optional stays empty instead of
    // raising a type error.
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
  };
  auto date = [&](std::string& out) -> std::optional<std::string> {
    if (!v.is_string()) return invalid_type(v, "an RFC 3339 formatted date and time string");
    if (!is_rfc3339(v.get<std::string>())) return std::string("input contains invalid characters");
    out = v.get<std::string>();
    return std::nullopt;
  };
  // The case numbers are positions in kFields. parse passes 0 to 9, so the return after the switch
  // is not reached from there.
  switch (field) {
    case 0: return text(r.plugin_id);
    case 1: return text(r.name);
    case 2: return text(r.path);
    case 3: {
      if (!v.is_string()) return invalid_type(v, "a string");
      const auto s = v.get<std::string>();
      // The comparison is exact, so "Wasm" or "WASM" is reported as an unknown variant.
      if (s == "wasm") r.plugin_type = PluginType::Wasm;
      else if (s == "native") r.plugin_type = PluginType::Native;
      else if (s == "rule") r.plugin_type = PluginType::Rule;
      else return fmt::format("unknown variant `{}`, expected one of `wasm`, `native`, `rule`", s);
      return std::nullopt;
    }
    // The module is stored as a JSON array of numbers, one per byte. An element of 300 or -1 is an
    // integer out of range and gives "invalid value: integer `300`, expected u8" or the same with
    // -1, while 1.5 or a string gives an "invalid type" message.
    case 4: {
      if (!v.is_array()) return invalid_type(v, "a sequence");
      r.wasm_bytes.clear();
      r.wasm_bytes.reserve(v.size());
      for (const auto& b : v) {
        if (b.is_number_unsigned() && b.get<std::uint64_t>() <= 255) {
          r.wasm_bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        } else if (b.is_number_integer()) {
          return fmt::format("invalid value: integer `{}`, expected u8", b.dump());
        } else {
          return invalid_type(b, "u8");
        }
      }
      return std::nullopt;
    }
    case 5: return date(r.created_at);
    case 6: return optional_text(r.version);
    case 7: return optional_text(r.author);
    case 8: return text(r.checksum);
    case 9: return date(r.updated_at);
  }
  return std::nullopt;
}

}  // namespace

std::expected<PluginRecord, std::string> PluginRecord::parse(std::string_view document) {
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto doc = json::parse_value(document, options);
  if (!doc) return std::unexpected(doc.error().to_string());
  PluginRecord r;
  bool seen[10] = {};
  if (doc->is_array()) {
    // Six to ten elements are accepted: the six required fields must be there, and trailing
    // optional ones may be left off. With seven elements, version is read while author, checksum
    // and updated_at count as unseen.
    if (doc->size() < 6)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct PluginRecord with 10 elements", doc->size()));
    if (doc->size() > 10)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", doc->size()));
    for (std::size_t i = 0; i < doc->size(); ++i) {
      if (auto e = read_field(r, i, (*doc)[i])) return std::unexpected(*e);
      seen[i] = true;
    }
  } else if (doc->is_object()) {
    // Fields are read in document order, so the first bad value in the document decides the
    // message. Missing fields are looked for only after the loop, hence a wrong type is reported
    // ahead of an absent key.
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      auto f = std::find(std::begin(kFields), std::end(kFields), it.key());
      if (f == std::end(kFields)) continue;
      const auto i = static_cast<std::size_t>(f - std::begin(kFields));
      if (auto e = read_field(r, i, it.value())) return std::unexpected(*e);
      seen[i] = true;
    }
    for (std::size_t i = 0; i < 6; ++i)
      if (!seen[i]) return std::unexpected(json::missing_field_text(kFields[i]));
  } else {
    return std::unexpected(invalid_type(*doc, "struct PluginRecord"));
  }
  // Only an absent updated_at is filled in; one that is present but malformed has already failed
  // in read_field.
  if (!seen[9]) r.updated_at = now_rfc3339();
  return r;
}

std::string PluginManagerError::message() const {
  switch (kind) {
    case Kind::NotFound: return "plugin not found: " + text;
    case Kind::InvalidPlugin: return "invalid plugin: " + text;
    case Kind::ExecutionFailed: return "plugin execution failed: " + text;
    case Kind::StorageError: return "storage error: " + text;
  }
  return text;
}

// Flattens the plug-in path into a single file name, so "/a/b" becomes
// "/.ymradb-system/plugins/::a::b" and needs no subdirectories.
std::string PluginManager::document_path(std::string_view plugin_path) {
  std::string out = "/.ymradb-system/plugins/";
  for (char c : plugin_path) {
    if (c == '/') out += "::";
    else out += c;
  }
  return out;
}

// An empty optional means there is no such document, whether the engine says so on opening or
// while reading the content. Any other engine error is passed on, which lets callers tell a
// missing plug-in from a failing store.
engine::Result<std::optional<Bytes>> PluginManager::read_plugin_document(engine::StorageEngine& engine,
                                                                         std::string_view plugin_path) {
  const std::string path = document_path(plugin_path);
  auto stream = engine::directory_ops::open_file_stream(engine, path);
  if (!stream) {
    if (stream.error().is(EngineError::Kind::NotFound)) return std::optional<Bytes>();
    return std::unexpected(stream.error());
  }
  auto bytes = stream->read_to_end();
  if (!bytes) {
    if (bytes.error().is(EngineError::Kind::NotFound)) return std::optional<Bytes>();
    return std::unexpected(bytes.error());
  }
  return std::optional<Bytes>(std::move(*bytes));
}

// Has three outcomes: a record, an empty optional when nothing is stored at the path, or an error.
// A document that cannot be parsed is reported as StorageError, just like a failed read.
std::expected<std::optional<PluginRecord>, PluginManagerError> PluginManager::get_plugin(
    std::string_view plugin_path) const {
  auto bytes = read_plugin_document(engine_, plugin_path);
  if (!bytes) return error(PluginManagerError::Kind::StorageError, bytes.error().to_string());
  if (!*bytes) return std::optional<PluginRecord>();
  auto record = PluginRecord::parse(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  if (!record) return error(PluginManagerError::Kind::StorageError, "deserialization failed: " + record.error());
  // Fills in an absent or empty checksum from the module bytes; a stored one is returned as it
  // stands.
  if (record->checksum.empty()) record->checksum = "blake3:" + util::to_hex(util::blake3(record->wasm_bytes));
  return std::optional<PluginRecord>(std::move(*record));
}

std::expected<std::shared_ptr<const WasmPlugin>, PluginManagerError> PluginManager::load_module(
    std::string_view plugin_path, engine::ByteView bytes) {
  // Held across the compilation: two runs missing on one path compile once.
  std::lock_guard lock(cache_mutex_);
  if (auto it = cache_.find(plugin_path); it != cache_.end()) return it->second;
  auto compiled = wasm_runtime::compile_plugin(bytes, kManagerMemoryLimit, kManagerFuel);
  if (!compiled) {
    const std::string message = compiled.error().message();
    log::get(kTarget)->error("Failed to load WASM module path={} error={}", plugin_path, message);
    metrics::increment("ymradb_plugin_errors_total", {{"error_type", "load_failed"}});
    return error(PluginManagerError::Kind::ExecutionFailed, "failed to load WASM module: " + message);
  }
  // Reached only after a successful compilation, so a failure is not cached and the next run tries
  // again. The shared pointer lets the caller execute the module after the lock is gone.
  cache_.emplace(std::string(plugin_path), *compiled);
  return *compiled;
}

std::expected<Bytes, PluginManagerError> PluginManager::invoke_wasm_plugin(std::string_view plugin_path,
                                                                           engine::ByteView request) {
  log::get(kTarget)->debug("invoke_wasm_plugin path={} request_size={}", plugin_path, request.size());
  // Started before the record is read, so the reported duration covers storage access and a
  // possible compilation as well as the run.
  const auto started = std::chrono::steady_clock::now();
  auto record = get_plugin(plugin_path);
  if (!record) return std::unexpected(record.error());
  if (!*record) return error(PluginManagerError::Kind::NotFound, std::string(plugin_path));
  if ((*record)->plugin_type != PluginType::Wasm)
    return error(PluginManagerError::Kind::InvalidPlugin, fmt::format("plugin at '{}' is not a WASM plugin", plugin_path));
  auto module = load_module(plugin_path, (*record)->wasm_bytes);
  if (!module) return std::unexpected(module.error());

  auto output = wasm_runtime::execute_plugin(**module, request);
  std::expected<Bytes, PluginManagerError> result;
  // Both outcomes continue to the metrics below. ymradb_plugin_invocations_total therefore counts
  // failed executions too, but not runs that returned earlier for a missing record, a wrong type
  // or a failed load.
  if (output) {
    result = std::move(*output);
  } else {
    const std::string message = output.error().message();
    log::get(kTarget)->error("WASM execution failed path={} error={}", plugin_path, message);
    metrics::increment("ymradb_plugin_errors_total", {{"error_type", "execution_failed"}});
    result = error(PluginManagerError::Kind::ExecutionFailed, "WASM execution failed: " + message);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  metrics::increment("ymradb_plugin_invocations_total");
  metrics::observe("ymradb_plugin_duration_seconds", seconds);
  log::get(kTarget)->info("Plugin invoked path={} duration_ms={}", plugin_path, seconds * 1000.0);
  return result;
}

namespace plugin_manager {

std::expected<Bytes, PluginManagerError> invoke_parser_plugin(const PluginManager& manager, std::string_view plugin_path,
                                                              engine::ByteView input, std::uint64_t memory_limit) {
  auto record = manager.get_plugin(plugin_path);
  if (!record) return std::unexpected(record.error());
  if (!*record) return error(PluginManagerError::Kind::NotFound, std::string(plugin_path));
  if ((*record)->plugin_type != PluginType::Wasm)
    return error(PluginManagerError::Kind::InvalidPlugin, fmt::format("plugin at '{}' is not a WASM plugin", plugin_path));
  // The memory limit and fuel are given at compile time, so a module from the manager's cache,
  // built with kManagerMemoryLimit and kManagerFuel, could not serve here.
  auto compiled = wasm_runtime::compile_plugin((*record)->wasm_bytes, memory_limit, kParserFuel);
  if (!compiled)
    return error(PluginManagerError::Kind::ExecutionFailed, "failed to load WASM module: " + compiled.error().message());
  auto output = wasm_runtime::execute_plugin(**compiled, input);
  if (!output)
    return error(PluginManagerError::Kind::ExecutionFailed, "WASM execution failed: " + output.error().message());
  return std::move(*output);
}

namespace {
// The weak pointer shows whether the engine is still alive without prolonging its life. `managed`
// is false for an engine that no shared_ptr owns; expiry says nothing about such an engine, so its
// slot is kept and returned for that address.
struct Slot {
  std::weak_ptr<engine::StorageEngine> owner;
  bool managed = false;
  std::shared_ptr<PluginManager> manager;
};
std::mutex g_mu;
std::unordered_map<const engine::StorageEngine*, Slot> g_managers;
}  // namespace

std::shared_ptr<PluginManager> for_engine(engine::StorageEngine& engine) {
  std::lock_guard lock(g_mu);
  auto it = g_managers.find(&engine);
  // A slot whose engine was released belongs to an earlier engine at the same address.
  if (it != g_managers.end() && (!it->second.managed || !it->second.owner.expired())) return it->second.manager;
  // Removes the stale slot at this address along with those of other released engines. This sweep
  // happens only when a lookup misses, so a released engine's manager can linger until then.
  std::erase_if(g_managers, [](const auto& kv) { return kv.second.managed && kv.second.owner.expired(); });
  Slot s;
  // weak_from_this gives an empty pointer when the engine is not held by a shared_ptr, and the
  // next line reads exactly that as "not managed".
  s.owner = engine.weak_from_this();
  s.managed = !s.owner.expired();
  s.manager = std::make_shared<PluginManager>(engine);
  g_managers[&engine] = s;
  return s.manager;
}

}  // namespace plugin_manager
}  // namespace ymradb::plugins
