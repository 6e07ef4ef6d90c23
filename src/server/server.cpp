// The Beast/Asio part of the server. All of Beast's templates live in this translation unit.
#include "src/server/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "src/platform/socket_owner.h"
#include "src/server/dispatch.h"
#include "ymradb/util/log.h"

namespace tessivar::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::shared_ptr<spdlog::logger> main_log() {
  static auto l = ymradb::log::get("tessivar");
  return l;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::io_context handlers;
  asio::executor_work_guard<asio::io_context::executor_type> handlers_work{handlers.get_executor()};
  std::vector<std::thread> handler_threads;

  // A task that fails with an exception ends, not the worker thread (nor the process).
  static void run(asio::io_context& context) {
    while (true) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        main_log()->error("task failed: {}", e.what());
      } catch (...) {
        main_log()->error("task failed");
      }
    }
  }
};

Runtime::Runtime(unsigned threads, unsigned handler_threads) : impl_(std::make_unique<Impl>()) {
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  if (threads == 0) threads = cores;
  if (handler_threads == 0) handler_threads = cores;
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { Impl::run(impl_->io); });
  for (unsigned i = 0; i < handler_threads; ++i)
    impl_->handler_threads.emplace_back([this] { Impl::run(impl_->handlers); });
}

Runtime::~Runtime() {
  stop();
  for (auto* pool : {&impl_->threads, &impl_->handler_threads})
    for (auto& t : *pool)
      if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id())
          t.detach();
        else
          t.join();
      }
}

asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void Runtime::post_handler(std::function<void()> fn) { asio::post(impl_->handlers, std::move(fn)); }

void Runtime::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

void Runtime::spawn_blocking(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

void Runtime::stop() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->handlers_work.reset();
  impl_->handlers.stop();
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

const char* reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}


