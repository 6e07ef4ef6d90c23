#pragma once
// Asynchronous host functions. An operation's network work runs on a worker thread and hands its
// results to the Lua thread as events; the host function meanwhile yields the calling coroutine
// to the driver (`Host::call`), which waits for the next event and resumes it. The Lua state is
// only ever touched on the thread that drives it.
#include <lua.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/plugin_host/http_client.h"

namespace tessivar::plugin_host {

// Where the host's diagnostic lines and the plug-in's own output go (standard error and standard
// output; tests capture them).
class Output {
 public:
  virtual ~Output() = default;
  // One whole line, the line end included; lines from different threads never interleave.
  virtual void err_line(std::string_view line) = 0;
  // Bytes to standard output, flushed; the system's error text on failure.
  virtual std::expected<void, std::string> out(std::string_view bytes) = 0;
};
std::shared_ptr<Output> std_output();

struct Event {
  enum class Kind { Head, Chunk, End, Fail, Done };
  Kind kind = Kind::Done;
  http::Head head;
  std::string data;  // Chunk: the bytes; Fail: the message
  // Done: pushes the results on the Lua thread; the number of results or a message to raise.
  std::function<std::expected<int, std::string>(lua_State*)> push;
};

// One running operation: a worker thread posting events, a Lua thread taking them.
class Op {
 public:
  Op() = default;
  ~Op();
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  void start(std::function<void(Op&)> work);

  // Worker side. `post` queues; `post_and_wait` queues and waits until the Lua side has handled
  // the event (so a slow callback slows the transfer). Both return false once cancelled.
  bool post(Event e);
  bool post_and_wait(Event e);
  bool cancelled() const { return cancelled_.load(); }
  const std::atomic<bool>* cancel_flag() const { return &cancelled_; }

  // Lua side.
  bool ready();
  // Waits for an event until the deadline; false when none came.
  bool wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  Event pop();
  void ack();
  void cancel();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  std::uint64_t posted_ = 0, acked_ = 0;
  std::atomic<bool> cancelled_{false};
  std::thread worker_;
};

// The driver of one Lua state: runs functions as coroutines and waits for the operations their
// host functions wait on.
class Host {
 public:
  explicit Host(std::shared_ptr<Output> output) : output_(std::move(output)) {}
  Output& output() { return *output_; }

  // Calls the function below `nargs` arguments on L's stack (popping them) as a coroutine and
  // drives it to its end. The error's text when it raised; "timeout" when the deadline passed
  // while it waited (the coroutine is abandoned and its operations cancelled).
  enum class Outcome { Ok, Error, Timeout };
  struct Result {
    Outcome outcome = Outcome::Ok;
    std::string error;
  };
  Result call(lua_State* L, int nargs, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // The Host of a state (registered by `attach`).
  static Host& of(lua_State* L);
  void attach(lua_State* L);

  // For host functions: wait for `op` to have an event, yielding when L is the driven coroutine,
  // blocking in place when it is a coroutine of the plug-in's own. Never returns when it yields;
  // the continuation k runs on resume.
  int wait_for(lua_State* L, const std::shared_ptr<Op>& op, lua_KContext ctx, lua_KFunction k);
  // False at the top level of the entry chunk, where waiting is impossible.
  bool can_wait(lua_State* L) const { return current_ != nullptr || lua_isyieldable(L); }

 private:
  std::shared_ptr<Output> output_;
  lua_State* current_ = nullptr;
  std::shared_ptr<Op> waiting_;
};

}  // namespace tessivar::plugin_host
