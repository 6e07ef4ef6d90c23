/*
 * Speaks JSON-RPC over one WebSocket connection, plain or TLS, for callers on several threads.
 * connect opens the connection with blocking calls, queues the first read and hands the link to a
 * detached thread, which from then on runs the reads and writes. A request registers a slot under
 * a fresh id, queues its text and sleeps on the slot; the reader matches a reply to the slot by id
 * and wakes it. A notification is finished once its text is written. Where pending_mutex and a
 * slot's mutex are held together, pending_mutex is taken first.
 */
#include "src/processes/protocols/jsonrpc_ws.h"

#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "src/security/url_pattern.h"
#include "ymradb/util/json_reader.h"
#include "ymradb/util/log.h"

namespace tessivar::processes::jsonrpc_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

auto logger() { return ymradb::log::get("tessivar::processes::protocols::jsonrpc_ws"); }

// A name's position is its field number in parse_message, for the cases of `set` and for the
// elements of the array form, so the order here and the cases there must agree.
constexpr std::string_view kNames[6] = {"jsonrpc", "id", "method", "params", "result", "error"};
constexpr auto kSlice = std::chrono::milliseconds(50);

// Decodes each character to its code point, so that overlong forms, surrogates and values past
// 0x10FFFF fail too. E2 82 AC gives 2, then 0x82, then 0x20AC and passes; C0 80 gives 0 in two
// bytes and fails.
bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// The first 80 bytes, cut back to a character boundary.
std::string_view excerpt(std::string_view text) {
  if (text.size() <= 80) return text;
  // text[n] is the first byte left out; while it is a continuation byte, the cut falls inside a
  // character. With a three-byte character at bytes 79 to 81 the cut moves from 80 to 79.
  std::size_t n = 80;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Waits for `ready` until the deadline, in slices so that `cancel` is noticed; false on time-out.
template <class Pred>
bool wait_until(std::unique_lock<std::mutex>& l, std::condition_variable& cv, Clock::time_point deadline,
                const std::atomic<bool>* cancel, Pred ready) {
  for (;;) {
    // Tested before `cancel` and the clock, so a result that is already there wins even after the
    // deadline. A cancel gives the same false as a time-out, within about 50 ms.
    if (ready()) return true;
    if (cancel && cancel->load()) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    cv.wait_until(l, std::min(deadline, now + kSlice));
  }
}

// Where one request waits for its reply, shared by the waiting thread and the pending map; `mutex`
// guards the three fields below the condition variable.
struct Slot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<JsonRpcMessage> reply;
  bool dropped = false;    // replaced by a later request under the same id
  bool abandoned = false;  // its request stopped waiting
};

}  // namespace

// ---- the message -------------------------------------------------------------------------------

std::optional<std::uint64_t> JsonRpcMessage::reply_id() const {
  // An error counts as a reply just like a result. A string or negative id gives none, since the
  // ids handed out here are unsigned counters.
  if (!id || !id->is_number_unsigned() || (!result && !error)) return std::nullopt;
  return id->get<std::uint64_t>();
}

