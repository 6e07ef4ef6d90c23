#pragma once
// A wake-up signal between threads and tasks: notify wakes exactly one waiter; with nobody
// waiting it leaves one stored permit that the next wait takes at once. Further notifies before
// that wait add nothing. Waiters are either blocking threads (shell workers) or callbacks (tasks on
// the server's runtime).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tessivar::server {

class WakeSignal {
 public:
  void notify();

  // Blocks until a wake-up is available and consumes it.
  void wait();
  // As wait(), but gives up after `timeout`; returns whether a wake-up was consumed.
  bool wait_for(std::chrono::milliseconds timeout);

  // Calls `fn` once, on the notifying thread (or at once when a permit is stored), consuming
  // the wake-up. Callers that must run elsewhere post from inside `fn`.
  void async_wait(std::function<void()> fn);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
  int blocking_waiters_ = 0;
  int handed_ = 0;  // wake-ups handed to blocking waiters not yet taken
  std::deque<std::function<void()>> callbacks_;
};

using WakeSignalPtr = std::shared_ptr<WakeSignal>;

}  // namespace tessivar::server