// The status line and headers of an answer, ending with the blank line, into `out` (its room kept).
void head_into(std::string& out, const Response& r, std::string_view framing, bool close) {
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reason(r.status);
  out += "\r\n";
  for (const auto& [k, v] : r.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += framing;
  if (close) out += "connection: close\r\n";
  out += "\r\n";
}

std::string head_of(const Response& r, std::string_view framing, bool close) {
  std::string out;
  head_into(out, r, framing, close);
  return out;
}

std::string chunk(std::string_view bytes) {
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string out(size, static_cast<std::size_t>(n));
  out += bytes;
  out += "\r\n";
  return out;
}

// A connection over the limit: a 503 if the socket takes it at once, then closed. Nothing waits
// on it, so the refused peer holds no descriptor of ours.
void refuse_connection(tcp::socket socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Pages may not be framed by another site; API answers may not be read into another site's page
// (an <img> of the latest capture, say).
void add_site_headers(Response& r, std::string_view target) {
  if (target.starts_with("/api/")) {
    r.with_header("cross-origin-resource-policy", "same-origin");
  } else {
    r.with_header("x-frame-options", "DENY");
    r.with_header("content-security-policy", "frame-ancestors 'none'");
  }
}

// Bodies up to this size are copied behind their head, to go out in one piece.
constexpr std::size_t kCopiedBody = 16 * 1024;

Response body_memory_exhausted() {
  return Response::text(503, "Failed to buffer the request body: request bodies in flight use all the memory set aside for them");
}

}  // namespace

class Session;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Runtime& rt, AppState state, Router router, ServerOptions opts)
      : runtime(rt), options(std::move(opts)), acceptor(asio::make_strand(rt.io())), state_copy(state),
        dispatcher(std::move(state), std::move(router), 0) {
    // Kept buffers are let go on the server's timers once idle.
    state_copy.buffers->set_timer(
        [&rt](std::chrono::milliseconds delay, std::function<void()> fn) { rt.post_after(delay, std::move(fn)); });
  }
  ~Impl() { state_copy.buffers->set_timer({}); }

  Runtime& runtime;
  ServerOptions options;
  tcp::acceptor acceptor;
  AppState state_copy;
  Dispatcher dispatcher;
  BoundAddress bound;
  tcp listen_protocol = tcp::v4();

  std::mutex mutex;
  std::unordered_set<Session*> sessions;
  bool refusing = false;  // at the connection limit (logged once per episode)

  // Who may connect: the peer's socket must be of this user. The lookup and the episode state
  // below are used on the listener's strand only.
  platform::socket_owner::Lookup owners;
  const uid_t own_uid = ::geteuid();
  std::optional<uid_t> refused_uid;  // the other user whose connections are being closed
  bool owner_unknown = false;        // connections whose owner could not be told are being closed

  // Request body bytes held by all connections (see ServerOptions::body_memory_limit).
  std::atomic<std::uint64_t> body_bytes{0};
  bool take_body_bytes(std::uint64_t n) {
    std::uint64_t used = body_bytes.load();
    do {
      if (n > options.body_memory_limit || used > options.body_memory_limit - n) return false;
    } while (!body_bytes.compare_exchange_weak(used, used + n));
    return true;
  }
  void give_body_bytes(std::uint64_t n) { body_bytes.fetch_sub(n); }
  bool shutting_down = false;
  bool accept_done = false;
  std::promise<void> stopped_promise;
  std::shared_future<void> stopped_future = stopped_promise.get_future().share();
  std::atomic<bool> stopped{false};
  std::optional<asio::signal_set> signals;

  void do_accept();
  bool on_accepted(int fd, const sockaddr_storage& peer, socklen_t peer_len);
  bool peer_allowed(int fd, const sockaddr_storage& peer, socklen_t peer_len);
  void on_accept_error(const boost::system::error_code& ec);
  void watch_shutdown();
  void begin_graceful_shutdown();
  void refuse_unfinished();
  std::vector<std::shared_ptr<Session>> open_sessions();
  void session_closed(Session* s);
  void maybe_finish();  // with mutex held
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server)
      : socket_(std::move(socket)), server_(std::move(server)), timer_(socket_.get_executor()) {}

  ~Session() {
    request_.watcher.reset();  // it may look at the body till it ends
    server_->state_copy.buffers->give(std::move(request_.body));
    release_body_bytes();
    server_->session_closed(this);
  }

  void start() { read_header(); }

  // Called on shutdown: an idle connection closes now, a busy one (its body still arriving
  // included) after its answer.
  void graceful_close() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (self->state_ == State::Reading) {
        boost::system::error_code ec;
        self->socket_.shutdown(tcp::socket::shutdown_both, ec);
        self->socket_.close(ec);
      } else if (self->state_ == State::Streaming) {
        self->stream_done_ = true;
        if (self->waiting_) {
          self->waiting_ = false;
          self->timer_.cancel();
          self->pump();
        }
      }
    });
  }

  // Called once a shutdown's bound for requests in flight has passed: a handler that has not
  // answered yet is answered 503 (its own answer is dropped when it comes), and a body still
  // arriving is given up.
  void refuse_unfinished() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ != State::Handling) return;
      if (self->reading_body_) return self->close();
      if (self->answered_ && !self->answered_->exchange(true))
        self->respond(Response::text(503, "the program is shutting down"));
    });
  }

 private:
  enum class State { Reading, Handling, Writing, Streaming, Closed };

  void read_header() {
    if (closing_) return close();
    // The last request is answered: its body goes (back to the pool when large), and with it its
    // share of the body memory.
    request_.watcher.reset();  // it may look at the body till it ends
    server_->state_copy.buffers->give(std::move(request_.body));
    request_ = Request{};
    release_body_bytes();
    state_ = State::Reading;
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(boost::none);
    ++timer_gen_;
    timer_.expires_after(server_->options.header_timeout);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](beast::error_code ec) {
      if (ec || gen != self->timer_gen_ || self->state_ != State::Reading) return;
      self->close();  // the pending header read ends with an error and finds the session closed
    });
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    ++timer_gen_;
    timer_.cancel();
    if (ec == http::error::header_limit) return refuse(431);
    if (ec && ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return refuse(400);  // not HTTP
    if (ec) return close();
    state_ = State::Handling;
    auto& msg = parser_->get();
    request_ = Request{};
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    request_.headers.reserve(8);
    for (const auto& f : msg) request_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    keep_alive_ = msg.keep_alive();
    head_ = request_.method == "HEAD";  // no answer to HEAD carries a body, refusals included

    auto decision = server_->dispatcher.decide(request_);
    if (decision.answer) {
      // The body (if any) was not read: the connection cannot be reused.
      if (!parser_->is_done()) keep_alive_ = false;
      return respond(std::move(*decision.answer));
    }
    route_ = decision.route;
    if (route_->body == BodyKind::None ||
        (route_->body == BodyKind::OptionalJson && !request_.header("content-type").has_value())) {
      if (!parser_->is_done()) keep_alive_ = false;
      return run_handler();
    }
    if (auto len = parser_->content_length(); len && *len > kBodyLimit) {
      keep_alive_ = false;
      return respond(body_too_large());
    }
    if (parser_->is_done()) {
      return run_handler();
    }
    // A declared length is held whole from the start: the body is read into a buffer of that size.
    if (auto len = parser_->content_length(); len && !hold_body_bytes(*len)) {
      keep_alive_ = false;
      return respond(body_memory_exhausted());
    }
    if (auto expect = msg[http::field::expect]; iequals(expect, "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(socket_, asio::buffer(*cont),
                        [self = shared_from_this(), cont](beast::error_code ec2, std::size_t) {
                          if (ec2) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  // A request that cannot be read answers with `status` and ends the connection.
  void refuse(unsigned status) {
    keep_alive_ = false;
    head_ = false;
    request_ = Request{};
    respond(Response::empty(status));
  }

  void read_body() {
    if (auto len = parser_->content_length()) return read_declared_body(static_cast<std::size_t>(*len));
    parser_->body_limit(kBodyLimit);
    reading_body_ = true;
    read_body_some();
  }

  // A body of declared length is read straight into a buffer of that length, past the parser: no
  // copy through the read buffer and no zero-filling first. The buffer comes from the pool (a
  // submit's tens of megabytes are memory already in place after the first one); its bytes are
  // all overwritten before the handler sees them, as the handler runs only once all have come.
  void read_declared_body(std::size_t len) {
    auto& body = request_.body;
    body = server_->state_copy.buffers->take(len);
    body.resize_and_overwrite(len, [](char*, std::size_t n) { return n; });
    const std::size_t ready = std::min(len, buffer_.size());
    if (ready > 0) std::memcpy(body.data(), buffer_.data().data(), ready);
    buffer_.consume(ready);
    body_read_ = ready;
    reading_body_ = true;
    if (route_->body_watch) request_.watcher = route_->body_watch(request_);
    watch_body();
    read_declared_some();
  }

  void read_declared_some() {
    if (body_read_ == request_.body.size()) {
      reading_body_ = false;
      return run_handler();
    }
    ++timer_gen_;
    timer_.expires_after(server_->options.body_timeout);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](beast::error_code ec) {
      if (ec || gen != self->timer_gen_ || !self->reading_body_) return;
      self->close();  // the pending read ends with an error and finds the session closed
    });
    socket_.async_read_some(asio::buffer(request_.body.data() + body_read_, request_.body.size() - body_read_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_declared_some(ec, n);
                            });
  }

  void on_declared_some(beast::error_code ec, std::size_t n) {
    ++timer_gen_;
    timer_.cancel();
    if (state_ == State::Closed) return;
    body_read_ += n;
    if (ec) {
      reading_body_ = false;
      keep_alive_ = false;
      request_.watcher.reset();  // what it made ahead goes before the refusal is sent
      // A peer that ends before the declared length is told so as the parser words it.
      if (ec == asio::error::eof) ec = http::error::partial_message;
      return respond(body_read_failed(ec.message()));
    }
    watch_body();
    read_declared_some();
  }

  // Shows the route's watcher what has come; a watcher that fails is dropped (it is only a head start).
  void watch_body() {
    if (!request_.watcher || body_read_ == 0) return;
    try {
      request_.watcher->arrived(std::string_view(request_.body.data(), body_read_));
    } catch (const std::exception& e) {
      main_log()->warn("body watcher of {} failed: {}", loggable_target(request_.target), e.what());
      request_.watcher.reset();
    }
  }

  // One read of the body at a time, each under the body time limit: a body that makes no progress
  // for that long is closed, however long the whole takes.
  void read_body_some() {
    ++timer_gen_;
    timer_.expires_after(server_->options.body_timeout);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](beast::error_code ec) {
      if (ec || gen != self->timer_gen_ || !self->reading_body_) return;
      self->close();  // the pending read ends with an error and finds the session closed
    });
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_body_some(ec);
    });
  }

  void on_body_some(beast::error_code ec) {
    ++timer_gen_;
    timer_.cancel();
    if (state_ == State::Closed) return;
    if (ec == http::error::body_limit) {
      reading_body_ = false;
      keep_alive_ = false;
      return respond(body_too_large());
    }
    if (ec) {
      reading_body_ = false;
      keep_alive_ = false;
      return respond(body_read_failed(ec.message()));
    }
    // A body without a declared length grows as it comes: its buffer is counted as it grows.
    if (!hold_body_bytes(parser_->get().body().capacity())) {
      reading_body_ = false;
      keep_alive_ = false;
      return respond(body_memory_exhausted());
    }
    if (!parser_->is_done()) return read_body_some();
    reading_body_ = false;
    request_.body = std::move(parser_->get().body());
    run_handler();
  }

  // Raises this connection's share of the body memory to `total` bytes; false when that would pass
  // the limit of all connections together.
  bool hold_body_bytes(std::uint64_t total) {
    if (total <= body_bytes_) return true;
    if (!server_->take_body_bytes(total - body_bytes_)) return false;
    body_bytes_ = total;
    return true;
  }

  void release_body_bytes() {
    if (body_bytes_ == 0) return;
    server_->give_body_bytes(body_bytes_);
    body_bytes_ = 0;
  }

  void run_handler() {
    auto self = shared_from_this();
    auto once = std::make_shared<std::atomic<bool>>(false);
    answered_ = once;
    Responder respond = [self, once](Response r) {
      if (once->exchange(true)) return;
      asio::dispatch(self->socket_.get_executor(),
                     [self, r = std::move(r)]() mutable { self->respond(std::move(r)); });
    };
    if (route_->cost == Cost::Heavy) {
      std::optional<Response> at_hand;
      try {
        at_hand = server_->dispatcher.try_quick(*route_, request_);
      } catch (const std::exception& e) {
        main_log()->error("handler of {} {} failed: {}", request_.method, loggable_target(request_.target), e.what());
        at_hand = Response::empty(500);
      }
      if (at_hand) return respond(std::move(*at_hand));
      return server_->runtime.post_handler(
          [self = std::move(self), respond = std::move(respond)]() mutable { self->call_handler(std::move(respond)); });
    }
    call_handler(std::move(respond));
  }

  void call_handler(Responder respond) {
    try {
      server_->dispatcher.run(*route_, request_, respond);
    } catch (const std::exception& e) {
      main_log()->error("handler of {} {} failed: {}", request_.method, loggable_target(request_.target), e.what());
      respond(Response::empty(500));
    }
  }

  void respond(Response r) {
    if (state_ == State::Closed) return;
    static auto log = ymradb::log::get("tessivar::server");
    if (log->should_log(spdlog::level::debug))
      log->debug("{} {} {}", request_.method, loggable_target(request_.target), r.status);
    bool close_after = !keep_alive_ || closing_;
    add_site_headers(r, request_.target);
    if (r.stream && !head_) return start_stream(std::move(r));
    // A 204 or 304 answer ends with its head (HTTP/1.1): a text given with one is not sent, or a
    // kept-alive peer would read it as the start of the next answer.
    const bool bodiless = r.status == 204 || r.status == 304;
    const std::size_t length = r.shared_body ? r.shared_body->size() : r.body.size();
    std::string framing = bodiless ? "" : "content-length: " + std::to_string(length) + "\r\n";
    head_into(out_, r, framing, close_after);
    const bool send_body = !head_ && !bodiless;
    // A small body follows its head in one buffer; a large one is sent from where it lies.
    asio::const_buffer body;
    if (send_body && r.shared_body) {
      out_shared_ = std::move(r.shared_body);
      body = asio::buffer(*out_shared_);
    } else if (send_body && r.body.size() > kCopiedBody) {
      out_body_ = std::move(r.body);
      body = asio::buffer(out_body_);
    } else if (send_body) {
      out_ += r.body;
    }
    head_ = false;
    state_ = State::Writing;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), body};
    asio::async_write(socket_, buffers, [self = shared_from_this(), close_after](beast::error_code ec, std::size_t) {
      self->out_shared_.reset();
      self->out_body_ = std::string();
      if (ec || close_after) return self->close();
      self->read_header();
    });
  }

  // Server-sent events: a chunked answer fed by the stream body until it ends or the peer leaves.
  void start_stream(Response r) {
    state_ = State::Streaming;
    stream_ = std::move(r.stream);
    stream_done_ = closing_;  // a stream that begins during shutdown ends at once
    out_ = head_of(r, "transfer-encoding: chunked\r\n", false);
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->watch_peer();
      self->pump();
    });
  }

  // A read that completes only when the peer closes (or misbehaves) ends the stream.
  void watch_peer() {
    socket_.async_read_some(asio::buffer(peer_probe_), [self = shared_from_this()](beast::error_code, std::size_t) {
      self->close();
    });
  }

  void pump() {
    if (state_ != State::Streaming) return;
    StreamBody::Poll p;
    if (stream_done_) {
      p.state = StreamBody::State::Done;
    } else {
      std::weak_ptr<Session> weak = shared_from_this();
      p = stream_->poll([weak] {
        if (auto self = weak.lock())
          asio::post(self->socket_.get_executor(), [self] {
            if (!self->waiting_) return;
            self->waiting_ = false;
            self->timer_.cancel();
            self->pump();
          });
      });
    }
    switch (p.state) {
      case StreamBody::State::Ready:
        out_ = chunk(p.bytes);
        return write_then(&Session::pump);
      case StreamBody::State::Done:
        out_ = p.bytes.empty() ? std::string() : chunk(p.bytes);
        out_ += "0\r\n\r\n";
        stream_done_ = true;
        return write_then(&Session::finish_stream);
      case StreamBody::State::Pending:
        waiting_ = true;
        ++timer_gen_;
        timer_.expires_after(server_->options.keep_alive);
        timer_.async_wait([self = shared_from_this(), gen = timer_gen_](beast::error_code ec) {
          if (ec || gen != self->timer_gen_ || !self->waiting_) return;
          self->waiting_ = false;
          auto ka = self->stream_->keep_alive();
          if (ka.empty()) {
            self->pump();
            return;
          }
          self->out_ = chunk(ka);
          self->write_then(&Session::pump);
        });
        return;
    }
  }

  void write_then(void (Session::*next)()) {
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      ((*self).*next)();
    });
  }

  void finish_stream() {
    // The peer watch holds a read on the socket; the connection is not reused after a stream.
    close();
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    waiting_ = false;
    timer_.cancel();
    stream_.reset();
    if (reading_body_) request_.watcher.reset();  // a body that never came whole
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  std::shared_ptr<HttpServer::Impl> server_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  const Route* route_ = nullptr;
  bool head_ = false;
  bool keep_alive_ = true;
  bool closing_ = false;
  bool reading_body_ = false;
  std::uint64_t body_bytes_ = 0;  // this connection's share of the body memory
  std::size_t body_read_ = 0;     // bytes of a declared-length body read so far
  State state_ = State::Reading;
  std::string out_;       // the head being written (and a small body)
  std::string out_body_;  // a large body being written
  std::shared_ptr<const std::vector<std::uint8_t>> out_shared_;  // a shared body being written
  std::shared_ptr<StreamBody> stream_;
  // Set once the running handler's request is answered, by the handler or by a shutdown's 503.
  std::shared_ptr<std::atomic<bool>> answered_;
  bool stream_done_ = false;
  bool waiting_ = false;
  std::uint64_t timer_gen_ = 0;
  std::array<char, 512> peer_probe_{};
};

