/*
 * Carries JSON values between C++ and Lua by recursion, with one Lua table per JSON array or
 * object. `push` builds Lua values from either JSON representation, and `convert` walks Lua values
 * back into nlohmann values. Both directions share the marker metatable in the registry, which
 * tells an empty array from an empty object. The Lua-facing functions return their failure as
 * text, and `host_call` raises it once their C++ locals are gone.
 */
#include "src/plugin_host/lua_json.h"

#include <cmath>
#include <unordered_set>

#include "src/plugin_host/lua_binding.h"

namespace tessivar::plugin_host::lua_json {

namespace {

// The array marker lives in the registry under the address of this byte.
const char kArrayMarkerKey = 0;

// Leaves the marker on the stack. The first call in a state creates it and stores it in the
// registry, so later calls get the same table and identity comparison works.
void push_array_marker(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayMarkerKey) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kArrayMarkerKey);
}

bool has_array_marker(lua_State* L, int idx) {
  // lua_getmetatable pushes nothing when there is no metatable, so this path has nothing to pop.
  if (!lua_getmetatable(L, idx)) return false;
  push_array_marker(L);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

void new_array(lua_State* L, std::size_t n) {
  // The size is only a hint and the table grows as needed; the cap of 1048576 keeps the cast to
  // int in range and limits what is allocated up front.
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
  push_array_marker(L);
  lua_setmetatable(L, -2);
}

// Words a key that `convert` refused. A string gets here only when it is not valid UTF-8, hence
// "byte array"; the integer key 3 gives "integer `3`".
std::string key_description(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN: return std::string("boolean `") + (lua_toboolean(L, idx) ? "true" : "false") + "`";
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) return "integer `" + std::to_string(lua_tointeger(L, idx)) + "`";
      return "floating point `" + ymradb::json::format_float(lua_tonumber(L, idx)) + "`";
    case LUA_TSTRING: return "byte array";
    case LUA_TTABLE: return "map";
    default: return lua::type_name(L, idx);
  }
}

constexpr int kMaxDepth = 10'000;

// Converts one value and recurses into tables, leaving the stack as it found it on success and on
// failure. `open` holds the tables on the path from the root to here, not all tables seen, so a
// table reachable twice without a cycle is simply converted twice. `depth` counts the enclosing
// tables and starts at 0.
std::expected<nlohmann::json, std::string> convert(lua_State* L, int idx, std::unordered_set<const void*>& open,
                                                   int depth) {
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
    case LUA_TNONE:
    case LUA_TNIL: return nlohmann::json(nullptr);
    case LUA_TBOOLEAN: return nlohmann::json(static_cast<bool>(lua_toboolean(L, idx)));
    case LUA_TNUMBER: {
      if (lua_isinteger(L, idx)) return nlohmann::json(static_cast<std::int64_t>(lua_tointeger(L, idx)));
      double d = lua_tonumber(L, idx);
      // JSON has no NaN or infinity, so they are written as null.
      if (!std::isfinite(d)) return nlohmann::json(nullptr);
      return nlohmann::json(d);
    }
    case LUA_TSTRING: {
      auto b = lua::bytes(L, idx);
      if (!lua::utf8_error(b).empty()) return std::unexpected(std::string("invalid type: byte array, expected any valid JSON value"));
      return nlohmann::json(std::string(b));
    }
    case LUA_TLIGHTUSERDATA:
      // The null pointer is the sentinel that `push` uses for JSON null; another light userdata
      // has no JSON form.
      if (lua_touserdata(L, idx) == nullptr) return nlohmann::json(nullptr);
      return std::unexpected(std::string("unsupported value type `lightuserdata`"));
    case LUA_TTABLE: break;
    default: return std::unexpected("unsupported value type `" + std::string(lua::type_name(L, idx)) + "`");
  }
  const void* self = lua_topointer(L, idx);
  if (open.contains(self)) return std::unexpected(std::string("recursive table detected"));
  // With depth starting at 0, 10000 nested tables pass and the next one fails. The stack is grown
  // here because each level keeps its key and value on it while the children are converted.
  if (depth >= kMaxDepth || !lua_checkstack(L, 4)) return std::unexpected(std::string("recursion limit exceeded"));
  open.insert(self);
  std::expected<nlohmann::json, std::string> out;
  auto len = lua_rawlen(L, idx);
  // A non-zero raw length makes the table an array, and its other keys are then left out: {1, 2, x
  // = 3} becomes [1,2]. An empty table becomes {} unless it carries the marker, in which case it
  // becomes []. Raw access keeps metamethods out of the conversion.
  if (len > 0 || has_array_marker(L, idx)) {
    nlohmann::json arr = nlohmann::json::array();
    for (lua_Unsigned i = 1; i <= len; ++i) {
      lua_rawgeti(L, idx, static_cast<lua_Integer>(i));
      auto v = convert(L, -1, open, depth + 1);
      lua_pop(L, 1);
      if (!v) {
        out = std::unexpected(std::move(v.error()));
        break;
      }
      arr.push_back(std::move(*v));
    }
    // `out` starts out holding a null value, so it tests false only when the loop stored an error.
    if (out) out = std::move(arr);
  } else {
    nlohmann::json obj = nlohmann::json::object();
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      // The type is tested before `bytes` is called, because `bytes` would turn a number key into
      // a string in place and lua_next could then no longer find its position.
      if (lua_type(L, -2) != LUA_TSTRING || !lua::utf8_error(lua::bytes(L, -2)).empty()) {
        out = std::unexpected("invalid type: " + key_description(L, -2) + ", expected a string key");
        lua_pop(L, 2);
        break;
      }
      auto v = convert(L, -1, open, depth + 1);
      if (!v) {
        out = std::unexpected(std::move(v.error()));
        lua_pop(L, 2);
        break;
      }
      obj[std::string(lua::bytes(L, -2))] = std::move(*v);
      // Only the value is popped; the key stays for the next lua_next. The error paths pop both.
      lua_pop(L, 1);
    }
    if (out) out = std::move(obj);
  }
  open.erase(self);
  return out;
}

