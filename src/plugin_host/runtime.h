#pragma once
// The Lua state of one plug-in: the host table `tvr`, the globals `json`, `require` and `print`,
// the entry chunk run under its 5-second budget, and what the lifecycle gets back.
#include <lua.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/plugin_host/async.h"
#include "src/plugin_host/channel.h"
#include "src/plugin_host/url_arg.h"
#include "src/processes/protocols/jsonrpc_ws.h"
#include "src/security/url_pattern.h"
#include "ymradb/util/clock.h"

namespace tessivar::plugin_host {

inline constexpr int kStartupFailureExit = 70;

// The process-wide one-shot request to end the host; the first request wins.
struct ShutdownRequest {
  std::atomic<bool> requested{false};
  std::atomic<std::int32_t> exit_code{0};
  std::atomic<bool> queue_overflow{false};

  // False when an earlier request already won.
  bool request(std::int32_t code, bool overflow);
};
std::shared_ptr<ShutdownRequest> process_shutdown_request();

// The six hook slots: registry references, LUA_NOREF when empty.
struct PluginHandlers {
  int on_startup = LUA_NOREF;
  int on_stdin = LUA_NOREF;
  int on_stdin_line = LUA_NOREF;
  int on_stdin_eof = LUA_NOREF;
  int on_shutdown = LUA_NOREF;
  int on_error = LUA_NOREF;
};

struct LuaClose {
  void operator()(lua_State* L) const { lua_close(L); }
};

struct PluginLua {
  std::vector<security::url_pattern::UrlPattern> fetch_patterns;
  std::unique_ptr<Host> host;  // declared before `lua`: the state closes first
  std::unique_ptr<lua_State, LuaClose> lua;
  std::shared_ptr<ChannelSubscriptions> channel_subscriptions;
  PluginHandlers handlers;
};

// Declared package files and their bytes for the module loader.
struct ModuleFiles {
  std::vector<std::string> declared;
  std::map<std::string, std::string, std::less<>> sources;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct BuildOptions {
  std::shared_ptr<Output> output = std_output();
  std::shared_ptr<ymradb::util::Clock> clock = ymradb::util::system_clock();
  std::shared_ptr<ShutdownRequest> shutdown = process_shutdown_request();
  // Environment: TESSIVAR_API_BASE and TESSIVAR_DATA_DIR.
  EnvLookup env;
  // The total time of one HTTP exchange, from connecting to the end of the body.
  std::chrono::milliseconds request_limit = http::kTotalLimit;
  // "host:port:address" entries tvr.fetch resolves without DNS (tests).
  std::vector<std::string> fetch_resolve;
  // The package's declared files and the re-hashed Lua modules `require` may serve.
  std::shared_ptr<const ModuleFiles> modules = std::make_shared<ModuleFiles>();
  // How channel stream tasks wait out their back-off delays (default: real waits).
  channel::BackoffWait channel_wait;
  // WebSocket connections: the roots wss:// servers are checked against, and each call's limit.
  processes::jsonrpc_ws::TrustRoots ws_roots;
  std::chrono::milliseconds jsonrpc_limit = std::chrono::seconds(30);
};

// Builds the state and runs the entry chunk; the exit code 70 after its diagnostic on failure.
std::expected<PluginLua, int> build_plugin_lua(std::string_view plugin_id, std::string_view entry_source,
                                               const PluginUrl& url, const std::vector<std::string>& fetch_permissions,
                                               std::string signature_envelope, const BuildOptions& options = {});

void install_require_searcher(lua_State* L, std::shared_ptr<const ModuleFiles> files);
void install_print_shim(lua_State* L);

// Log line rendering shared by the four log functions.
std::string render_log_message(lua_State* L, int first, int last);

// Owned C++ values inside Lua full userdata (destroyed by the collector).
template <class T>
T* push_owned(lua_State* L, T value) {
  void* mem = lua_newuserdatauv(L, sizeof(T), 0);
  T* p = new (mem) T(std::move(value));
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, [](lua_State* S) -> int {
    static_cast<T*>(lua_touserdata(S, 1))->~T();
    return 0;
  });
  lua_setfield(L, -2, "__gc");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");  // Lua code can neither read nor run the finaliser
  lua_setmetatable(L, -2);
  return p;
}

}  // namespace tessivar::plugin_host