// Connections are taken with accept4 so that they are close-on-exec from their first moment: the
// shell's helper processes and the programs the server starts never inherit one. The waiting ones
// are taken at once, a bounded number before the strand is handed on, then the listener is waited
// on again.
void HttpServer::Impl::do_accept() {
  for (int taken = 0; taken < 64; ++taken) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->on_accept_error(ec);
          self->do_accept();
        });
        return;
      }
      return on_accept_error(boost::system::error_code(err, boost::system::system_category()));
    }
    if (!on_accepted(fd, peer, peer_len)) return on_accept_error(asio::error::operation_aborted);
  }
  asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->do_accept(); });
}

// Whether the process at the other end of `fd` is of this user. Other users are closed, with one
// log line for each run of refusals; so is a peer whose owner cannot be told.
bool HttpServer::Impl::peer_allowed(int fd, const sockaddr_storage& peer, socklen_t peer_len) {
  namespace so = platform::socket_owner;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  std::expected<uid_t, std::string> owner = std::unexpected(std::string("no address"));
  std::string from = "an unknown address";
  auto peer_end = so::Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), peer_len);
  if (peer_end) from = peer_end->text();
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    owner = std::unexpected(std::string(std::strerror(errno)));
  } else if (auto server_end = so::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len);
             peer_end && server_end) {
    owner = owners.connection_owner(*peer_end, *server_end);
  }
  if (owner && *owner == own_uid) {
    refused_uid.reset();
    owner_unknown = false;
    return true;
  }
  if (!owner) {
    if (!owner_unknown)
      main_log()->warn("closing connections whose owner cannot be told (from {}: {})", from, owner.error());
    owner_unknown = true;
  } else if (refused_uid != *owner) {
    main_log()->warn("closing connections of uid {} (from {}): only uid {} is served", *owner, from, own_uid);
    refused_uid = *owner;
  }
  return false;
}

