#pragma once
// Large buffers kept between requests. A submit carries tens of megabytes (its body, the decoded
// screenshots); the application takes such blocks from fresh mappings (src/main.cpp), and on a
// virtual machine every first touch of a fresh page costs more than filling it. Buffers given back
// are kept for the next request, within a bound on what is held, and all are let go once none was
// asked for during the idle time, so memory stays flat between captures and returns when idle.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessivar::server {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  struct Limits {
    std::size_t min_size = std::size_t{1} << 20;   // smaller buffers come cheaply from the heap
    // Enough for eight submits at once (each a body and its decoded screenshots), as many as the
    // server takes bodies for (ServerOptions::body_memory_limit): with fewer kept, a burst of
    // submits faults in fresh memory on every thread at once, several times slower.
    std::size_t max_held = std::size_t{256} << 20;  // bytes of capacity kept in all
    std::size_t max_buffers = 16;
    std::chrono::milliseconds idle{30'000};
  };
  // Runs `fn` once after `delay` (the server's timer); unset, held buffers wait for the next use.
  using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

  BufferPool() = default;
  explicit BufferPool(Limits limits) : limits_(limits) {}

  // An empty buffer whose capacity holds at least `size` bytes: a kept one when one fits (the
  // smallest that does), else a new one.
  std::string take(std::size_t size);
  // Keeps `buffer` for a later take when it is large and there is room; otherwise it is freed.
  void give(std::string&& buffer);

  // Lets go of every kept buffer when none was taken or given for the idle time; otherwise asks
  // the timer to look again when that time will have passed.
  void release_if_idle();
  // Lets go of every kept buffer now.
  void release();
  void set_timer(Timer timer);

  std::size_t held_bytes() const;
  std::size_t held_buffers() const;

 private:
  using Steady = std::chrono::steady_clock;
  void arm_locked();

  const Limits limits_{};
  mutable std::mutex mutex_;
  std::vector<std::string> held_;
  std::size_t held_bytes_ = 0;
  Steady::time_point last_use_{};
  Timer timer_;
  bool armed_ = false;
};

// A buffer of the pool for one scope: given back when the scope ends.
class PooledBuffer {
 public:
  PooledBuffer(std::shared_ptr<BufferPool> pool, std::size_t size)
      : pool_(std::move(pool)), bytes_(pool_ && size > 0 ? pool_->take(size) : std::string()) {
    bytes_.reserve(size);
  }
  ~PooledBuffer() {
    if (pool_) pool_->give(std::move(bytes_));
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  // Room for at least `size` bytes, from the pool when the buffer held has less (its bytes go).
  std::string& room_for(std::size_t size) {
    if (bytes_.capacity() < size) {
      if (pool_) {
        pool_->give(std::move(bytes_));
        bytes_ = pool_->take(size);
      } else {
        bytes_.reserve(size);
      }
    }
    return bytes_;
  }
  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::shared_ptr<BufferPool> pool_;
  std::string bytes_;
};

}  // namespace tessivar::server
