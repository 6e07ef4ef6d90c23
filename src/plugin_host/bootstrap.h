#pragma once
// The plug-in host process: logging, resolution, the lifecycle (start hook, dispatch loop,
// shutdown hook) and the exit code.
#include <lua.hpp>

#include <chrono>
#include <functional>
#include <string_view>

#include "src/plugin_host/channel.h"
#include "src/plugin_host/resolve.h"
#include "src/plugin_host/runtime.h"
#include "src/plugin_host/url_arg.h"

namespace tessivar::plugin_host::bootstrap {

struct LifecycleOptions {
  BuildOptions build;
  int stdin_fd = 0;
  std::chrono::milliseconds startup_budget = std::chrono::seconds(30);
  std::chrono::milliseconds shutdown_budget = std::chrono::seconds(5);
  channel::BackoffWait channel_wait;  // default: real waits
  // Ends the process when a hook overruns its budget without ever yielding back (a busy loop);
  // the code to exit with. Default: flush and _exit.
  std::function<void(int)> force_exit;
  // The host process ends right after the lifecycle: it leaves the Lua state and its tasks to
  // the exit instead of taking them down one by one.
  bool keep_state = false;
};

// Runs the plug-in to its end; the exit code.
int run_lifecycle(const PluginUrl& url, const resolve::ResolvedPlugin& plugin, const LifecycleOptions& options);

// The whole host process for a parsed URL; returns only when it fails before the lifecycle starts.
int run_plugin_url(const PluginUrl& url, const HostFlags& flags = {});

}  // namespace tessivar::plugin_host::bootstrap

namespace tessivar::plugin_host::dispatch {

// Reports a failed hook call to the plug-in's on_error hook, or to standard error without one.
void call_on_error(lua_State* L, const PluginHandlers& handlers, Output& output, std::string_view label,
                   std::string_view error);

}  // namespace tessivar::plugin_host::dispatch