// One accepted connection: checked, then served or refused. False once the server is shutting down.
bool HttpServer::Impl::on_accepted(int fd, const sockaddr_storage& peer, socklen_t peer_len) {
  if (options.same_user_only && !peer_allowed(fd, peer, peer_len)) {
    ::close(fd);
    return true;
  }
  boost::system::error_code ec;
  tcp::socket socket(asio::make_strand(runtime.io()));
  socket.assign(listen_protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return true;
  }
  boost::system::error_code nd;
  socket.set_option(tcp::no_delay(true), nd);
  {
    std::unique_lock lock(mutex);
    if (sessions.size() >= options.max_connections) {
      const bool first = !refusing;
      refusing = true;
      lock.unlock();
      if (first) main_log()->warn("connection limit of {} reached; refusing new connections", options.max_connections);
      refuse_connection(std::move(socket));
      return true;
    }
  }
  auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
  {
    std::lock_guard lock(mutex);
    if (shutting_down) return false;  // the session closes as it goes
    sessions.insert(session.get());
  }
  session->start();
  return true;
}

void HttpServer::Impl::on_accept_error(const boost::system::error_code& ec) {
  {
    std::lock_guard lock(mutex);
    if (shutting_down || ec == asio::error::operation_aborted || !acceptor.is_open()) {
      accept_done = true;
      maybe_finish();
      return;
    }
  }
  // A connection that failed before it was accepted is the peer's business; anything else (out
  // of file descriptors, say) is logged and retried after a pause, as serving must go on.
  if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) return do_accept();
  main_log()->error("accept error: {}", ec.message());
  auto timer = std::make_shared<asio::steady_timer>(runtime.io(), std::chrono::seconds(1));
  auto retry = [self = shared_from_this(), timer](const boost::system::error_code&) { self->do_accept(); };
  timer->async_wait(asio::bind_executor(acceptor.get_executor(), std::move(retry)));
}

