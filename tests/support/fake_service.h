/*
 * Accepts connections on one thread and answers each on a worker thread of its own, one request
 * per connection. A worker reads up to the blank line after the headers, records the request line,
 * calls the handler and sends the result. The mutex guards the recorded lines and, while the
 * service runs, the worker list. Destruction stops the accept loop first and then waits for the
 * workers.
 */
#pragma once
// A small HTTP/1.1 peer on 127.0.0.1 (its own ephemeral port) that answers each request with what
// a test's handler returns: the fake update service of the update tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_http {

struct FakeAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::string content_type = "application/json";
  bool content_length = true;  // false: the body ends when the connection closes
};

class FakeService {
 public:
  using Handler = std::function<FakeAnswer(const std::string& method, const std::string& target)>;

  explicit FakeService(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("fake service bind");
    // The bind left the port at 0, so the kernel picked one; this reads it back.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is already listening, so a client can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Once the accept thread has ended nothing adds to workers_, so the loop below can walk it
    // without the lock. A worker still waiting for the end of a request holds up its join until
    // the client sends more or closes.
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines received, in order ("GET /x HTTP/1.1"), and their targets.
  std::vector<std::string> requests() {
    std::lock_guard l(mutex_);
    return requests_;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    // Goes through requests() for a locked copy; taking mutex_ here as well would lock it twice.
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so substr(4, 2) gives "/x".
    for (const auto& line : requests()) {
      auto sp1 = line.find(' ');
      out.push_back(line.substr(sp1 + 1, line.rfind(' ') - sp1 - 1));
    }
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard l(mutex_);
      workers_.emplace_back([this, c] { answer(c); });
    }
  }

  void answer(int c) {
    std::string request;
    char buf[4096];
    // Headers may arrive split over several reads, so the whole text so far is searched each time.
    // A peer that closes early leaves no recorded request.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      request.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = request.find(' ');
    auto sp2 = request.find(' ', sp1 + 1);
    std::string method = request.substr(0, sp1), target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard l(mutex_);
      // Recorded before the handler runs, so a client that has its answer will find its request in
      // the list.
      requests_.push_back(request.substr(0, request.find("\r\n")));
    }
    FakeAnswer a = handler_(method, target);
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
    head += "Content-Type: " + a.content_type + "\r\nConnection: close\r\n";
    if (a.content_length) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    head += "\r\n";
    // Head and body apart: a large body is not copied once more.
    if (send_all(c, head)) send_all(c, a.body);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  static bool send_all(int c, std::string_view rest) {
    while (!rest.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
      // into an error return instead of a SIGPIPE that would end the test process.
      auto n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

}  // namespace test_http
