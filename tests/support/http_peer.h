/*
 * Construction binds a listening socket and starts one background thread, which accepts
 * connections and serves them one after another. For each connection the thread reads and parses a
 * request, asks the script for a reply, appends the request to a shared list and sends the reply.
 * The test thread reads that list through a copy taken under the mutex. Destruction raises a stop
 * flag, which the thread notices between connections, and joins it before closing the sockets.
 */
#pragma once
// A scripted HTTP/1.1 peer on 127.0.0.1 for tests of outbound requests: records every request
// (method, target, headers, body) and answers it with the reply its script gives. A silent peer
// accepts connections and never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_http {

struct PeerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names compare without regard to case, and the first match wins when a header is repeated. The
  // pointer refers into `headers`, so it lasts only as long as that vector is left unchanged.
  const std::string* find(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i]))) eq = false;
      if (eq) return &v;
    }
    return nullptr;
  }
  // An absent header and an empty one both give an empty string; has_header() tells them apart.
  std::string header(std::string_view name) const { return find(name) ? *find(name) : std::string(); }
  bool has_header(std::string_view name) const { return find(name) != nullptr; }
};

struct PeerReply {
  int status = 200;
  std::string body;
  // Set to empty to send no Content-Type line.
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpPeer {
 public:
  using Script = std::function<PeerReply(const PeerRequest&)>;

  // `address`: any loopback address of this machine (127.0.0.2 tells a peer apart from 127.0.0.1).
  explicit HttpPeer(Script script, bool silent = false, const char* address = "127.0.0.1")
      : script_(std::move(script)), silent_(silent), address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, so the system picks a free one; getsockname reads
    // back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because run() uses the listening socket at once.
    thread_ = std::thread([this] { run(); });
  }
  ~HttpPeer() {
    stop_ = true;
    // The join comes before the closes: the thread may still be using fd_ or adding to held_.
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
  }
  std::vector<PeerRequest> requests() const {
    std::lock_guard l(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (silent_) {
        // Kept open so that the client sees a connection without an answer rather than a hang-up.
        // Only this thread touches held_ until the destructor has joined it, so it needs no lock.
        held_.push_back(c);
        continue;
      }
      serve(c);
      ::close(c);
    }
  }

  // Appends whatever has arrived. False means five seconds without data, a closed connection or an
  // error; serve() then gives up without recording the request.
  static bool read_some(int c, std::string& buf) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char tmp[65536];
    auto n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int c) {
    std::string buf;
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_some(c, buf)) return;
    PeerRequest r;
    std::string head = buf.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    auto sp1 = first.find(' ');
    auto sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    bool chunked = false;
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      // The head was cut before its final CR LF, so the last header line ends at the end of the
      // string.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string k = line.substr(0, colon);
      std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(k, v);
      std::string lower = k;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "content-length") length = std::stoul(v);
      if (lower == "transfer-encoding" && v.find("chunked") != std::string::npos) chunked = true;
      pos = e + 2;
    }
    // A read may have gone past the head; those bytes are the start of the body.
    std::string rest = buf.substr(head_end + 4);
    if (chunked) {
      while (rest.find("\r\n0\r\n\r\n") == std::string::npos && !rest.starts_with("0\r\n\r\n"))
        if (!read_some(c, rest)) return;
      std::size_t p = 0;
      while (true) {
        auto e = rest.find("\r\n", p);
        std::size_t n = std::stoul(rest.substr(p, e - p), nullptr, 16);
        if (n == 0) break;
        r.body += rest.substr(e + 2, n);
        // Skips the size line, the data and its CR LF. In "5\r\nhello\r\n0\r\n\r\n", e is 1 and n
        // is 5, so p becomes 10, where the zero size ends the loop.
        p = e + 2 + n + 2;
      }
    } else {
      while (rest.size() < length)
        if (!read_some(c, rest)) return;
      r.body = rest.substr(0, length);
    }
    // Runs without the mutex held, so a script may call requests(); the current request is not in
    // that list yet.
    PeerReply reply = script_(r);
    {
      std::lock_guard l(mutex_);
      // Recorded before the reply is sent, so a client that has its answer will find its request
      // in requests().
      requests_.push_back(r);
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nConnection: close\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    std::string_view rem = out;
    while (!rem.empty()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // would end the test process. A send may take only part of the data, hence the loop.
      auto n = ::send(c, rem.data(), rem.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rem.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Script script_;
  bool silent_;
  std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  mutable std::mutex mutex_;
  std::vector<PeerRequest> requests_;
};

}  // namespace test_http
