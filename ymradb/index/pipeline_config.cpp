#include "ymradb/index/pipeline_config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace ymradb::index {

engine::Result<std::optional<std::string>> PipelineConfig::read_compression(engine::ByteView document) {
  using engine::EngineError;
  using engine::fail;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(document.begin(), document.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(EngineError::json_parse_error(fmt::format("Invalid JSON: {}", e.what())));
  }
  if (!doc.is_object()) return std::optional<std::string>();
  if (auto v = doc.find("$v"); v != doc.end() && v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n != 0) return fail(EngineError::invalid_entry_version(n > 255 ? 255 : static_cast<std::uint8_t>(n)));
  }
  auto c = doc.find("compression");
  if (c == doc.end() || !c->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(c->get<std::string>());
}

}  // namespace ymradb::index
