/*
 * Builds the Lua state a plug-in runs in, runs its entry chunk once and hands back the registered
 * handlers. build_plugin_lua opens the libraries, then installs the host functions as ordered,
 * protected steps, because later steps use the tvr table and API context made by earlier ones. The
 * C functions reach their data through closure upvalues, while the chunk's time limit goes through
 * a registry entry read by a count hook. Host functions report failure as values, and the Lua
 * error is raised only once C++ locals are gone. A start-up failure prints one line and yields an
 * exit code.
 */
#include "src/plugin_host/runtime.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "src/plugin_host/fetch.h"
#include "src/plugin_host/jsonrpc_lua.h"
#include "src/plugin_host/lua_binding.h"
#include "src/plugin_host/lua_json.h"
#include "src/plugin_host/tessivar_api.h"
#include "ymradb/util/json_reader.h"

namespace tessivar::plugin_host {

namespace {

using Millis = std::chrono::milliseconds;

// VM instructions between two clock reads. A lower number notices an overrun sooner but reads the
// clock more often during the chunk.
constexpr int kBudgetHookInstructions = 10'000;
constexpr auto kChunkBudget = std::chrono::seconds(5);
// The limit appears here as text, so a change to kChunkBudget needs a change here too.
constexpr std::string_view kBudgetMessage = "plugin chunk exceeded 5s budget; move heavy setup to on_startup";

// Shared by the closures set_fn creates, each holding its own shared_ptr. chunk_start matters only
// while the entry chunk runs, and handlers is emptied once build_plugin_lua has taken it.
struct RuntimeState {
  std::string plugin_id;
  std::shared_ptr<Output> output;
  std::shared_ptr<ShutdownRequest> shutdown;
  std::shared_ptr<ymradb::util::Clock> clock;
  std::chrono::steady_clock::time_point chunk_start;
  std::mutex registered_mutex;
  bool registered = false;
  std::mutex handlers_mutex;
  PluginHandlers handlers;
};
using StatePtr = std::shared_ptr<RuntimeState>;

// Valid only inside a closure made by set_fn, which puts the StatePtr in upvalue 1. In another C
// function the cast would read something else.
RuntimeState& state_of(lua_State* L) { return **static_cast<StatePtr*>(lua_touserdata(L, lua_upvalueindex(1))); }

// Only the address is used, as a registry key that cannot collide with a string key or a luaL_ref
// number. The value 0 means nothing.
const char kBudgetKey = 0;

// Fixed notation without an exponent, using the fewest digits that read back as the same double:
// 3.0 gives "3" and 1e21 gives a 1 with 21 zeros. The longest doubles need over 300 characters,
// hence the buffer of 400.
std::string format_log_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Keeps printable ASCII, puts a backslash before quotes and backslashes, and writes other bytes as
// two hex digits, so a newline becomes \x0a. The cast to unsigned char stops bytes from 0x80 up
// turning negative in the range test and in the hex output.
std::string escaped_bytes(std::string_view s) {
  std::string out = "\"";
  char hex[8];
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

std::string identity(const char* kind, const void* p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s(%p)", kind, p);
  return buf;
}

// ---- logging, output, shutdown -----------------------------------------------------------------

std::expected<int, std::string> lua_log(lua_State* L) {
  // Upvalue 2 is the level word, which must exist even for plain tvr.log; that one is installed
  // with an empty string.
  auto& st = state_of(L);
  std::string line = "[plugin/" + st.plugin_id + "] ";
  line += lua_tostring(L, lua_upvalueindex(2));
  line += render_log_message(L, 1, lua_gettop(L));
  line += '\n';
  st.output->err_line(line);
  return 0;
}

// Writes the bytes unchanged with no newline added. Other types are refused instead of being
// converted, and a failed write comes back to the plug-in as a Lua error.
std::expected<int, std::string> lua_stdout_write(lua_State* L) {
  int t = lua_type(L, 1);
  if (t != LUA_TSTRING && t != LUA_TNUMBER)
    return std::unexpected(lua::bad_argument(1, lua::conversion_error(lua::type_name(L, 1), "String", "expected string or number")));
  lua_settop(L, 1);
  std::string_view bytes = lua::bytes(L, 1);  // numbers take Lua's own text form
  if (auto r = state_of(L).output->out(bytes); !r) return std::unexpected(r.error());
  return 0;
}

// Accepts nothing or nil (code 0), a number, or a string Lua can read as a number. Fractions are
// cut towards zero, so both 7.9 and "7.9" give 7. The call only records the request and then
// returns to the plug-in, which keeps running.
std::expected<int, std::string> lua_shutdown(lua_State* L) {
  std::int32_t code = 0;
  int t = lua_type(L, 1);
  if (t != LUA_TNONE && t != LUA_TNIL) {
    auto refuse = [&](std::string_view detail) {
      return std::unexpected(lua::bad_argument(1, lua::conversion_error(lua::type_name(L, 1), "i32", detail)));
    };
    lua_Integer i = 0;
    bool ok = false;
    if (t == LUA_TNUMBER || t == LUA_TSTRING) {
      // Works on a copy, so argument 1 keeps its type for the name that refuse puts in the
      // message.
      lua_pushvalue(L, 1);
      if (t == LUA_TSTRING && !lua_stringtonumber(L, lua_tostring(L, 1))) {
        lua_pop(L, 1);
        return refuse("expected number");
      }
      // lua_stringtonumber pushed the number above the copied string; removing the string leaves
      // one value for the single pop below.
      if (t == LUA_TSTRING) lua_remove(L, -2);
      if (lua_isinteger(L, -1)) {
        i = lua_tointeger(L, -1);
        ok = true;
      } else {
        double d = std::trunc(lua_tonumber(L, -1));
        // The range test comes before the cast, since casting a double that does not fit an
        // integer is undefined. NaN fails both comparisons and so ends as "out of range".
        if (d >= -2147483648.0 && d <= 2147483647.0) {
          i = static_cast<lua_Integer>(d);
          ok = true;
        }
      }
      lua_pop(L, 1);
      if (!ok || i < INT32_MIN || i > INT32_MAX) return refuse("out of range");
    } else {
      return refuse("expected number");
    }
    code = static_cast<std::int32_t>(i);
  }
  state_of(L).shutdown->request(code, false);
  return 0;
}

// ---- hook registration -------------------------------------------------------------------------

struct HookSlot {
  // The same string is the field read from the plug-in's table and the name shown in the type
  // error.
  const char* key;
  int PluginHandlers::*slot;
};
// register_hooks walks this table, so a handler member without an entry here would never be filled
// from Lua.
constexpr HookSlot kHookSlots[] = {
    {"on_startup", &PluginHandlers::on_startup},     {"on_stdin", &PluginHandlers::on_stdin},
    {"on_stdin_line", &PluginHandlers::on_stdin_line}, {"on_stdin_eof", &PluginHandlers::on_stdin_eof},
    {"on_shutdown", &PluginHandlers::on_shutdown},   {"on_error", &PluginHandlers::on_error},
};

std::expected<int, std::string> register_hooks(lua_State* L) {
  if (lua_type(L, 1) != LUA_TTABLE)
    return std::unexpected(lua::bad_argument(1, lua::conversion_error(lua::type_name(L, 1), "table")));
  auto& st = state_of(L);
  {
    // The flag is set before the entries are checked, so a call refused further down still uses up
    // the single registration. The lock ends with this block, before any table read that could run
    // plug-in code.
    std::lock_guard l(st.registered_mutex);
    if (st.registered) return std::unexpected(std::string("tvr.register may only be called once per plugin"));
    st.registered = true;
  }
  lua_settop(L, 1);
  // Both fields are read before any slot is written, so a conflicting pair leaves no handler
  // stored.
  lua_getfield(L, 1, "on_stdin");
  lua_getfield(L, 1, "on_stdin_line");
  bool both = !lua_isnil(L, -1) && !lua_isnil(L, -2);
  lua_pop(L, 2);
  if (both) return std::unexpected(std::string("register: on_stdin and on_stdin_line are mutually exclusive"));
  // Entries are read with ordinary indexing (an __index metamethod may run); the mutex is only
  // held around the slot writes.
  for (const auto& h : kHookSlots) {
    lua_getfield(L, 1, h.key);
    int t = lua_type(L, -1);
    if (t != LUA_TNIL && t != LUA_TFUNCTION)
      return std::unexpected("register: " + std::string(h.key) + " must be a function (got " + lua::type_name(L, -1) + ")");
    // luaL_ref pops the function and keeps it alive in the registry. A nil is popped by hand
    // instead, because luaL_ref would return LUA_REFNIL for it, not the LUA_NOREF that marks an
    // empty slot here.
    int ref = t == LUA_TNIL ? (lua_pop(L, 1), LUA_NOREF) : luaL_ref(L, LUA_REGISTRYINDEX);
    std::lock_guard l(st.handlers_mutex);
    int& slot = st.handlers.*h.slot;
    if (slot != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, slot);
    slot = ref;
  }
  return 0;
}

// ---- print shim ----------------------------------------------------------------------------------

int print_done(lua_State*, int, lua_KContext) { return 0; }

int lua_print(lua_State* L) {
  int n = lua_gettop(L);
  int t = lua_getglobal(L, "tvr");
  if (t != LUA_TTABLE) {
    {
      // The string has its own block so it is destroyed before lua_error, which may leave by
      // longjmp and skip destructors.
      std::string m = lua::conversion_error(lua::type_name(L, -1), "table");
      lua::push_host_error(L, m);
    }
    return lua_error(L);
  }
  if (lua_getfield(L, -1, "log") != LUA_TFUNCTION) {
    {
      std::string m = lua::conversion_error(lua::type_name(L, -1), "function");
      lua::push_host_error(L, m);
    }
    return lua_error(L);
  }
  lua_remove(L, -2);
  // The stack now holds the n arguments with the function on top; moving it to the bottom gives
  // the order lua_callk expects.
  lua_insert(L, 1);
  lua_callk(L, n, 0, 0, print_done);
  return 0;
}

// ---- module loader -------------------------------------------------------------------------------

std::expected<int, std::string> lua_require(lua_State* L) {
  auto name = lua::to_text(L, 1);
  if (!name) return std::unexpected(lua::bad_argument(1, name.error()));
  const auto& files = **static_cast<std::shared_ptr<const ModuleFiles>*>(lua_touserdata(L, lua_upvalueindex(1)));
  const std::string& n = *name;
  // Broader than a segment test: it also refuses names such as "..x" or "a/..b", where the dots
  // only begin a segment.
  bool dotdot = n.starts_with("..") || n.find("/..") != std::string::npos;
  for (std::size_t pos = 0; !dotdot && pos <= n.size();) {
    auto next = n.find('/', pos);
    if (n.substr(pos, next == std::string::npos ? std::string::npos : next - pos) == "..") dotdot = true;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  if (dotdot) return std::unexpected("require: '..' segments not allowed (got '" + n + "')");
  std::string_view p = n;
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.starts_with("/")) p.remove_prefix(1);
  // Leading "./" and "/" are gone by now, so "./lib/util" becomes "lib/util" and then
  // "lib/util.lua". Dots are not turned into slashes: "a.b" looks for "a.b.lua".
  std::string path(p);
  if (!(path.size() >= 4 && path.ends_with(".lua"))) path += ".lua";
  // The manifest list decides first and the loaded sources second, which lets the two messages
  // tell an undeclared module from a declared one whose bytes are absent. The comparison is exact.
  bool declared = false;
  for (const auto& d : files.declared)
    if (d == path) declared = true;
  if (!declared) return std::unexpected("require: module '" + n + "' not found (not declared in manifest files[])");
  auto it = files.sources.find(path);
  if (it == files.sources.end())
    return std::unexpected("require: '" + n +
                           "' is in manifest files[] but its bytes were not loaded into the host (phase-2 plumbing)");
  const std::string& src = it->second;
  // The "@" makes Lua treat the rest as a file name, so errors read "lib/util.lua:3:" and not a
  // quoted piece of source.
  std::string chunkname = "@" + path;
  // Clears the arguments so that only the loaded function or the error value is left, as
  // lua_require_entry expects.
  lua_settop(L, 0);
  // Text only: precompiled chunks are refused by the loader.
  std::string with_return = "return " + src;
  // Tried as an expression first, so a file holding just {a = 1} yields that table. A file
  // starting with "local" or "return" fails to compile this way and is loaded as written. The
  // prefix adds no newline, so line numbers stay right.
  if (luaL_loadbufferx(L, with_return.data(), with_return.size(), chunkname.c_str(), "t") != LUA_OK) {
    lua_pop(L, 1);
    if (luaL_loadbufferx(L, src.data(), src.size(), chunkname.c_str(), "t") != LUA_OK) return -1;  // raise as is
  }
  return -2;  // run the loaded chunk
}

// Shared end of require: called directly when the module returns, or by Lua as the continuation
// when the module yielded and was resumed.
int require_done(lua_State* L, int, lua_KContext) {
  lua_settop(L, 1);
  return 1;
}

// Turns lua_require's result into stack actions: -1 raises the error value already on top, -2
// calls the chunk on top, -3 marks a host error pushed here. The inner block destroys the expected
// before lua_error or lua_callk can jump out. Results are not put in package.loaded, so each
// require runs the module again.
int lua_require_entry(lua_State* L) {
  int r;
  {
    auto out = lua_require(L);
    if (!out) {
      lua::push_host_error(L, out.error());
      r = -3;
    } else {
      r = *out;
    }
  }
  if (r == -3 || r == -1) return lua_error(L);  // a host error, or the module's syntax error unchanged
  lua_callk(L, 0, 1, 0, require_done);
  return require_done(L, LUA_OK, 0);
}

// ---- budget --------------------------------------------------------------------------------------

void chunk_budget_hook(lua_State* L, lua_Debug*) {
  // The hook signature has no room for user data, so the state comes from the registry. A nil
  // entry reads as a null pointer and ends the check.
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kBudgetKey);
  auto* st = static_cast<RuntimeState*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (!st) return;
  auto now = st->clock->monotonic();
  // A clock reading at or before the start counts as zero elapsed time. Exactly five seconds still
  // passes; only more raises.
  auto elapsed = now > st->chunk_start ? now - st->chunk_start : std::chrono::steady_clock::duration::zero();
  if (elapsed > kChunkBudget) lua::raise(L, kBudgetMessage);
}

// ---- set-up --------------------------------------------------------------------------------------

void set_fn(lua_State* L, const char* key, lua_CFunction fn, const StatePtr& st, const char* word = nullptr) {
  // The table receiving the function must be on top of the stack. The order of pushes fixes the
  // upvalue numbers: state first, level word second.
  push_owned(L, st);
  int n = 1;
  if (word) {
    lua_pushstring(L, word);
    ++n;
  }
  lua_pushcclosure(L, fn, n);
  lua_setfield(L, -2, key);
}

// Opens the listed libraries and turns off the routes to native code in package. The debug library
// is left out; its sethook could remove the chunk's time limit.
void install_safe_mode(lua_State* L) {
  static const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},          {LUA_COLIBNAME, luaopen_coroutine},
                                  {LUA_TABLIBNAME, luaopen_table},     {LUA_IOLIBNAME, luaopen_io},
                                  {LUA_OSLIBNAME, luaopen_os},         {LUA_STRLIBNAME, luaopen_string},
                                  {LUA_UTF8LIBNAME, luaopen_utf8},     {LUA_MATHLIBNAME, luaopen_math},
                                  {LUA_LOADLIBNAME, luaopen_package}};
  for (const auto& lib : libs) {
    luaL_requiref(L, lib.name, lib.func, 1);
    lua_pop(L, 1);
  }
  lua_getglobal(L, "package");
  lua_pushcfunction(L, [](lua_State* S) -> int { lua::raise(S, "package.loadlib is disabled in safe mode"); });
  lua_setfield(L, -2, "loadlib");
  lua_getfield(L, -1, "searchers");
  lua_pushcfunction(L, [](lua_State* S) -> int {
    lua_pushstring(S, "\n\tcan't load C modules in safe mode");
    return 1;
  });
  // In Lua's standard order, searcher 3 looks for C libraries and searcher 4 for C submodules
  // inside them. The third becomes a stub whose text joins the "module not found" message, and the
  // fourth is removed if present.
  lua_rawseti(L, -2, 3);
  if (lua_rawlen(L, -1) > 3) {
    lua_pushnil(L);
    lua_rawseti(L, -2, 4);
  }
  lua_pop(L, 2);
}