std::expected<int, std::string> lua_json_parse(lua_State* L) {
  // Any bytes: the parser itself refuses text that is not UTF-8.
  int t = lua_type(L, 1);
  if (t != LUA_TSTRING && t != LUA_TNUMBER)
    return std::unexpected(lua::bad_argument(1, lua::conversion_error(lua::type_name(L, 1), "String", "expected string or number")));
  // The text stays in slot 1 while it is parsed, so the view into it remains valid. A number is
  // accepted too and is read in its Lua text form.
  lua_settop(L, 1);
  if (auto r = parse_and_push(L, lua::bytes(L, 1)); !r) return std::unexpected("json.parse: " + r.error());
  return 1;
}

std::expected<int, std::string> lua_json_stringify(lua_State* L) {
  std::unordered_set<const void*> open;
  // A missing argument converts like nil, so json.stringify() returns "null".
  auto v = convert(L, 1, open, 0);
  if (!v) return std::unexpected("json.stringify: deserialize error: " + v.error());
  std::string out = write(*v);
  lua_pushlstring(L, out.data(), out.size());
  return 1;
}

std::expected<int, std::string> lua_json_merge(lua_State* L) {
  auto base = to_json(L, 1);
  if (!base) return std::unexpected("json.merge: base: " + base.error());
  auto patch = to_json(L, 2);
  if (!patch) return std::unexpected("json.merge: patch: " + patch.error());
  push(L, merge(std::move(*base), *patch));
  return 1;
}

}  // namespace

