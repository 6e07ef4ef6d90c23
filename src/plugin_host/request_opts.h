#pragma once
// The second argument of tvr.fetch and tvr.tessivarFetch: nil, a method string, or an options
// table {method, headers, body, on_response, on_chunk, on_complete, on_error}.
#include <lua.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/plugin_host/async_call.h"
#include "src/plugin_host/http_client.h"

namespace tessivar::plugin_host {

struct RequestOpts {
  std::string method = "GET";
  http::HeaderPairs headers;
  std::optional<std::string> body;
  async_call::Callbacks callbacks;  // the functions are left on the stack at these indices
};

// `prefix` names the function in messages ("fetch", "tessivarFetch").
std::expected<RequestOpts, std::string> read_request_opts(lua_State* L, std::string_view prefix);

// ASCII letters upper-cased; the method must be an HTTP token, else "invalid HTTP method".
std::expected<std::string, std::string> normalize_method(std::string method);

}  // namespace tessivar::plugin_host
