/*
 * Reads the argument at stack index 2 into a `RequestOpts` and puts method names into upper case.
 * Plain fields are copied into C++ strings and popped, while callback functions stay on the stack
 * and are referred to by index. The caller must therefore leave those slots in place for as long
 * as it uses the callbacks. Reading does not check the method as an HTTP token; `normalize_method`
 * is the separate step for that.
 */
#include "src/plugin_host/request_opts.h"

#include "src/plugin_host/lua_binding.h"

namespace tessivar::plugin_host {

std::expected<RequestOpts, std::string> read_request_opts(lua_State* L, std::string_view prefix) {
  RequestOpts out;
  std::string p(prefix);
  int t = lua_type(L, 2);
  if (t == LUA_TNONE || t == LUA_TNIL) return out;
  if (t == LUA_TSTRING) {
    auto m = lua::bytes(L, 2);
    if (!lua::utf8_error(m).empty()) return std::unexpected(p + ": method must be a UTF-8 string");
    out.method = std::string(m);
    return out;
  }
  if (t != LUA_TTABLE)
    return std::unexpected(p + ": second arg must be a method string or opts table, got " + lua::type_name(L, 2));

  lua_getfield(L, 2, "method");
  if (!lua_isnil(L, -1)) {
    auto m = lua::to_text(L, -1);
    if (!m) return std::unexpected(m.error());
    out.method = *m;
  }
  lua_pop(L, 1);

  lua_getfield(L, 2, "headers");
  int headers = lua_gettop(L);
  if (!lua_isnil(L, headers)) {
    if (!lua_istable(L, headers))
      return std::unexpected(p + ": opts.headers must be a table, got " + lua::type_name(L, headers));
    lua_pushnil(L);
    while (lua_next(L, headers) != 0) {
      // `to_text` converts a copy of a number key. Changing the key itself would break the
      // lua_next walk.
      auto k = lua::to_text(L, -2);
      if (!k) return std::unexpected(k.error());
      auto v = lua::to_text(L, -1);
      if (!v) return std::unexpected(v.error());
      out.headers.emplace_back(std::move(*k), std::move(*v));
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);

  lua_getfield(L, 2, "body");
  if (!lua_isnil(L, -1)) {
    // Unlike the method and headers, a number is refused here, and the bytes are taken without a
    // UTF-8 check.
    if (lua_type(L, -1) != LUA_TSTRING)
      return std::unexpected(p + ": opts.body must be a string, got " + lua::type_name(L, -1));
    out.body = std::string(lua::bytes(L, -1));
  }
  lua_pop(L, 1);

  for (int i = 0; i < 4; ++i) {
    lua_getfield(L, 2, async_call::kCallbackNames[i]);
    int ct = lua_type(L, -1);
    if (ct == LUA_TNIL) {
      lua_pop(L, 1);
      continue;
    }
    if (ct != LUA_TFUNCTION)
      return std::unexpected(p + ": opts." + async_call::kCallbackNames[i] + " must be a function, got " +
                             lua::type_name(L, -1));
    // With only two arguments on the stack, the first callback present gets index 3 and the next
    // one 4.
    out.callbacks.index[i] = lua_gettop(L);  // stays on the stack for the call's life
  }
  return out;
}

std::expected<std::string, std::string> normalize_method(std::string method) {
  for (auto& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!http::valid_method(method)) return std::unexpected(std::string("invalid HTTP method"));
  return method;
}

}  // namespace tessivar::plugin_host
