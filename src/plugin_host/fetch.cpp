/*
 * Gives Lua a fetch call that checks its arguments on the calling state and runs the exchange in a
 * job. start_fetch tests the URL against the permitted patterns and hands a Job to
 * async_call::start; run then follows redirects itself, putting each target through the same
 * patterns. Results leave run only as events posted to the Op: Head, Chunk and End or Fail when
 * callbacks were given, a single Done otherwise. One FetchShared, held by the closure's upvalue
 * and by each Job, carries the patterns, the HTTP client and the time limit.
 */
#include "src/plugin_host/fetch.h"

#include <memory>

#include "src/delivery/outbound.h"
#include "src/plugin_host/async_call.h"
#include "src/plugin_host/http_client.h"
#include "src/plugin_host/lua_binding.h"
#include "src/plugin_host/request_opts.h"
#include "src/plugin_host/runtime.h"

namespace tessivar::plugin_host {

namespace {

namespace up = security::url_pattern;

struct FetchShared {
  FetchShared(std::vector<up::UrlPattern> p, std::chrono::milliseconds l, std::vector<std::string> resolve)
      : patterns(std::move(p)), client(/*direct=*/false, std::move(resolve)), limit(l) {}
  std::vector<up::UrlPattern> patterns;
  http::Client client;
  std::chrono::milliseconds limit{http::kTotalLimit};
};

// Redirects followed per fetch: the counter starts at 0, so the tenth redirect arrives with 9 and
// is followed, the eleventh arrives with 10 and fails. A fetch thus sends at most 11 requests.
constexpr int kMaxRedirects = 10;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The comparison is exact, so `name` must be in lower case, as the client stores names. When a
// header is repeated, its last value wins.
std::optional<std::string> header_value(const http::HeaderPairs& headers, std::string_view name) {
  std::optional<std::string> v;
  for (const auto& [k, val] : headers)
    if (k == name) v = val;
  return v;
}

// Drops credentials when a redirect leaves the origin they were meant for.
void strip_credentials(http::HeaderPairs& headers) {
  // Request headers keep the spelling the plug-in gave them, so names are lowered here before
  // comparing.
  std::erase_if(headers, [](const auto& h) {
    std::string k = h.first;
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k == "authorization" || k == "cookie" || k == "proxy-authorization";
  });
}

struct Job {
  std::shared_ptr<FetchShared> shared;
  up::ParsedUrl url;
  RequestOpts opts;
  bool streaming = false;
};

void run(const Job& job, Op& op) {
  const auto& client = job.shared->client;
  // One deadline covers all hops together: with a limit of 30 s, a first hop that takes 20 s
  // leaves 10 s for the rest.
  auto deadline = std::chrono::steady_clock::now() + job.shared->limit;
  up::ParsedUrl url = job.url;
  std::string method = job.opts.method;
  http::HeaderPairs headers = job.opts.headers;
  std::optional<std::string> body = job.opts.body;
  std::string buffer;
  http::Head final_head;
  bool capped = false;

  // Callers with callbacks get a Fail event; the others get a Done event whose closure returns the
  // error in place of results.
  auto fail = [&](std::string message) {
    if (job.streaming) op.post(Event{Event::Kind::Fail, {}, std::move(message), {}});
    else
      op.post(Event{Event::Kind::Done, {}, {}, [message = std::move(message)](lua_State*) -> std::expected<int, std::string> {
                      return std::unexpected(message);
                    }});
  };

  for (int redirects = 0;; ++redirects) {
    for (const auto& [k, v] : headers) {
      if (!http::valid_header_name(k) || !http::valid_header_value(v)) return fail("fetch: builder error");
    }
    // A permitted pattern may match a URL of another scheme, so the scheme is tested on its own,
    // for redirect targets as well.
    if (url.scheme != "http" && url.scheme != "https") return fail("fetch: builder error for url (" + url.normalized + ")");
    std::optional<std::string> location;
    int redirect_status = 0;
    // The outbound address rule of the program's other clients, at every connection of every hop.
    http::Request req{method, url.normalized, headers, body, deadline, delivery::outbound::connection_rule(url.normalized)};
    // A redirect with a Location is kept from the plug-in, and returning false drops its body.
    // Without a Location it is delivered like an ordinary answer.
    auto on_head = [&](http::Head& head) {
      if (is_redirect(head.status)) {
        location = header_value(head.headers, "location");
        redirect_status = head.status;
        if (location) return false;
      }
      if (job.streaming) return op.post_and_wait(Event{Event::Kind::Head, head, {}, {}});
      final_head = head;
      return true;
    };
    auto on_data = [&](std::string_view chunk) {
      if (job.streaming) return op.post_and_wait(Event{Event::Kind::Chunk, {}, std::string(chunk), {}});
      // Tested before appending, so the buffer never grows past 20,971,520 bytes and a body of
      // exactly that size passes. The flag is needed because perform reports a stop asked for by a
      // callback as success.
      if (buffer.size() + chunk.size() > kSugarBodyCap) {
        capped = true;
        return false;
      }
      buffer.append(chunk);
      return true;
    };
    auto result = client.perform(req, on_head, on_data, op.cancel_flag());
    // Comes before the outcome is looked at: a cancelled fetch posts nothing more, not even a
    // failure.
    if (op.cancelled()) return;
    if (!result) {
      if (result.error().stage == http::Failure::Stage::Send)
        return fail("fetch: error sending request for url (" + url.normalized + ")");
      return fail(std::string(job.streaming ? "fetch: chunk: " : "fetch: ") + "error decoding response body: " +
                  result.error().text);
    }
    if (location) {
      if (redirects >= kMaxRedirects) return fail("fetch: error following redirect for url (" + url.normalized + ")");
      // Location may be relative, so it is resolved against the URL of the current hop, not the
      // first one.
      auto next = up::resolve_url(url.normalized, *location);
      if (!next) return fail("fetch: error following redirect for url (" + url.normalized + ")");
      // A redirect is a request too: its target must be permitted like the first URL, and its
      // connection meets the address rule like the first.
      if (!up::matches_any(job.shared->patterns, *next))
        return fail("fetch: error following redirect for url (" + url.normalized + "): " + next->normalized +
                    " is not in plugin permissions.fetch");
      // 303 turns every method but HEAD into GET; 301 and 302 turn POST into GET.
      if ((redirect_status == 303 && method != "HEAD") || ((redirect_status == 301 || redirect_status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      // Going from https to http on the same host already counts as leaving the origin. The
      // headers stay stripped for later hops, even if one leads back to the first origin.
      if (next->scheme != url.scheme || next->host != url.host || next->port != url.port) strip_credentials(headers);
      url = std::move(*next);
      buffer.clear();
      continue;
    }
    break;
  }
  if (capped)
    return fail("fetch: response body exceeds 20 MB sugar-mode cap; use streaming form (on_chunk) for large responses");
  if (job.streaming) {
    op.post(Event{Event::Kind::End, {}, {}, {}});
    return;
  }
  auto push = [head = std::move(final_head), body = std::move(buffer)](lua_State* L) -> std::expected<int, std::string> {
    async_call::push_response_table(L, head.status, head.headers, body);
    return 1;
  };
  op.post(Event{Event::Kind::Done, {}, {}, std::move(push)});
}

std::expected<int, std::string> start_fetch(lua_State* L) {
  int nargs = lua_gettop(L);
  if (nargs == 0) return std::unexpected(std::string("fetch: missing required url argument"));
  // The exact type is tested, so a number is refused rather than converted to a string.
  if (lua_type(L, 1) != LUA_TSTRING)
    return std::unexpected("fetch: first arg must be a URL string, got " + std::string(lua::type_name(L, 1)));
  std::string_view url_text = lua::bytes(L, 1);
  if (!lua::utf8_error(url_text).empty()) return std::unexpected(std::string("fetch: url must be a UTF-8 string"));
  auto& shared = *static_cast<std::shared_ptr<FetchShared>*>(lua_touserdata(L, lua_upvalueindex(1)));
  auto parsed = up::parse_url(url_text);
  // The patterns see the parsed URL, and text that does not parse gets the same denial as a URL
  // outside the permissions.
  if (!parsed || !up::matches_any(shared->patterns, *parsed))
    return std::unexpected("fetch denied: " + std::string(url_text) + " is not in plugin permissions.fetch");
  auto opts = read_request_opts(L, "fetch");
  if (!opts) return std::unexpected(opts.error());
  auto method = normalize_method(opts->method);
  if (!method) return std::unexpected("fetch: invalid method: " + method.error());
  opts->method = *method;
  // Asked after the argument checks, so a bad call reports its own error even where the state
  // cannot wait.
  if (!Host::of(L).can_wait(L)) return -1;
  bool streaming = opts->callbacks.any();
  // Copied before `opts` is moved into the job, since async_call::start takes the callbacks
  // separately.
  auto callbacks = opts->callbacks;
  Job job{shared, std::move(*parsed), std::move(*opts), streaming};
  async_call::start(L, async_call::Flavor::Fetch, callbacks,
                    [job = std::move(job)](Op& op) { run(job, op); });
  return -2;
}

}  // namespace

// The global `tvr` table must exist before this runs. The shared state becomes upvalue 1, where
// start_fetch reads it, and the stack ends at its starting height.
void install_fetch(lua_State* L, std::vector<up::UrlPattern> patterns, std::chrono::milliseconds limit,
                   std::vector<std::string> resolve) {
  lua_getglobal(L, "tvr");
  auto shared = std::make_shared<FetchShared>(std::move(patterns), limit, std::move(resolve));
  push_owned(L, std::move(shared));
  lua_pushcclosure(L, async_call::entry<start_fetch>, 1);
  lua_setfield(L, -2, "fetch");
  lua_pop(L, 1);
}

}  // namespace tessivar::plugin_host
