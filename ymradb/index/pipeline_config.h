#pragma once
// The parts of a directory's index configuration (".ymradb-config/indexes.json") that the file
// store reads.
#include <optional>
#include <string>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::index {

struct PipelineConfig {
  // The top-level "compression" member when it is a string; nothing when missing or of another
  // type. Fails on a schema version other than 0, on bytes that are not UTF-8 or not JSON.
  static engine::Result<std::optional<std::string>> read_compression(engine::ByteView document);
};

}  // namespace ymradb::index
