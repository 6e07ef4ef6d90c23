/*
 * Lets tests build a plug-in state without touching the process's real output or environment, and
 * talk to it in text. Plugin::build fills the build options and keeps the result; run executes a
 * snippet through the host, and global then reads back what the snippet left in a global variable.
 * Capture collects what the plug-in prints, under a lock. Check built before calling run or
 * global, because both use the state inside it.
 */
#pragma once
// Builds a plug-in state from a main.lua text with captured standard streams, and runs Lua
// snippets in it as hook coroutines.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "src/plugin_host/lua_binding.h"
#include "src/plugin_host/runtime.h"

namespace harness {

using namespace tessivar::plugin_host;

struct Capture final : Output {
  std::mutex mutex;
  std::string err, written;
  // When set, out reports a broken pipe and records nothing, so a test can play a closed output.
  bool fail_out = false;
  void err_line(std::string_view line) override {
    std::lock_guard l(mutex);
    // Appends the text as it is; line ends come from the caller.
    err += line;
  }
  std::expected<void, std::string> out(std::string_view bytes) override {
    std::lock_guard l(mutex);
    if (fail_out) return std::unexpected(std::string("Broken pipe"));
    written += bytes;
    return {};
  }
  std::string take_err() {
    std::lock_guard l(mutex);
    // Hands over the text and empties the buffer in one locked step, so the next check sees just
    // what came later.
    return std::exchange(err, {});
  }
};

struct Plugin {
  // Shared with the host through the build options, so the test can still read the output after
  // the Plugin object has been moved.
  std::shared_ptr<Capture> io = std::make_shared<Capture>();
  std::shared_ptr<ShutdownRequest> shutdown = std::make_shared<ShutdownRequest>();
  // Starts as an error, so a default-made Plugin reads as not built.
  std::expected<PluginLua, int> built = std::unexpected(0);

  static Plugin build(std::string_view main_lua, std::vector<std::string> permissions = {},
                      std::map<std::string, std::string> env = {}, std::string envelope = {},
                      std::shared_ptr<ymradb::util::Clock> clock = ymradb::util::system_clock(),
                      PluginUrl url = PluginUrl{"p1", "run", {}},
                      std::chrono::milliseconds request_limit = std::chrono::seconds(30),
                      std::vector<std::string> fetch_resolve = {}) {
    Plugin p;
    BuildOptions o;
    o.fetch_resolve = std::move(fetch_resolve);
    o.output = p.io;
    o.shutdown = p.shutdown;
    o.clock = std::move(clock);
    o.request_limit = request_limit;
    // Keeps its own copy of the map, which may be needed after build returns. Names missing from
    // the map read as unset, whatever the real environment holds.
    o.env = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    p.built = build_plugin_lua(url.plugin_id, main_lua, url, permissions, std::move(envelope), o);
    return p;
  }

  lua_State* L() { return built->lua.get(); }

  // Runs `code` as a coroutine; "" when it ended normally, else the error text.
  std::string run(std::string_view code, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    EXPECT_TRUE(built.has_value());
    // Accepts source text only. The chunk name =test is what makes Lua positions read test:1: in
    // the expected messages.
    if (luaL_loadbufferx(L(), code.data(), code.size(), "=test", "t") != LUA_OK) {
      std::string e = lua_tostring(L(), -1);
      lua_pop(L(), 1);
      return "load: " + e;
    }
    // Runs the function just loaded on top of the stack, with no arguments and a deadline counted
    // from now.
    auto r = built->host->call(L(), 0, std::chrono::steady_clock::now() + limit);
    if (r.outcome == Host::Outcome::Timeout) return "<timeout>";
    return r.outcome == Host::Outcome::Ok ? "" : r.error;
  }

  // A global as text: strings as they are, anything else through json.stringify.
  std::string global(const char* name) {
    lua_getglobal(L(), name);
    std::string out;
    // Tests the exact type, because lua_tostring would convert a number in place.
    if (lua_type(L(), -1) == LUA_TSTRING) {
      out = lua_tostring(L(), -1);
      lua_pop(L(), 1);
      return out;
    }
    lua_getglobal(L(), "json");
    lua_getfield(L(), -1, "stringify");
    // The stack now holds the value, json and stringify, so -3 is the value to pass.
    lua_pushvalue(L(), -3);
    if (lua_pcall(L(), 1, 1, 0) != LUA_OK) out = "error: " + lua::error_text(L(), -1);
    else out = lua_tostring(L(), -1);
    // Success and failure both leave three entries: the value, json, and the result or error. The
    // text was copied before they go.
    lua_pop(L(), 3);
    return out;
  }
};

inline std::string registered(std::string_view body = "") {
  // The line break keeps the call to register apart from the body, even if that ends in a comment.
  return std::string(body) + "\ntvr.register({})\n";
}

}  // namespace harness
