#pragma once
// The Lua side of an asynchronous host function: a box on the calling function's stack holds the
// operation, and one stepper takes its events in order: the buffered result, or the head, chunks,
// end and failure of a streamed answer handed to the plug-in's callbacks.
#include <lua.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/plugin_host/async.h"

namespace tessivar::plugin_host::async_call {

// How a streamed call reports: `tvr.fetch` writes an unhandled failure to standard error,
// `tvr.tessivarFetch` raises it; their "threw" lines differ too.
enum class Flavor { Fetch, TessivarFetch };

enum Callback { kOnResponse = 0, kOnChunk = 1, kOnComplete = 2, kOnError = 3 };
inline constexpr const char* kCallbackNames[4] = {"on_response", "on_chunk", "on_complete", "on_error"};

// Stack indices of the callback functions (0 when absent).
struct Callbacks {
  int index[4] = {0, 0, 0, 0};
  bool any() const { return index[0] || index[1] || index[2] || index[3]; }
};

// Pushes the box and starts the work on a worker thread. Call from a scope that ends before
// `drive`: the worker owns everything it needs.
void start(lua_State* L, Flavor flavor, Callbacks callbacks, std::function<void(Op&)> work);

// Runs the stepper for the box on top of the stack; holds no C++ object, so it may yield.
int drive(lua_State* L);
void push_error(lua_State* L, std::string_view message);

// The entry of an asynchronous host function. The body `F` checks the arguments and either
// returns the message to raise, -1 when it cannot wait (the top level of the entry chunk), or -2
// after `start`; its C++ locals are gone before the call raises, yields or drives.
template <std::expected<int, std::string> (*F)(lua_State*)>
int entry(lua_State* L) {
  int r;
  {
    auto out = F(L);
    if (out) {
      r = *out;
    } else {
      push_error(L, out.error());
      r = 0;
    }
  }
  if (r == 0) return lua_error(L);
  if (r == -1) return lua_yield(L, 0);  // Lua raises "attempt to yield from outside a coroutine"
  return drive(L);
}

// The header table: lower-case names to values, visible values only, later values win.
void push_header_table(lua_State* L, const http::HeaderPairs& headers);
// {status, ok, headers, content_length?}
void push_head_table(lua_State* L, const http::Head& head);
// {status, ok, headers, body}
void push_response_table(lua_State* L, int status, const http::HeaderPairs& headers, std::string_view body);

}  // namespace tessivar::plugin_host::async_call
