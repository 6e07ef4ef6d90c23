#include "src/json/body.h"

namespace tessivar::json {

std::expected<nlohmann::json, server::Response> value(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(server::Response::text(400, std::string(kSyntaxPrefix) + e.what()));
  }
}

}  // namespace tessivar::json
