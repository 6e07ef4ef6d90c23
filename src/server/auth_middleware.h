#pragma once
// Reading the token a caller presents: a bearer Authorization header, or a `token` query
// parameter (event streams cannot set headers).
#include <optional>
#include <string>
#include <string_view>

#include "src/server/http.h"

namespace tessivar::server::auth_middleware {

// The token of the first Authorization header when it uses the bearer scheme (any letter case).
std::optional<std::string> bearer_token(const server::Request& request);
std::optional<std::string> bearer_token_value(std::optional<std::string_view> authorization);

// The percent-decoded value of the first `token` query parameter.
std::optional<std::string> token_from_query(std::string_view target);

}  // namespace tessivar::server::auth_middleware
