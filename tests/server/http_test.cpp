// The server over real sockets: routing answers, guards, body limits, HEAD, keep-alive, shutdown.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/server/dispatch.h"
#include "support/test_server.h"
#include "ymradb/util/log.h"

using test_http::Answer;
using test_http::Connection;
using test_http::exchange;
using test_http::TestServer;

namespace {

// The path is looked up before any guard runs: a foreign Origin, which a guarded path refuses with
// 403, gets a plain 404 here. A trailing slash makes another path, so "/api/v1/settings/" is
// unknown although "/api/v1/settings" is served.
TEST(HttpServer, UnknownPathsAnswer404WithoutAnyGuard) {
  TestServer s;
  for (auto path : {"/api/v1/nothing", "/api/v1/settings/", "/nope"}) {
    auto a = s.get(path, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "");
  }
}

// A known path asked with a method it does not serve runs its guards first and only then tells its
// methods. Three PATCH requests show the order: origin and token together reach the 405, a foreign
// origin stops at the origin guard, and an accepted origin without a token stops at the token
// guard.
TEST(HttpServer, MethodNotAllowedListsMethodsAfterTheGroupsGuard) {
  TestServer s;
  auto a = exchange(s.port, "PATCH", "/api/v1/destinations",
                    {{"Origin", s.origin()}, {"Authorization", "Bearer " + s.page_token()}});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.header("allow"), "GET,HEAD,POST");
  auto foreign = exchange(s.port, "PATCH", "/api/v1/destinations", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "Origin not in accept list");
  // The path's strictest guard: here the token guard.
  auto tokenless = exchange(s.port, "PATCH", "/api/v1/destinations", {{"Origin", s.origin()}});
  EXPECT_EQ(tokenless.status, 403);
  // A read-only path has no guard in front of its 405.
  auto ro = exchange(s.port, "DELETE", "/api/v1/sessions/list", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(ro.status, 405);
  EXPECT_EQ(ro.header("allow"), "GET,HEAD");
  // A path can be known without serving GET: this one answers 405, not the 404 of an unknown path.
  EXPECT_EQ(s.get("/api/v1/screenshots/latest").status, 405);
}

// Both guards refuse with 403, so the status alone does not tell which one spoke; the checks
// compare the body text for that.
TEST(HttpServer, GuardsOfEachGroup) {
  TestServer s;
  // B: the origin guard.
  EXPECT_EQ(s.get("/api/v1/settings", {{"Origin", s.origin()}}).status, 200);
  EXPECT_EQ(s.get("/api/v1/settings").status, 200);  // no Origin: the Host names this server
  // Browsers send the literal text "null" for an opaque origin. It is refused with a text of its
  // own, apart from the one for a foreign origin.
  auto refused = s.get("/api/v1/settings", {{"Origin", "null"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "null Origin not accepted");
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  // Only the first of repeated headers counts.
  EXPECT_EQ(s.get("/api/v1/settings", {{"Origin", s.origin()}, {"Origin", "http://evil.example"}}).status, 200);
  // With the foreign value in front, the accepted one behind it does not help. Together with the
  // opposite order above, this pins down that the first value decides, not the last and not just
  // any match.
  EXPECT_EQ(s.get("/api/v1/settings", {{"Origin", "http://evil.example"}, {"Origin", s.origin()}}).status, 403);
  // An empty Host and no Origin leave the guard nothing to judge by. A missing Origin alone is
  // accepted, as the plain request above shows, because the Host then stands in for it.
  auto no_headers = s.get("/api/v1/settings", {{"Host", ""}});
  EXPECT_EQ(no_headers.status, 403);
  EXPECT_EQ(no_headers.body, "missing Origin and Host headers");
  // C: the origin guard first, then the token guard.
  auto foreign = exchange(s.port, "POST", "/api/v1/shutdown", {{"Origin", "http://evil.example"}});
  // This request lacks a token as well, yet the text is the origin guard's, which proves that
  // guard comes first.
  EXPECT_EQ(foreign.body, "Origin not in accept list");
  auto no_token = exchange(s.port, "POST", "/api/v1/shutdown", {{"Origin", s.origin()}});
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(no_token.body, "dangerous endpoint requires plugin token or --unsafe-allow-unsigned-plugins");
  // Neither refused request has led to an exit.
  EXPECT_TRUE(s.exit_codes->get().empty());
}

// The Host check also covers read-only routes, which have no origin guard. A Host passes when it
// is a loopback name, in IPv4, "localhost" or bracketed IPv6 form, together with this server's own
// port.
TEST(HttpServer, HostHeaderMustNameTheLoopbackServerOnEveryRoute) {
  TestServer s;
  std::string port = std::to_string(s.port);
  // Each value is wrong in a different way: a foreign name with the right port, a foreign name
  // with no port, and the right address with a port that is not the server's.
  for (std::string host : {"evil.example:" + port, std::string("evil.example"), std::string("127.0.0.1:1")}) {
    auto a = s.get("/api/v1/server/info", {{"Host", host}});
    EXPECT_EQ(a.status, 403) << host;
    EXPECT_EQ(a.body, "Host not in accept list");
  }
  // A rebinding page's own Origin is refused too, even with an accepted Origin.
  EXPECT_EQ(s.get("/api/v1/settings", {{"Host", "evil.example:" + port}, {"Origin", s.origin()}}).status, 403);
  for (std::string host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port})
    EXPECT_EQ(s.get("/api/v1/server/info", {{"Host", host}}).status, 200) << host;
  // Without a Host header the read-only routes still answer (as HTTP/1.0 clients send them).
  Connection c(s.port);
  // Written out by hand so that no Host line is sent at all; HTTP/1.0 does not demand one.
  c.send("GET /api/v1/server/info HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read_answer().status, 200);
}

TEST(HttpServer, HeadAnswersTheGetHeadersWithoutBody) {
  TestServer s;
  auto get = s.get("/api/v1/server/info");
  Connection c(s.port);
  c.send(test_http::request("HEAD", "/api/v1/server/info", s.port));
  // The reader must know that this answers a HEAD, or it would take Content-Length as a count of
  // bytes still to come and wait for them.
  auto head = c.read_answer(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length of the body that GET would send. The comparison relies on both
  // answers having the same size, so this route's body must not change in length between two
  // requests.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
  // Nothing follows the head: the next answer on the connection is the next request's.
  c.send(test_http::request("GET", "/api/v1/nothing", s.port));
  EXPECT_EQ(c.read_answer().status, 404);
}

// The path is logged, but everything after the "?" is replaced by a fixed mark, since a query may
// hold a token.
TEST(HttpServer, RequestLogLinesNeverShowTheQuery) {
  // The filter is opened to debug for the server's target before the request is made, so that its
  // log line reaches the capture.
  ymradb::log::set_filter("info,tessivar::server=debug");
  ymradb::log::Capture logs;
  TestServer s;
  s.get("/api/v1/server/info?token=SECRET-TOKEN-VALUE");
  // The usual filter is put back before the checks, because a failing ASSERT leaves the test at
  // once and would otherwise pass the debug filter on to later tests.
  ymradb::log::set_filter("info");
  auto lines = logs.find("/api/v1/server/info", "tessivar::server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "GET /api/v1/server/info?<redacted> 200");
  // The search goes over the records of every target, not just the request line, so that no other
  // message captured meanwhile may show the value either.
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("SECRET-TOKEN-VALUE"), std::string::npos);
}

// A request that cannot be parsed still gets a status before its connection is closed: 431 for a
// header of 100,000 bytes, 400 for a line that is not HTTP. Closing is needed because after such
// input the server cannot tell where a next request would begin.
TEST(HttpServer, UnreadableRequestsGetAnAnswer) {
  TestServer s;
  Connection big(s.port);
  big.send("GET /api/v1/server/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
           "\r\nX-Big: " + std::string(100'000, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.read_answer().status, 431);
  EXPECT_TRUE(big.wait_closed());
  Connection junk(s.port);
  junk.send("this is not http\r\n\r\n");
  EXPECT_EQ(junk.read_answer().status, 400);
  EXPECT_TRUE(junk.wait_closed());
}

TEST(HttpServer, HeadRefusalsCarryNoBody) {
  TestServer s;
  Connection c(s.port);
  c.send(test_http::request("HEAD", "/api/v1/settings", s.port, {{"Origin", "null"}}));
  auto a = c.read_answer(/*head_request=*/true);
  EXPECT_EQ(a.status, 403);
  // The length of the text a GET would be refused with: "null Origin not accepted" has 24
  // characters. It is announced but not sent, which the next request on the same connection
  // confirms.
  EXPECT_EQ(a.header("content-length"), "24");
  c.send(test_http::request("GET", "/api/v1/nothing", s.port));
  EXPECT_EQ(c.read_answer().status, 404);  // nothing of the refusal's text was left in between
}

TEST(HttpServer, KeepsConnectionsAlive) {
  TestServer s;
  Connection c(s.port);
  for (int i = 0; i < 3; ++i) {
    c.send(test_http::request("GET", "/api/v1/server/info", s.port));
    EXPECT_EQ(c.read_answer().status, 200);
  }
  // Requests sent back to back after bodies of known length, small and large: each body is read
  // to its length and no further.
  for (std::size_t size : {10, 3 << 20}) {
    // The sizes are 10 bytes and 3 MiB (3 << 20 = 3,145,728), so one body easily fits in a first
    // read with the head and the other takes many reads.
    const std::string body = R"({"level":"info","source":"t","message":")" + std::string(size, 'm') + R"("})";
    // Both requests go out in one send. If the server read too little of the body, the rest would
    // be parsed as the next request line; if it read too much, the GET would be swallowed and its
    // 200 would never come.
    c.send(test_http::request("POST", "/api/v1/debug/log", s.port,
                              {{"Origin", s.origin()}, {"Content-Type", "application/json"}}, body) +
           test_http::request("GET", "/api/v1/server/info", s.port));
    EXPECT_EQ(c.read_answer().status, 204) << size;
    EXPECT_EQ(c.read_answer().status, 200) << size;
  }
}

// The media type is compared without regard to case, parameters such as a charset are ignored, and
// a "+json" suffix counts as JSON. A missing Content-Type is refused just like a wrong one, with
// 415.
TEST(HttpServer, JsonBodiesNeedTheJsonContentType) {
  TestServer s;
  auto a = exchange(s.port, "POST", "/api/v1/settings", {{"Origin", s.origin()}, {"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(a.status, 415);
  EXPECT_EQ(a.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(exchange(s.port, "POST", "/api/v1/settings", {{"Origin", s.origin()}}, "{}").status, 415);
  for (auto ct : {"application/json", "application/json; charset=utf-8", "Application/JSON", "application/merge-patch+json"})
    EXPECT_EQ(exchange(s.port, "POST", "/api/v1/settings", {{"Origin", s.origin()}, {"Content-Type", ct}}, "{}").status,
              200)
        << ct;
  // A mere prefix match is not enough, and a "json" subtype under "text" does not count either.
  EXPECT_FALSE(tessivar::server::is_json_content_type("application/jsonx"));
  EXPECT_FALSE(tessivar::server::is_json_content_type("text/json"));
}

// The bound is inclusive: 50 * 1024 * 1024 = 52,428,800 bytes pass and one more is refused. It
// holds both for a length known from the headers and for a chunked body whose length shows only as
// it arrives.
TEST(HttpServer, BodyLimitIsExactlyFiftyMebibytes) {
  TestServer s;
  const std::size_t limit = 52'428'800;
  // The JSON around the filler takes 8 bytes, six in front ({"x":") and two behind ("}), so the
  // filler is limit - 8 long and the whole body is exactly at the limit.
  std::string body = "{\"x\":\"" + std::string(limit - 8, 'a') + "\"}";
  ASSERT_EQ(body.size(), limit);
  {
    Connection at_limit(s.port);
    at_limit.set_timeout(std::chrono::seconds(120));
    at_limit.send(test_http::request("POST", "/api/v1/debug/log", s.port,
                                     {{"Origin", s.origin()}, {"Content-Type", "application/json"}}, body));
    EXPECT_EQ(at_limit.read_answer().status, 204);
  }

  // One byte more, announced by Content-Length: refused before the body is read.
  Connection c(s.port);
  // Only the head is sent, with a Content-Length set by hand. No body byte follows, so a server
  // that waited for the body before judging its size would never answer.
  c.send(test_http::request("POST", "/api/v1/settings", s.port,
                            {{"Origin", s.origin()}, {"Content-Type", "application/json"},
                             {"Content-Length", std::to_string(limit + 1)}},
                            "", /*with_length=*/false));
  auto a = c.read_answer();
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "Failed to buffer the request body: length limit exceeded");

  // The same with a chunked body that grows past the limit.
  Connection chunked(s.port);
  chunked.set_timeout(std::chrono::seconds(120));
  chunked.send(test_http::request("POST", "/api/v1/settings", s.port,
                                  {{"Origin", s.origin()}, {"Content-Type", "application/json"},
                                   {"Transfer-Encoding", "chunked"}},
                                  "", false));
  std::string piece(1 << 20, 'a');
  char size[16];
  // A chunk starts with its size in hex: 1 << 20 gives "100000" and the line end, 8 characters,
  // which fits in the 16 of the buffer.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  bool answered = false;
  // Fifty pieces of 1 MiB reach the limit exactly and the 51st passes it, so 60 are more than
  // enough. The closing empty chunk is not sent: the refusal has to come while the body is still
  // open.
  for (int i = 0; i < 60 && !answered; ++i) {
    try {
      chunked.send(std::string(size) + piece + "\r\n");
    } catch (...) {
      answered = true;  // the server stopped reading
    }
  }
  // The answer is read even when a send has failed, since the server may have written its 413
  // before it stopped reading.
  auto b = chunked.read_answer();
  EXPECT_EQ(b.status, 413);
  EXPECT_EQ(b.body, "Failed to buffer the request body: length limit exceeded");
}

// The 60,000,000 bytes announced are more than the body limit, but this route takes no body, so
// the limit is not applied and the answer comes without waiting for them.
TEST(HttpServer, RoutesWithoutBodyAreNotLimited) {
  TestServer s;
  Connection c(s.port);
  c.send(test_http::request("GET", "/api/v1/server/info", s.port, {{"Content-Length", "60000000"}}, "", false));
  auto a = c.read_answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("connection"), "close");  // the unread body cannot be skipped
}

// The client holds its two body bytes back until the interim 100 arrives. A server that read the
// body first would leave both sides waiting for each other.
TEST(HttpServer, AnswersExpectContinueBeforeReadingTheBody) {
  TestServer s;
  Connection c(s.port);
  c.send(test_http::request("POST", "/api/v1/settings", s.port,
                            {{"Origin", s.origin()}, {"Content-Type", "application/json"},
                             {"Content-Length", "2"}, {"Expect", "100-continue"}},
                            "", false));
  EXPECT_EQ(c.read_answer().status, 100);
  c.send("{}");
  EXPECT_EQ(c.read_answer().status, 200);
}

// Follows one shutdown request to its end: the answer is sent, serving stops, the store is shut
// down once and the exit hook gets code 0. The two options let the request through the token guard
// without a token.
TEST(HttpServer, ShutdownStopsServingClosesTheDatabaseAndExits) {
  ymradb::log::Capture logs;
  TestServer::Options o;
  o.dev_mode = true;
  o.allow_unsigned = true;
  TestServer s(o);
  auto a = exchange(s.port, "POST", "/api/v1/shutdown", {{"Origin", s.origin()}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  s.server->wait();  // the graceful shutdown ran
  EXPECT_TRUE(s.server->stopped());
  // The exit code may be recorded a little after wait() returns, so it is polled for, at most 200
  // times 10 ms, or about two seconds.
  for (int i = 0; i < 200 && s.exit_codes->get().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.exit_codes->get(), std::vector<int>{0});
  EXPECT_EQ(s.store->shutdown_count(), 1);
  EXPECT_THROW(Connection{s.port}, std::runtime_error);  // nothing listens any more

  auto recs = logs.records();
  // Finds the first record with this text and target, or -1. The target matters because the same
  // "shutdown requested via API" text is logged under two of them.
  auto index_of = [&](std::string_view text, std::string_view target) {
    for (std::size_t i = 0; i < recs.size(); ++i)
      if (recs[i].message == text && recs[i].target == target) return static_cast<int>(i);
    return -1;
  };
  int api_line = index_of("shutdown requested via API", "tessivar::api");
  int future_line = index_of("shutdown requested via API", "tessivar");
  int graceful = index_of("tessivar shut down gracefully", "tessivar");
  int exiting = index_of("exiting process via shutdown API", "tessivar::api");
  // Once the first index is known to be 0 or more, each strict comparison below also proves that
  // its line exists, as a missing one would be -1.
  EXPECT_GE(api_line, 0);
  EXPECT_GT(future_line, api_line);
  EXPECT_GT(graceful, future_line);
  EXPECT_GT(exiting, graceful);
}

// The first server keeps its port taken while a second is started on it. The failure comes back as
// an error value, not an exception; its text and number 98 are those of Linux.
TEST(HttpServer, BindFailureNamesTheAddressAndCause) {
  TestServer s;
  tessivar::server::Runtime rt(1);
  auto state = tessivar::server::make_app_state({}).value();
  tessivar::server::ServerOptions o;
  o.listen = "127.0.0.1:" + std::to_string(s.port);
  auto r = tessivar::server::start(rt, state, tessivar::server::Router(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to bind to 127.0.0.1:" + std::to_string(s.port) + ": Address already in use (os error 98)");
}

}  // namespace

namespace {

// The exception leaves the handler without its responder having been called. The server answers
// 500 in its place, and the second request goes over the same connection to show that this one
// survives too.
TEST(HttpServer, AFailingHandlerAnswers500AndServingGoesOn) {
  tessivar::server::Runtime rt(2);
  auto state = tessivar::server::make_app_state({}).value();
  tessivar::server::Router router;
  router.add("GET", "/boom", tessivar::server::Group::ReadOnly, tessivar::server::BodyKind::None,
             [](tessivar::server::Request&, tessivar::server::Responder) { throw std::runtime_error("boom"); });
  router.add("GET", "/ok", tessivar::server::Group::ReadOnly, tessivar::server::BodyKind::None,
             [](tessivar::server::Request&, tessivar::server::Responder r) { r(tessivar::server::Response::empty(204)); });
  tessivar::server::ServerOptions o;
  // Port 0 lets the system pick a free port; the real one is read back from address() after the
  // start.
  o.listen = "127.0.0.1:0";
  auto server = tessivar::server::start(rt, state, std::move(router), o).value();
  auto port = server->address().port;
  Connection c(port);
  c.send(test_http::request("GET", "/boom", port));
  EXPECT_EQ(c.read_answer().status, 500);
  c.send(test_http::request("GET", "/ok", port));
  EXPECT_EQ(c.read_answer().status, 204);
  state.shutdown_requested->notify();
  server->wait();
}

// Heavy handlers run on the handler pool: however many of them wait, more than both pools have
// threads, a quick route still answers on the server's threads, and so does a heavy route whose
// answer is at hand; one whose answer is not waits for its handler.
TEST(HttpServer, QuickRoutesAnswerWhileHeavyHandlersHoldEveryThread) {
  namespace ts = tessivar::server;
  // Two server threads and three handler threads. The six heavy requests below are more than the
  // five together, so they would block everything if they could run on either pool.
  ts::Runtime rt(2, 3);
  auto state = ts::make_app_state({}).value();
  // One set_value() on the promise frees every handler waiting on the shared future, so the test
  // decides when the heavy work ends.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> waiting{0};
  ts::Router router;
  router.add("GET", "/heavy", ts::Group::ReadOnly, ts::BodyKind::None, [&](ts::Request&, ts::Responder r) {
    ++waiting;
    opened.wait();
    r(ts::Response::empty(204));
  });
  router.add("GET", "/quick", ts::Group::ReadOnly, ts::BodyKind::None,
             [](ts::Request&, ts::Responder r) { r(ts::Response::empty(204)); });
  router.mark_quick("GET", "/quick");
  // A heavy route whose answer may be at hand: "?kept" finds it on the server's threads, anything
  // else goes to its handler on the pool.
  std::atomic<int> handled{0};
  router.add("GET", "/kept", ts::Group::ReadOnly, ts::BodyKind::None, [&](ts::Request&, ts::Responder r) {
    ++handled;
    r(ts::Response::empty(204));
  });
  // Returning nullopt passes the request on to the route's handler, while a response ends it here
  // without the handler being run.
  router.answer_quickly_when("GET", "/kept", [](ts::Request& req) -> std::optional<ts::Response> {
    if (req.query() != "kept") return std::nullopt;
    return ts::Response::text(200, "kept");
  });
  ts::ServerOptions o;
  o.listen = "127.0.0.1:0";
  auto server = ts::start(rt, state, std::move(router), o).value();
  auto port = server->address().port;
  std::vector<std::unique_ptr<Connection>> heavy;
  // Each heavy request has its own connection, since requests sent on one connection are answered
  // in order and would queue behind the first.
  for (int i = 0; i < 6; ++i) {
    heavy.push_back(std::make_unique<Connection>(port));
    heavy.back()->send(test_http::request("GET", "/heavy", port));
  }
  // Every handler thread busy (where heavy handlers took the server's threads, only two get going).
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       waiting < 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Both stay 0 if a read times out. The exception is caught so that the test still gets to open
  // the gate; otherwise the heavy handlers would go on waiting.
  int quick = 0, kept = 0;
  try {
    Connection c(port);
    c.set_timeout(std::chrono::seconds(5));
    c.send(test_http::request("GET", "/quick", port));
    quick = c.read_answer().status;
    c.send(test_http::request("GET", "/kept?kept", port));
    kept = c.read_answer().status;
  } catch (const std::exception&) {
  }
  Connection unkept(port);
  unkept.send(test_http::request("GET", "/kept", port));
  gate.set_value();
  EXPECT_EQ(quick, 204);
  EXPECT_EQ(kept, 200);
  EXPECT_EQ(unkept.read_answer().status, 204);
  // Of the two "/kept" requests only the one without the query reached the handler.
  EXPECT_EQ(handled, 1);
  for (auto& c : heavy) EXPECT_EQ(c->read_answer().status, 204);
  state.shutdown_requested->notify();
  server->wait();
}

}  // namespace

namespace {

// GET is not served on this path, yet a caller learns that only after passing both guards. The
// second server, started with the options that waive the token, shows the 405 behind them.
TEST(HttpServer, DangerousPathsRunBothGuardsBeforeTheir405) {
  TestServer s;
  EXPECT_EQ(s.get("/api/v1/shutdown", {{"Origin", "http://evil.example"}}).body, "Origin not in accept list");
  EXPECT_EQ(s.get("/api/v1/shutdown", {{"Origin", s.origin()}}).body,
            "dangerous endpoint requires plugin token or --unsafe-allow-unsigned-plugins");
  TestServer::Options o;
  o.dev_mode = true;
  o.allow_unsigned = true;
  TestServer unsafe(o);
  auto a = unsafe.get("/api/v1/shutdown", {{"Origin", unsafe.origin()}});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.header("allow"), "POST");
}

// The 300 ms limit covers both a header left unfinished and a kept-alive connection on which no
// further request comes. An event stream opened alongside them must outlive it.
TEST(HttpServer, AClientThatStopsInsideItsHeadersIsClosedAfterTheTimeLimit) {
  TestServer::Options o;
  o.header_timeout = std::chrono::milliseconds(300);
  TestServer s(o);
  Connection partial(s.port);
  partial.send("GET /api/v1/server/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\nX-A");
  Connection idle(s.port);  // a kept-alive connection that sends nothing more
  idle.send(test_http::request("GET", "/api/v1/server/info", s.port));
  EXPECT_EQ(idle.read_answer().status, 200);
  Connection stream(s.port);
  stream.send(test_http::request("GET", "/api/v1/sessions/events", s.port));
  EXPECT_EQ(stream.read_answer(false, true).status, 200);

  // The wait of up to 5 seconds is far above the limit of 300 ms, which leaves room for a slow
  // machine.
  EXPECT_TRUE(partial.wait_closed(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(idle.wait_closed(std::chrono::milliseconds(5000)));
  // An event stream is no header read: it stays open and delivers.
  s.state.session_events.send({tessivar::server::SessionEvent::Kind::Created, "s-1"});
  auto event = stream.next_chunk();
  ASSERT_TRUE(event);
  EXPECT_NE(event->find("s-1"), std::string::npos);
  EXPECT_FALSE(stream.closed());
}

// A connection counts from the moment it is open, not from its first full request: three
// unfinished heads use up the limit of 3. The next two are answered 503 without having sent
// anything, and both refusals share a single log line.
TEST(HttpServer, ConnectionsOverTheLimitAreAnswered503AndLoggedOnce) {
  ymradb::log::Capture logs;
  TestServer::Options o;
  o.max_connections = 3;
  TestServer s(o);
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Connection>(s.port));
    held.back()->send("GET /api/v1/server/info HTTP/1.1\r\n");
  }
  for (int i = 0; i < 2; ++i) {
    Connection over(s.port);
    EXPECT_EQ(over.read_answer().status, 503);
    EXPECT_TRUE(over.wait_closed());
  }
  EXPECT_EQ(logs.find("connection limit of 3 reached; refusing new connections").size(), 1u);
  // Once one leaves, serving goes on.
  held.pop_back();
  int status = 0;
  // The place becomes free only when the server notices the closed connection, so a 503 may still
  // come for a while; up to 100 tries, 20 ms apart, are allowed.
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = s.get("/api/v1/server/info").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

}  // namespace

namespace {

// A body of declared length is read whole and exactly, whatever the buffer it lands in held
// before (a larger body's bytes), however it arrives, and with the next request's bytes left for
// the next request.
TEST(HttpServer, DeclaredBodiesAreReadExactlyIntoReusedBuffers) {
  using namespace tessivar::server;
  Runtime rt(2);
  auto state = make_app_state({}).value();
  Router router;
  // The handler sends back what it was given, so the answer shows exactly which bytes the server
  // took as the body.
  router.add("POST", "/echo", Group::ReadOnly, BodyKind::Bytes,
             [](Request& request, Responder respond) { respond(Response::text(200, request.body)); });
  ServerOptions o;
  o.listen = "127.0.0.1:0";
  auto server = start(rt, state, std::move(router), o).value();
  const auto port = server->address().port;
  // Repeats a run of 23 characters starting at the seed. Two seeds differ at every index, so a
  // byte left from an earlier body shows up: at index 0 the seed 'a' gives 'a' and 'b' gives 'b',
  // at index 22 they give 'w' and 'x'.
  auto pattern = [](std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
  };

  struct Case {
    const char* name;
    std::vector<std::string> bodies;  // sent on one connection, one after the other
    bool pipelined;                   // all requests in one send, before any answer is read
    std::size_t piece;                // 0: each request in one send; else in sends of this size
  };
  const std::vector<Case> cases = {
      {"a smaller body into the buffer of a larger one", {pattern(3 << 20, 'a'), pattern(3 << 19, 'b'), "x"}, false, 0},
      {"pipelined requests share the reads", {pattern(2 << 20, 'c'), "{}", pattern(5000, 'd')}, true, 0},
      {"a body in small pieces", {pattern(1 << 20, 'e'), pattern(70000, 'f')}, false, 4099},
      {"an empty body", {"", pattern(1 << 20, 'g')}, false, 0},
  };
  for (const auto& c : cases) {
    Connection conn(port);
    conn.set_timeout(std::chrono::seconds(60));
    std::string all;
    for (const auto& b : c.bodies) all += test_http::request("POST", "/echo", port, {}, b);
    if (c.pipelined) {
      conn.send(all);
      for (const auto& b : c.bodies) {
        auto a = conn.read_answer();
        EXPECT_EQ(a.status, 200) << c.name;
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
        // text.
        EXPECT_TRUE(a.body == b) << c.name << ": " << a.body.size() << " bytes echoed of " << b.size();
      }
      continue;
    }
    for (const auto& b : c.bodies) {
      // With piece 0 the step is the whole request and the loop runs once. With 4099 the cuts fall
      // at odd places in head and body, and substr() shortens the last piece to what is left.
      const std::string one = test_http::request("POST", "/echo", port, {}, b);
      for (std::size_t at = 0; at < one.size(); at += c.piece ? c.piece : one.size())
        conn.send(std::string_view(one).substr(at, c.piece ? c.piece : one.size()));
      auto a = conn.read_answer();
      EXPECT_EQ(a.status, 200) << c.name;
      EXPECT_TRUE(a.body == b) << c.name << ": " << a.body.size() << " bytes echoed of " << b.size();
    }
  }

  // A peer that ends before the declared length is refused, and the handler never runs.
  Connection cut(port);
  // Ten of the 100 announced bytes are sent. Then just the sending side is shut, so the server
  // sees the end of input while the refusal can still be read.
  cut.send(test_http::request("POST", "/echo", port, {{"Content-Length", "100"}}, "", false) + "0123456789");
  ::shutdown(cut.fd(), SHUT_WR);
  auto refused = cut.read_answer();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: partial message");

  state.shutdown_requested->notify();
  server->wait();
}

}  // namespace
