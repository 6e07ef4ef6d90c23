/*
 * Obtains and caches a plug-in token, sends authenticated HTTP requests to the main application,
 * and exposes them to Lua as functions on the global `tvr`. A Lua function checks its arguments on
 * the Lua thread, then hands plain C++ values to a worker. The worker runs either the buffered
 * path, which collects the whole answer, or the streaming path, which posts head, chunks and end
 * as events. Both go through authed_request, which calls ensure_token first, and both drop a
 * refused token and try once more. The workers share one ApiContext, whose mutex guards only the
 * cached token. The install functions need `tvr` to exist already.
 */
#include "src/plugin_host/tessivar_api.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/app/data_dir.h"
#include "src/platform/socket_owner.h"
#include "src/plugin_host/async_call.h"
#include "src/plugin_host/fetch.h"
#include "src/plugin_host/lua_binding.h"
#include "src/plugin_host/lua_json.h"
#include "src/plugin_host/request_opts.h"
#include "src/plugin_host/runtime.h"
#include "src/security/launch_secret.h"
#include "ymradb/util/json_reader.h"

namespace tessivar::plugin_host::tessivar_api {

namespace {

// Compared with the whole 403 body byte for byte, so it must stay equal to what the token guard
// sends; otherwise an expired token would no longer be renewed on a 403.
constexpr std::string_view kRefusedTokenText = "invalid or expired plugin token";

// Makes arbitrary answer bytes fit for an error message by replacing each bad sequence with
// U+FFFD. The positions are read out of the error text of lua::utf8_error, so this loop depends on
// that wording.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto e = lua::utf8_error(s);
    if (e.empty()) {
      out += s;
      break;
    }
    // "... from index N": the valid prefix, then one replacement for the bad sequence.
    std::size_t valid = std::stoul(e.substr(e.rfind(' ') + 1));
    out += s.substr(0, valid);
    out += "\xEF\xBF\xBD";
    // For "ab", a stray 0xFF, then "cd", the valid prefix is 2 and the bad length 1, so the loop
    // goes on at "cd". The number of bad bytes follows the 26-character prefix; with any other
    // message the rest of the input counts as bad and one replacement ends the text.
    std::size_t bad = 1;
    if (e.starts_with("invalid utf-8 sequence of ")) bad = std::stoul(e.substr(26));
    else bad = s.size() - valid;
    // At least one byte must go in each round, or the loop would not end.
    s.remove_prefix(valid + bad);
  }
  return out;
}

std::string send_error(std::string_view url) { return "error sending request for url (" + std::string(url) + ")"; }

// Picks the text by stage: a send failure names only the URL, while a later one carries the
// client's own text. Neither has the "tessivarFetch: " prefix, which callers add.
std::string client_error(const http::Failure& f, std::string_view url) {
  if (f.stage == http::Failure::Stage::Send) return send_error(url);
  return "error decoding response body: " + f.text;
}

}  // namespace

// ---- the context ---------------------------------------------------------------------------------

std::shared_ptr<ApiContext> ApiContext::create(std::string plugin_id, std::string signature_envelope,
                                               std::optional<std::string> base, std::optional<std::string> data_dir,
                                               std::chrono::milliseconds limit) {
  // No request is made here; the token is fetched by the first call that needs it.
  auto ctx = std::make_shared<ApiContext>();
  ctx->plugin_id_ = std::move(plugin_id);
  ctx->signature_envelope_ = std::move(signature_envelope);
  // An empty base counts as unset, so a blank setting still leads to the default address.
  ctx->base_ = base && !base->empty() ? *base : std::string(kDefaultBase);
  ctx->data_dir_ = std::move(data_dir);
  ctx->limit_ = limit;
  return ctx;
}

std::string ApiContext::url_for(std::string_view path) const {
  std::string_view b = base_;
  while (b.ends_with('/')) b.remove_suffix(1);
  return std::string(b) + std::string(path);
}