std::expected<std::string, std::string> to_json_text(const JsonRpcMessage& m) {
  std::string out;
  out.reserve(128);
  auto put = [&](std::string_view name, const nlohmann::json& v) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
    // The strict handler throws on a string that is not UTF-8; the catch below turns that into the
    // error result.
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  };
  try {
    out += '{';
    put("jsonrpc", m.jsonrpc);
    if (m.id) put("id", *m.id);
    if (m.method) put("method", *m.method);
    if (m.params) put("params", *m.params);
    if (m.result) put("result", *m.result);
    if (m.error) put("error", *m.error);
    out += '}';
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

std::expected<JsonRpcMessage, std::string> parse_message(std::string_view text) {
  namespace j = ymradb::json;
  auto doc = j::Document::parse(text, j::ParseOptions{.reject_duplicate_keys = true});
  if (!doc.ok()) return std::unexpected(doc.error()->to_string());
  const j::Node& root = *doc.root();
  JsonRpcMessage m;
  auto fail = [&](const j::Node& at, std::string message) {
    return std::unexpected(doc.error_at(at.begin, j::Category::Data, std::move(message)).to_string());
  };
  auto set = [&](std::size_t field, const j::Node& v) -> std::optional<std::string> {
    const bool null = v.kind == j::Kind::Null;
    switch (field) {
      case 0:
        if (v.kind != j::Kind::String) return fail(v, j::invalid_type_text(j::describe(v), "a string")).error();
        m.jsonrpc = v.text;
        break;
      case 2:
        if (null) break;
        if (v.kind != j::Kind::String) return fail(v, j::invalid_type_text(j::describe(v), "a string")).error();
        m.method = v.text;
        break;
      case 1:
        if (!null) m.id = j::to_sorted_json(v);
        break;
      case 3:
        if (!null) m.params = j::to_sorted_json(v);
        break;
      // A null result is kept as a value, unlike a null `id`, `method`, `params` or `error`:
      // {"id":1,"result":null} is a successful reply, and treating it as absent would leave
      // reply_id empty and the request waiting.
      case 4: m.result = j::to_sorted_json(v); break;
      case 5:
        if (!null) m.error = j::to_sorted_json(v);
        break;
    }
    return std::nullopt;
  };
  if (root.kind == j::Kind::Object) {
    for (const auto& member : root.members) {
      std::size_t field = 6;
      for (std::size_t k = 0; k < 6; ++k)
        if (member.key == kNames[k]) field = k;
      // One unknown member rejects the whole message, which on_read then logs and skips.
      if (field == 6)
        return fail(member.value, "unknown field `" + member.key +
                                      "`, expected one of `jsonrpc`, `id`, `method`, `params`, `result`, `error`");
      if (auto e = set(field, member.value)) return std::unexpected(*e);
    }
    return m;
  }
  if (root.kind == j::Kind::Array) {
    // The array form has no names, so each of the six places must be filled, with null where a
    // field may be absent.
    if (root.items.size() != 6)
      return fail(root, "invalid length " + std::to_string(root.items.size()) +
                            ", expected struct JsonRpcMessage with 6 elements");
    for (std::size_t k = 0; k < 6; ++k)
      if (auto e = set(k, root.items[k])) return std::unexpected(*e);
    return m;
  }
  return fail(root, j::invalid_type_text(j::describe(root), "struct JsonRpcMessage"));
}

// ---- the link --------------------------------------------------------------------------------------

struct JsonRpcWsClient::Link : std::enable_shared_from_this<Link> {
  // Run by the one thread that connect starts, so handlers never overlap and the stream and the
  // write queue need no lock. Declared in the base, it outlives the stream built on it.
  asio::io_context ioc;
  // Keeps the connection's thread alive for writes while the client lives.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ioc.get_executor()};
  std::atomic<std::uint64_t> next_id{1};
  mutable std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> pending;

  struct Write {
    std::string text;
    std::function<void(error_code)> done;
  };
  std::deque<Write> writes;  // connection thread only
  bool writing = false;

  virtual ~Link() = default;
  virtual void async_write_text(const std::string& text, std::function<void(error_code)> done) = 0;
  virtual void read_next() = 0;

  // One message after another, each written whole before the next starts.
  void enqueue(std::string text, std::function<void(error_code)> done) {
    asio::post(ioc, [self = shared_from_this(), text = std::move(text), done = std::move(done)]() mutable {
      // The post has moved this to the connection's thread. If a write is under way, its
      // completion picks up the new entry, since a WebSocket stream allows one write at a time.
      self->writes.push_back(Write{std::move(text), std::move(done)});
      if (!self->writing) self->write_next();
    });
  }
  void write_next() {
    writing = true;
    // The text stays at the front of the queue while it is being written; push_back on a deque
    // leaves references to its elements valid.
    async_write_text(writes.front().text, [self = shared_from_this()](error_code ec) {
      auto w = std::move(self->writes.front());
      self->writes.pop_front();
      w.done(ec);
      if (self->writes.empty()) self->writing = false;
      else self->write_next();
    });
  }

  // Whether the reader goes on.
  bool on_read(error_code ec, bool binary, std::string text) {
    // False ends the read loop for good, and a normal end is not logged. Requests still waiting
    // are not woken by it; they run to their deadline or cancel.
    if (ec == websocket::error::closed) return false;
    if (ec == asio::error::eof || ec == asio::error::operation_aborted) return false;
    if (ec) {
      logger()->warn("[jsonrpc-ws] read error: {}", ec.message());
      return false;
    }
    // Beast checks UTF-8 in text frames itself; binary ones are accepted as JSON text, so they are
    // checked here.
    if (binary && !utf8_valid(text)) {
      logger()->warn("[jsonrpc-ws] non-utf8 binary frame; skipping");
      return true;
    }
    auto m = parse_message(text);
    if (!m) {
      logger()->warn("[jsonrpc-ws] parse error: {}; payload first 80b: {}", m.error(), excerpt(text));
      return true;
    }
    // Only replies to a waiting request go anywhere: everything else the server sends is dropped.
    if (auto id = m->reply_id()) {
      std::shared_ptr<Slot> slot;
      {
        // Taking the slot out under the lock means a second reply with the same id finds nothing.
        // The lock is released before the slot's own is taken.
        std::lock_guard l(pending_mutex);
        if (auto it = pending.find(*id); it != pending.end()) {
          slot = std::move(it->second);
          pending.erase(it);
        }
      }
      if (slot) {
        std::lock_guard l(slot->mutex);
        if (!slot->abandoned) slot->reply = std::move(*m);
        slot->cv.notify_all();
      }
    }
    return true;
  }

  void forget(std::uint64_t id, const std::shared_ptr<Slot>& slot) {
    // The comparison keeps a slot that has since been put under the same id.
    std::lock_guard l(pending_mutex);
    if (auto it = pending.find(id); it != pending.end() && it->second == slot) pending.erase(it);
  }

  std::expected<void, Error> send(std::string text, Clock::time_point deadline, const std::atomic<bool>* cancel) {
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<error_code> ec;
    };
    // Shared with the callback, because this function may return on a time-out while the message
    // is still queued; the write can then still take place and needs somewhere to report.
    auto done = std::make_shared<Done>();
    enqueue(std::move(text), [done](error_code ec) {
      std::lock_guard l(done->mutex);
      done->ec = ec;
      done->cv.notify_all();
    });
    std::unique_lock l(done->mutex);
    if (!wait_until(l, done->cv, deadline, cancel, [&] { return done->ec.has_value(); }))
      return std::unexpected(Error{Error::Kind::TimedOut, "timed out"});
    if (*done->ec) return std::unexpected(Error{Error::Kind::BrokenPipe, done->ec->message()});
    return {};
  }
};