// The graceful-shutdown future: the shutdown signal starts the graceful stop; a console interrupt
// (SIGINT or SIGTERM) closes the database and ends the process without it.
void HttpServer::Impl::watch_shutdown() {
  std::weak_ptr<Impl> weak = shared_from_this();
  state_copy.shutdown_requested->async_wait([weak] {
    auto self = weak.lock();
    if (!self) return;
    main_log()->info("shutdown requested via API");
    self->begin_graceful_shutdown();
  });
  if (!options.handle_signals) return;
  signals.emplace(runtime.io(), SIGINT, SIGTERM);
  signals->async_wait([weak](const boost::system::error_code& ec, int) {
    auto self = weak.lock();
    if (!self || ec) return;
    main_log()->info("received CTRL+C, shutting down...");
    main_log()->info("signal received — shutting down database and exiting");
    // The stop waits for requests that this pool serves: it runs on a thread of its own.
    Runtime::spawn_blocking([state = self->state_copy] {
      stop_in_order(state);
      state.exit_process(0);
    });
  });
}

std::vector<std::shared_ptr<Session>> HttpServer::Impl::open_sessions() {
  std::vector<std::shared_ptr<Session>> open;
  std::lock_guard lock(mutex);
  for (auto* s : sessions) {
    // Sessions unregister in their destructor under this mutex, so each pointer is alive here;
    // weak_from_this() yields nothing for one that is already being destroyed.
    if (auto sp = s->weak_from_this().lock()) open.push_back(std::move(sp));
  }
  return open;
}