// Read from disk on each call and not cached, so a secret rewritten by a restarted main
// application is picked up at the next handshake. An empty result means the handshake goes out
// without the header.
std::optional<std::string> ApiContext::read_launch_secret() const {
  std::filesystem::path dir;
  if (data_dir_) {
    dir = *data_dir_;
  } else {
    dir = app::data_directory([](const char* name) -> std::optional<std::string> {
      // Only the directory passed to create may override the default. Hiding the variable here
      // keeps the process environment from bringing in a different one.
      if (std::string_view(name) == "TESSIVAR_DATA_DIR") return std::nullopt;
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    });
  }
  auto secret = security::launch_secret::read_file(dir);
  if (!secret) return std::nullopt;
  return *secret;
}

// Returns a copy, so the caller's token stays valid when another worker clears or replaces the
// cached one.
std::optional<std::string> ApiContext::cached_token() {
  std::lock_guard l(token_mutex_);
  return token_;
}

// Drops whatever is cached without comparing it with the refused token. If another worker has just
// renewed it, the cost is one more handshake.
void ApiContext::clear_token() {
  std::lock_guard l(token_mutex_);
  token_.reset();
}

// Returns the cached token or performs the issue-token handshake and stores the result. The mutex
// is not held during the exchange, so a slow server does not block other users of the cache; two
// workers may both do the handshake, and the later store wins. Each error text here starts with
// "tessivarFetch: ", which callers rely on to avoid adding the prefix twice.
std::expected<std::string, std::string> ApiContext::ensure_token(const std::atomic<bool>* cancel) {
  if (auto t = cached_token()) return *t;
  auto body = handshake_body(plugin_id_, signature_envelope_);
  if (!body) return std::unexpected(body.error());
  std::string url = url_for("/api/v1/plugin/issue-token");
  http::HeaderPairs headers{{"content-type", "application/json"}};
  // The main application mints tokens only for callers that show its launch secret, which it
  // leaves readable to this user alone in its data directory. It goes to nobody else: another
  // user's program that took the API's port first would learn it.
  auto server = api_server(base_);
  // Only a foreign or unreadable owner stops the handshake. With None or Unchecked the request is
  // still sent, but without the secret.
  if (!server) return std::unexpected("tessivarFetch: " + server.error());
  if (auto secret = *server == ApiServer::Own ? read_launch_secret() : std::nullopt) headers.emplace_back(std::string(security::launch_secret::kHeader), *secret);
  int status = 0;
  std::string answer;
  bool over_cap = false;
  auto sent = client_.perform(
      http::Request{"POST", url, headers, *body, deadline()},
      [&](http::Head& h) {
        status = h.status;
        return true;
      },
      [&](std::string_view chunk) {
        // Tested before appending, so the buffer never grows beyond the cap.
        if (answer.size() + chunk.size() > http::kJsonAnswerCap) {
          over_cap = true;
          return false;
        }
        answer.append(chunk);
        return true;
      },
      cancel);
  bool ok = status >= 200 && status <= 299;
  // The order of these checks decides the message. A send failure has no answer to report; the cap
  // comes next, so that a transfer stopped by our own callback is not described as a broken one;
  // then a bad status wins over a body that failed to arrive.
  if (!sent && sent.error().stage == http::Failure::Stage::Send)
    return std::unexpected("tessivarFetch: main tessivar unreachable at " + base_ + ": " + send_error(url));
  if (over_cap)
    return std::unexpected("tessivarFetch: issue-token response not parseable: " +
                           http::over_cap_text(http::kJsonAnswerCap));
  // When the body broke off, the rejection is reported with the status alone rather than with a
  // partial text.
  if (!ok) return std::unexpected("tessivarFetch: issue-token rejected (HTTP " + std::to_string(status) + "): " +
                                  (sent ? lossy_utf8(answer) : std::string()));
  if (!sent) return std::unexpected("tessivarFetch: issue-token response not parseable: " + client_error(sent.error(), url));
  auto doc = ymradb::json::Document::parse(answer);
  std::string token;
  if (!doc.ok()) return std::unexpected("tessivarFetch: issue-token response not parseable: " + doc.error()->to_string());
  const auto* root = doc.root();
  // A root that is not an object is treated like an object without the field, so both give the
  // missing-field message.
  const ymradb::json::Node* t = root && root->kind == ymradb::json::Kind::Object ? root->find("token") : nullptr;
  if (!t || t->kind != ymradb::json::Kind::String)
    return std::unexpected(std::string("tessivarFetch: issue-token response not parseable: ") +
                           (t ? ymradb::json::invalid_type_text(ymradb::json::describe(*t), "a string")
                              : ymradb::json::missing_field_text("token")));
  std::lock_guard l(token_mutex_);
  token_ = t->text;
  return std::string(t->text);
}

