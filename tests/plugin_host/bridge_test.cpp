/*
 * Checks the calls through which a Lua plug-in reaches the main application: tvr.tessivarFetch,
 * tvr.session and tvr.config. The Bridge fixture points a plug-in state at a local fake server
 * through two environment settings, runs Lua snippets, compares the global r or the error text,
 * and then looks at what the server recorded. The first call makes a handshake that sends the
 * launch secret and brings back a token, which later calls carry. Two plain tests call the C++
 * helpers directly, and the last test repeats the handshake against a real test server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "peer.h"
#include "src/plugin_host/tessivar_api.h"
#include "src/security/launch_secret.h"
#include "support/test_server.h"

using harness::Plugin;
namespace api = tessivar::plugin_host::tessivar_api;

namespace {

// A stand-in main application: mints numbered tokens, refuses scripted requests, and serves the
// session and configuration routes the plug-in host calls.
struct MainApp {
  std::mutex mutex;
  // Counts the handshakes answered so far; it is also the number inside the newest token.
  int issued = 0;
  std::string token;
  // How many authorized requests are still to be refused with refuse_status and refuse_text.
  // Handshakes do not use it up, because they are answered earlier in handle.
  int refuse_next = 0;
  int refuse_status = 401;
  std::string refuse_text = "invalid or expired plugin token";
  std::vector<std::string> handshakes;  // the bodies
  std::vector<std::string> secrets;     // the launch-secret header of each handshake

  // The handler captures this, so the object must stay where it was built. As the last member, the
  // server is constructed after the state its handler uses and destroyed before it.
  peer::Server server{[this](const peer::Request& r, peer::Conn& c) { handle(r, c); }};

  void handle(const peer::Request& r, peer::Conn& c) {
    // Held for the whole request, so requests are answered one after another and issue_count
    // cannot read a half-made change.
    std::lock_guard l(mutex);
    if (r.target == "/api/v1/plugin/issue-token") {
      handshakes.push_back(r.body);
      secrets.push_back(r.header("x-tessivar-launch-secret"));
      // A new handshake replaces the token: the first gives tok-1, the second tok-2, and from then
      // on tok-1 fails the authorization check below.
      token = "tok-" + std::to_string(++issued);
      c.respond(200, "{\"token\":\"" + token + "\",\"plugin_id\":\"p1\",\"ttl_secs\":86400}");
      return;
    }
    // Comes before the scripted refusals, so a request with an outdated token gets its 401 without
    // using up refuse_next.
    if (r.header("authorization") != "Bearer " + token) return c.respond(401, "unauthorized");
    if (refuse_next > 0) {
      --refuse_next;
      return c.respond(refuse_status, refuse_text);
    }
    if (r.target == "/api/v1/sessions/s1/meta") return c.respond(200, "{\"id\":\"s1\",\"comments\":[]}");
    // Has to follow the exact match for s1, whose target ends with /meta as well.
    if (r.target.ends_with("/meta")) return c.respond(404, "session not found");
    if (r.target == "/api/v1/sessions/list") return c.respond(200, "[{\"id\":\"s2\"},{\"id\":\"s1\"}]");
    if (r.target.ends_with("/enrich")) {
      // A JSON null is what arrives when the plug-in calls enrich without a patch.
      if (r.body == "null") return c.respond(422, "Failed to deserialize the JSON body into the target type: invalid type: null");
      return c.respond(200, "");
    }
    if (r.target == "/api/v1/plugins/npm/p1/config") {
      if (r.method == "PUT") return c.respond(200, "");
      return c.respond(200, "{\"api_key\":\"--------\",\"n\":1}");
    }
    if (r.target == "/empty") return c.respond(204, "");
    if (r.target == "/stream") {
      // Sent raw as one chunk of 5 bytes and the closing empty chunk. There is no Content-Length,
      // so the plug-in should see a nil content_length.
      c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
      return;
    }
    // Echoes the request so that a test can check from the body what was sent; n counts the
    // Authorization headers. The repeated X-Twice and the non-ASCII X-Bin exercise the conversion
    // of headers to a Lua table.
    c.respond(200, r.method + " " + r.target + " auth=" + r.header("authorization") + " n=" +
                       std::to_string(r.header_count("authorization")) + " ct=" + r.header("content-type") +
                       " body=" + r.body,
              {{"X-Twice", "1"}, {"X-Bin", "\x80"}, {"X-Twice", "2"}});
  }
  std::string base() { return server.url(""); }
  int issue_count() {
    std::lock_guard l(mutex);
    return issued;
  }
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directory.
    dir = std::filesystem::temp_directory_path() /
          ("tvr-bridge-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the secret is on disk before
    // the plug-in state is built.
    std::ofstream(dir / "launch-secret") << std::string(64, 'c');
    // The base address is given with a trailing slash on purpose. The targets echoed in the tests
    // have a single leading slash, so the join must not double it.
    p = Plugin::build(harness::registered(), {}, {{"TESSIVAR_API_BASE", app.base() + "/"}, {"TESSIVAR_DATA_DIR", dir.string()}});
    ASSERT_TRUE(p.built.has_value()) << p.io->err;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Clears r first, so a value left by an earlier snippet cannot pass for a new result. Errors
  // come back through the same string, which lets one comparison cover success and failure.
  std::string eval(const std::string& code) {
    auto e = p.run("r = nil " + code);
    return e.empty() ? p.global("r") : e;
  }

  // Declared before p, so the plug-in state is destroyed while the server still exists.
  MainApp app;
  std::filesystem::path dir;
  Plugin p;
};

TEST_F(Bridge, TokenIsObtainedOnceAndReused) {
  EXPECT_EQ(eval("r = tvr.tessivarFetch('/api/v1/x').body"), "GET /api/v1/x auth=Bearer tok-1 n=1 ct= body=");
  // The plug-in's own authorization header is sent beside the bridge's, hence n=2, yet the server
  // still reads the bearer token as the value. The lower-case method goes out as POST.
  EXPECT_EQ(eval("r = tvr.tessivarFetch('/api/v1/y', {method = 'post', body = '{}', headers = {['content-type'] = "
                 "'application/json', authorization = 'mine'}}).body"),
            "POST /api/v1/y auth=Bearer tok-1 n=2 ct=application/json body={}");
  EXPECT_EQ(app.issue_count(), 1);
  ASSERT_EQ(app.handshakes.size(), 1u);
  // The state was built with an empty signature envelope, so the body holds the id and no manifest
  // fields.
  EXPECT_EQ(app.handshakes[0], "{\"plugin_id\":\"p1\"}");
  EXPECT_EQ(app.secrets[0], std::string(64, 'c'));
}

TEST_F(Bridge, RefusedTokenIsRenewedOnce) {
  // 401, then a fresh handshake and a second attempt.
  EXPECT_EQ(eval("r = tvr.tessivarFetch('/a').status"), "200");
  app.refuse_next = 1;
  EXPECT_EQ(eval("r = tvr.tessivarFetch('/a').body"), "GET /a auth=Bearer tok-2 n=1 ct= body=");
  // Two refusals: the second is the answer, no third attempt.
  app.refuse_next = 2;
  // The first 401 leads to tok-3, and the retry with tok-3 is refused too, so the plug-in receives
  // that second 401 as a normal result and no error is raised.
  EXPECT_EQ(eval("local res = tvr.tessivarFetch('/a') r = {res.status, res.ok}"), "[401,false]");
  EXPECT_EQ(app.issue_count(), 3);
  // The token guard's 403 for an unknown token renews it too (after a restart of the main app).
  app.refuse_next = 1;
  app.refuse_status = 403;
  EXPECT_EQ(eval("r = tvr.tessivarFetch('/a').status"), "200");
  // Going from 3 to 4 also shows that tok-3 was kept after its refusal: had it been dropped, this
  // call would have begun with a handshake and then renewed again, giving 5.
  EXPECT_EQ(app.issue_count(), 4);
  // Any other 403 is an answer, and the token stays.
  app.refuse_next = 1;
  // The status is still 403 and just the text differs, so it is the text that decides whether the
  // token is renewed.
  app.refuse_text = "plugin q cannot write p1's config";
  EXPECT_EQ(eval("local res = tvr.tessivarFetch('/a') r = {res.status, res.body}"), "[403,\"plugin q cannot write p1's config\"]");
  EXPECT_EQ(app.issue_count(), 4);
  // Streaming follows the same rule.
  app.refuse_next = 1;
  // Restores the guard's text while the status stays 403, so this streaming call is refused once
  // and then succeeds with tok-5.
  app.refuse_text = "invalid or expired plugin token";
  EXPECT_EQ(eval("local s tvr.tessivarFetch('/a', {on_response = function(h) s = h.status end}) r = s"), "200");
  EXPECT_EQ(app.issue_count(), 5);
}

TEST_F(Bridge, TessivarFetchArguments) {
  struct Case {
    const char* code;
    const char* error;
  } cases[] = {
      {"tvr.tessivarFetch()", "tessivarFetch: missing required path argument"},
      {"tvr.tessivarFetch(nil)", "tessivarFetch: first arg must be a relative path string, got nil"},
      {"tvr.tessivarFetch(1.5)", "tessivarFetch: first arg must be a relative path string, got number"},
      {"tvr.tessivarFetch('/a', true)", "tessivarFetch: second arg must be a method string or opts table, got boolean"},
      {"tvr.tessivarFetch('/a', {on_chunk = 1})", "tessivarFetch: opts.on_chunk must be a function, got integer"},
      {"tvr.tessivarFetch('/a', {body = {}})", "tessivarFetch: opts.body must be a string, got table"},
      {"tvr.tessivarFetch('a', '')", "tessivarFetch: invalid method: invalid HTTP method"},
      {"tvr.tessivarFetch('api/v1/sessions/list')",
       "tessivarFetch: path must be relative and start with '/' (got \"api/v1/sessions/list\"); use tvr.fetch for absolute URLs"},
      {"tvr.tessivarFetch('', {on_error = function() called = true end})",
       "tessivarFetch: path must be relative and start with '/' (got \"\"); use tvr.fetch for absolute URLs"},
      {"tvr.tessivarFetch('x\"y')",
       "tessivarFetch: path must be relative and start with '/' (got \"x\\\"y\"); use tvr.fetch for absolute URLs"},
  };
  // The order of the checks matters in some cases: ('a', '') breaks both the path and the method
  // rule, and the method is the one reported. Integers and floats are named apart, as integer and
  // number, and a quote inside the path is escaped in the message.
  for (const auto& c : cases) EXPECT_EQ(p.run(c.code), c.error) << c.code;
  // Bad arguments are raised as Lua errors even when on_error is given, so the callback leaves
  // this global unset, which reads as null.
  EXPECT_EQ(p.global("called"), "null");
  // Arguments are checked before the handshake, so no token was requested.
  EXPECT_EQ(app.issue_count(), 0);
}

TEST_F(Bridge, TessivarFetchAnswers) {
  // A string as second argument is the method. Of the two X-Twice values the later one remains in
  // the table, and X-Bin is left out because its byte 0x80 is not accepted as text.
  EXPECT_EQ(eval("local res = tvr.tessivarFetch('/h', 'purge') r = {res.body, res.headers['x-twice'], res.headers['x-bin'] == nil}"),
            "[\"PURGE /h auth=Bearer tok-1 n=1 ct= body=\",\"2\",true]");
  EXPECT_EQ(eval("local res = tvr.tessivarFetch('/api/v1/sessions/zz/meta') r = {res.status, res.ok, res.body, res.content_length == nil}"),
            "[404,false,\"session not found\",true]");
  EXPECT_EQ(eval("r = tvr.tessivarFetch('/empty').body"), "");
  // An error thrown in on_chunk does not end the exchange: on_complete still runs, and the error
  // goes to the captured error stream checked below.
  EXPECT_EQ(eval("local seen = {} tvr.tessivarFetch('/stream', {on_response = function(h) seen[#seen+1] = tostring(h.content_length) end,"
                 " on_chunk = function(c) seen[#seen+1] = c error('x') end, on_complete = function() seen[#seen+1] = 'done' end}) r = seen"),
            "[\"nil\",\"hello\",\"done\"]");
  EXPECT_EQ(p.io->take_err(), "[plugin] tessivarFetch on_chunk threw: test:1: x\n");
}

TEST_F(Bridge, SessionsAndConfiguration) {
  // The server sends id first; the keys come back sorted because eval turns the table into text
  // with json.stringify.
  EXPECT_EQ(eval("r = tvr.session.get('s1')"), "{\"comments\":[],\"id\":\"s1\"}");
  EXPECT_EQ(eval("r = tvr.session.get('nope')"), "session.get(nope): HTTP 404 \xE2\x80\x94 session not found");
  EXPECT_EQ(eval("r = tvr.session.get()"), "bad argument #1: error converting Lua nil to String (expected string or number)");
  // The limit is accepted but has no effect here: both sessions come back, and the recorded target
  // below carries no query.
  EXPECT_EQ(eval("r = tvr.session.list({limit = 1})"), "[{\"id\":\"s2\"},{\"id\":\"s1\"}]");
  EXPECT_EQ(eval("r = tvr.session.list('x')"), "bad argument #1: error converting Lua string to table");
  // The braces collect the return values, so an empty table proves that the call gave nothing
  // back.
  EXPECT_EQ(eval("r = {tvr.session.enrich('s1', {fields = {ocr_text = 'text'}})}"), "{}");
  EXPECT_EQ(eval("r = tvr.session.enrich('s1')"),
            "session.enrich(s1): HTTP 422 \xE2\x80\x94 Failed to deserialize the JSON body into the target type: invalid type: null");
  EXPECT_EQ(eval("r = tvr.session.enrich('s1', {f = print})"),
            "session.enrich: patch: deserialize error: unsupported value type `function`");
  EXPECT_EQ(eval("r = tvr.config.get()"), "{\"api_key\":\"--------\",\"n\":1}");
  EXPECT_EQ(eval("r = {tvr.config.put({a = 1})}"), "{}");
  EXPECT_EQ(eval("r = tvr.config.put(print)"), "config.put: payload: deserialize error: unsupported value type `function`");
  // A number is accepted as an id and becomes the path segment 42. The calls before it check that
  // earlier answers do not leak into this one.
  EXPECT_EQ(eval("r = tvr.tessivarFetch('/empty') r = tvr.session.get('s1') and tvr.session.get(42)"),
            "session.get(42): HTTP 404 \xE2\x80\x94 session not found");

  std::vector<std::string> seen;
  // Absent parts stay empty between the spaces, which is why the expected lines for GET requests
  // end in two spaces.
  for (const auto& r : app.server.requests()) seen.push_back(r.method + " " + r.target + " " + r.header("content-type") + " " + r.body);
  auto has = [&](const std::string& line) { return std::find(seen.begin(), seen.end(), line) != seen.end(); };
  EXPECT_TRUE(has("GET /api/v1/sessions/list  "));
  EXPECT_TRUE(has("POST /api/v1/sessions/s1/enrich application/json {\"fields\":{\"ocr_text\":\"text\"}}"));
  EXPECT_TRUE(has("POST /api/v1/sessions/s1/enrich application/json null"));
  EXPECT_TRUE(has("PUT /api/v1/plugins/npm/p1/config application/json {\"a\":1}"));
  EXPECT_TRUE(has("GET /api/v1/sessions/42/meta  "));
}

TEST_F(Bridge, IdsStayOneSegment) {
  // The message shows the id as the plug-in wrote it, while the request target carries the encoded
  // form: / becomes %2F, ? becomes %3F and the space %20.
  EXPECT_EQ(eval("r = tvr.session.get('a/b?c d')"), "session.get(a/b?c d): HTTP 404 \xE2\x80\x94 session not found");
  EXPECT_EQ(eval("r = tvr.session.get('..')"), "session.get(..): HTTP 404 \xE2\x80\x94 session not found");
  std::vector<std::string> targets;
  for (const auto& r : app.server.requests()) targets.push_back(r.target);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/v1/sessions/a%2Fb%3Fc%20d/meta"), targets.end());
  // A plain .. would mean the parent directory in a URL path and lead to a different route, so its
  // dots are encoded as well.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/v1/sessions/%2E%2E/meta"), targets.end());
}

TEST_F(Bridge, UnreachableMainApp) {
  auto port = std::to_string(peer::closed_port());
  std::string base = "http://127.0.0.1:" + port + "/";
  auto q = Plugin::build(harness::registered(), {}, {{"TESSIVAR_API_BASE", base}, {"TESSIVAR_DATA_DIR", dir.string()}});
  ASSERT_TRUE(q.built.has_value());
  // The handshake is the first request to go out, so its address appears in the error whichever
  // function the plug-in called. The base is quoted as configured, slash included.
  std::string want = "tessivarFetch: main tessivar unreachable at " + base +
                     ": error sending request for url (http://127.0.0.1:" + port + "/api/v1/plugin/issue-token)";
  EXPECT_EQ(q.run("tvr.session.list()"), want);
  EXPECT_EQ(q.run("tvr.config.get()"), want);
  // With on_error the same message goes to the callback, and the hook itself ends normally.
  EXPECT_EQ(q.run("tvr.tessivarFetch('/x', {on_error = function(m) got = m end})"), "");
  EXPECT_EQ(q.global("got"), want);
}

TEST(BridgeHandshake, BodyFromTheSignatureEnvelope) {
  // The result is either the handshake body or the error text. A null payload and an empty
  // signature count as present, while a signature that is not a string counts as missing. Unknown
  // fields are dropped, and the payload keeps its key order (name before files).
  struct Case {
    std::string envelope;
    std::string result;
  } cases[] = {
      {"", "{\"plugin_id\":\"p\"}"},
      {"{\"payload\":{\"name\":\"n\",\"files\":[]},\"signature\":\"c2ln\",\"extra\":1}",
       "{\"plugin_id\":\"p\",\"manifest_payload\":{\"name\":\"n\",\"files\":[]},\"manifest_signature\":\"c2ln\"}"},
      {"{\"payload\":null,\"signature\":\"\"}", "{\"plugin_id\":\"p\",\"manifest_payload\":null,\"manifest_signature\":\"\"}"},
      {"[1]", "tessivarFetch: .tessivar-sig has no payload field"},
      {"{}", "tessivarFetch: .tessivar-sig has no payload field"},
      {"{\"signature\":\"x\"}", "tessivarFetch: .tessivar-sig has no payload field"},
      {"{\"payload\":{}}", "tessivarFetch: .tessivar-sig has no signature field"},
      {"{\"payload\":{},\"signature\":5}", "tessivarFetch: .tessivar-sig has no signature field"},
      {"{", "tessivarFetch: parse .tessivar-sig envelope: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto b = api::handshake_body("p", c.envelope);
    EXPECT_EQ(b ? *b : b.error(), c.result) << c.envelope;
  }
}

TEST(BridgeHelpers, HeaderPairsAndJitter) {
  tessivar::plugin_host::http::HeaderPairs in{{"a", "1"}, {"b", "x"}, {"a", "2"}, {"c", "\x80"}, {"a", "\x01"}, {"b", "y\tz"}};
  // Values of one name end up together in their order of arrival. The values holding 0x80 and 0x01
  // are dropped, while the one with a tab stays.
  tessivar::plugin_host::http::HeaderPairs want{{"a", "1"}, {"a", "2"}, {"b", "x"}, {"b", "y\tz"}};
  EXPECT_EQ(api::response_header_pairs(in), want);
  // The result is random, so many draws are checked: one second may become anything from 800 ms up
  // to, but not including, 1200 ms.
  for (int i = 0; i < 100; ++i) {
    auto j = api::jitter(std::chrono::seconds(1));
    EXPECT_GE(j, std::chrono::milliseconds(800));
    EXPECT_LT(j, std::chrono::milliseconds(1200));
  }
  EXPECT_EQ(api::jitter(std::chrono::nanoseconds(0)).count(), 0);
}

}  // namespace


namespace {

// Against the real server: the handshake carries the launch secret the running instance wrote,
// so it passes the mint guard and reaches the issue-token handler, which knows no such plug-in.
TEST(BridgeAgainstTheServer, HandshakeShowsTheLaunchSecret) {
  test_http::TestServer server;
  auto dir = std::filesystem::temp_directory_path() / ("tvr-bridge-server-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  // No secret file has been written to this directory yet, so the server must refuse the
  // handshake.
  auto without = Plugin::build(harness::registered(), {}, {{"TESSIVAR_API_BASE", base}, {"TESSIVAR_DATA_DIR", dir.string()}});
  ASSERT_TRUE(without.built.has_value());
  EXPECT_EQ(without.run("tvr.session.list()"),
            "tessivarFetch: issue-token rejected (HTTP 403): token minting requires the launch secret");

  // Stores the secret this server instance holds in the directory the plug-in state is told to
  // use.
  ASSERT_TRUE(tessivar::security::launch_secret::write_file(dir, *server.state.launch_secret));
  // Built anew, so the outcome cannot depend on anything the first state kept from its refused
  // handshake.
  auto with = Plugin::build(harness::registered(), {}, {{"TESSIVAR_API_BASE", base}, {"TESSIVAR_DATA_DIR", dir.string()}});
  ASSERT_TRUE(with.built.has_value());
  auto e = with.run("tvr.session.list()");
  // A 404 in place of the earlier 403 shows that the secret was accepted and the request went on
  // to the plug-in lookup.
  EXPECT_TRUE(e.starts_with("tessivarFetch: issue-token rejected (HTTP 404): plugin-token: plugin ")) << e;
  std::filesystem::remove_all(dir);
}

}  // namespace
