/*
 * Runs the registered stop callback at most once and lets a caller wait, within a bound, for
 * serving to end.
 */
#include "src/server/stopping.h"

namespace tessivar::server {

void Stopping::set_stop_serving(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  stop_ = std::move(stop);
}

void Stopping::serving_ended() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

void Stopping::stop_serving() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mutex_);
    if (began_ || !stop_) return;
    began_ = true;
    stop = stop_;
  }
  // Called with the lock released, so the callback can itself reach serving_ended, which takes
  // mutex_.
  stop();
}

bool Stopping::wait_serving_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return ended_ || !stop_; });
}

}  // namespace tessivar::server