// Adds the bearer token to one request and streams the answer to the callbacks. It does not judge
// the status or retry: both callers do that, because only they know what has already been
// delivered.
std::expected<void, http::Failure> ApiContext::authed_request(std::string_view method, std::string_view path,
                                                              const http::HeaderPairs& headers,
                                                              const std::optional<std::string>& body,
                                                              const std::function<bool(http::Head&)>& on_head,
                                                              const std::function<bool(std::string_view)>& on_data,
                                                              std::chrono::steady_clock::time_point until,
                                                              const std::atomic<bool>* cancel) {
  auto token = ensure_token(cancel);
  // A failed handshake is reported as a Send failure, since the request itself never left. Its
  // text is already prefixed.
  if (!token) return std::unexpected(http::Failure{http::Failure::Stage::Send, token.error()});
  std::string url = url_for(path);
  http::HeaderPairs all{{"authorization", "Bearer " + *token}};
  all.insert(all.end(), headers.begin(), headers.end());
  // The check covers the authorization header as well, so a token with bytes not allowed in a
  // header value ends here instead of being put on the wire.
  for (const auto& [k, v] : all)
    if (!http::valid_header_name(k) || !http::valid_header_value(v))
      return std::unexpected(http::Failure{http::Failure::Stage::Send, "tessivarFetch: builder error"});
  auto sent = client_.perform(http::Request{std::string(method), url, std::move(all), body, until}, on_head, on_data, cancel);
  if (!sent) return std::unexpected(http::Failure{sent.error().stage, client_error(sent.error(), url)});
  return {};
}

// Runs on a worker and holds the whole answer before returning. Any HTTP status counts as success
// here; the error side is for requests that were not completed.
std::expected<BufferedResponse, std::string> ApiContext::call_json(std::string_view path, std::string_view method,
                                                                   const http::HeaderPairs& headers,
                                                                   const std::optional<std::string>& body,
                                                                   const std::atomic<bool>* cancel) {
  if (!path.starts_with('/')) return std::unexpected(path_rule_error(path));
  BufferedResponse out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt must start empty, or the refused answer's body would stand in front of
    // the real one.
    out = BufferedResponse{};
    bool over_cap = false;
    auto sent = authed_request(
        method, path, headers, body,
        [&](http::Head& h) {
          out.status = h.status;
          out.headers = response_header_pairs(h.headers);
          return true;
        },
        [&](std::string_view chunk) {
          // Held whole like the buffered fetch, under the same cap.
          if (out.body.size() + chunk.size() > kSugarBodyCap) {
            over_cap = true;
            return false;
          }
          out.body.append(chunk);
          return true;
        },
        deadline(), cancel);
    // Each attempt gets a fresh deadline, taken before authed_request starts, so time spent on a
    // handshake also counts against the request that follows. The cap is tested before the general
    // failure so that its own message is kept.
    if (over_cap) return std::unexpected("tessivarFetch: response body: " + http::over_cap_text(kSugarBodyCap));
    if (!sent) {
      const auto& f = sent.error();
      if (f.text.starts_with("tessivarFetch: ")) return std::unexpected(f.text);
      if (f.stage == http::Failure::Stage::Body) return std::unexpected("tessivarFetch: response body: " + f.text);
      return std::unexpected("tessivarFetch: " + f.text);
    }
    // Only the first refusal is retried. A second one is returned to the caller as an ordinary
    // response, which rules out an endless renewal loop.
    if (attempt == 0 && token_refused(out.status, out.body)) {
      clear_token();
      continue;
    }
    break;
  }
  return out;
}