// Pushes exactly one value. Parents stay on the stack while their children are built, so stack use
// grows with nesting.
void push(lua_State* L, const ymradb::json::Node& node) {
  using ymradb::json::Kind;
  // Three slots cover the peak in `new_array`: the array, the marker and the marker's copy on
  // first use.
  luaL_checkstack(L, 3, "json nesting");
  switch (node.kind) {
    // Nil cannot be stored in a table, so a nil here would make the member vanish; the sentinel
    // keeps the key.
    case Kind::Null: lua_pushlightuserdata(L, nullptr); break;
    case Kind::Bool: lua_pushboolean(L, node.boolean); break;
    case Kind::Number:
      switch (node.number_kind) {
        case ymradb::json::NumberKind::Signed: lua_pushinteger(L, node.i); break;
        case ymradb::json::NumberKind::Unsigned:
          // Lua integers are signed 64-bit. A larger value such as 18446744073709551615 becomes a
          // float and loses its low digits.
          if (node.u <= static_cast<std::uint64_t>(INT64_MAX)) lua_pushinteger(L, static_cast<lua_Integer>(node.u));
          else lua_pushnumber(L, static_cast<double>(node.u));
          break;
        case ymradb::json::NumberKind::Float: lua_pushnumber(L, node.f); break;
      }
      break;
    case Kind::String: lua_pushlstring(L, node.text.data(), node.text.size()); break;
    case Kind::Array: {
      new_array(L, node.items.size());
      lua_Integer i = 1;
      for (const auto& item : node.items) {
        push(L, item);
        lua_rawseti(L, -2, i++);
      }
      break;
    }
    case Kind::Object: {
      lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(node.members.size(), 1 << 20)));
      for (const auto& m : node.members) {
        lua_pushlstring(L, m.key.data(), m.key.size());
        push(L, m.value);
        lua_rawset(L, -3);
      }
      break;
    }
  }
}

void push(lua_State* L, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  luaL_checkstack(L, 3, "json nesting");
  switch (v.type()) {
    case T::null:
    case T::discarded:
    // Binary and discarded values have no Lua counterpart here and come out as the null sentinel.
    case T::binary: lua_pushlightuserdata(L, nullptr); break;
    case T::boolean: lua_pushboolean(L, v.get<bool>()); break;
    case T::number_integer: lua_pushinteger(L, v.get<std::int64_t>()); break;
    case T::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) lua_pushinteger(L, static_cast<lua_Integer>(u));
      else lua_pushnumber(L, static_cast<double>(u));
      break;
    }
    case T::number_float: lua_pushnumber(L, v.get<double>()); break;
    case T::string: {
      const auto& s = v.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      break;
    }
    case T::array: {
      new_array(L, v.size());
      lua_Integer i = 1;
      for (const auto& e : v) {
        push(L, e);
        lua_rawseti(L, -2, i++);
      }
      break;
    }
    case T::object: {
      lua_createtable(L, 0, static_cast<int>(v.size()));
      for (const auto& [k, e] : v.items()) {
        lua_pushlstring(L, k.data(), k.size());
        push(L, e);
        lua_rawset(L, -3);
      }
      break;
    }
  }
}

std::expected<void, std::string> parse_and_push(lua_State* L, std::string_view text) {
  auto doc = ymradb::json::Document::parse(text);
  // Nothing has been pushed when the parse fails, so the caller's stack is unchanged.
  if (!doc.ok()) return std::unexpected(doc.error()->to_string());
  push(L, *doc.root());
  return {};
}

std::expected<nlohmann::json, std::string> to_json(lua_State* L, int idx) {
  std::unordered_set<const void*> open;
  auto v = convert(L, idx, open, 0);
  if (!v) return std::unexpected("deserialize error: " + v.error());
  return v;
}

std::string write(const nlohmann::json& value) {
  std::string out;
  out.reserve(128);
  ymradb::json::write_compact(out, value, {.signed_exponent = true});
  return out;
}

// When either side is not an object, the patch wins outright. Otherwise base {"a":1,"b":2} with
// patch {"a":null,"b":3} gives {"b":3}: null erases `a` and 3 replaces 2.
nlohmann::json merge(nlohmann::json base, const nlohmann::json& patch) {
  if (!base.is_object() || !patch.is_object()) return patch;
  for (const auto& [k, v] : patch.items()) {
    if (v.is_null()) {
      base.erase(k);
      continue;
    }
    nlohmann::json old = nullptr;
    // The old member is moved out rather than copied; the assignment below overwrites the emptied
    // slot.
    if (auto it = base.find(k); it != base.end()) old = std::move(*it);
    base[k] = merge(std::move(old), v);
  }
  return base;
}

void install_json_module(lua_State* L) {
  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, lua::host_call<lua_json_parse>);
  lua_setfield(L, -2, "parse");
  lua_pushcfunction(L, lua::host_call<lua_json_stringify>);
  lua_setfield(L, -2, "stringify");
  lua_pushcfunction(L, lua::host_call<lua_json_merge>);
  lua_setfield(L, -2, "merge");
  lua_setglobal(L, "json");
}

}  // namespace tessivar::plugin_host::lua_json