namespace {

// Ties the link to one stream type. Each pending read or write holds a shared reference to the
// link, so the stream and the buffer live until its handler has run.
template <class Stream>
struct StreamLink final : JsonRpcWsClient::Link {
  template <class... Args>
  explicit StreamLink(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_context(std::move(tls)), ws(ioc, std::forward<Args>(args)...) {}

  void async_write_text(const std::string& text, std::function<void(error_code)> done) override {
    ws.text(true);
    ws.async_write(asio::buffer(text), [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }
  void read_next() override {
    auto self = std::static_pointer_cast<StreamLink>(shared_from_this());
    ws.async_read(buffer, [self](error_code ec, std::size_t) {
      std::string text = beast::buffers_to_string(self->buffer.data());
      // async_read appends to the buffer, so it must be emptied before the next read or messages
      // would run together.
      self->buffer.consume(self->buffer.size());
      if (self->on_read(ec, !ec && self->ws.got_binary(), std::move(text))) self->read_next();
    });
  }

  std::shared_ptr<ssl::context> tls_context;  // outlives the stream made with it
  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;
};
using TlsLink = StreamLink<ssl::stream<beast::tcp_stream>>;

// Set up before the stream exists: a connection takes the context's settings when it is made.
std::expected<std::shared_ptr<ssl::context>, error_code> tls_context(const TrustRoots& roots) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // Given certificates take the place of the default trust store; they are not added to it.
  if (roots.pem) {
    ctx->add_certificate_authority(asio::buffer(*roots.pem), ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  if (ec) return std::unexpected(ec);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The opening handshake carries only what RFC 6455 requires.
template <class Ws>
void rfc_headers_only(Ws& ws) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
}

}  // namespace

// Neither closes the connection nor waits for the thread. The guard is reset on that thread, and
// the handler's copy of the link keeps it alive until then.
JsonRpcWsClient::~JsonRpcWsClient() {
  // The reader goes on until the server closes the connection; only the hold on the thread goes.
  asio::post(link_->ioc, [link = link_] { link->guard.reset(); });
}

std::expected<std::shared_ptr<JsonRpcWsClient>, std::string> JsonRpcWsClient::connect(std::string_view url,
                                                                                       const TrustRoots& roots) {
  const bool tls = url.starts_with("wss://");
  if (!tls && !url.starts_with("ws://")) return std::unexpected("invalid url: " + std::string(url));
  auto parsed = security::url_pattern::parse_url(url);
  if (!parsed || parsed->host.empty()) return std::unexpected("invalid url: " + std::string(url));
  std::string host = parsed->host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::string port = std::to_string(parsed->port ? parsed->port : (tls ? 443 : 80));
  const auto& n = parsed->normalized;
  std::string target = n.substr(n.find('/', n.find("://") + 3));
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  const auto after = n.find("://") + 3;
  std::string authority = n.substr(after, n.find('/', after) - after);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);

  auto failed = [](const error_code& ec) { return std::unexpected("connect failed: " + ec.message()); };
  error_code ec;
  std::shared_ptr<Link> link;
  if (tls) {
    auto ctx = tls_context(roots);
    if (!ctx) return failed(ctx.error());
    auto l = std::make_shared<TlsLink>(*ctx, **ctx);
    auto& ssl_stream = l->ws.next_layer();
    ssl_stream.set_verify_mode(ssl::verify_peer);
    if (!SSL_set_tlsext_host_name(ssl_stream.native_handle(), host.c_str()))
      return failed(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    // verify_peer checks the certificate chain alone; this also ties the certificate to the host
    // name.
    ssl_stream.set_verify_callback(ssl::host_name_verification(host));
    asio::ip::tcp::resolver resolver(l->ioc);
    auto results = resolver.resolve(host, port, ec);
    if (ec) return failed(ec);
    beast::get_lowest_layer(l->ws).connect(results, ec);
    if (ec) return failed(ec);
    ssl_stream.handshake(ssl::stream_base::client, ec);
    if (ec) return failed(ec);
    rfc_headers_only(l->ws);
    l->ws.handshake(authority, target, ec);
    if (ec) return failed(ec);
    link = l;
  } else {
    auto l = std::make_shared<StreamLink<beast::tcp_stream>>(nullptr);
    asio::ip::tcp::resolver resolver(l->ioc);
    auto results = resolver.resolve(host, port, ec);
    if (ec) return failed(ec);
    beast::get_lowest_layer(l->ws).connect(results, ec);
    if (ec) return failed(ec);
    rfc_headers_only(l->ws);
    l->ws.handshake(authority, target, ec);
    if (ec) return failed(ec);
    link = l;
  }
  // Queued before the thread starts, so no two threads touch the stream at once.
  link->read_next();
  // The thread holds its own reference to the link. run returns once the guard is gone and no read
  // or write is pending.
  std::thread([link] { link->ioc.run(); }).detach();
  return std::shared_ptr<JsonRpcWsClient>(new JsonRpcWsClient(std::move(link)));
}

std::expected<JsonRpcMessage, Error> JsonRpcWsClient::request(std::string method, nlohmann::json params,
                                                              Clock::time_point deadline,
                                                              const std::atomic<bool>* cancel) {
  auto& link = *link_;
  const std::uint64_t id = link.next_id.fetch_add(1);
  JsonRpcMessage m;
  m.id = id;
  m.method = std::move(method);
  m.params = std::move(params);
  auto text = to_json_text(m);
  if (!text) return std::unexpected(Error{Error::Kind::InvalidData, text.error()});
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard l(link.pending_mutex);
    auto& entry = link.pending[id];
    if (entry) {
      std::lock_guard sl(entry->mutex);
      entry->dropped = true;
      entry->cv.notify_all();
    }
    entry = slot;
  }
  // The entry is in place before the text goes out, so an early reply waits in its slot.
  if (auto sent = link.send(std::move(*text), deadline, cancel); !sent) {
    link.forget(id, slot);  // nothing will ever answer a request that was not sent
    return std::unexpected(sent.error());
  }
  std::unique_lock l(slot->mutex);
  if (!wait_until(l, slot->cv, deadline, cancel, [&] { return slot->reply.has_value() || slot->dropped; })) {
    slot->abandoned = true;
    // Unlocked first because forget takes pending_mutex, and the replacement step above takes a
    // slot's mutex while holding that one; the opposite order could deadlock.
    l.unlock();
    link.forget(id, slot);
    return std::unexpected(Error{Error::Kind::TimedOut, "timed out"});
  }
  if (slot->reply) return std::move(*slot->reply);
  return std::unexpected(Error{Error::Kind::ConnectionAborted, "response channel dropped before reply arrived"});
}

// Without an id there is no slot and no reply to wait for: success means the text was written, not
// that the server acted on it.
std::expected<void, Error> JsonRpcWsClient::notify(std::string method, nlohmann::json params,
                                                   Clock::time_point deadline, const std::atomic<bool>* cancel) {
  JsonRpcMessage m;
  m.method = std::move(method);
  m.params = std::move(params);
  auto text = to_json_text(m);
  if (!text) return std::unexpected(Error{Error::Kind::InvalidData, text.error()});
  return link_->send(std::move(*text), deadline, cancel);
}

std::size_t JsonRpcWsClient::pending_count() const {
  std::lock_guard l(link_->pending_mutex);
  return link_->pending.size();
}

}  // namespace tessivar::processes::jsonrpc_ws