// ---- helpers -------------------------------------------------------------------------------------

std::expected<ApiServer, std::string> api_server(std::string_view base) {
  namespace so = platform::socket_owner;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  const std::string text(base);
  char* host_part = nullptr;
  char* port_part = nullptr;
  // CURLU_DEFAULT_PORT fills in the scheme's port when the base has none, for example 80 for http.
  // A base that libcurl cannot parse is Unchecked, so it gets no secret.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host_part, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port_part, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host_part);
    return ApiServer::Unchecked;
  }
  const std::string host(host_part);
  const auto port = static_cast<std::uint16_t>(std::strtoul(port_part, nullptr, 10));
  curl_free(host_part);
  curl_free(port_part);

  std::vector<so::Endpoint> targets;
  // The name may lead to either loopback family, so both addresses are examined; a connection
  // could reach whichever one has a listener.
  if (host == "localhost") {
    for (const char* loopback : {"127.0.0.1", "::1"}) targets.push_back(*so::Endpoint::parse(loopback, port));
  } else if (auto numeric = so::Endpoint::parse(host, port); numeric && numeric->is_loopback()) {
    targets.push_back(*numeric);
  } else {
    return ApiServer::Unchecked;
  }
  static so::Lookup lookup;
  // The effective uid is the one compared, so a listener run by root is also refused unless this
  // process runs as root itself.
  const uid_t self = ::geteuid();
  bool found = false;
  for (const auto& target : targets) {
    auto owners = lookup.listener_owners(target);
    if (!owners) return std::unexpected("cannot tell who serves the API at " + target.text() + ": " + owners.error());
    for (uid_t owner : *owners) {
      if (owner != self)
        return std::unexpected("the API at " + target.text() + " is served by uid " + std::to_string(owner) +
                               ", not by this user (uid " + std::to_string(self) + "); the launch secret is not sent to it");
      found = true;
    }
  }
  return found ? ApiServer::Own : ApiServer::None;
}

// Builds the JSON sent for a token. An empty envelope gives a body with only the plug-in id;
// otherwise the payload, of any JSON type, and the signature string are added, and a missing one
// is an error rather than being left out silently.
std::expected<std::string, std::string> handshake_body(std::string_view plugin_id, std::string_view envelope) {
  nlohmann::ordered_json body;
  body["plugin_id"] = std::string(plugin_id);
  if (!envelope.empty()) {
    auto doc = ymradb::json::Document::parse(envelope);
    if (!doc.ok()) return std::unexpected("tessivarFetch: parse .tessivar-sig envelope: " + doc.error()->to_string());
    const auto* root = doc.root();
    const auto* payload = root->kind == ymradb::json::Kind::Object ? root->find("payload") : nullptr;
    if (!payload) return std::unexpected(std::string("tessivarFetch: .tessivar-sig has no payload field"));
    const auto* signature = root->find("signature");
    if (!signature || signature->kind != ymradb::json::Kind::String)
      return std::unexpected(std::string("tessivarFetch: .tessivar-sig has no signature field"));
    body["manifest_payload"] = ymradb::json::to_json(*payload);
    body["manifest_signature"] = signature->text;
  }
  // nlohmann's dump throws on strings that are not valid UTF-8, and a plug-in id or signature
  // could hold such bytes; the exception becomes an ordinary error here.
  try {
    return body.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("tessivarFetch: serialize handshake body: ") + e.what());
  }
}

