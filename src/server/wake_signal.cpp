/*
 * Gives each notify to one receiver: the oldest queued callback, else a blocked thread, else a
 * single stored permit for the next wait, so repeated notifies with nobody waiting collapse into
 * one.
 */
#include "src/server/wake_signal.h"

namespace tessivar::server {

void WakeSignal::notify() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (!callbacks_.empty()) {
      fn = std::move(callbacks_.front());
      callbacks_.pop_front();
    } else if (blocking_waiters_ > handed_) {
      ++handed_;
      cv_.notify_one();
      return;
    } else {
      permit_ = true;
      return;
    }
  }
  fn();
}

void WakeSignal::wait() {
  std::unique_lock lock(mutex_);
  if (permit_) {
    permit_ = false;
    return;
  }
  ++blocking_waiters_;
  cv_.wait(lock, [&] { return handed_ > 0; });
  --handed_;
  --blocking_waiters_;
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  ++blocking_waiters_;
  // The predicate is checked again at the timeout, so a wake already handed over is still
  // consumed.
  bool woke = cv_.wait_for(lock, timeout, [&] { return handed_ > 0; });
  if (woke) --handed_;
  --blocking_waiters_;
  return woke;
}

void WakeSignal::async_wait(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!permit_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
    permit_ = false;
  }
  fn();
}

}  // namespace tessivar::server
