/*
 * Drives streamed and buffered host calls from the Lua side. `start` leaves a box on the caller's
 * stack and launches the worker; `drive` then enters `step`, which takes one event at a time from
 * the operation, lets `handle` decide, and carries out that decision itself. Whatever must survive
 * a yield lives in the box, because `step` can be re-entered as a continuation with only the box's
 * stack index to go by.
 */
#include "src/plugin_host/async_call.h"

#include "src/plugin_host/lua_binding.h"
#include "src/plugin_host/runtime.h"

namespace tessivar::plugin_host::async_call {

namespace {

struct CallBox {
  std::shared_ptr<Op> op;
  Flavor flavor = Flavor::Fetch;
  Callbacks callbacks;
  // Tells a re-entered `step` whether it resumes after a callback or after a wait for an event.
  bool in_callback = false;
  int running = -1;        // the callback being run, for its "threw" line
  bool last_step = false;  // the callback that ran ends the call
  int top = 0;             // stack top to return to after a callback
};

// `handle` returns its decision instead of acting on it, so its `Event` is destroyed before `step`
// raises an error or runs a callback that may yield.
enum class Action { Continue, Call, Return, Raise };

struct Next {
  Action action = Action::Continue;
  int count = 0;  // Call: arguments; Return: results
};

// Expects the error value on top of the stack. A failing on_chunk gives "[plugin] on_chunk threw:
// ..." for Fetch and "[plugin] tessivarFetch on_chunk threw: ..." for TessivarFetch; Fetch adds
// its own word only for on_error.
void write_threw(lua_State* L, const CallBox& box) {
  std::string line = "[plugin] ";
  if (box.flavor == Flavor::TessivarFetch) line += "tessivarFetch ";
  else if (box.running == kOnError) line += "fetch ";
  line += kCallbackNames[box.running];
  line += " threw: " + lua::error_text(L, -1) + "\n";
  Host::of(L).output().err_line(line);
}

bool ok_status(int status) { return status >= 200 && status <= 299; }

// Takes one event and decides; everything C++ it creates is gone when it returns.
Next handle(lua_State* L, CallBox& box) {
  Event ev = box.op->pop();
  auto call = [&](int which, int nargs_pushed_after) -> Next {
    box.running = which;
    return Next{Action::Call, nargs_pushed_after};
  };
  const auto& cb = box.callbacks.index;
  switch (ev.kind) {
    case Event::Kind::Done: {
      auto r = ev.push(L);
      if (!r) {
        lua::push_host_error(L, r.error());
        return Next{Action::Raise, 0};
      }
      return Next{Action::Return, *r};
    }
    case Event::Kind::Head:
      if (!cb[kOnResponse]) {
        // With no callback to run, the event is acknowledged here; otherwise a worker in
        // `post_and_wait` would stay blocked.
        box.op->ack();
        return Next{};
      }
      lua_pushvalue(L, cb[kOnResponse]);
      push_head_table(L, ev.head);
      return call(kOnResponse, 1);
    case Event::Kind::Chunk:
      if (!cb[kOnChunk]) {
        box.op->ack();
        return Next{};
      }
      lua_pushvalue(L, cb[kOnChunk]);
      lua_pushlstring(L, ev.data.data(), ev.data.size());
      return call(kOnChunk, 1);
    case Event::Kind::End:
      // Set before the callback runs, so that `step` finishes with nil afterwards instead of
      // waiting for another event.
      box.last_step = true;
      if (!cb[kOnComplete]) {
        lua_pushnil(L);
        return Next{Action::Return, 1};
      }
      lua_pushvalue(L, cb[kOnComplete]);
      return call(kOnComplete, 0);
    case Event::Kind::Fail:
      box.last_step = true;
      if (cb[kOnError]) {
        lua_pushvalue(L, cb[kOnError]);
        lua_pushlstring(L, ev.data.data(), ev.data.size());
        return call(kOnError, 1);
      }
      if (box.flavor == Flavor::TessivarFetch) {
        lua::push_host_error(L, ev.data);
        return Next{Action::Raise, 0};
      }
      Host::of(L).output().err_line("[plugin] fetch: " + ev.data + " (no on_error registered)\n");
      lua_pushnil(L);
      return Next{Action::Return, 1};
  }
  return Next{};
}

int step(lua_State* L, int status, lua_KContext ctx) {
  int idx = static_cast<int>(ctx);
  auto* box = static_cast<CallBox*>(lua_touserdata(L, idx));
  for (;;) {
    if (box->in_callback) {
      box->in_callback = false;
      // A callback that yielded and then finished normally arrives here as LUA_YIELD, so that
      // status counts as success too. A throwing callback is reported but does not stop the
      // transfer.
      if (status != LUA_OK && status != LUA_YIELD) write_threw(L, *box);
      // Drops any error value while keeping the box and the callback functions, whose indices lie
      // below `top`.
      lua_settop(L, box->top);
      if (box->last_step) {
        box->op.reset();
        lua_pushnil(L);
        return 1;
      }
      box->op->ack();
    }
    if (!box->op->ready()) {
      // Either yields, with `step` starting afresh on resume, or blocks in place and returns, in
      // which case the loop checks again.
      Host::of(L).wait_for(L, box->op, ctx, step);
      continue;
    }
    box->top = lua_gettop(L);
    Next next = handle(L, *box);
    switch (next.action) {
      case Action::Continue: continue;
      case Action::Return: box->op.reset(); return next.count;
      // The operation is released first because `lua_error` does not return.
      case Action::Raise: box->op.reset(); return lua_error(L);
      case Action::Call:
        box->in_callback = true;
        // A callback that does not yield returns its status here, and one that yields re-enters
        // `step` with it; both meet in the `in_callback` branch above.
        status = lua_pcallk(L, next.count, 0, 0, ctx, step);
        continue;
    }
  }
}

}  // namespace

void start(lua_State* L, Flavor flavor, Callbacks callbacks, std::function<void(Op&)> work) {
  CallBox box;
  box.op = std::make_shared<Op>();
  box.flavor = flavor;
  box.callbacks = callbacks;
  // Kept because `box` is moved from on the next line, and the work must start only once the box
  // is on the stack.
  auto op = box.op;
  push_owned(L, std::move(box));
  op->start(std::move(work));
}

// The box must be on top: its index becomes the context handed to each continuation.
int drive(lua_State* L) { return step(L, LUA_OK, lua_gettop(L)); }

void push_error(lua_State* L, std::string_view message) { lua::push_host_error(L, message); }

void push_header_table(lua_State* L, const http::HeaderPairs& headers) {
  lua_createtable(L, 0, static_cast<int>(headers.size()));
  for (const auto& [k, v] : headers) {
    if (!http::visible_header_value(v)) continue;
    lua_pushlstring(L, v.data(), v.size());
    lua_setfield(L, -2, k.c_str());
  }
}

void push_head_table(lua_State* L, const http::Head& head) {
  lua_createtable(L, 0, 4);
  lua_pushinteger(L, head.status);
  lua_setfield(L, -2, "status");
  lua_pushboolean(L, ok_status(head.status));
  lua_setfield(L, -2, "ok");
  push_header_table(L, head.headers);
  lua_setfield(L, -2, "headers");
  if (head.content_length) {
    lua_pushinteger(L, *head.content_length);
    lua_setfield(L, -2, "content_length");
  }
}

void push_response_table(lua_State* L, int status, const http::HeaderPairs& headers, std::string_view body) {
  lua_createtable(L, 0, 4);
  lua_pushinteger(L, status);
  lua_setfield(L, -2, "status");
  lua_pushboolean(L, ok_status(status));
  lua_setfield(L, -2, "ok");
  push_header_table(L, headers);
  lua_setfield(L, -2, "headers");
  lua_pushlstring(L, body.data(), body.size());
  lua_setfield(L, -2, "body");
}

}  // namespace tessivar::plugin_host::async_call