// Groups in two passes: a:1, b:2, a:3 becomes a:1, a:3, b:2. Names are compared byte for byte, and
// a name whose values are all filtered out disappears.
http::HeaderPairs response_header_pairs(const http::HeaderPairs& headers) {
  http::HeaderPairs out;
  std::vector<std::string> names;
  for (const auto& [k, v] : headers)
    if (std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
  for (const auto& n : names)
    for (const auto& [k, v] : headers)
      if (k == n && http::visible_header_value(v)) out.emplace_back(k, v);
  return out;
}

// One generator per thread, so concurrent callers need no lock.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The shift leaves 53 random bits, as many as a double holds exactly, and the scale maps them to
  // [0, 1). With u = 0.25 the factor is 0.9, so a delay of 1 s becomes 900 ms.
  double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;
  double factor = (u * 0.4 - 0.2) + 1.0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(static_cast<double>(delay.count()) * factor)));
}

// A 403 with any other body is a real denial of the operation and must reach the caller without a
// token renewal.
bool token_refused(int status, std::string_view body) {
  // 401 is the documented refusal; the token guard answers an unknown or expired token with 403
  // and this text, which must renew the token too or a restarted main application stays closed.
  return status == 401 || (status == 403 && body == kRefusedTokenText);
}

std::string percent_encode(std::string_view text, bool keep_dots) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Without the unsigned cast a byte above 0x7F could be negative and index outside kHex. The
    // UTF-8 bytes C3 A9 become "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~' || (c == '.' && keep_dots);
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Slashes are encoded too, so an id cannot add path steps: "a/b" gives "a%2Fb", ".." gives
// "%2E%2E", and "v1.2" keeps its dot. An empty id gives an empty segment.
std::string path_segment(std::string_view id) {
  // "." and ".." would be read as path steps: their dots are encoded.
  bool dots_only = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
  return percent_encode(id, !dots_only);
}

std::string path_rule_error(std::string_view path) {
  return "tessivarFetch: path must be relative and start with '/' (got " + ymradb::json::debug_quote(path) +
         "); use tvr.fetch for absolute URLs";
}

// ---- Lua functions -------------------------------------------------------------------------------

