#include "src/plugin_host/bootstrap.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "src/app/cli.h"
#include "src/app/data_dir.h"
#include "src/plugin_host/lua_binding.h"
#include "src/plugin_host/lua_json.h"
#include "src/plugin_host/tessivar_api.h"
#include "src/security/trust_keys.h"
#include "ymradb/util/log.h"

namespace tessivar::plugin_host {

namespace dispatch {

void call_on_error(lua_State* L, const PluginHandlers& handlers, Output& output, std::string_view label,
                   std::string_view error) {
  if (handlers.on_error != LUA_NOREF && lua_rawgeti(L, LUA_REGISTRYINDEX, handlers.on_error) == LUA_TFUNCTION) {
    lua_pushlstring(L, error.data(), error.size());
    lua_pushlstring(L, label.data(), label.size());
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
      std::string e = lua::error_text(L, -1);
      lua_pop(L, 1);
      output.err_line("tessivar: plugin-host: on_error threw: " + e + "\n");
    }
    return;
  }
  if (handlers.on_error != LUA_NOREF) lua_pop(L, 1);
  output.err_line("tessivar: plugin [" + std::string(label) + "]: " + std::string(error) + "\n");
}

}  // namespace dispatch

namespace bootstrap {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr std::size_t kChunk = 4096;
// How long past a budget a hook that never hands control back may run before the process ends.
constexpr auto kWatchdogGrace = std::chrono::seconds(1);

[[noreturn]] void flush_and_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// Ends the process when a hook runs on past its budget without waiting on anything (a busy loop
// cannot be stopped from inside the Lua thread).
class Watchdog {
 public:
  Watchdog(Output& out, std::string message, int code, Clock::time_point deadline, std::function<void(int)> exit)
      : thread_([this, &out, message = std::move(message), code, deadline, exit = std::move(exit)] {
          std::unique_lock l(mutex_);
          if (cv_.wait_until(l, deadline, [&] { return disarmed_; })) return;
          out.err_line(message);
          exit(code);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mutex_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

// Blocking reads of standard input on a thread of their own, one chunk at a time: a read still
// outstanding when the tick wins is picked up on a later pass.
class StdinReader {
 public:
  struct Chunk {
    std::string bytes;  // empty: end of input (or a failed read)
  };
  explicit StdinReader(int fd) : state_(std::make_shared<State>()) {
    std::thread([s = state_, fd] {
      char buf[kChunk];
      for (;;) {
        ssize_t n;
        do {
          n = ::read(fd, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        std::unique_lock l(s->mutex);
        s->slot = Chunk{n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string()};
        s->cv.notify_all();
        if (n <= 0) return;
        s->cv.wait(l, [&] { return !s->slot || s->abandoned; });
        if (s->abandoned) return;
      }
    }).detach();
  }
  ~StdinReader() {
    std::lock_guard l(state_->mutex);
    state_->abandoned = true;
    state_->cv.notify_all();
  }
  // The next chunk if one comes before the deadline.
  std::optional<Chunk> next(Clock::time_point until) {
    std::unique_lock l(state_->mutex);
    if (!state_->cv.wait_until(l, until, [&] { return state_->slot.has_value(); })) return std::nullopt;
    auto c = std::move(state_->slot);
    state_->slot.reset();
    state_->cv.notify_all();
    return c;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Chunk> slot;
    bool abandoned = false;
  };
  std::shared_ptr<State> state_;
};

class Lifecycle {
 public:
  Lifecycle(PluginLua& lua, const LifecycleOptions& o)
      : p_(lua), o_(o), out_(*o.build.output), shutdown_(*o.build.shutdown), L_(lua.lua.get()) {}

  int run() {
    if (p_.handlers.on_startup != LUA_NOREF) {
      if (auto e = fetch(p_.handlers.on_startup)) {
        out_.err_line("tessivar: plugin-host: failed to fetch on_startup from registry: " + *e + "\n");
        return 70;
      }
      auto deadline = Clock::now() + o_.startup_budget;
      Host::Result r;
      {
        Watchdog dog(out_, "tessivar: plugin on_startup exceeded 30s budget\n", 70, deadline + kWatchdogGrace, exiter());
        r = p_.host->call(L_, 0, deadline);
      }
      if (r.outcome == Host::Outcome::Timeout) {
        out_.err_line("tessivar: plugin on_startup exceeded 30s budget\n");
        return 70;
      }
      if (r.outcome == Host::Outcome::Error) {
        out_.err_line("tessivar: plugin on_startup threw: " + r.error + "\n");
        return 70;
      }
    }
    std::string reason = loop();
    int code = reason == "eof" ? 0 : shutdown_.exit_code.load();
    if (p_.handlers.on_shutdown != LUA_NOREF) {
      if (auto e = fetch(p_.handlers.on_shutdown)) {
        out_.err_line("tessivar: plugin-host: failed to fetch on_shutdown from registry: " + *e + "\n");
        return 70;
      }
      lua_pushstring(L_, reason.c_str());
      auto deadline = Clock::now() + o_.shutdown_budget;
      Host::Result r;
      {
        Watchdog dog(out_, "tessivar: plugin on_shutdown exceeded 5s budget — force-exiting\n", code,
                     deadline + kWatchdogGrace, exiter());
        r = p_.host->call(L_, 1, deadline);
      }
      if (r.outcome == Host::Outcome::Timeout)
        out_.err_line("tessivar: plugin on_shutdown exceeded 5s budget — force-exiting\n");
      else if (r.outcome == Host::Outcome::Error)
        out_.err_line("tessivar: plugin on_shutdown threw: " + r.error + "\n");
    }
    return code;
  }

 private:
  std::function<void(int)> exiter() const { return o_.force_exit ? o_.force_exit : flush_and_exit; }

  // Pushes the function of a reference; the error text when the registry holds none.
  std::optional<std::string> fetch(int ref) {
    if (lua_rawgeti(L_, LUA_REGISTRYINDEX, ref) == LUA_TFUNCTION) return std::nullopt;
    std::string e = std::string("expected a function, found ") + lua::type_name(L_, -1);
    lua_pop(L_, 1);
    return e;
  }

  std::string requested_reason() const { return shutdown_.queue_overflow.load() ? "queue_overflow" : "requested"; }

  // Calls a hook or callback with the string on top of the stack (or none); failures go to on_error.
  void call_reporting(int ref, std::string_view label, std::optional<std::string_view> arg) {
    if (fetch(ref)) return;
    int nargs = 0;
    if (arg) {
      lua_pushlstring(L_, arg->data(), arg->size());
      nargs = 1;
    }
    auto r = p_.host->call(L_, nargs);
    if (r.outcome != Host::Outcome::Ok) dispatch::call_on_error(L_, p_.handlers, out_, label, r.error);
  }

  // Standard input to the stdin hooks; false when the loop must end.
  void deliver_stdin(std::string_view chunk) {
    const auto& h = p_.handlers;
    if (h.on_stdin != LUA_NOREF) call_reporting(h.on_stdin, "on_stdin", chunk);
    if (h.on_stdin_line == LUA_NOREF) return;
    line_buffer_.append(chunk);
    std::size_t start = 0;
    for (auto nl = line_buffer_.find('\n'); nl != std::string::npos; nl = line_buffer_.find('\n', start)) {
      if (shutdown_.requested.load()) break;
      std::string_view line(line_buffer_.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      std::string copy(line);  // the hook may run for long; the buffer stays untouched meanwhile
      start = nl + 1;
      call_reporting(h.on_stdin_line, "on_stdin_line", copy);
    }
    line_buffer_.erase(0, start);
  }

  void deliver_eof() {
    const auto& h = p_.handlers;
    if (h.on_stdin_line != LUA_NOREF && !line_buffer_.empty() && !shutdown_.requested.load()) {
      std::string last = std::exchange(line_buffer_, {});
      if (last.ends_with('\r')) last.pop_back();
      call_reporting(h.on_stdin_line, "on_stdin_line", last);
    }
    if (h.on_stdin_eof != LUA_NOREF) call_reporting(h.on_stdin_eof, "on_stdin_eof", std::nullopt);
  }

  struct Pending {
    std::string message;
    std::size_t position;
    std::string name;
  };

  // False when a shutdown request stopped the batch.
  bool drain() {
    std::vector<Pending> batch;
    auto& subs = *p_.channel_subscriptions;
    {
      std::lock_guard l(subs.mutex);
      for (std::size_t i = 0; i < subs.list.size(); ++i)
        for (auto& m : subs.list[i].events->take_all()) batch.push_back(Pending{std::move(m), i, subs.list[i].name});
    }
    for (auto& ev : batch) {
      int ref;
      {
        std::lock_guard l(subs.mutex);
        if (ev.position >= subs.list.size()) continue;
        ref = subs.list[ev.position].callback;
      }
      if (fetch(ref)) continue;
      int top = lua_gettop(L_);
      if (!lua_json::parse_and_push(L_, ev.message)) {
        lua_settop(L_, top);
        lua_pushlstring(L_, ev.message.data(), ev.message.size());
      }
      if (shutdown_.requested.load()) {
        lua_settop(L_, top - 1);
        return false;
      }
      auto r = p_.host->call(L_, 1);
      if (r.outcome != Host::Outcome::Ok) dispatch::call_on_error(L_, p_.handlers, out_, "on_channel:" + ev.name, r.error);
    }
    return true;
  }

  std::string loop() {
    const auto& h = p_.handlers;
    const bool reads_stdin = h.on_stdin != LUA_NOREF || h.on_stdin_line != LUA_NOREF || h.on_stdin_eof != LUA_NOREF;
    std::optional<StdinReader> reader;
    if (reads_stdin) reader.emplace(o_.stdin_fd);
    for (;;) {
      if (shutdown_.requested.load()) return requested_reason();
      auto until = Clock::now() + kTick;
      if (reader) {
        if (auto chunk = reader->next(until)) {
          if (chunk->bytes.empty()) {
            deliver_eof();
            return "eof";
          }
          deliver_stdin(chunk->bytes);
        }
      } else {
        std::this_thread::sleep_until(until);
        if (shutdown_.requested.load()) return requested_reason();
      }
      drain();
    }
  }

  PluginLua& p_;
  const LifecycleOptions& o_;
  Output& out_;
  ShutdownRequest& shutdown_;
  lua_State* L_;
  std::string line_buffer_;
};

}  // namespace

int run_lifecycle(const PluginUrl& url, const resolve::ResolvedPlugin& plugin, const LifecycleOptions& options) {
  BuildOptions build = options.build;
  build.modules = plugin.modules;
  build.channel_wait = options.channel_wait;
  auto lua = build_plugin_lua(url.plugin_id, plugin.entry_source, url, plugin.fetch_patterns, plugin.sig_file, build);
  if (!lua) return lua.error();
  LifecycleOptions o = options;
  o.build = build;
  int code = Lifecycle(*lua, o).run();
  if (options.keep_state) new PluginLua(std::move(*lua));  // ended by the process exit
  return code;
}

int run_plugin_url(const PluginUrl& url, const HostFlags& flags) {
  // The plug-in's protocol owns standard output: the host's own log lines go to standard error.
  static std::once_flag logging;
  std::call_once(logging, [] { ymradb::log::install_from_env(ymradb::log::Console::Stderr); });
  auto out = std_output();
  auto env = app::process_env();
  // The running instance this host talks to must be its own user's before anything is asked of it.
  auto base = env("TESSIVAR_API_BASE");
  if (!base || base->empty() || !lua::utf8_error(*base).empty()) base = std::string(tessivar_api::kDefaultBase);
  if (auto server = tessivar_api::api_server(*base); !server) {
    out->err_line("tessivar: plugin-host refused to start: " + server.error() + "\n");
    return 70;
  }
  // The host checks signatures itself, with the keys the instance trusts: the data directory's
  // setting (only from a directory no one else can write), the test key only under --dev-mode.
  if (const auto dir = app::data_directory(env); app::check_data_directory(dir))
    security::sig::read_trust_key_setting(dir);
  security::sig::register_test_key(flags.dev_mode, env);
  resolve::Options ro;
  ro.env = env;
  ro.allow_unsigned = flags.dev_mode && flags.allow_unsigned;
  ro.err_line = [&](std::string_view line) { out->err_line(line); };
  auto resolved = resolve::resolve_plugin(url.plugin_id, ro);
  if (!resolved) {
    out->err_line("tessivar: " + resolved.error().text + "\n");
    return resolved.error().exit_code();
  }
  LifecycleOptions options;
  options.build.output = out;
  options.keep_state = true;
  int code = run_lifecycle(url, *resolved, options);
  std::fflush(stdout);
  std::fflush(stderr);
  ymradb::log::get("plugin")->debug("[plugin/{}] exiting {}", url.plugin_id, code);
  flush_and_exit(code);
}

}  // namespace bootstrap
}  // namespace tessivar::plugin_host
