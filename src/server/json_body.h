#pragma once
// JSON request bodies, read with the strict reader: the refusal texts of a body that is not JSON
// (400) or not of the expected shape (422, with the key path of the fault). The content type and
// the size are checked by the server before the body is read.
//
// A request record T is decoded by a function found by argument-dependent lookup:
//   std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor&, T&);
// usually a call of ymradb::json::read_record with the record's fields (src/json/fields.h).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/json/fields.h"
#include "src/server/http.h"
#include "ymradb/util/json_reader.h"

namespace tessivar::json {

inline constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

// The answer to a body the reader refused: 400 for a text that is not JSON, 422 for the wrong
// shape ("<path>: <fault>" below the top level).
server::Response rejection(const ymradb::json::Error& error);

// Containers nested deeper than the strict reader takes (127 levels). Every JSON request body is
// measured against it before anything parses it: parsers and writers that recurse could otherwise
// be driven off the end of the stack by one request.
inline constexpr std::size_t kMaxNesting = 127;

// The 400 answer the strict reader gives a body nested deeper than kMaxNesting (its text names
// the position), or nothing for a body within it. One pass over the bytes, no allocation.
std::optional<server::Response> refuse_deep_nesting(std::string_view body);

// Any JSON value, as a generic value (keys in ascending byte order; a repeated key keeps its
// last value).
std::expected<nlohmann::json, server::Response> value(std::string_view body);

// A typed request record.
template <class T>
std::expected<T, server::Response> decode(std::string_view body) {
  T out{};
  auto r = ymradb::json::decode(body, [&](const ymradb::json::Cursor& c) -> ymradb::json::Result<bool> {
    if (auto e = read_json(c, out)) return std::unexpected(std::move(*e));
    return true;
  });
  if (!r) return std::unexpected(rejection(r.error()));
  return out;
}

}  // namespace tessivar::json