namespace {

using Ctx = std::shared_ptr<ApiContext>;

// Upvalue 1 must be the Ctx placed by push_owned; the cast is not checked. The reference lives
// only as long as the closure, so callers copy the pointer before handing it to a worker.
Ctx& ctx_of(lua_State* L) { return *static_cast<Ctx*>(lua_touserdata(L, lua_upvalueindex(1))); }

// Finishes a buffered call on the Lua thread: the results, or the message to raise.
using Finish = std::function<std::expected<int, std::string>(lua_State*, BufferedResponse&)>;

// The worker lambda owns everything it uses and never touches the Lua state; values reach Lua only
// through the event's push function. Holding ctx by shared pointer keeps the context alive even if
// the calling closure is collected meanwhile.
void start_buffered(lua_State* L, Ctx ctx, std::string method, std::string path, http::HeaderPairs headers,
                    std::optional<std::string> body, Finish finish) {
  async_call::start(L, async_call::Flavor::TessivarFetch, {},
                    [ctx = std::move(ctx), method = std::move(method), path = std::move(path),
                     headers = std::move(headers), body = std::move(body), finish = std::move(finish)](Op& op) {
                      auto r = ctx->call_json(path, method, headers, body, op.cancel_flag());
                      Event ev;
                      ev.kind = Event::Kind::Done;
                      if (!r) {
                        ev.push = [e = r.error()](lua_State*) -> std::expected<int, std::string> { return std::unexpected(e); };
                      } else {
                        ev.push = [resp = std::move(*r), finish](lua_State* S) mutable { return finish(S, resp); };
                      }
                      op.post(std::move(ev));
                    });
}

// Runs on a worker and forwards the answer piece by piece. A refused first attempt must stay
// invisible to the plug-in, so nothing is posted until the status, and for a 403 also the body,
// has been judged.
void run_streaming(const Ctx& ctx, const std::string& method, const std::string& path, const http::HeaderPairs& headers,
                   const std::optional<std::string>& body, Op& op) {
  // One deadline covers both attempts, unlike the buffered call.
  auto until = ctx->deadline();
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool retry = false;
    bool held = false;  // a 403 on the first attempt is held back until its text is known
    http::Head held_head;
    std::string held_body;
    auto sent = ctx->authed_request(
        method, path, headers, body,
        [&](http::Head& h) {
          // The status alone settles a 401, so the body is not read. Stopping here may make the
          // transfer look failed, which is why retry is tested before the failure below.
          if (attempt == 0 && h.status == 401) {
            retry = true;
            return false;
          }
          if (attempt == 0 && h.status == 403) {
            held = true;
            held_head = h;
            return true;
          }
          h.headers = response_header_pairs(h.headers);
          // Waits until the event has been taken before reading on, so a slow callback slows the
          // transfer instead of letting chunks pile up. A false result stops the transfer.
          return op.post_and_wait(Event{Event::Kind::Head, h, {}, {}});
        },
        [&](std::string_view chunk) {
          if (held) {
            held_body.append(chunk);
            return true;
          }
          return op.post_and_wait(Event{Event::Kind::Chunk, {}, std::string(chunk), {}});
        },
        until, op.cancel_flag());
    // After cancellation no closing event is posted.
    if (op.cancelled()) return;
    // A held 403 counts as a refusal only if its body arrived completely; a truncated one is
    // passed on below, followed by the failure.
    if (retry || (held && sent && token_refused(403, held_body))) {
      ctx->clear_token();
      continue;
    }
    // This 403 belongs to the plug-in after all. Its head and body are replayed in the usual order
    // before the closing event.
    if (held) {
      held_head.headers = response_header_pairs(held_head.headers);
      if (!op.post_and_wait(Event{Event::Kind::Head, held_head, {}, {}})) return;
      if (!held_body.empty() && !op.post_and_wait(Event{Event::Kind::Chunk, {}, held_body, {}})) return;
    }
    if (!sent) {
      const auto& f = sent.error();
      // Text that already carries the prefix comes from the handshake or the header check and is
      // passed on unchanged.
      std::string msg = f.text.starts_with("tessivarFetch: ") ? f.text
                        : f.stage == http::Failure::Stage::Body ? "tessivarFetch: chunk: " + f.text
                                                                 : "tessivarFetch: " + f.text;
      op.post(Event{Event::Kind::Fail, {}, std::move(msg), {}});
      return;
    }
    op.post(Event{Event::Kind::End, {}, {}, {}});
    return;
  }
}

// Validates everything on the Lua thread, so bad arguments raise before any work starts. Returns
// -1 when this Lua thread cannot wait and -2 once the operation has been started.
std::expected<int, std::string> start_tessivar_fetch(lua_State* L) {
  if (lua_gettop(L) == 0) return std::unexpected(std::string("tessivarFetch: missing required path argument"));
  if (lua_type(L, 1) != LUA_TSTRING)
    return std::unexpected("tessivarFetch: first arg must be a relative path string, got " + std::string(lua::type_name(L, 1)));
  std::string path(lua::bytes(L, 1));
  if (!lua::utf8_error(path).empty()) return std::unexpected(std::string("tessivarFetch: path must be a UTF-8 string"));
  auto opts = read_request_opts(L, "tessivarFetch");
  if (!opts) return std::unexpected(opts.error());
  auto method = normalize_method(opts->method);
  if (!method) return std::unexpected("tessivarFetch: invalid method: " + method.error());
  // Checked here although call_json has the same rule, because the streaming path does not go
  // through call_json.
  if (!path.starts_with('/')) return std::unexpected(path_rule_error(path));
  if (!Host::of(L).can_wait(L)) return -1;
  Ctx ctx = ctx_of(L);
  // A single callback is enough to select streaming. Without one the call yields a response table
  // for any HTTP status, so a 500 is a result here and not an error, unlike in the session and
  // config functions.
  if (!opts->callbacks.any()) {
    start_buffered(L, ctx, *method, path, std::move(opts->headers), std::move(opts->body),
                   [](lua_State* S, BufferedResponse& r) -> std::expected<int, std::string> {
                     async_call::push_response_table(S, r.status, r.headers, r.body);
                     return 1;
                   });
    return -2;
  }
  async_call::start(L, async_call::Flavor::TessivarFetch, opts->callbacks,
                    [ctx, method = *method, path, headers = std::move(opts->headers), body = std::move(opts->body)](
                        Op& op) { run_streaming(ctx, method, path, headers, body, op); });
  return -2;
}

