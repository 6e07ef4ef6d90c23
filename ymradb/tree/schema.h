#pragma once
// The "$v" schema version that every stored JSON document of the library may carry, and the
// reader that stored records (users, groups, permissions, API keys) share.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ymradb/storage/engine_error.h"
#include "ymradb/util/json_reader.h"

namespace ymradb::engine {

// The document's "$v": an integer 0..255; missing, negative, fractional or not a number counts as
// 0. Errors: JsonParseError "schema_version: payload is not valid JSON: {}" when the payload is not
// JSON (trailing characters included), InvalidEntryVersion(255) when "$v" is above 255.
Result<std::uint8_t> schema_version(std::string_view payload);

// Reads a stored record: the schema version must be 0 (else InvalidEntryVersion(v)), then `read`
// decodes the record; its fault becomes JsonParseError "Failed to deserialize <type_name>: {}".
template <class T>
Result<T> read_versioned_document(std::string_view payload, std::string_view type_name,
                                  const std::function<json::Result<T>(const json::Cursor&)>& read) {
  auto v = schema_version(payload);
  if (!v) return fail(v.error());
  if (*v != 0) return fail(EngineError::invalid_entry_version(*v));
  auto r = json::decode(payload, read);
  if (!r)
    return fail(EngineError::json_parse_error("Failed to deserialize " + std::string(type_name) + ": " +
                                              r.error().to_string()));
  return std::move(*r);
}

}  // namespace ymradb::engine
