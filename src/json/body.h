#pragma once
// JSON request bodies: the refusal texts of a body that is not JSON or not of the expected shape.
// The content type and the size are checked by the server before the body is read.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/server/http.h"

namespace tessivar::json {

inline constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

// Any JSON value (keys sorted, as a generic value lists them); 400 with the reader's message.
std::expected<nlohmann::json, server::Response> value(std::string_view body);

}  // namespace tessivar::json
