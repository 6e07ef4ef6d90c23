#pragma once
// The conventions every host function of the plug-in runtime follows: type names in messages,
// argument conversion errors, host errors raised as values without a position prefix, and the
// rendering of a Lua error as text.
//
// Lua is built as C here: lua_error and yields unwind with longjmp, so a host function must hold
// no C++ object with a destructor when it raises or yields. `host_call` keeps that discipline:
// the body returns its message and the raise happens after every local is gone.
#include <lua.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tessivar::plugin_host::lua {

// "nil", "boolean", "lightuserdata", "integer", "number", "string", "table", "function",
// "thread", "userdata", "error" (a host error value) or "other".
const char* type_name(lua_State* L, int idx);

// Raises a host error carrying `message` (tostring gives the message; no position prefix).
[[noreturn]] void raise(lua_State* L, std::string_view message);
// Pushes a host error value (for callers that raise it themselves).
void push_host_error(lua_State* L, std::string_view message);
bool is_host_error(lua_State* L, int idx);

// The text of the Lua error at idx for diagnostic lines: a host error's message, a string as it
// stands, anything else through tostring.
std::string error_text(lua_State* L, int idx);

// Registers the host error metatable; called once per state.
void install(lua_State* L);

// Why `s` is not valid UTF-8, in the decoder's words ("invalid utf-8 sequence of 1 bytes from
// index 3"); empty when it is valid.
std::string utf8_error(std::string_view s);

// "error converting Lua <type> to <target>" with " (<detail>)" when there is a detail.
std::string conversion_error(std::string_view from, std::string_view target, std::string_view detail = {});
// "bad argument #<n>: <cause>".
std::string bad_argument(int n, std::string_view cause);

// The text conversion: a string (valid UTF-8) or a number in its Lua text form.
std::expected<std::string, std::string> to_text(lua_State* L, int idx);
// Raw bytes of a string value (no UTF-8 check).
std::string_view bytes(lua_State* L, int idx);

// A host function body: returns the number of results, or the message to raise.
using Body = std::expected<int, std::string> (*)(lua_State* L);

template <Body F>
int host_call(lua_State* L) {
  {
    auto r = F(L);
    if (r) return *r;
    push_host_error(L, r.error());
  }
  return lua_error(L);
}

}  // namespace tessivar::plugin_host::lua
