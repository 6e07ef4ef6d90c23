#pragma once
// The way out of the program, shared by every path that ends it (a console interrupt, the shutdown
// request, the tray's Quit, the replacement by a newer build, an applied update): the server stops
// taking connections and lets the requests in flight finish (those still running past a bound are
// answered 503), the background tasks are waited for (bounded too), then the database closes and
// refuses every later write. Only then does the process end, so no store that came after the close
// is answered as a success, and the close's record is the file's last word.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tessivar::server {

struct StopTiming {
  // How long requests in flight (their bodies still arriving included) may take before they are
  // answered 503 or closed.
  std::chrono::milliseconds requests{3'000};
  // How long background tasks may take before the database closes under them.
  std::chrono::milliseconds background{3'000};
};

// How far the server got with its part of the stop. The server registers how it stops serving;
// whoever ends the process starts that and waits for it.
class Stopping {
 public:
  explicit Stopping(StopTiming timing = {}) : timing_(timing) {}
  const StopTiming& timing() const { return timing_; }

  // The server, once it serves: how it stops (called once, on the first stop_serving).
  void set_stop_serving(std::function<void()> stop);
  // The server: every connection is closed, or the requests' bound passed.
  void serving_ended();

  // Starts the server's stop; nothing without a server, or when it began already.
  void stop_serving();
  // Whether serving ended within `timeout` (at once when no server registered).
  bool wait_serving_ended(std::chrono::milliseconds timeout);

  // Held by the stop in order: a second way out waits for the first.
  std::mutex& order() { return order_; }

 private:
  const StopTiming timing_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> stop_;
  bool began_ = false;
  bool ended_ = false;
  std::mutex order_;
};

}  // namespace tessivar::server