// Runs one installation step protected, so a Lua-layer failure becomes its init-failure line.
struct Step {
  const std::function<void(lua_State*)>* fn;
};

// Reads the pointer before clearing the stack, so each step starts with an empty one and can use
// indexes from 1.
int run_step(lua_State* L) {
  auto* step = static_cast<Step*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  (*step->fn)(L);
  return 0;
}

// Returns the error text, or nothing on success. Without lua_pcall, an error raised during set-up
// would reach Lua's panic handler and abort the process. The Step may live on the C++ stack
// because the call finishes before this function returns.
std::optional<std::string> protected_step(lua_State* L, const std::function<void(lua_State*)>& fn) {
  Step step{&fn};
  lua_pushcfunction(L, run_step);
  lua_pushlightuserdata(L, &step);
  if (lua_pcall(L, 1, 0, 0) == LUA_OK) return std::nullopt;
  std::string e = lua::error_text(L, -1);
  lua_pop(L, 1);
  return e;
}

// Host errors, such as a failed tvr call, already carry their full text and get no prefix. The
// error value stays on the stack for the caller to pop.
std::string render_chunk_error(lua_State* L, int status) {
  if (lua::is_host_error(L, -1)) return lua::error_text(L, -1);
  if (status == LUA_ERRSYNTAX) return "syntax error: " + lua::error_text(L, -1);
  return "runtime error: " + lua::error_text(L, -1);
}

