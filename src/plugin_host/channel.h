#pragma once
// Channel subscriptions: `tvr.channel.subscribe(name, fn)` starts one stream task per call that
// holds the main application's event stream for the channel open, cuts it into events and queues
// each event's data text; the lifecycle drains the queues and calls `fn`.
#include <lua.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::plugin_host {

class Output;
struct ShutdownRequest;
namespace tessivar_api {
class ApiContext;
}

namespace channel {

inline constexpr std::size_t kQueueMessages = 1000;
inline constexpr std::size_t kQueueBytes = 1'048'576;
inline constexpr auto kFirstDelay = std::chrono::seconds(1);
inline constexpr auto kLargestDelay = std::chrono::seconds(300);

// The subscription's wish for its stream; the task wakes on every change.
class RunFlag {
 public:
  bool running() const { return !stopped_.load(); }
  void stop();
  // Waits `delay` unless the flag changes first; false when the task must end.
  bool wait_for(std::chrono::nanoseconds delay);
  // Set once the flag turns false (what the HTTP client watches to drop the stream).
  const std::atomic<bool>* stopped() const { return &stopped_; }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Data texts waiting for the lifecycle. The limits bound what waits at once, so a subscriber that
// keeps up can receive without end.
class EventQueue {
 public:
  enum class Push { Queued, Overflow, Gone };
  struct Counts {
    std::size_t messages = 0, bytes = 0;
  };
  // Overflow leaves the queue as it was and reports what it would have held with this text.
  Push push(std::string text, Counts& would_hold);
  std::vector<std::string> take_all();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::deque<std::string> items_;
  std::size_t bytes_ = 0;
  bool receiver_gone_ = false;
};

struct ChannelSubscription {
  std::string name;
  int callback = LUA_NOREF;  // registry reference of fn
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<RunFlag> run_flag;
};

// How a stream task waits out a back-off delay (tests observe the delays without sleeping); false
// when the run flag ended the wait.
using BackoffWait = std::function<bool(RunFlag&, std::chrono::nanoseconds)>;

struct StreamDeps {
  std::shared_ptr<tessivar_api::ApiContext> api;
  std::shared_ptr<Output> output;
  std::shared_ptr<ShutdownRequest> shutdown;
  BackoffWait wait;  // default: RunFlag::wait_for
};

}  // namespace channel

// The plug-in's subscriptions, in the order made. Stream tasks are stopped and joined when the
// list goes.
struct ChannelSubscriptions {
  std::mutex mutex;
  std::vector<channel::ChannelSubscription> list;

  ~ChannelSubscriptions();
  void add_task(std::thread t);

 private:
  std::mutex tasks_mutex_;
  std::vector<std::thread> tasks_;
};

namespace channel {

// One text per event's data, pushed into `queue` until the flag ends the task, the queue's
// receiver goes, or the queue overflows (then a shutdown with 70 is requested).
void channel_stream(const StreamDeps& deps, std::string name, std::shared_ptr<EventQueue> queue,
                    std::shared_ptr<RunFlag> flag);

// The query value: unreserved bytes kept, every other byte "%XX" (upper case).
std::string encode_name(std::string_view name);

// `tvr.channel` with `subscribe`.
void install_channel(lua_State* L, StreamDeps deps, std::shared_ptr<ChannelSubscriptions> subscriptions);

}  // namespace channel
}  // namespace tessivar::plugin_host
