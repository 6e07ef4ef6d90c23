#pragma once
// Query strings and percent escapes as the router and the handlers' query records take them:
// form-decoded pairs ("+" is a blank, percent escapes decoded) and the refusal of a query that
// does not fit.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/server/http.h"

namespace tessivar::server {

// Decodes %XX escapes; other bytes (and a "%" without two hexadecimal digits) stay as they are.
std::string percent_decode(std::string_view s);

// The "key=value" pieces of a query string, split at "&", in order, undecoded; empty pieces are
// skipped and a piece without "=" has an empty value.
std::vector<std::pair<std::string_view, std::string_view>> query_pairs(std::string_view query);

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// 400 "Failed to deserialize query string: <message>".
Response query_rejection(std::string_view message);

// The one value of a required text field: a missing or repeated key is refused with 400.
std::expected<std::string, Response> required_query_field(const Request& request, std::string_view name);

}  // namespace tessivar::server
