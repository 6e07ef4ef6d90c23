#pragma once
// A directory's index configuration ("<dir>/.ymradb-config/indexes.json"): the fields to index,
// their converter types and sources, the parser plug-in, logging, and the glob of covered files.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/index/scalar_converter.h"
#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {
class StorageEngine;
}

namespace ymradb::index {

// One index of one converter type.
struct IndexDefinition {
  std::string name;
  std::string index_type;
  std::optional<nlohmann::ordered_json> source;  // kept exactly as written
  std::optional<double> min;
  std::optional<double> max;

  // The converter the type name stands for; CorruptEntry(0, "Unknown converter type: '{}'").
  engine::Result<std::unique_ptr<ScalarConverter>> make_converter() const;
};

struct PipelineConfig {
  std::vector<IndexDefinition> indexes;
  std::optional<std::string> parser;
  std::optional<std::string> parser_memory_limit;
  std::optional<std::string> glob;
  bool logging = false;

  static engine::Result<PipelineConfig> parse(engine::ByteView document);
  // Reads and parses the directory's document; none when it does not exist.
  static engine::Result<std::optional<PipelineConfig>> load(engine::StorageEngine& engine, std::string_view dir);
  // The top-level "compression" member when it is a string; nothing when missing or of another
  // type. Fails on a schema version other than 0, on bytes that are not UTF-8 or not JSON.
  static engine::Result<std::optional<std::string>> read_compression(engine::ByteView document);
  // Segment-wise glob: "**" spans whole segments, "*" and "?" stay within one.
  static bool glob_matches(std::string_view pattern, std::string_view text);
};

// "<dir>/.ymradb-config/indexes.json" (no doubled "/").
std::string config_document_path(std::string_view dir);

namespace indexing_pipeline {
// The directory's configuration through the per-database loading cache (absence is cached too).
engine::Result<std::optional<PipelineConfig>> cached_config(engine::StorageEngine& engine, const std::string& dir);
// A stored or deleted document: when it is a directory's index configuration, the next lookup of
// that directory reads it afresh (a configuration written after the directory was first looked
// up, as at start-up, takes effect at once).
void document_changed(engine::StorageEngine& engine, std::string_view normalized_path);
// The configuration governing a stored file (normalised path) and the directory that holds it.
engine::Result<std::optional<std::pair<PipelineConfig, std::string>>> find_config(engine::StorageEngine& engine,
                                                                                   std::string_view path);
}  // namespace indexing_pipeline

}  // namespace ymradb::index
