#include "ymradb/index/pipeline_config.h"

#include <string_view>

#include "ymradb/tree/schema.h"
#include "ymradb/util/json_reader.h"

namespace ymradb::index {

engine::Result<std::optional<std::string>> PipelineConfig::read_compression(engine::ByteView document) {
  using engine::EngineError;
  using engine::fail;
  std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
  auto version = engine::schema_version(text);
  if (!version) return fail(version.error());
  if (*version != 0) return fail(EngineError::invalid_entry_version(*version));
  if (auto err = engine::binary_utils::utf8_error(document); !err.empty())
    return fail(EngineError::json_parse_error("Invalid UTF-8: " + err));
  auto doc = json::parse_value(text);
  if (!doc) return fail(EngineError::json_parse_error("Invalid JSON: " + doc.error().to_string()));
  if (!doc->is_object()) return std::optional<std::string>();
  auto c = doc->find("compression");
  if (c == doc->end() || !c->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(c->get<std::string>());
}

}  // namespace ymradb::index
