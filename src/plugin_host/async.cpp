/*
 * Runs Lua functions as coroutines that can wait for work done on other threads. An Op's worker
 * thread posts events into a queue guarded by a mutex; the Lua side waits for one, pops it and
 * acknowledges it. When a Lua function has to wait, Host::wait_for parks the Op in waiting_ and
 * yields, and the loop in Host::call blocks on that Op before resuming the coroutine. Output to
 * descriptors 1 and 2 is serialised here too.
 */
#include "src/plugin_host/async.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "src/plugin_host/lua_binding.h"

namespace tessivar::plugin_host {

namespace {

class StdOutput final : public Output {
 public:
  void err_line(std::string_view line) override {
    std::lock_guard l(err_mutex_);
    while (!line.empty()) {
      auto n = ::write(2, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      // Gives up silently: a failed diagnostic has nowhere else to be reported. Nothing is
      // appended to the line, so a newline must be part of it.
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::expected<void, std::string> out(std::string_view bytes) override {
    std::lock_guard l(out_mutex_);
    while (!bytes.empty()) {
      auto n = ::write(1, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  std::mutex err_mutex_, out_mutex_;
};

// Its address is the registry key; the value is irrelevant.
const char kHostKey = 0;

}  // namespace

std::shared_ptr<Output> std_output() {
  static auto out = std::make_shared<StdOutput>();
  return out;
}

// ---- Op --------------------------------------------------------------------------------------

Op::~Op() {
  // Cancelling first wakes a worker blocked in post_and_wait; otherwise the join would never
  // return.
  cancel();
  if (worker_.joinable()) worker_.join();
}

void Op::start(std::function<void(Op&)> work) {
  worker_ = std::thread([this, work = std::move(work)] { work(*this); });
}

bool Op::post(Event e) {
  std::lock_guard l(mutex_);
  if (cancelled_) return false;
  queue_.push_back(std::move(e));
  ++posted_;
  cv_.notify_all();
  return true;
}

bool Op::post_and_wait(Event e) {
  std::unique_lock l(mutex_);
  if (cancelled_) return false;
  queue_.push_back(std::move(e));
  auto seq = ++posted_;
  cv_.notify_all();
  // Waits for this event's own number, so acknowledging earlier events does not release it.
  cv_.wait(l, [&] { return cancelled_ || acked_ >= seq; });
  return !cancelled_;
}

bool Op::ready() {
  std::lock_guard l(mutex_);
  return !queue_.empty();
}

bool Op::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock l(mutex_);
  auto pred = [&] { return !queue_.empty(); };
  if (!deadline) {
    cv_.wait(l, pred);
    return true;
  }
  return cv_.wait_until(l, *deadline, pred);
}

// The queue must not be empty; ready() or wait() establishes that.
Event Op::pop() {
  std::lock_guard l(mutex_);
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void Op::ack() {
  std::lock_guard l(mutex_);
  // Everything already popped counts as handled: with 3 posted and 1 still queued, acked_ becomes
  // 2, releasing the poster of event 2 but not of 3.
  acked_ = posted_ - queue_.size();
  cv_.notify_all();
}

void Op::cancel() {
  std::lock_guard l(mutex_);
  cancelled_ = true;
  cv_.notify_all();
}

// ---- Host ------------------------------------------------------------------------------------

void Host::attach(lua_State* L) {
  lua_pushlightuserdata(L, this);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kHostKey);
}

Host& Host::of(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kHostKey);
  auto* h = static_cast<Host*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return *h;
}

int Host::wait_for(lua_State* L, const std::shared_ptr<Op>& op, lua_KContext ctx, lua_KFunction k) {
  if (L == current_ && lua_isyieldable(L)) {
    waiting_ = op;
    return lua_yieldk(L, 0, ctx, k);
  }
  // No driver: the top level of the entry chunk. Lua raises "attempt to yield from outside a
  // coroutine" for the main thread.
  if (current_ == nullptr && !lua_isyieldable(L)) return lua_yieldk(L, 0, ctx, k);
  // A coroutine the script made itself would yield to its own resumer, not to call(), so this
  // blocks the thread instead.
  op->wait(std::nullopt);
  return 0;
}

Host::Result Host::call(lua_State* L, int nargs, std::optional<std::chrono::steady_clock::time_point> deadline) {
  lua_State* co = lua_newthread(L);
  int thread_ref = luaL_ref(L, LUA_REGISTRYINDEX);  // keeps the coroutine alive while it runs
  // Moves the function and its arguments, which must be on top of L's stack.
  lua_xmove(L, co, nargs + 1);
  // Saved because calls can nest.
  lua_State* previous = current_;
  current_ = co;
  Result result;
  int nres = 0;
  int status = lua_resume(co, L, nargs, &nres);
  while (status == LUA_YIELD) {
    lua_pop(co, nres);
    std::shared_ptr<Op> op = std::move(waiting_);
    waiting_.reset();
    // Without an Op, as after a script's plain yield, the coroutine resumes at once.
    if (op && !op->wait(deadline)) {
      op->cancel();
      result.outcome = Outcome::Timeout;
      result.error = "timeout";
      break;
    }
    op.reset();
    status = lua_resume(co, L, 0, &nres);
  }
  if (result.outcome != Outcome::Timeout && status != LUA_OK) {
    result.outcome = Outcome::Error;
    result.error = lua::error_text(co, -1);
  }
  current_ = previous;
  lua_resetthread(co);
  luaL_unref(L, LUA_REGISTRYINDEX, thread_ref);
  return result;
}

}  // namespace tessivar::plugin_host