// The body can hold any bytes, so it is made valid UTF-8 before it goes into the message.
std::string http_message(std::string_view what, const BufferedResponse& r) {
  return std::string(what) + ": HTTP " + std::to_string(r.status) + " \xE2\x80\x94 " + lossy_utf8(r.body);
}

bool ok(const BufferedResponse& r) { return r.status >= 200 && r.status <= 299; }

// A JSON answer's value, or the operation's parse message.
Finish json_result(std::string what, std::string parse_prefix) {
  return [what = std::move(what), parse_prefix = std::move(parse_prefix)](
             lua_State* S, BufferedResponse& r) -> std::expected<int, std::string> {
    // The status is tested before parsing, so an error page gives the HTTP message instead of a
    // misleading parse error.
    if (!ok(r)) return std::unexpected(http_message(what, r));
    if (auto p = lua_json::parse_and_push(S, r.body); !p) return std::unexpected(parse_prefix + p.error());
    return 1;
  };
}

// For calls where success is all that matters: a 2xx body is ignored and Lua gets no values.
Finish no_result(std::string what) {
  return [what = std::move(what)](lua_State*, BufferedResponse& r) -> std::expected<int, std::string> {
    if (!ok(r)) return std::unexpected(http_message(what, r));
    return 0;
  };
}

std::expected<int, std::string> start_session_get(lua_State* L) {
  auto id = lua::to_text(L, 1);
  if (!id) return std::unexpected(lua::bad_argument(1, id.error()));
  if (!Host::of(L).can_wait(L)) return -1;
  // The id is encoded in the path but appears as given in the error label.
  start_buffered(L, ctx_of(L), "GET", "/api/v1/sessions/" + path_segment(*id) + "/meta", {}, std::nullopt,
                 json_result("session.get(" + *id + ")", "session.get: parse: "));
  return -2;
}

std::expected<int, std::string> start_session_list(lua_State* L) {
  int t = lua_type(L, 1);
  // A missing argument and an explicit nil are different types in the C API, so both are accepted
  // by name.
  if (t != LUA_TNONE && t != LUA_TNIL && t != LUA_TTABLE)
    return std::unexpected(lua::bad_argument(1, lua::conversion_error(lua::type_name(L, 1), "table")));
  if (!Host::of(L).can_wait(L)) return -1;
  start_buffered(L, ctx_of(L), "GET", "/api/v1/sessions/list", {}, std::nullopt,
                 json_result("session.list", "session.list: parse: "));
  return -2;
}

// A Lua value as the JSON body of a request.
std::expected<std::string, std::string> json_body(lua_State* L, int idx, std::string_view what) {
  auto v = lua_json::to_json(L, idx);
  // The word in the message depends on the exact operation name passed in; every name other than
  // "session.enrich" reads "payload".
  if (!v) return std::unexpected(std::string(what) + ": " + (what == "session.enrich" ? "patch: " : "payload: ") + v.error());
  return lua_json::write(*v);
}

