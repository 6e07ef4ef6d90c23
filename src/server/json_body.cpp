#include "src/server/json_body.h"

namespace tessivar::json {

server::Response rejection(const ymradb::json::Error& error) {
  if (error.is_syntax()) return server::Response::text(400, std::string(kSyntaxPrefix) + error.to_string());
  std::string text(kDataPrefix);
  if (!error.path.empty()) text += error.path + ": ";
  text += error.to_string();
  return server::Response::text(422, std::move(text));
}

std::expected<nlohmann::json, server::Response> value(std::string_view body) {
  auto doc = ymradb::json::Document::parse(body);
  if (!doc.ok()) return std::unexpected(rejection(*doc.error()));
  return ymradb::json::to_sorted_json(*doc.root());
}

}  // namespace tessivar::json
