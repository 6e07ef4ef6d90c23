#pragma once
// `tvr.jsonrpc_ws_connect(url)` and the client type JsonRpcWsLuaClient with `request` and `notify`.
#include <lua.hpp>

#include <chrono>
#include <vector>

#include "src/processes/protocols/jsonrpc_ws.h"
#include "src/security/url_pattern.h"

namespace tessivar::plugin_host::jsonrpc_lua {

inline constexpr auto kCallLimit = std::chrono::seconds(30);

struct Settings {
  std::vector<security::url_pattern::UrlPattern> patterns;
  processes::jsonrpc_ws::TrustRoots roots;
  std::chrono::milliseconds call_limit = kCallLimit;
};

// Stores the connect function in the table on top of the stack under "jsonrpc_ws_connect".
void install(lua_State* L, Settings settings);

}  // namespace tessivar::plugin_host::jsonrpc_lua
