/*
 * Runs each callable on a detached thread and keeps a mutex-guarded count that wait_idle sleeps on
 * until it reaches zero.
 */
#include "src/server/background.h"

#include <thread>

namespace tessivar::server {

void BackgroundTasks::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the thread exists, so a wait_idle that follows spawn cannot miss the task.
    ++running_;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
    std::lock_guard lock(self->mutex_);
    if (--self->running_ == 0) self->idle_.notify_all();
  }).detach();
}

bool BackgroundTasks::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

std::size_t BackgroundTasks::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace tessivar::server
