/*
 * Parses a request body into a generic JSON value: value() runs the reader, then either copies its
 * tree through to_sorted_json() or has rejection() word the error as an HTTP response.
 */
#include "src/json/body.h"

namespace tessivar::json {

server::Response rejection(const ymradb::json::Error& error) {
  if (error.is_syntax()) return server::Response::text(400, std::string(kSyntaxPrefix) + error.to_string());
  std::string text(kDataPrefix);
  // Without this test an empty path would leave a stray ": " before the fault.
  if (!error.path.empty()) text += error.path + ": ";
  text += error.to_string();
  return server::Response::text(422, std::move(text));
}

nlohmann::json to_sorted_json(const ymradb::json::Node& node) {
  using ymradb::json::Kind;
  using ymradb::json::NumberKind;
  switch (node.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return node.boolean;
    case Kind::Number:
      switch (node.number_kind) {
        case NumberKind::Unsigned: return node.u;
        case NumberKind::Signed: return node.i;
        case NumberKind::Float: return node.f;
      }
      return nullptr;
    case Kind::String:
      return node.text;
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(to_sorted_json(item));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      // The object is a std::map, so members b=1, a=2, b=3 give {"a":2,"b":3}; one without
      // has_value is left out, not written as null.
      for (const auto& m : node.members)
        if (m.has_value) out[m.key] = to_sorted_json(m.value);
      return out;
    }
  }
  return nullptr;
}

std::expected<nlohmann::json, server::Response> value(std::string_view body) {
  auto doc = ymradb::json::Document::parse(body);
  if (!doc.ok()) return std::unexpected(rejection(*doc.error()));
  // The copy owns its strings, so it outlives doc and body.
  return to_sorted_json(*doc.root());
}

}  // namespace tessivar::json
