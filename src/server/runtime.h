#pragma once
// The asynchronous runtime: one io_context run by a pool of worker threads, with timers, a pool
// for the handlers that take long (Cost::Heavy), and threads for blocking work. The server, the
// quick handlers and the background tasks run on the first pool; a heavy handler runs on the
// second, so a burst of them leaves the server's threads free to answer everything else.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tessivar::server {

class Runtime {
 public:
  // 0 threads: one per core (at least two), for each pool.
  explicit Runtime(unsigned threads = 0, unsigned handler_threads = 0);
  ~Runtime();  // stops the pool and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  void post(std::function<void()> fn);
  // Runs `fn` on the handler pool.
  void post_handler(std::function<void()> fn);
  // Runs `fn` on the pool after `delay` (the runtime's timer).
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs `fn` on a thread of its own, for work that blocks (dialogs, encoders).
  static void spawn_blocking(std::function<void()> fn);

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessivar::server