std::expected<int, std::string> start_session_enrich(lua_State* L) {
  auto id = lua::to_text(L, 1);
  if (!id) return std::unexpected(lua::bad_argument(1, id.error()));
  // The Lua table is turned into text here because the worker cannot read the Lua state. A value
  // that cannot be converted fails before any request is made.
  auto body = json_body(L, 2, "session.enrich");
  if (!body) return std::unexpected(body.error());
  if (!Host::of(L).can_wait(L)) return -1;
  start_buffered(L, ctx_of(L), "POST", "/api/v1/sessions/" + path_segment(*id) + "/enrich",
                 {{"content-type", "application/json"}}, std::move(*body), no_result("session.enrich(" + *id + ")"));
  return -2;
}

// Upvalue 2 exists only on the closures made by install_config; calling this from another function
// would dereference a null pointer.
const std::string& config_id(lua_State* L) { return *static_cast<std::string*>(lua_touserdata(L, lua_upvalueindex(2))); }

std::expected<int, std::string> start_config_get(lua_State* L) {
  if (!Host::of(L).can_wait(L)) return -1;
  start_buffered(L, ctx_of(L), "GET", "/api/v1/plugins/npm/" + path_segment(config_id(L)) + "/config", {}, std::nullopt,
                 json_result("config.get", "config.get: parse: "));
  return -2;
}

// The plug-in cannot choose whose configuration it writes: the id comes from the closure, and its
// only argument is the new value.
std::expected<int, std::string> start_config_put(lua_State* L) {
  auto body = json_body(L, 1, "config.put");
  if (!body) return std::unexpected(body.error());
  if (!Host::of(L).can_wait(L)) return -1;
  start_buffered(L, ctx_of(L), "PUT", "/api/v1/plugins/npm/" + path_segment(config_id(L)) + "/config",
                 {{"content-type", "application/json"}}, std::move(*body), no_result("config.put"));
  return -2;
}

// Expects the target table on top of the stack and leaves it there. Each closure owns its own copy
// of the shared pointer, so the context lives until the last of them is collected or the state
// closes.
void set_api_fn(lua_State* L, const char* key, lua_CFunction fn, const Ctx& ctx) {
  push_owned(L, ctx);
  lua_pushcclosure(L, fn, 1);
  lua_setfield(L, -2, key);
}

}  // namespace

void install_tessivar_fetch(lua_State* L, std::shared_ptr<ApiContext> ctx) {
  lua_getglobal(L, "tvr");
  set_api_fn(L, "tessivarFetch", async_call::entry<start_tessivar_fetch>, ctx);
  lua_pop(L, 1);
}

// The new table is filled before it is attached to `tvr`, and the final pop leaves the stack as it
// was found.
void install_session(lua_State* L, std::shared_ptr<ApiContext> ctx) {
  lua_getglobal(L, "tvr");
  lua_createtable(L, 0, 3);
  set_api_fn(L, "get", async_call::entry<start_session_get>, ctx);
  set_api_fn(L, "list", async_call::entry<start_session_list>, ctx);
  set_api_fn(L, "enrich", async_call::entry<start_session_enrich>, ctx);
  lua_setfield(L, -2, "session");
  lua_pop(L, 1);
}

void install_config(lua_State* L, std::shared_ptr<ApiContext> ctx, std::string plugin_id) {
  lua_getglobal(L, "tvr");
  lua_createtable(L, 0, 2);
  const std::pair<const char*, lua_CFunction> fns[] = {{"get", async_call::entry<start_config_get>},
                                                       {"put", async_call::entry<start_config_put>}};
  // The push order fixes the upvalue numbers: context first for ctx_of, id second for config_id.
  // Swapping them would make both casts read the wrong type.
  for (const auto& [key, fn] : fns) {
    push_owned(L, ctx);
    push_owned(L, plugin_id);
    lua_pushcclosure(L, fn, 2);
    lua_setfield(L, -2, key);
  }
  lua_setfield(L, -2, "config");
  lua_pop(L, 1);
}

}  // namespace tessivar::plugin_host::tessivar_api
