// Direct delivery over HTTP: the outbound policy, the request as the caller built it, the answer
// decoded; local programs with their outputs.
#include "support/no_proxy.h"
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/security/launch_secret.h"
#include "support/http_peer.h"
#include "support/test_server.h"

using nlohmann::json;
using test_http::Answer;
using test_http::HttpPeer;
using test_http::PeerReply;
using test_http::PeerRequest;
using test_http::TestServer;

namespace {


// Drives the delivery routes of a test server: HTTP requests go out to a local peer that records
// what arrives, and commands run as real child processes. A test first trades the launch secret
// for a session token, then sends that token with each delivery. For HTTP, the peer's address has
// to be routed and let through in the server's outbound settings before the first delivery. The
// route's own status and the peer's status are separate: the latter travels inside the JSON
// answer.
std::string mint(TestServer& s) {
  auto a = s.post_json("/api/v1/_session/issue", R"({"subject":"ui-page"})",
                       {{"X-Tessivar-Launch-Secret", tessivar::security::launch_secret::to_hex(*s.state.launch_secret)}});
  return json::parse(a.body).at("token").get<std::string>();
}

Answer deliver(TestServer& s, const std::string& token, std::string_view route, const json& body) {
  return s.post_json(route, body.dump(), {{"Authorization", "Bearer " + token}});
}

// Fills in all four fields, since the route refuses a body without headers. The method is passed
// on as written, so tests can try odd spellings.
json http_body(std::string url, std::string method = "POST", json headers = json::object(), std::string body = "") {
  return {{"url", std::move(url)}, {"method", std::move(method)}, {"headers", std::move(headers)}, {"body", std::move(body)}};
}

// The peer listens on 127.0.0.2 and is reached as hook.test: only that address is let through.
struct Hook {
  // The handler reads this field at each request, so assigning hook.reply changes the next answer.
  // It is declared before the peer that uses it.
  PeerReply reply{404, "nothing here", "text/plain"};
  HttpPeer peer{[this](const PeerRequest&) { return reply; }, false, "127.0.0.2"};
  std::string url(std::string_view path) const { return "http://hook.test:" + std::to_string(peer.port()) + std::string(path); }
  void route(TestServer& s) const {
    // Entries have the form host:port:address, so hook.test reaches the peer without a real name
    // lookup.
    s.state.outbound->http.resolve = {"hook.test:" + std::to_string(peer.port()) + ":127.0.0.2"};
    s.state.outbound->trusted_addresses = {"127.0.0.2"};
  }
};

TEST(DeliverHttp, SendsTheCallersRequestAndAnswersAnyStatus) {
  TestServer s;
  Hook hook;
  hook.route(s);
  const auto token = mint(s);
  auto a = deliver(s, token, "/api/v1/deliver/http",
                   http_body(hook.url("/in?x=1"), "post", {{"X-Custom", "v"}, {"content-type", "text/x"}}, "payload"));
  ASSERT_EQ(a.status, 200) << a.body;
  // The peer's 404 is a successful delivery: the route answers 200 and carries the 404 in its
  // body.
  EXPECT_EQ(a.body, R"({"status":404,"body":"nothing here"})");
  auto req = hook.peer.requests().at(0);
  // The method was given as "post", so it is put in upper case before it is sent.
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/in?x=1");
  EXPECT_EQ(req.body, "payload");
  EXPECT_EQ(req.header("X-Custom"), "v");
  EXPECT_EQ(req.header("Content-Type"), "text/x");
  // Headers an HTTP client might add by itself must not reach the peer.
  EXPECT_FALSE(req.has_header("Expect"));
  EXPECT_FALSE(req.has_header("Accept"));

  // Nothing added: no Content-Type when the caller gives none; an empty body still goes out.
  a = deliver(s, token, "/api/v1/deliver/http", http_body(hook.url("/"), "PUT"));
  ASSERT_EQ(a.status, 200);
  req = hook.peer.requests().at(1);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_FALSE(req.has_header("Content-Type"));

  // Byte E9 is é in ISO-8859-1 and is decoded as such when the charset says so. Without a charset
  // the body is read as UTF-8, where a lone E9 is invalid and becomes U+FFFD.
  hook.reply = {200, "caf\xe9", "text/plain; charset=ISO-8859-1"};
  a = deliver(s, token, "/api/v1/deliver/http", http_body(hook.url("/"), "GET"));
  EXPECT_EQ(json::parse(a.body)["body"], "caf\u00e9");
  hook.reply = {200, "caf\xe9", "text/plain"};
  a = deliver(s, token, "/api/v1/deliver/http", http_body(hook.url("/"), "DELETE"));
  EXPECT_EQ(json::parse(a.body)["body"], "caf\uFFFD");
}

TEST(DeliverHttp, PolicyMethodHeadersAndConnectionChecks) {
  TestServer s;
  Hook hook;
  hook.route(s);
  const auto token = mint(s);
  // The policy runs before the method is looked at.
  auto a = deliver(s, token, "/api/v1/deliver/http", http_body(s.origin() + "/api/v1/shutdown", "HEAD"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "outbound URL targets a denied range");
  a = deliver(s, token, "/api/v1/deliver/http", http_body("ftp://example.com/"));
  EXPECT_EQ(a.body, "only http/https outbound URLs are permitted");
  // The message shows HEAD for "Head": the method is put in upper case before it is checked.
  a = deliver(s, token, "/api/v1/deliver/http", http_body(hook.url("/"), "Head"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "unsupported HTTP method: HEAD");
  // A line break inside a header value would start a second header, so the request fails with 502.
  a = deliver(s, token, "/api/v1/deliver/http", http_body(hook.url("/"), "POST", {{"X-A", "v\r\nX-Injected: 1"}}));
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.body.starts_with("HTTP request failed: ")) << a.body;

  // A redirect to this machine's loopback is refused at the connection, like a name that would
  // resolve there.
  HttpPeer inner([](const PeerRequest&) { return PeerReply{200, "secret"}; });
  hook.reply = {302, "", "text/plain", {{"Location", inner.url("/api/v1/shutdown")}}};
  a = deliver(s, token, "/api/v1/deliver/http", http_body(hook.url("/"), "GET"));
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.body.starts_with("HTTP request failed: ")) << a.body;
  // The error alone could come from a later step. An empty request list shows that the inner peer
  // was not asked at all.
  EXPECT_TRUE(inner.requests().empty());
  // A name that resolves to loopback.
  s.state.outbound->http.resolve.push_back("sneaky.test:" + std::to_string(inner.port()) + ":127.0.0.1");
  a = deliver(s, token, "/api/v1/deliver/http",
              http_body("http://sneaky.test:" + std::to_string(inner.port()) + "/", "GET"));
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(inner.requests().empty());

  // The headers field is missing, which is a malformed body (422). The next request is complete
  // but carries no token (403).
  a = deliver(s, token, "/api/v1/deliver/http", json{{"url", hook.url("/")}, {"method", "GET"}, {"body", ""}});
  EXPECT_EQ(a.status, 422);
  a = s.post_json("/api/v1/deliver/http", http_body(hook.url("/")).dump());
  EXPECT_EQ(a.status, 403);
}

TEST(DeliverCommand, OutputsExitCodesAndRefusals) {
  TestServer s;
  const auto token = mint(s);
  auto a = deliver(s, token, "/api/v1/deliver/command",
                   json{{"command", "sh"}, {"args", {"-c", "cat; printf '\\377' >&2; exit 3"}}, {"stdin", "in put"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"stdout\":\"in put\",\"stderr\":\"\uFFFD\",\"exit_code\":3}");
  // The shell kills itself by signal, so there is no exit code to report and the field is null.
  a = deliver(s, token, "/api/v1/deliver/command", json{{"command", "sh"}, {"args", {"-c", "kill -9 $$"}}, {"stdin", nullptr}});
  EXPECT_EQ(a.body, R"({"stdout":"","stderr":"","exit_code":null})");
  a = deliver(s, token, "/api/v1/deliver/command", json{{"command", "no-such-program-here"}, {"args", json::array()}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "failed to spawn command: No such file or directory (os error 2)");
  // args must be an array, while stdin may be null or left out, as the calls above show.
  a = deliver(s, token, "/api/v1/deliver/command", json{{"command", "true"}, {"args", nullptr}});
  EXPECT_EQ(a.status, 422);
}

}  // namespace