void HttpServer::Impl::begin_graceful_shutdown() {
  {
    std::lock_guard lock(mutex);
    if (shutting_down) return;
    shutting_down = true;
  }
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
  });
  for (auto& s : open_sessions()) s->graceful_close();
  std::weak_ptr<Impl> weak = shared_from_this();
  runtime.post_after(state_copy.stopping->timing().requests, [weak] {
    if (auto self = weak.lock()) self->refuse_unfinished();
  });
}

void HttpServer::Impl::refuse_unfinished() {
  if (stopped.load()) return;
  auto open = open_sessions();
  if (!open.empty())
    main_log()->warn("{} connection(s) still busy at shutdown: answered 503, or closed while their body arrives",
                     open.size());
  for (auto& s : open) s->refuse_unfinished();
  // Whatever is still open now (an answer being written) does not hold the stop back further.
  std::weak_ptr<Impl> weak = shared_from_this();
  runtime.post_after(std::chrono::milliseconds(250), [weak] {
    if (auto self = weak.lock()) self->state_copy.stopping->serving_ended();
  });
}

void HttpServer::Impl::session_closed(Session* s) {
  std::lock_guard lock(mutex);
  sessions.erase(s);
  if (refusing && sessions.size() < options.max_connections) {
    refusing = false;
    main_log()->info("accepting new connections again ({} open)", sessions.size());
  }
  maybe_finish();
}

