#pragma once
// tvr.fetch: HTTP(S) requests to the URLs the plug-in's manifest permits, whole (at most 20 MiB)
// or streamed to callbacks.
#include <lua.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "src/security/url_pattern.h"

namespace tessivar::plugin_host {

inline constexpr std::size_t kSugarBodyCap = 20 * 1024 * 1024;

// Every connection, redirect hops included, meets the outbound address rule unless its URL names
// a local address itself. `resolve`: "host:port:address" entries resolved without DNS (tests).
void install_fetch(lua_State* L, std::vector<security::url_pattern::UrlPattern> patterns,
                   std::chrono::milliseconds limit = std::chrono::seconds(30), std::vector<std::string> resolve = {});

}  // namespace tessivar::plugin_host