// A supplied lookup replaces the process environment completely: when it finds nothing, getenv is
// not asked. The name is copied because a string_view need not end in a null byte.
std::optional<std::string> env_value(const EnvLookup& env, std::string_view name) {
  if (env) return env(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// The first request wins. exchange returns the previous flag, so a later call gets false and
// leaves the recorded code and overflow mark alone.
bool ShutdownRequest::request(std::int32_t code, bool overflow) {
  if (requested.exchange(true)) return false;
  exit_code.store(code);
  queue_overflow.store(overflow);
  return true;
}

// One object for the whole process, created on first use; C++ makes that initialisation
// thread-safe.
std::shared_ptr<ShutdownRequest> process_shutdown_request() {
  static auto r = std::make_shared<ShutdownRequest>();
  return r;
}

// Joins stack values first to last with single spaces, or gives an empty string when last is below
// first. The values "a", nil and 3.0 give "a nil 3". Tables and functions show their type and
// address, and no __tostring metamethod is called.
std::string render_log_message(lua_State* L, int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    if (i > first) out += ' ';
    switch (lua_type(L, i)) {
      case LUA_TNIL: out += "nil"; break;
      case LUA_TBOOLEAN: out += lua_toboolean(L, i) ? "true" : "false"; break;
      case LUA_TNUMBER:
        out += lua_isinteger(L, i) ? std::to_string(lua_tointeger(L, i)) : format_log_float(lua_tonumber(L, i));
        break;
      case LUA_TSTRING: {
        auto b = lua::bytes(L, i);
        // Valid UTF-8 goes in as is. Otherwise the whole string is escaped: the byte FF after an
        // "a" prints as String("a\xff").
        if (lua::utf8_error(b).empty()) out += b;
        else out += "String(" + escaped_bytes(b) + ")";
        break;
      }
      case LUA_TTABLE: out += identity("Table", lua_topointer(L, i)); break;
      case LUA_TFUNCTION: out += identity("Function", lua_topointer(L, i)); break;
      case LUA_TTHREAD: out += identity("Thread", lua_topointer(L, i)); break;
      case LUA_TLIGHTUSERDATA: out += identity("LightUserData", lua_touserdata(L, i)); break;
      case LUA_TUSERDATA:
        if (lua::is_host_error(L, i)) out += "Error(" + lua::error_text(L, i) + ")";
        else out += identity("UserData", lua_topointer(L, i));
        break;
      default: out += "Other"; break;
    }
  }
  return out;
}

// Replaces the global require that opening the package library put there, so it must run after
// install_safe_mode. The closure shares ownership of the files.
void install_require_searcher(lua_State* L, std::shared_ptr<const ModuleFiles> files) {
  push_owned(L, std::move(files));
  lua_pushcclosure(L, lua_require_entry, 1);
  lua_setglobal(L, "require");
}

void install_print_shim(lua_State* L) {
  lua_pushcfunction(L, lua_print);
  lua_setglobal(L, "print");
}

// On success the result holds the state, the host and the handlers. Every failure reported by
// value has already printed its line, so the caller needs only the exit code. options.output,
// options.shutdown and options.clock are used without a null test.
std::expected<PluginLua, int> build_plugin_lua(std::string_view plugin_id, std::string_view entry_source,
                                               const PluginUrl& url, const std::vector<std::string>& fetch_permissions,
                                               std::string signature_envelope, const BuildOptions& options) {
  PluginLua out;
  auto& output = *options.output;
  out.host = std::make_unique<Host>(options.output);
  out.lua.reset(luaL_newstate());
  if (!out.lua) {
    output.err_line("tessivar: plugin-host: cannot create the Lua state\n");
    std::abort();
  }
  lua_State* L = out.lua.get();
  install_safe_mode(L);
  lua::install(L);
  out.host->attach(L);
  auto st = std::make_shared<RuntimeState>();
  st->plugin_id = std::string(plugin_id);
  st->output = options.output;
  st->shutdown = options.shutdown;
  st->clock = options.clock;
  out.channel_subscriptions = std::make_shared<ChannelSubscriptions>();

  auto api_base = env_value(options.env, "TESSIVAR_API_BASE");
  // An empty or non-UTF-8 base counts as unset, whereas the data directory is passed on as found.
  if (api_base && (api_base->empty() || !lua::utf8_error(*api_base).empty())) api_base.reset();
  auto data_dir = env_value(options.env, "TESSIVAR_DATA_DIR");

  // Filled by the tvr.tessivarFetch step and captured by reference, so the session, config and
  // channel steps must stay after it.
  std::shared_ptr<tessivar_api::ApiContext> api;
  // Array order is run order. The tvr table comes first because later steps look it up as a
  // global, and the budget hook comes last so that installation time is not charged to the
  // plug-in.
  const std::pair<const char*, std::function<void(lua_State*)>> steps[] = {
      {"tvr table",
       [&](lua_State* S) {
         lua_newtable(S);
         lua_pushlstring(S, plugin_id.data(), plugin_id.size());
         lua_setfield(S, -2, "plugin_id");
         lua_pushlstring(S, url.mode.data(), url.mode.size());
         lua_setfield(S, -2, "mode");
         lua_newtable(S);
         for (const auto& [k, v] : url.params) {
           lua_pushlstring(S, k.data(), k.size());
           lua_pushlstring(S, v.data(), v.size());
           lua_settable(S, -3);
         }
         lua_setfield(S, -2, "params");
         set_fn(S, "log", lua::host_call<lua_log>, st, "");
         set_fn(S, "log_warn", lua::host_call<lua_log>, st, "WARN  ");
         set_fn(S, "log_error", lua::host_call<lua_log>, st, "ERROR ");
         set_fn(S, "log_debug", lua::host_call<lua_log>, st, "DEBUG ");
         set_fn(S, "stdout_write", lua::host_call<lua_stdout_write>, st);
         set_fn(S, "shutdown", lua::host_call<lua_shutdown>, st);
         set_fn(S, "register", lua::host_call<register_hooks>, st);
         lua_setglobal(S, "tvr");
       }},
      {"tvr.fetch",
       [&](lua_State* S) { install_fetch(S, security::url_pattern::compile(fetch_permissions).patterns, options.request_limit,
                                      options.fetch_resolve); }},
      {"tvr.jsonrpc_ws",
       [&](lua_State* S) {
         lua_getglobal(S, "tvr");
         jsonrpc_lua::install(S, jsonrpc_lua::Settings{security::url_pattern::compile(fetch_permissions).patterns,
                                                      options.ws_roots, options.jsonrpc_limit});
         lua_pop(S, 1);
       }},
      {"tvr.tessivarFetch",
       [&](lua_State* S) {
         // The envelope is moved from here, which is fine only because each step runs once.
         api = tessivar_api::ApiContext::create(std::string(plugin_id), std::move(signature_envelope), api_base, data_dir,
                                               options.request_limit);
         tessivar_api::install_tessivar_fetch(S, api);
       }},
      {"tvr.session", [&](lua_State* S) { tessivar_api::install_session(S, api); }},
      {"tvr.config",
       [&](lua_State* S) {
         lua_getglobal(S, "tvr");
         lua_getfield(S, -1, "plugin_id");
         auto id = lua::to_text(S, -1);
         lua_pop(S, 2);
         tessivar_api::install_config(S, api, id ? *id : std::string(plugin_id));
       }},
      {"tvr.channel",
       [&](lua_State* S) {
         channel::install_channel(S, channel::StreamDeps{api, options.output, options.shutdown, options.channel_wait},
                                  out.channel_subscriptions);
       }},
      {"json module", [](lua_State* S) { lua_json::install_json_module(S); }},
      {"require searcher",
       [&](lua_State* S) {
         // With no module set an empty one is used, so require still exists but answers that the
         // module is not declared.
         install_require_searcher(S, options.modules ? options.modules : std::make_shared<const ModuleFiles>());
       }},
      {"print shim", [](lua_State* S) { install_print_shim(S); }},
      {"chunk-budget hook",
       [&](lua_State* S) {
         st->chunk_start = st->clock->monotonic();
         // A bare pointer without ownership: the local st keeps the object alive until the entry
         // is cleared after the chunk.
         lua_pushlightuserdata(S, st.get());
         lua_rawsetp(S, LUA_REGISTRYINDEX, &kBudgetKey);
         lua_sethook(S, chunk_budget_hook, LUA_MASKCOUNT, kBudgetHookInstructions);
       }},
  };
  // Stops at the first failing step, since the ones after it may depend on what it installs.
  for (const auto& [label, fn] : steps) {
    if (auto e = protected_step(L, fn)) {
      output.err_line("tessivar: plugin-host init failed at " + std::string(label) + ": " + *e + "\n");
      return std::unexpected(kStartupFailureExit);
    }
  }

  // For a plug-in "demo", errors name demo/main.lua, whatever the entry file is really called.
  std::string chunkname = "@" + std::string(plugin_id) + "/main.lua";
  int status = luaL_loadbufferx(L, entry_source.data(), entry_source.size(), chunkname.c_str(), "t");
  if (status == LUA_OK) status = lua_pcall(L, 0, 0, 0);
  // Done before the status is looked at, so success and failure both end the limit, and handlers
  // called later run without it.
  lua_sethook(L, nullptr, 0, 0);
  // Coroutines created by the chunk inherited the hook and keep it. With the entry nil, their hook
  // returns early and never touches the old pointer.
  lua_pushnil(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kBudgetKey);
  if (status != LUA_OK) {
    std::string e = render_chunk_error(L, status);
    lua_pop(L, 1);
    output.err_line("tessivar: plugin " + std::string(plugin_id) + ": " + e + "\n");
    return std::unexpected(kStartupFailureExit);
  }
  {
    // Checked only after the chunk ran without error, so a chunk that failed reports its own error
    // and not a missing registration.
    std::lock_guard l(st->registered_mutex);
    if (!st->registered) {
      output.err_line("tessivar: plugin " + std::string(plugin_id) +
                      ": did not call tvr.register({...}). Every plugin must register handlers before its chunk returns.\n");
      return std::unexpected(kStartupFailureExit);
    }
  }
  {
    // Moves the registry references to the caller and leaves a default set behind, so they have a
    // single holder.
    std::lock_guard l(st->handlers_mutex);
    out.handlers = std::exchange(st->handlers, PluginHandlers{});
  }
  // The fetch and jsonrpc_ws steps compiled the same list but used only the patterns. The rejected
  // entries are reported here, one line each, and do not stop the plug-in from starting.
  auto compiled = security::url_pattern::compile(fetch_permissions);
  for (const auto& [entry, error] : compiled.rejected) {
    output.err_line("tessivar: plugin " + std::string(plugin_id) + ": dropping malformed permissions.fetch entry " +
                    ymradb::json::debug_quote(entry) + ": " + error.to_string() + "\n");
  }
  out.fetch_patterns = std::move(compiled.patterns);
  return out;
}

}  // namespace tessivar::plugin_host
