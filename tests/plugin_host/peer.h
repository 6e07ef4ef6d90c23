/*
 * Runs a real HTTP server inside the test process, on a loopback port the kernel picks. One thread
 * accepts and starts a further thread per connection; that thread parses a request, records a copy
 * under the mutex and lets the handler answer through a Conn, then reads the next request unless
 * the handler asked to close. The one handler is shared by the connection threads, so it may run
 * on several at once and must lock any state it changes. closed_port serves the opposite case, an
 * address where nobody answers.
 */
#pragma once
// A scriptable HTTP/1.1 peer on 127.0.0.1 for plug-in host tests: each request goes to a handler
// that writes whatever bytes it likes (whole answers, chunked bodies, truncated bodies, delays).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace peer {

struct Request {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;

  // Matches without regard to case and returns the first match, so an absent header and one with
  // an empty value look the same.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i]))) eq = false;
      if (eq) return v;
    }
    return {};
  }
  // Counts repeats, which header() hides. The sizes are compared first because strncasecmp looks
  // at only k.size() characters and would accept a mere prefix of a longer name.
  int header_count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.c_str(), std::string(name).c_str(), k.size()) == 0) ++n;
    return n;
  }
};

// Borrows the descriptor: it has no destructor, and serve() closes the socket.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that
      // hung up into a failed call instead of a SIGPIPE that would end the test process.
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A whole answer with Content-Length.
  void respond(int status, std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    send(out);
  }
  // Only raises a flag that serve() reads after the handler returns, so bytes can still be sent
  // after this call.
  void close() { closed = true; }
  bool closed = false;

 private:
  int fd_;
};

using Handler = std::function<void(const Request&, Conn&)>;

class Server {
 public:
  explicit Server(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    // sin_port was left zero, so bind took a free port; getsockname reads back which one.
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started only now, when the members declared after accept_thread_ exist too, because the loop
    // uses the mutex and the vectors.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After this join nothing adds to conns_ or threads_ any more.
    accept_thread_.join();
    std::lock_guard l(mutex_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::vector<Request> requests() {
    std::lock_guard l(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard l(mutex_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  // buf outlives a single request: bytes received past one body are kept as the start of the next
  // request.
  void serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      while (end == std::string::npos) {
        auto n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(tmp, static_cast<std::size_t>(n));
        end = buf.find("\r\n\r\n");
      }
      Request r;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4:
      // "/a".
      auto s1 = first.find(' '), s2 = first.rfind(' ');
      r.method = first.substr(0, s1);
      r.target = first.substr(s1 + 1, s2 - s1 - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      std::size_t length = 0;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        std::string k = line.substr(0, colon), v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        if (strcasecmp(k.c_str(), "content-length") == 0) length = std::stoul(v);
        r.headers.emplace_back(k, v);
        pos = e + 2;
      }
      while (buf.size() < length) {
        auto n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        // Recorded before the handler runs, so a client that has its answer will find its request
        // in requests().
        std::lock_guard l(mutex_);
        requests_.push_back(r);
      }
      Conn conn(c);
      handler_(r, conn);
      if (conn.closed) {
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
        return;
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<Request> requests_;
};

// A port with nothing listening on it.
inline std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace peer
