#pragma once
// The loopback HTTP/1.1 server task: binds, reports the bind result, serves the router until the
// graceful-shutdown signal, then stops accepting and lets open requests finish.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "src/server/app_state.h"
#include "src/server/router.h"
#include "src/server/runtime.h"

namespace tessivar::server {

inline constexpr std::string_view kListenAddress = "127.0.0.1:9500";

struct ServerOptions {
  // "127.0.0.1:9500" in the program; tests bind "127.0.0.1:0" and read the port back.
  std::string listen{kListenAddress};
  // SIGINT/SIGTERM close the database and end the process (the console interrupt).
  bool handle_signals = false;
  // Silence after which an event stream gets a keep-alive block.
  std::chrono::milliseconds keep_alive{15'000};
  // Time a connection has to send a request's headers, idle keep-alive time included; a client
  // that sends part of a request and stops is closed after it.
  std::chrono::milliseconds header_timeout{30'000};
  // Open connections at most (event streams included). One more is answered 503 and closed, so a
  // local process cannot use up the server's file descriptors.
  std::size_t max_connections = 512;
  // Time a request body may go without a byte arriving; a stalled body is closed after it.
  std::chrono::milliseconds body_timeout{30'000};
  // Bytes of request bodies held in memory by all connections together (a body with a
  // Content-Length counts whole from its first byte on). A body that would pass it is answered
  // 503 and its connection closed. Five bodies of the largest size fit, so the pages' own posts
  // never meet it, while stalled bodies can pin no more than this.
  std::uint64_t body_memory_limit = 268'435'456;
  // Connections are served only when the peer's socket belongs to this process's user: other
  // users of the machine are closed at accept.
  bool same_user_only = true;
};

struct BoundAddress {
  std::string ip;
  std::uint16_t port = 0;
  std::string text() const { return ip + ":" + std::to_string(port); }
};

class HttpServer {
 public:
  ~HttpServer();
  const BoundAddress& address() const;
  // Blocks until serving has ended (after the graceful shutdown).
  void wait();
  bool stopped() const;

  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Spawns the server task on `runtime` with the router `router` (built from `state`), waits for its
// bind result and returns the running server, or "failed to bind to {}: {}".
std::expected<std::shared_ptr<HttpServer>, std::string> start(Runtime& runtime, AppState state, Router router,
                                                              ServerOptions options = {});

}  // namespace tessivar::server
