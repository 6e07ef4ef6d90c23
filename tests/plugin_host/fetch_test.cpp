/*
 * Checks tvr.fetch, the plug-in's access to outside addresses, against local servers that answer
 * according to the request path. The Fetch fixture grants a plug-in state the addresses of its own
 * server, and the tests run Lua snippets and compare the global r, the raised error or the
 * captured error stream. Without callbacks a call returns the whole response, up to a size cap;
 * with a callback in the options it streams and reports through on_response, on_chunk, on_complete
 * and on_error. Permissions, redirects and time limits are tested as well.
 */
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"
#include "peer.h"
#include "src/plugin_host/fetch.h"

using harness::Plugin;
using tessivar::plugin_host::PluginUrl;

namespace {

// A fetch target: /big/<n> answers n bytes, /chunked streams three pieces, /short promises more
// than it sends, /redirect/* redirect, everything else echoes the request.
peer::Handler target(std::uint16_t* other_port = nullptr) {
  // Copies the pointer, not the port behind it, so that variable must outlive the server using
  // this handler.
  return [other_port](const peer::Request& r, peer::Conn& c) {
    if (r.target.starts_with("/big/")) {
      c.respond(200, std::string(std::stoul(r.target.substr(5)), 'x'));
    } else if (r.target == "/chunked") {
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (const char* piece : {"one", "two", "three"}) {
        // Each chunk declares 3 bytes, so the piece is cut to fit and "three" goes out as "thr".
        // The pause after it lets the pieces arrive as separate chunks, which the streaming test
        // relies on.
        c.send("3\r\n" + std::string(piece).substr(0, 3) + "\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      c.send("0\r\nX-Trailer: t\r\n\r\n");
    } else if (r.target == "/slow") {
      // Sends half of the promised 8 bytes at once and the rest after 1.5 seconds, well past the
      // 300 ms and 200 ms limits used by the tests.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\npart");
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      c.send("rest");
    } else if (r.target == "/short") {
      // Delivers 10 of the 100 promised bytes and hangs up, so the client meets an incomplete
      // body.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
      c.close();
    } else if (r.target == "/redirect/inside") {
      c.respond(302, "", {{"Location", "/echo/after"}});
    } else if (r.target == "/redirect/outside") {
      // Reads the port when the request comes in; without one it points at port 1.
      c.respond(302, "", {{"Location", "http://127.0.0.1:" + std::to_string(other_port ? *other_port : 1) + "/x"}});
    } else if (r.target == "/headers") {
      c.respond(404, "missing",
                {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Utf8", "caf\xC3\xA9"}, {"X-Tab", "a\tb"}});
    } else {
      c.respond(200, r.method + " " + r.target + " ua=" + r.header("user-agent") + " x=" + r.header("x-a") +
                         " n=" + std::to_string(r.header_count("x-a")) + " body=" + r.body);
    }
  };
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The grant covers any path on this server's address and nothing else, so requests elsewhere
    // are denied.
    p = Plugin::build(harness::registered(), {server.url("/*")});
    ASSERT_TRUE(p.built.has_value()) << p.io->err;
  }
  std::string eval(const std::string& code) {
    // Resets r so that a value from an earlier snippet cannot be taken for this one's result.
    auto e = p.run("r = nil " + code);
    return e.empty() ? p.global("r") : e;
  }
  std::string url(std::string_view path) { return server.url(path); }

  peer::Server server{target()};
  Plugin p;
};

TEST_F(Fetch, ArgumentsAreCheckedInOrderBeforeAnyRequest) {
  std::string ok = "'" + url("/x") + "'";
  struct Case {
    std::string code;
    std::string error;
  } cases[] = {
      {"tvr.fetch()", "fetch: missing required url argument"},
      {"tvr.fetch(nil)", "fetch: first arg must be a URL string, got nil"},
      {"tvr.fetch(42)", "fetch: first arg must be a URL string, got integer"},
      {"tvr.fetch('\\255')", "fetch: url must be a UTF-8 string"},
      {"tvr.fetch('https://c.d/', 42)", "fetch denied: https://c.d/ is not in plugin permissions.fetch"},
      {"tvr.fetch('no url')", "fetch denied: no url is not in plugin permissions.fetch"},
      {"tvr.fetch(" + ok + ", 42)", "fetch: second arg must be a method string or opts table, got integer"},
      {"tvr.fetch(" + ok + ", '\\255')", "fetch: method must be a UTF-8 string"},
      {"tvr.fetch(" + ok + ", '')", "fetch: invalid method: invalid HTTP method"},
      {"tvr.fetch(" + ok + ", 'GET /')", "fetch: invalid method: invalid HTTP method"},
      {"tvr.fetch(" + ok + ", {method = {}})", "error converting Lua table to String (expected string or number)"},
      {"tvr.fetch(" + ok + ", {headers = 'x'})", "fetch: opts.headers must be a table, got string"},
      {"tvr.fetch(" + ok + ", {headers = {a = true}})", "error converting Lua boolean to String (expected string or number)"},
      {"tvr.fetch(" + ok + ", {body = 5})", "fetch: opts.body must be a string, got integer"},
      {"tvr.fetch(" + ok + ", {on_chunk = true})", "fetch: opts.on_chunk must be a function, got boolean"},
      {"tvr.fetch(" + ok + ", {body = 5, headers = 1, on_error = 1})", "fetch: opts.headers must be a table, got integer"},
  };
  // Several cases break two rules to fix the order: the address is checked against the permissions
  // before the second argument is looked at, and headers are checked before body and on_error.
  // Text that is no URL at all is reported as denied, not as malformed.
  for (const auto& c : cases) EXPECT_EQ(p.run(c.code), c.error) << c.code;
  // A refused call must not have reached the network, even where the address itself was permitted.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Fetch, WholeResponses) {
  // A whole response has no content_length field, so the list ends after three values.
  EXPECT_EQ(eval("local res = tvr.fetch('" + url("/a?q=1") + "') r = {res.status, res.ok, res.body, res.content_length}"),
            "[200,true,\"GET /a?q=1 ua=tessivar-plugin-host/0.11.1 x= n=0 body=\"]");
  EXPECT_EQ(eval("r = tvr.fetch('" + url("/m") + "', 'propfind').body"),
            "PROPFIND /m ua=tessivar-plugin-host/0.11.1 x= n=0 body=");
  // Lua does not fix the order in which table keys are visited, so either x-a value may come
  // first. The snippet therefore strips the value and checks the count of 2. A User-Agent given by
  // the plug-in replaces the default one.
  EXPECT_EQ(eval("r = tvr.fetch('" + url("/p") +
                 "', {method = 'post', body = 'hi', headers = {['User-Agent'] = 'mine', ['x-a'] = 1, ['X-A'] = 2}}).body:gsub(' x=%d', '')"),
            "POST /p ua=mine n=2 body=hi");
  EXPECT_EQ(eval("r = tvr.fetch('" + url("/n") + "', {}).body"), "GET /n ua=tessivar-plugin-host/0.11.1 x= n=0 body=");
  // Of the two cookies the later one remains, the value with non-ASCII bytes is left out, and a
  // tab is allowed.
  EXPECT_EQ(eval("local res = tvr.fetch('" + url("/headers") +
                 "') r = {res.status, res.ok, res.headers['set-cookie'], res.headers['x-utf8'] == nil, res.headers['x-tab']}"),
            "[404,false,\"b=2\",true,\"a\\tb\"]");
}

TEST_F(Fetch, SugarBodyCap) {
  const auto cap = tessivar::plugin_host::kSugarBodyCap;
  // The cap is inclusive: a body of exactly this size passes, and one byte more fails.
  EXPECT_EQ(eval("r = #tvr.fetch('" + url("/big/" + std::to_string(cap)) + "').body"), std::to_string(cap));
  EXPECT_EQ(eval("r = tvr.fetch('" + url("/big/" + std::to_string(cap + 1)) + "')"),
            "fetch: response body exceeds 20 MB sugar-mode cap; use streaming form (on_chunk) for large responses");
  // The streaming form has no cap.
  EXPECT_EQ(eval("local n = 0 tvr.fetch('" + url("/big/" + std::to_string(cap + 1)) +
                 "', {on_chunk = function(c) n = n + #c end}) r = n"),
            std::to_string(cap + 1));
}

TEST_F(Fetch, FailuresOfTheExchange) {
  auto port = std::to_string(peer::closed_port());
  auto refused = "http://127.0.0.1:" + port + "/";
  auto q = Plugin::build(harness::registered(), {"http://127.0.0.1:" + port + "/*"});
  ASSERT_TRUE(q.built.has_value());
  EXPECT_EQ(q.run("tvr.fetch('http://127.0.0.1:" + port + "')"), "fetch: error sending request for url (" + refused + ")");
  // Any callback selects the streaming form, where a failed exchange is not raised as a Lua error.
  // Without on_error it goes to the error stream.
  EXPECT_EQ(q.run("r = tvr.fetch('" + refused + "', {on_response = function() error('no') end})"), "");
  EXPECT_EQ(q.io->take_err(), "[plugin] fetch: fetch: error sending request for url (" + refused + ") (no on_error registered)\n");
  EXPECT_EQ(q.run("tvr.fetch('" + refused + "', {on_error = function(m) got = m end})"), "");
  EXPECT_EQ(q.global("got"), "fetch: error sending request for url (" + refused + ")");
  // An error thrown by on_error itself is logged too, and the hook still ends normally.
  EXPECT_EQ(q.run("tvr.fetch('" + refused + "', {on_error = function(m) error('again') end})"), "");
  EXPECT_EQ(q.io->take_err(), "[plugin] fetch on_error threw: test:1: again\n");

  // A body that ends early: on_error, and no on_complete.
  EXPECT_EQ(eval("local seen = {} tvr.fetch('" + url("/short") +
                 "', {on_chunk = function(c) seen[#seen + 1] = 'chunk' end, on_complete = function() seen[#seen + 1] = "
                 "'complete' end, on_error = function(m) seen[#seen + 1] = m:sub(1, 37) end}) r = seen"),
            "[\"chunk\",\"fetch: chunk: error decoding response\"]");
}

TEST_F(Fetch, StreamedResponses) {
  // The head arrives before any body, so h.body is nil, as is content_length for a chunked answer.
  // Each throwing on_chunk is logged and the next piece is still delivered. The call itself
  // returns nothing.
  EXPECT_EQ(eval("local seen = {} local res = tvr.fetch('" + url("/chunked") +
                 "', {on_response = function(h) seen[#seen + 1] = h.status .. ':' .. tostring(h.content_length) .. ':' .. tostring(h.body) end,"
                 " on_chunk = function(c) seen[#seen + 1] = c error('bad ' .. c) end,"
                 " on_complete = function() seen[#seen + 1] = 'done' end}) seen[#seen + 1] = tostring(res) r = seen"),
            "[\"200:nil:nil\",\"one\",\"two\",\"thr\",\"done\",\"nil\"]");
  EXPECT_EQ(p.io->take_err(),
            "[plugin] on_chunk threw: test:1: bad one\n[plugin] on_chunk threw: test:1: bad two\n"
            "[plugin] on_chunk threw: test:1: bad thr\n");
  EXPECT_EQ(eval("local n tvr.fetch('" + url("/big/10") + "', {on_response = function(h) n = h.content_length end}) r = n"), "10");
  // Only on_error: the body is read and dropped, the call gives nil.
  EXPECT_EQ(eval("r = {tvr.fetch('" + url("/big/10") + "', {on_error = print})}"), "{}");
  // A callback may itself wait on the network.
  EXPECT_EQ(eval("local inner tvr.fetch('" + url("/big/3") + "', {on_complete = function() inner = tvr.fetch('" +
                 url("/big/2") + "').body end}) r = inner"),
            "xx");
}

TEST_F(Fetch, RedirectTargetsAreCheckedToo) {
  peer::Server other{target()};
  std::uint16_t other_port = other.port();
  // Takes the address of other_port, which is declared earlier and therefore outlives this server.
  peer::Server redirecting{target(&other_port)};
  auto q = Plugin::build(harness::registered(), {redirecting.url("/*")});
  ASSERT_TRUE(q.built.has_value());
  // The relative redirect stays on the permitted address, so it is followed and the plug-in sees
  // just the final answer.
  EXPECT_EQ(q.run("r = tvr.fetch('" + redirecting.url("/redirect/inside") + "').body"), "");
  EXPECT_EQ(q.global("r"), "GET /echo/after ua=tessivar-plugin-host/0.11.1 x= n=0 body=");
  EXPECT_EQ(q.run("r = tvr.fetch('" + redirecting.url("/redirect/outside") + "')"),
            "fetch: error following redirect for url (" + redirecting.url("/redirect/outside") + "): " + other.url("/x") +
                " is not in plugin permissions.fetch");
  // Shows that the target was refused before a request was sent to it, not after its answer came
  // back.
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(Fetch, TheTotalLimitCoversCallbacksAndTheWholeBody) {
  // Cuts the limit for the whole exchange to 300 ms, while the hook may run for 60 seconds, so it
  // is the request limit that ends these calls.
  auto q = Plugin::build(harness::registered(), {server.url("/*")}, {}, {}, ymradb::util::system_clock(),
                         PluginUrl{"p1", "run", {}}, std::chrono::milliseconds(300));
  ASSERT_TRUE(q.built.has_value());
  EXPECT_EQ(q.run("local seen = {} tvr.fetch('" + url("/slow") +
                  "', {on_chunk = function(c) seen[#seen + 1] = c end, on_complete = function() seen[#seen + 1] = 'done' end,"
                  " on_error = function(m) seen[#seen + 1] = m:sub(1, 14) end}) r = seen"),
            "");
  // The first half is delivered before the limit strikes; then on_error runs in place of
  // on_complete.
  EXPECT_EQ(q.global("r"), "[\"part\",\"fetch: chunk: \"]");
  EXPECT_EQ(q.run("tvr.fetch('" + url("/slow") + "')").substr(0, 36), "fetch: error decoding response body:");
}

TEST_F(Fetch, WaitsInsideThePluginsOwnCoroutinesAndHonoursTheHookDeadline) {
  // The wait for the network happens inside a coroutine the plug-in made itself. It must not
  // surface as a yield to the caller of co, which should receive just the finished body.
  EXPECT_EQ(eval("local co = coroutine.wrap(function() return tvr.fetch('" + url("/big/4") + "').body end) r = co()"), "xxxx");
  // A hook past its deadline is abandoned; the state stays usable.
  EXPECT_EQ(p.run("tvr.fetch('" + url("/slow") + "')", std::chrono::milliseconds(200)), "<timeout>");
  EXPECT_EQ(eval("r = tvr.fetch('" + url("/big/1") + "').body"), "x");
}

}  // namespace
