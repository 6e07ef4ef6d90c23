#include "ymradb/tree/schema.h"

namespace ymradb::engine {

Result<std::uint8_t> schema_version(std::string_view payload) {
  json::Document doc = json::Document::parse(payload);
  if (!doc.ok())
    return fail(EngineError::json_parse_error("schema_version: payload is not valid JSON: " + doc.error()->to_string()));
  const json::Node* root = doc.root();
  if (root->kind != json::Kind::Object) return std::uint8_t{0};
  const json::Node* v = root->find("$v");
  // Only a non-negative integer that fits 64 bits is a version; anything else reads as 0.
  if (!v || v->kind != json::Kind::Number || v->number_kind != json::NumberKind::Unsigned) return std::uint8_t{0};
  if (v->u > 255) return fail(EngineError::invalid_entry_version(255));
  return static_cast<std::uint8_t>(v->u);
}

}  // namespace ymradb::engine
