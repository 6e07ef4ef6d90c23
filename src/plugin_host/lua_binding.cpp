/*
 * Turns C++ failures into Lua error values and Lua values into C++ text. A failure message is kept
 * in the user value of a userdata, and the metatable that `install` registers both identifies that
 * userdata and makes tostring return the message, so `install` has to run before the first host
 * error is pushed. The text helpers hand conversion failures back as strings, which leaves the
 * raise to the caller.
 */
#include "src/plugin_host/lua_binding.h"

#include <cstring>

#include "ymradb/storage/binary_utils.h"

namespace tessivar::plugin_host::lua {

namespace {

constexpr const char* kHostErrorMeta = "tessivar.host_error";

int host_error_tostring(lua_State* L) {
  lua_getiuservalue(L, 1, 1);
  return 1;
}

}  // namespace

void install(lua_State* L) {
  // luaL_newmetatable leaves the table on the stack whether it was created now or already
  // registered, so the pop below runs on both paths.
  if (luaL_newmetatable(L, kHostErrorMeta)) {
    lua_pushcfunction(L, host_error_tostring);
    lua_setfield(L, -2, "__tostring");
  }
  lua_pop(L, 1);
}

bool is_host_error(lua_State* L, int idx) { return luaL_testudata(L, idx, kHostErrorMeta) != nullptr; }

const char* type_name(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNONE:
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNUMBER: return lua_isinteger(L, idx) ? "integer" : "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TTHREAD: return "thread";
    case LUA_TUSERDATA: return is_host_error(L, idx) ? "error" : "userdata";
    default: return "other";
  }
}

void push_host_error(lua_State* L, std::string_view message) {
  lua_newuserdatauv(L, 0, 1);
  lua_pushlstring(L, message.data(), message.size());
  lua_setiuservalue(L, -2, 1);
  luaL_setmetatable(L, kHostErrorMeta);
}

void raise(lua_State* L, std::string_view message) {
  push_host_error(L, message);
  lua_error(L);
  __builtin_unreachable();
}

std::string error_text(lua_State* L, int idx) {
  // An index relative to the top would shift with the pushes below, so it is made absolute first.
  idx = lua_absindex(L, idx);
  if (is_host_error(L, idx)) {
    lua_getiuservalue(L, idx, 1);
    std::string s = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return s;
  }
  if (lua_type(L, idx) == LUA_TSTRING) return std::string(bytes(L, idx));
  std::size_t n = 0;
  // luaL_tolstring pushes its result, so the text is copied out before the pop lets Lua collect
  // it.
  const char* s = luaL_tolstring(L, idx, &n);
  std::string out(s, n);
  lua_pop(L, 1);
  return out;
}

std::string utf8_error(std::string_view s) {
  return ymradb::engine::binary_utils::utf8_error(
      ymradb::engine::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string conversion_error(std::string_view from, std::string_view target, std::string_view detail) {
  std::string s = "error converting Lua ";
  s += from;
  s += " to ";
  s += target;
  if (!detail.empty()) {
    s += " (";
    s += detail;
    s += ")";
  }
  return s;
}

std::string bad_argument(int n, std::string_view cause) {
  return "bad argument #" + std::to_string(n) + ": " + std::string(cause);
}

// The view points into memory owned by Lua and lasts only while the value stays on the stack. A
// number is turned into a string in its own slot, so a caller that must keep the number passes a
// copy, as `to_text` does.
std::string_view bytes(lua_State* L, int idx) {
  std::size_t n = 0;
  const char* s = lua_tolstring(L, idx, &n);
  return s ? std::string_view(s, n) : std::string_view{};
}

std::expected<std::string, std::string> to_text(lua_State* L, int idx) {
  int t = lua_type(L, idx);
  if (t == LUA_TNUMBER) {
    // Lua's own text form, without touching the value on the stack.
    lua_pushvalue(L, idx);
    std::string s(bytes(L, -1));
    lua_pop(L, 1);
    return s;
  }
  if (t != LUA_TSTRING) return std::unexpected(conversion_error(type_name(L, idx), "String", "expected string or number"));
  std::string_view v = bytes(L, idx);
  if (auto e = utf8_error(v); !e.empty()) return std::unexpected(conversion_error("string", "String", e));
  return std::string(v);
}

}  // namespace tessivar::plugin_host::lua