void HttpServer::Impl::maybe_finish() {
  if (!shutting_down || !accept_done || !sessions.empty() || stopped.load()) return;
  stopped = true;
  main_log()->info("tessivar shut down gracefully");
  stopped_promise.set_value();
  state_copy.stopping->serving_ended();
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;
const BoundAddress& HttpServer::address() const { return impl_->bound; }
void HttpServer::wait() { impl_->stopped_future.wait(); }
bool HttpServer::stopped() const { return impl_->stopped.load(); }

namespace {

std::expected<tcp::endpoint, std::string> parse_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("invalid socket address syntax");
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return std::unexpected("invalid socket address syntax");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::unexpected("invalid socket address syntax");
  return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

// "Address already in use (os error 98)": the cause as the operating system words it.
std::string os_cause(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

}  // namespace

std::expected<std::shared_ptr<HttpServer>, std::string> start(Runtime& runtime, AppState state, Router router,
                                                              ServerOptions options) {
  std::promise<std::expected<BoundAddress, std::string>> bind_result;
  auto bind_future = bind_result.get_future();
  auto impl = std::make_shared<HttpServer::Impl>(runtime, std::move(state), std::move(router), std::move(options));

  // The listener lives on a strand of its own: binding, accepting and the close at shutdown never
  // run at once.
  asio::post(impl->acceptor.get_executor(), [impl, tx = std::make_shared<decltype(bind_result)>(std::move(bind_result))]() mutable {
    const std::string& listen = impl->options.listen;
    auto fail = [&](const std::string& cause) {
      std::string msg = "failed to bind to " + listen + ": " + cause;
      main_log()->error("{}", msg);
      tx->set_value(std::unexpected(msg));
    };
    auto ep = parse_listen(listen);
    if (!ep) return fail(ep.error());
    boost::system::error_code ec;
    impl->acceptor.open(ep->protocol(), ec);
    // Programs started later (the shell's web helpers, child processes) never hold the listener.
    if (!ec && ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
      ec = boost::system::error_code(errno, boost::system::system_category());
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(*ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) impl->acceptor.native_non_blocking(true, ec);  // accept4 after a wake-up never blocks
    if (ec) {
      boost::system::error_code ignored;
      impl->acceptor.close(ignored);
      return fail(os_cause(ec));
    }
    auto local = impl->acceptor.local_endpoint(ec);
    if (ec) std::abort();  // a bound listener always has its address ("listener has local address")
    impl->bound = BoundAddress{local.address().to_string(), local.port()};
    impl->listen_protocol = local.protocol();
    impl->dispatcher.set_port(local.port());
    main_log()->info("tessivar listening on {}", impl->bound.text());
    // Serving and the shutdown watch are in place before start-up hears of the bind, so a signal
    // or request that follows at once is handled.
    impl->do_accept();
    impl->watch_shutdown();
    impl->state_copy.stopping->set_stop_serving([weak = std::weak_ptr<HttpServer::Impl>(impl)] {
      if (auto self = weak.lock()) self->begin_graceful_shutdown();
    });
    tx->set_value(impl->bound);
  });

  std::expected<BoundAddress, std::string> bound;
  try {
    bound = bind_future.get();
  } catch (const std::future_error&) {
    return std::unexpected("receiving on a closed channel");  // the task ended without a result
  }
  if (!bound) return std::unexpected(bound.error());
  return std::make_shared<HttpServer>(impl);
}

}  // namespace tessivar::server
