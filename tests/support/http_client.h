#pragma once
// A small blocking HTTP/1.1 client over POSIX sockets for in-process server tests: raw requests
// in, parsed answers (fixed length or chunked) out, and incremental reads of event streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_http {

// A loopback port free at the time of asking.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          eq = false;
      if (eq) return v;
    }
    return std::nullopt;
  }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // How long a read waits for the server (slow builds, such as sanitizer builds, need more).
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Reads more bytes into the buffer; false on close or timeout.
  bool fill(std::optional<std::chrono::milliseconds> wait = std::nullopt) {
    auto timeout = wait.value_or(timeout_);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool closed() const { return closed_; }
  int fd() const { return fd_; }
  // What has been received and not yet taken as an answer or a chunk.
  const std::string& buffered() const { return buf_; }

  // Whether the peer has closed the connection (waits up to `timeout`).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline)
      fill(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    return closed_;
  }

  // One answer: status line, headers, and a body by content-length or chunks (a HEAD answer has
  // none). For a streamed answer, `head_only` stops after the headers.
  Answer read_answer(bool head_request = false, bool head_only = false) {
    Answer a;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) throw std::runtime_error("no answer");
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    a.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      auto line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      a.headers.emplace_back(line.substr(0, colon), v);
      pos = e + 2;
    }
    if (head_request || head_only || a.status == 100) return a;
    if (auto te = a.header("transfer-encoding"); te && *te == "chunked") {
      while (true) {
        auto chunk = next_chunk();
        if (!chunk) throw std::runtime_error("chunk");
        if (chunk->empty()) break;
        a.body += *chunk;
      }
    } else if (auto cl = a.header("content-length")) {
      std::size_t len = std::stoul(*cl);
      while (buf_.size() < len)
        if (!fill()) throw std::runtime_error("short body");
      a.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    return a;
  }

  // The next chunk of a chunked body ("" for the last one), or nothing on timeout/close. The wait
  // defaults to the connection's, so that set_timeout covers the chunks read_answer takes too.
  std::optional<std::string> next_chunk(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto deadline = std::chrono::steady_clock::now() + timeout.value_or(timeout_);
    auto left = [&] {
      return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
    };
    std::size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos)
      if (std::chrono::steady_clock::now() >= deadline || !fill(left())) return std::nullopt;
    std::size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
    while (buf_.size() < e + 2 + size + 2)
      if (std::chrono::steady_clock::now() >= deadline || !fill(left())) return std::nullopt;
    std::string data = buf_.substr(e + 2, size);
    buf_.erase(0, e + 2 + size + 2);
    return data;
  }

 private:
  int fd_ = -1;
  std::chrono::milliseconds timeout_{10'000};
  std::string buf_;
  bool closed_ = false;
};

// Builds a request with a Host header for the port unless `headers` has one already.
inline std::string request(std::string_view method, std::string_view target, std::uint16_t port,
                           std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {},
                           bool with_length = true) {
  std::string r;
  r += method;
  r += ' ';
  r += target;
  r += " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers)
    if (k == "Host" || k == "host") has_host = true;
  if (!has_host) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) {
    if (k == "Host" && v.empty()) continue;  // an empty entry removes the default Host
    r += k + ": " + v + "\r\n";
  }
  if (with_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// One request on a fresh connection.
inline Answer exchange(std::uint16_t port, std::string_view method, std::string_view target,
                       std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {}) {
  Connection c(port);
  c.send(request(method, target, port, std::move(headers), body));
  return c.read_answer(method == "HEAD");
}

}  // namespace test_http
