#pragma once
// The indexing pipeline: after a file is stored, find the index configuration that governs it,
// turn the file into one JSON document (a parser plug-in, the JSON content itself, or the native
// parsers), take each index definition's values out of it and update the directory's field
// indexes. Problems with one file or one definition never undo the store: with the
// configuration's "logging" on they become lines in the directory's log files.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/index/document_parsers.h"
#include "ymradb/index/field_index.h"
#include "ymradb/index/pipeline_config.h"
#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/tree/event_bus.h"

namespace ymradb::engine {
class StorageEngine;
}

namespace ymradb::index {

namespace query_engine {
// How a JSON value becomes index value bytes: null empty, booleans one byte, numbers 8 bytes
// big-endian (unsigned, two's complement, or IEEE-754 bits), strings their UTF-8, arrays and
// objects their compact JSON text.
Bytes json_value_key_bytes(const nlohmann::ordered_json& value);
}  // namespace query_engine

namespace indexing_pipeline {

struct PipelineContext {
  engine::StorageEngine& engine;
  // Runs parser and mapper plug-ins; without one they are refused.
  PluginRunner* plugins = nullptr;
};

using RunHook = std::function<engine::Result<void>(const PipelineContext&, const engine::RequestContext&,
                                                   std::string_view path, engine::ByteView content,
                                                   const std::optional<std::string>& content_type)>;

// Replaces the pipeline (tests); an empty hook restores the real one.
void set_run_hook(RunHook hook);

// Indexes one stored file. Fails only when the configuration cannot be found or read, or the
// file key cannot be computed; everything else is logged (with "logging" on) and succeeds.
engine::Result<void> run(const PipelineContext& ctx, const engine::RequestContext& request, std::string_view path,
                         engine::ByteView content, const std::optional<std::string>& content_type);

// Indexing a stored file after its request has been answered. `defer` finds the configuration
// that governs the file (none, or one that cannot be read: nothing to do later; it fails only when
// the marker cannot be raised) and, until `run_deferred`, keeps its
// directory marked as having unsaved index changes, so a crash in between rebuilds the indexes
// from the documents. `run_deferred` indexes the file as it is stored by then (nothing when it is
// gone) and ends the deferral; its failure is only logged.
engine::Result<std::optional<std::string>> defer(engine::StorageEngine& engine, std::string_view path);
void run_deferred(const PipelineContext& ctx, std::string_view path, const std::string& config_dir,
                  const std::optional<std::string>& content_type);

// Appends "<UTC time> WARN  <message>" to "<dir>/.ymradb-logs/system/<name>"; never fails.
void append_log_line(engine::StorageEngine& engine, std::string_view config_dir, std::string_view name,
                     std::string_view message);

// The parser plug-in's memory limit from "parser_memory_limit" (default 256 MiB).
std::uint64_t parser_memory_limit(const std::optional<std::string>& text);

// Runs the parser plug-in on the file's envelope {"data": base64, "meta": {...}}; the answer must
// be a JSON object.
engine::Result<nlohmann::ordered_json> invoke_parser_plugin(PluginRunner* plugins, std::string_view plugin_path,
                                                            engine::ByteView content, std::string_view path,
                                                            const std::optional<std::string>& content_type,
                                                            const PipelineConfig& config);

// Fresh indexes of every definition of the directory's configuration, filled from the documents
// it governs (keyed by index file path; empty where no document gives values). Used when saved
// indexes are known to be stale or cannot be read.
engine::Result<std::map<std::string, FieldIndex>> rebuild_indexes(engine::StorageEngine& engine,
                                                                  const std::string& config_dir);

}  // namespace indexing_pipeline
}  // namespace ymradb::index
