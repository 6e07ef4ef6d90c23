#pragma once
// Work that a request starts and never awaits (sending, export, thumbnails, dispatch): each task
// runs on a thread of its own and only logs its failures. The tracker counts the tasks still
// running so that a shutdown or a test can wait for them before the database closes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tessivar::server {

class BackgroundTasks : public std::enable_shared_from_this<BackgroundTasks> {
 public:
  // Starts `fn` on a new detached thread (which keeps the tracker alive). An exception that escapes it is swallowed: the task
  // only logs, and nobody waits for its result.
  void spawn(std::function<void()> fn);
  // Blocks until no task runs; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::minutes(5));
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace tessivar::server
