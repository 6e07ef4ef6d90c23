/*
 * Constructing a Server opens a loopback listener and starts an accept thread, which gives each
 * connection a thread of its own. There the optional TLS handshake, the HTTP upgrade and the
 * script run in turn with blocking calls. Scripts see only a Conn, so one script serves both plain
 * and TLS streams. The destructor stops accepting, shuts down the registered sockets to release
 * blocked scripts, and then joins their threads.
 */
#pragma once
// A scriptable WebSocket server on 127.0.0.1 (plain, or TLS with a certificate made at start):
// each connection runs the test's script after the opening handshake.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ws_peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One accepted connection as the script sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  // The next text or binary message; nothing once the connection has ended.
  virtual std::optional<std::string> recv() = 0;
  virtual void send(const std::string& text, bool binary = false) = 0;
  virtual void close() = 0;
  std::vector<std::pair<std::string, std::string>> handshake_headers;
};

using Script = std::function<void(Conn&)>;

template <class Stream>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(Stream& ws) : ws_(ws) {}
  // Any read error, a normal close included, becomes nullopt, so a script can loop until then. An
  // empty message is still an empty string.
  std::optional<std::string> recv() override {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(b.data());
  }
  // A write error is dropped; the script notices a lost peer at its next recv. The binary flag
  // stays set on the stream, so it is set again before every write.
  void send(const std::string& text, bool binary) override {
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(asio::buffer(text), ec);
  }
  void close() override {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  Stream& ws_;
};

class Server {
 public:
  // The thread starts last because it uses the acceptor, the certificate and script_. Listening
  // begins before the constructor returns, so a client may connect at once.
  explicit Server(Script script, bool tls = false) : script_(std::move(script)), tls_(tls) {
    if (tls_) make_certificate();
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Port 0 makes the system pick a free port, which is read back below for url().
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    // Must be set before the wake-up connection, or accept_loop would treat that connection as a
    // client and block again.
    stopping_ = true;
    beast::error_code ec;
    {  // wakes the blocking accept
      tcp::socket wake(ioc_);
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    // After this join nothing adds to conns_, so the loop further down can walk it without the
    // lock.
    thread_.join();
    acceptor_.close(ec);
    {
      // The lock is released before the connection threads are joined: each of them takes mutex_
      // to remove its socket, so holding it across join would deadlock.
      std::lock_guard l(mutex_);
      for (auto* s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : conns_) t.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string url(std::string_view path = "/rpc") const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::uint16_t port() const { return port_; }
  // The certificate as PEM (the root a test trusts).
  std::string cert_pem() const {
    std::ifstream in(dir_ / "cert.pem");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void make_certificate() {
    static std::atomic<int> n{0};
    // Process id plus counter gives every server its own directory, so the destructor can delete
    // it whole.
    dir_ = std::filesystem::temp_directory_path() / ("ws-peer-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                            (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    ssl_.use_certificate_chain_file((dir_ / "cert.pem").string());
    ssl_.use_private_key_file((dir_ / "key.pem").string(), asio::ssl::context::pem);
  }

  template <class Ws>
  void run(Ws& ws) {
    std::vector<std::pair<std::string, std::string>> headers;
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    beast::error_code ec;
    // The upgrade request is read by hand so that its headers can be copied for the script; accept
    // then answers this same request.
    beast::http::read(ws.next_layer(), buffer, req, ec);
    if (ec) return;
    for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    ws.accept(req, ec);
    if (ec) return;
    StreamConn<Ws> conn(ws);
    conn.handshake_headers = std::move(headers);
    // When the script returns, the stream and socket are destroyed, so a script that never calls
    // close() drops the connection without a closing handshake.
    script_(conn);
  }

  void accept_loop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::lock_guard l(mutex_);
      // The socket lives in the thread's closure. Its address is registered in sockets_ and erased
      // under the lock before the closure ends, so the destructor never touches a dead socket.
      conns_.emplace_back([this, s = std::move(socket)]() mutable {
        {
          std::lock_guard l2(mutex_);
          sockets_.push_back(&s);
        }
        if (tls_) {
          // The stream only refers to the socket, which keeps the registered pointer usable for
          // shutdown while the script runs.
          websocket::stream<beast::ssl_stream<tcp::socket&>> ws(s, ssl_);
          beast::error_code ec2;
          ws.next_layer().handshake(asio::ssl::stream_base::server, ec2);
          if (!ec2) run(ws);
        } else {
          websocket::stream<tcp::socket&> ws(s);
          run(ws);
        }
        std::lock_guard l2(mutex_);
        std::erase(sockets_, &s);
      });
    }
  }

  Script script_;
  bool tls_;
  // Never run, since all operations are blocking; it has to be declared before the acceptor that
  // is built on it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<tcp::socket*> sockets_;
  std::vector<std::thread> conns_;
};

}  // namespace ws_peer
