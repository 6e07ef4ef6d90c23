/*
 * Lets Lua open a JSON-RPC connection over WebSocket and call request and notify on it.
 * start_connect and start_call check their arguments on the calling state, then pass the blocking
 * work to async_call::start. The job does not touch Lua: it posts a Done event with a closure that
 * later receives a state and pushes the results or returns the error. A successful connect yields
 * a userdata made by push_client, whose methods lead back to start_call. Connections are held by
 * shared pointers, so a running call and the userdata own the same link together.
 */
#include "src/plugin_host/jsonrpc_lua.h"

#include "src/plugin_host/async_call.h"
#include "src/plugin_host/lua_binding.h"
#include "src/plugin_host/lua_json.h"
#include "src/plugin_host/runtime.h"

namespace tessivar::plugin_host::jsonrpc_lua {

namespace {

namespace rpc = processes::jsonrpc_ws;

constexpr const char* kClientType = "JsonRpcWsLuaClient";

// The value inside the Lua userdata. `limit` is copied from the settings at connect time and
// bounds each later call.
struct Client {
  std::shared_ptr<rpc::JsonRpcWsClient> link;
  std::chrono::milliseconds limit;
};

using SettingsPtr = std::shared_ptr<const Settings>;

Event done(std::function<std::expected<int, std::string>(lua_State*)> push) {
  Event ev;
  ev.kind = Event::Kind::Done;
  ev.push = std::move(push);
  return ev;
}

// The error travels as the closure's return value, so success and failure take the same Done
// route.
Event failure(std::string message) {
  return done([m = std::move(message)](lua_State*) -> std::expected<int, std::string> { return std::unexpected(m); });
}

void push_client(lua_State* L, Client client);

std::expected<int, std::string> start_connect(lua_State* L) {
  auto url = lua::to_text(L, 1);
  if (!url) return std::unexpected(lua::bad_argument(1, url.error()));
  // The upvalue is a userdata holding a shared pointer, hence the two dereferences: one reaches
  // the pointer, the other the settings.
  const auto& settings = **static_cast<SettingsPtr*>(lua_touserdata(L, lua_upvalueindex(1)));
  // Permission is tested before the scheme, so a URL failing both tests is reported as denied.
  if (!security::url_pattern::ws_url_permitted(settings.patterns, *url))
    return std::unexpected("jsonrpc_ws_connect denied: " + *url + " is not in plugin permissions.fetch");
  // A URL that is not a WebSocket URL is refused before anything waits.
  if (!url->starts_with("ws://") && !url->starts_with("wss://"))
    return std::unexpected("jsonrpc_ws_connect: invalid url: " + *url);
  if (!Host::of(L).can_wait(L)) return -1;
  // The job takes its own shared pointer, which keeps the settings alive for as long as the
  // connection attempt runs.
  auto s = *static_cast<SettingsPtr*>(lua_touserdata(L, lua_upvalueindex(1)));
  async_call::start(L, async_call::Flavor::TessivarFetch, {}, [s, u = *url](Op& op) {
    auto link = rpc::JsonRpcWsClient::connect(u, s->roots);
    if (!link) {
      op.post(failure("jsonrpc_ws_connect: " + link.error()));
      return;
    }
    // The closure holds a copy of the client and makes the userdata only once it is given a state.
    op.post(done([c = Client{std::move(*link), s->call_limit}](lua_State* S) -> std::expected<int, std::string> {
      push_client(S, c);
      return 1;
    }));
  });
  return -2;
}

// request and notify: the same checks, then the call on a worker thread against its deadline.
template <bool IsRequest>
std::expected<int, std::string> start_call(lua_State* L) {
  // Two spellings are used: the full method name for bad arguments, and the short word for
  // failures of the params or of the call itself.
  const char* name = IsRequest ? "JsonRpcWsLuaClient.request" : "JsonRpcWsLuaClient.notify";
  const std::string word = IsRequest ? "jsonrpc_ws.request" : "jsonrpc_ws.notify";
  // luaL_testudata returns null on a wrong type instead of raising, so a call written with '.'
  // gets the hint about ':'.
  auto* client = static_cast<Client*>(luaL_testudata(L, 1, kClientType));
  if (!client)
    return std::unexpected(std::string("bad argument #1 to '") + name + "': expected " + kClientType + " as self (got " +
                           lua::type_name(L, 1) + "; call it with ':')");
  auto method = lua::to_text(L, 2);
  if (!method) return std::unexpected(std::string("bad argument #2 to '") + name + "': " + method.error());
  auto params = lua_json::to_json(L, 3);
  if (!params) return std::unexpected(word + " params: " + params.error());
  if (!Host::of(L).can_wait(L)) return -1;
  // Copying the link keeps the connection alive even if Lua collects the client userdata during
  // the call.
  auto link = client->link;
  // Fixed before the job starts, so time spent waiting for the job to begin counts against the
  // limit.
  auto until = std::chrono::steady_clock::now() + client->limit;
  async_call::start(L, async_call::Flavor::TessivarFetch, {},
                    [link, word, m = std::move(*method), p = std::move(*params), until](Op& op) mutable {
                      auto fail = [&](const rpc::Error& e) {
                        if (e.kind == rpc::Error::Kind::TimedOut) {
                          // A timeout of a cancelled call is dropped silently; errors of other
                          // kinds are posted even then.
                          if (!op.cancelled()) op.post(failure(word + " timed out"));
                          return;
                        }
                        op.post(failure(word + ": " + e.message));
                      };
                      if constexpr (IsRequest) {
                        // Method and params are moved out of the mutable closure, so the job can
                        // run only once.
                        auto r = link->request(std::move(m), std::move(p), until, op.cancel_flag());
                        if (!r) return fail(r.error());
                        op.post(done([reply = std::move(*r)](lua_State* S) -> std::expected<int, std::string> {
                          // Sized for the six possible keys: jsonrpc, id, method, params, result
                          // and error. Only jsonrpc is set unconditionally.
                          lua_createtable(S, 0, 6);
                          lua_pushlstring(S, reply.jsonrpc.data(), reply.jsonrpc.size());
                          lua_setfield(S, -2, "jsonrpc");
                          auto put = [&](const char* key, const std::optional<nlohmann::json>& v) {
                            // An absent member leaves its key unset, so Lua reads nil for it.
                            if (!v) return;
                            lua_json::push(S, *v);
                            lua_setfield(S, -2, key);
                          };
                          put("id", reply.id);
                          if (reply.method) {
                            lua_pushlstring(S, reply.method->data(), reply.method->size());
                            lua_setfield(S, -2, "method");
                          }
                          put("params", reply.params);
                          put("result", reply.result);
                          put("error", reply.error);
                          return 1;
                        }));
                      } else {
                        auto r = link->notify(std::move(m), std::move(p), until, op.cancel_flag());
                        if (!r) return fail(r.error());
                        // A notification has no reply, so success yields zero Lua results.
                        op.post(done([](lua_State*) -> std::expected<int, std::string> { return 0; }));
                      }
                    });
  return -2;
}

// Leaves the new userdata on top of the stack. It is built with placement new because Lua supplies
// only raw memory.
void push_client(lua_State* L, Client client) {
  void* mem = lua_newuserdatauv(L, sizeof(Client), 0);
  new (mem) Client(std::move(client));
  // Later calls get the existing metatable pushed instead, so the stack has the same shape after
  // this block either way.
  if (luaL_newmetatable(L, kClientType)) {  // built once per state
    lua_pushcfunction(L, [](lua_State* S) -> int {
      // Lua frees the memory without running C++ destructors, so the link's reference is released
      // here.
      static_cast<Client*>(lua_touserdata(S, 1))->~Client();
      return 0;
    });
    lua_setfield(L, -2, "__gc");
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, async_call::entry<start_call<true>>);
    lua_setfield(L, -2, "request");
    lua_pushcfunction(L, async_call::entry<start_call<false>>);
    lua_setfield(L, -2, "notify");
    lua_setfield(L, -2, "__index");
    // With this field set, getmetatable answers false and setmetatable fails, so scripts do not
    // get at __gc that way and cannot run the destructor twice.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
  lua_setmetatable(L, -2);
}

}  // namespace

// Expects the table that receives the function on top of the stack and leaves it there. The
// settings become upvalue 1 of the closure, as start_connect expects.
void install(lua_State* L, Settings settings) {
  push_owned(L, SettingsPtr(std::make_shared<const Settings>(std::move(settings))));
  lua_pushcclosure(L, async_call::entry<start_connect>, 1);
  lua_setfield(L, -2, "jsonrpc_ws_connect");
}

}  // namespace tessivar::plugin_host::jsonrpc_lua
