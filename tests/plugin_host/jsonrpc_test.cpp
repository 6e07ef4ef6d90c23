/*
 * Checks JSON-RPC over WebSocket from the message text up to the Lua calls a plug-in makes. The
 * message tests only write and parse text; the JsonRpcLua tests run Lua chunks against a scripted
 * local server and compare the global r, the error text or the frames the server recorded; the
 * JsonRpcLink tests call the C++ client directly. Scripts run while the test waits in a request,
 * so state shared with them is locked and declared before the server. Ids count up per connection,
 * so adding or moving a request shifts the ids later lines expect.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "harness.h"
#include "peer.h"
#include "src/processes/protocols/jsonrpc_ws.h"
#include "ws_peer.h"
#include "ymradb/util/log.h"

using namespace tessivar::plugin_host;
namespace rpc = tessivar::processes::jsonrpc_ws;
using harness::Capture;

namespace {

// What a connection received, for the test to read once the script is done with it.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> headers;
  void add(const std::string& t) {
    std::lock_guard l(mutex);
    texts.push_back(t);
    cv.notify_all();
  }
  std::vector<std::string> all() {
    std::lock_guard l(mutex);
    return texts;
  }
};

// Answers every request at once with {"ok": <method>}.
ws_peer::Script echo(Received& got) {
  // The returned script keeps only a reference, so got has to outlive the server that runs it.
  return [&got](ws_peer::Conn& c) {
    {
      std::lock_guard l(got.mutex);
      got.headers = c.handshake_headers;
    }
    while (auto t = c.recv()) {
      got.add(*t);
      auto m = rpc::parse_message(*t);
      if (m && m->id) c.send(R"({"jsonrpc":"2.0","id":)" + m->id->dump() + R"(,"result":{"ok":")" + *m->method + R"("}})");
    }
  };
}

// A plug-in Lua state with its host, built around a main chunk that registers an empty table. Lua
// globals such as c and r survive from one run to the next because each run uses the same state.
struct LuaPlugin {
  std::shared_ptr<Capture> io = std::make_shared<Capture>();
  std::expected<PluginLua, int> built = std::unexpected(0);

  explicit LuaPlugin(std::vector<std::string> permissions = {}, std::chrono::milliseconds limit = std::chrono::seconds(30),
                     rpc::TrustRoots roots = {}) {
    BuildOptions o;
    o.output = io;
    o.shutdown = std::make_shared<ShutdownRequest>();
    o.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    o.jsonrpc_limit = limit;
    o.ws_roots = std::move(roots);
    built = build_plugin_lua("p1", "tvr.register({})", PluginUrl{"p1", "run", {}}, permissions, {}, o);
    EXPECT_TRUE(built.has_value()) << io->err;
  }
  // Runs `code` as a hook; "" or the error text; the global r as JSON in `r`.
  std::string run(const std::string& code) {
    lua_State* L = built->lua.get();
    EXPECT_EQ(luaL_loadbufferx(L, code.data(), code.size(), "=test", "t"), LUA_OK) << lua_tostring(L, -1);
    // The 60 s deadline is longer than the default 30 s request limit, so a request that gets no
    // answer ends with its own timeout error first.
    auto res = built->host->call(L, 0, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    return res.outcome == Host::Outcome::Ok ? "" : res.error;
  }
  std::string global(const char* name) {
    lua_State* L = built->lua.get();
    lua_getglobal(L, "json");
    lua_getfield(L, -1, "stringify");
    lua_getglobal(L, name);
    // The text is copied before the pop, since Lua owns the buffer behind lua_tostring. Whether it
    // succeeds or fails, lua_pcall leaves one value, so two slots remain to pop: the json table
    // and that value.
    std::string out = lua_pcall(L, 1, 1, 0) == LUA_OK ? lua_tostring(L, -1) : lua::error_text(L, -1);
    lua_pop(L, 2);
    return out;
  }
};

}  // namespace

TEST(JsonRpcMessage, Writing) {
  rpc::JsonRpcMessage request;
  request.id = 7u;
  request.method = "m";
  request.params = nlohmann::json::parse(R"({"b":1,"a":[1.5,"\u00fc\n"]})");
  EXPECT_EQ(rpc::to_json_text(request).value(), "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"m\",\"params\":{\"a\":[1.5,\"\xC3\xBC\\n\"],\"b\":1}}");
  rpc::JsonRpcMessage note;
  note.method = "n";
  note.params = nullptr;
  EXPECT_EQ(rpc::to_json_text(note).value(), R"({"jsonrpc":"2.0","method":"n","params":null})");
  // The byte FF cannot occur in UTF-8, so writing has to end in an error value instead of text.
  note.params = std::string("\xFF");
  EXPECT_FALSE(rpc::to_json_text(note).has_value());
}

TEST(JsonRpcMessage, Reading) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::uint64_t> reply;  // the reply id, when it is a reply
  };
  // The object around params counts as a level too: 126 arrays plus the object make 127 levels,
  // which parse; 127 arrays plus the object make 128, which do not.
  const std::string deep127 = std::string(126, '[') + "1" + std::string(126, ']');
  const std::string deep128 = std::string(127, '[') + "1" + std::string(127, ']');
  const std::string ok127 = R"({"params":)" + deep127 + "}";
  const std::string bad128 = R"({"params":)" + deep128 + "}";
  // A message counts as a reply only with a non-negative integer id and a result or an error, so
  // ids of 1.0, 1e0, -1, "1" and null parse but answer nothing. A trailing newline is fine, other
  // trailing text is not, and unknown or repeated fields are refused. An array gives the fields by
  // position, the id second, which makes ["2.0",4,null,null,"r",null] a reply to 4; seven
  // elements, none, or a batch of objects fail.
  const Case cases[] = {
      {"{}", true, std::nullopt},
      {R"({"jsonrpc":"1.0","id":"1","result":1})", true, std::nullopt},
      {R"({"id":1,"result":null})", true, 1},
      {R"({"id":3,"error":{"code":-1}})", true, 3},
      {R"({"id":1})", true, std::nullopt},
      {R"({"id":null,"result":1})", true, std::nullopt},
      {R"({"id":1.0,"result":1})", true, std::nullopt},
      {R"({"id":1e0,"result":1})", true, std::nullopt},
      {R"({"id":-1,"result":1})", true, std::nullopt},
      {"{\"id\":2,\"result\":1}\n", true, 2},
      {R"({"id":2,"result":1}x)", false, std::nullopt},
      {R"({"other":1})", false, std::nullopt},
      {R"({"id":1,"id":2})", false, std::nullopt},
      {R"({"jsonrpc":null})", false, std::nullopt},
      {R"({"method":5})", false, std::nullopt},
      {R"(["2.0",4,null,null,"r",null])", true, 4},
      {"[]", false, std::nullopt},
      {R"(["2.0",1,null,null,1,null,7])", false, std::nullopt},
      {R"([{"id":1,"result":1},{"id":2,"result":1}])", false, std::nullopt},
      {"5", false, std::nullopt},
      {ok127.c_str(), true, std::nullopt},
      {bad128.c_str(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = rpc::parse_message(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (m) {
      EXPECT_EQ(m->reply_id(), c.reply) << c.text;
    }
  }
  EXPECT_NE(rpc::parse_message(R"({"other":1})").error().find("`other`"), std::string::npos);
  EXPECT_NE(rpc::parse_message(R"({"id":1,"id":2})").error().find("duplicate field `id`"), std::string::npos);
  // A null result must stay distinct from a missing one; otherwise the answer would not count as a
  // reply and its request would wait until the time limit.
  auto null_result = rpc::parse_message(R"({"id":1,"result":null})");
  ASSERT_TRUE(null_result->result.has_value());
  EXPECT_TRUE(null_result->result->is_null());
}

// The wire as the server sees it: ids per connection from 1, notifications without one, sorted
// params, null params when none are given, and no header beyond the handshake's own.
TEST(JsonRpcLua, WireFormat) {
  Received got, second;
  ws_peer::Server server(echo(got)), other(echo(second));
  LuaPlugin p;
  auto err = p.run("local c = tvr.jsonrpc_ws_connect('" + server.url() + "')\n" +
                   R"(r = {}
                      r[1] = c:request("a", {b = 1, a = 2})
                      c:notify("n", {x = 1})
                      r[2] = c:request(5)
                      c:notify("n2")
                      local d = tvr.jsonrpc_ws_connect(')" + other.url() + R"(')
                      r[3] = d:request("again")
                      r[4] = select("#", c:notify("n3")))");
  ASSERT_EQ(err, "");
  // Each connection gives id 1 to its first request, and the notification between two requests
  // uses none. The number 5 becomes the method text 5, and the final 0 counts the values notify
  // returns.
  EXPECT_EQ(p.global("r"),
            R"([{"id":1,"jsonrpc":"2.0","result":{"ok":"a"}},{"id":2,"jsonrpc":"2.0","result":{"ok":"5"}},)"
            R"({"id":1,"jsonrpc":"2.0","result":{"ok":"again"}},0])");
  auto texts = got.all();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], R"({"jsonrpc":"2.0","id":1,"method":"a","params":{"a":2,"b":1}})");
  EXPECT_EQ(texts[1], R"({"jsonrpc":"2.0","method":"n","params":{"x":1}})");
  EXPECT_EQ(texts[2], R"({"jsonrpc":"2.0","id":2,"method":"5","params":null})");
  EXPECT_EQ(texts[3], R"({"jsonrpc":"2.0","method":"n2","params":null})");
  std::lock_guard l(got.mutex);
  for (const auto& [k, v] : got.headers) {
    EXPECT_FALSE(boost::beast::iequals(k, "user-agent")) << k;
    EXPECT_FALSE(boost::beast::iequals(k, "origin")) << k;
  }
}

// Replies: error replies and null results come back as tables; replies whose id only looks like
// the request's are never matched; whatever else the server sends is dropped, a frame that is not
// JSON with a warning.
TEST(JsonRpcLua, Replies) {
  ymradb::log::Capture logs;
  ws_peer::Server server([](ws_peer::Conn& c) {
    while (auto t = c.recv()) {
      auto m = rpc::parse_message(*t);
      if (!m || !m->method) continue;
      const std::string id = m->id ? m->id->dump() : "";
      const std::string& method = *m->method;
      if (method == "error") {
        c.send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"no"}})");
      } else if (method == "null") {
        c.send(R"({"id":)" + id + R"(,"result":null})");
      } else if (method == "string-id") {
        c.send(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":1})");
      } else if (method == "float-id") {
        c.send(R"({"jsonrpc":"2.0","id":)" + id + R"(.0,"result":1})");
      } else if (method == "noise") {
        c.send("this is not json, and it goes on for quite a while past the eighty bytes the log shows of it.....");
        c.send(R"({"jsonrpc":"2.0","id":99,"method":"server/ask"})");
        c.send(R"({"jsonrpc":"2.0","method":"server/note"})");
        // The real answer goes last, so once the request returns, the client has already read the
        // noise before it. It also shows that a binary frame is read like a text one.
        c.send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"after"})", /*binary=*/true);
      }
    }
  });
  LuaPlugin p({}, std::chrono::milliseconds(400));
  ASSERT_EQ(p.run("c = tvr.jsonrpc_ws_connect('" + server.url() + "')"), "");
  // A null result arrives as userdata, not nil: a table field set to nil would not exist, and Lua
  // could not tell null from absent.
  ASSERT_EQ(p.run(R"(r = {c:request("error"), c:request("null")}
                     r[3] = type(c:request("null").result) == "userdata")"),
            "");
  EXPECT_EQ(p.global("r"),
            R"([{"error":{"code":-32601,"message":"no"},"id":1,"jsonrpc":"2.0"},{"id":2,"jsonrpc":"2.0","result":null},true])");
  // This request has id 4 and the server answers with the string "4"; the next has id 5 and gets
  // 5.0.
  EXPECT_EQ(p.run("c:request('string-id')"), "jsonrpc_ws.request timed out");
  EXPECT_EQ(p.run("c:request('float-id')"), "jsonrpc_ws.request timed out");
  ASSERT_EQ(p.run("r = c:request('noise')"), "");
  // The calls above, error, null, null again, string-id and float-id, took ids 1 to 5; a timed-out
  // request does not give its id back.
  EXPECT_EQ(p.global("r"), R"({"id":6,"jsonrpc":"2.0","result":"after"})");
  auto lines = logs.find("[jsonrpc-ws] parse error: ", "tessivar::processes::protocols::jsonrpc_ws");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.ends_with(
      "; payload first 80b: this is not json, and it goes on for quite a while past the eighty bytes the log"))
      << lines[0].message;
}

TEST(JsonRpcLua, ArgumentErrors) {
  Received got;
  ws_peer::Server server(echo(got));
  LuaPlugin p;
  ASSERT_EQ(p.run("c = tvr.jsonrpc_ws_connect('" + server.url() + "')"), "");
  EXPECT_EQ(p.run("c:request('m', {f = print})"),
            "jsonrpc_ws.request params: deserialize error: unsupported value type `function`");
  EXPECT_EQ(p.run("c:notify('m', {f = print})"),
            "jsonrpc_ws.notify params: deserialize error: unsupported value type `function`");
  // Called with a dot, 'm' lands where the client object belongs, so the error has to name the
  // method that was misused.
  EXPECT_NE(p.run("c.request('m')").find("JsonRpcWsLuaClient.request"), std::string::npos);
  EXPECT_NE(p.run("c.notify('m')").find("JsonRpcWsLuaClient.notify"), std::string::npos);
  // The refused params used no id.
  ASSERT_EQ(p.run("r = c:request('m')"), "");
  EXPECT_EQ(p.global("r"), R"({"id":1,"jsonrpc":"2.0","result":{"ok":"m"}})");
}

TEST(JsonRpcLua, ConnectErrors) {
  ws_peer::Server tls_server([](ws_peer::Conn& c) { while (c.recv()) {} }, /*tls=*/true);
  const std::string closed = "ws://127.0.0.1:" + std::to_string(peer::closed_port()) + "/";
  LuaPlugin p;
  const std::pair<std::string, std::string> cases[] = {
      {"'ws://192.168.1.5/'", "jsonrpc_ws_connect denied: ws://192.168.1.5/ is not in plugin permissions.fetch"},
      {"'http://127.0.0.1/'", "jsonrpc_ws_connect denied: http://127.0.0.1/ is not in plugin permissions.fetch"},
      {"5", "jsonrpc_ws_connect denied: 5 is not in plugin permissions.fetch"},
      {"'WS://localhost/'", "jsonrpc_ws_connect: invalid url: WS://localhost/"},
      {"'" + closed + "'", "jsonrpc_ws_connect: connect failed: Connection refused"},
      {"'" + tls_server.url() + "'", "jsonrpc_ws_connect: connect failed: certificate verify failed"},
  };
  for (const auto& [arg, want] : cases) {
    auto e = p.run("tvr.jsonrpc_ws_connect(" + arg + ")");
    EXPECT_EQ(e.substr(0, want.size()), want) << arg << ": " << e;
  }
  // A pattern that lets a web URL through leaves it to the scheme test; a declared pattern list
  // replaces the loopback default.
  LuaPlugin web({"http://127.0.0.1/*"});
  EXPECT_EQ(web.run("tvr.jsonrpc_ws_connect('http://127.0.0.1/x')"), "jsonrpc_ws_connect: invalid url: http://127.0.0.1/x");
  EXPECT_EQ(web.run("tvr.jsonrpc_ws_connect('ws://localhost/')"),
            "jsonrpc_ws_connect denied: ws://localhost/ is not in plugin permissions.fetch");
}

TEST(JsonRpcLua, TrustedTls) {
  Received got;
  ws_peer::Server server(echo(got), /*tls=*/true);
  // The server's own certificate is passed as the root, which turns the verification failure seen
  // in ConnectErrors into a working connection.
  LuaPlugin p({}, std::chrono::seconds(30), rpc::TrustRoots{server.cert_pem()});
  ASSERT_EQ(p.run("r = tvr.jsonrpc_ws_connect('" + server.url() + "'):request('secure')"), "");
  EXPECT_EQ(p.global("r"), R"({"id":1,"jsonrpc":"2.0","result":{"ok":"secure"}})");
}

// After the server's close frame: a waiting request ends by its time limit, a new frame cannot be
// sent, and a request whose frame was not sent leaves nothing waiting behind.
TEST(JsonRpcLink, AfterTheServerCloses) {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  ws_peer::Server server([&](ws_peer::Conn& c) {
    c.recv();  // the first request, never answered
    c.close();
    std::lock_guard l(m);
    closed = true;
    cv.notify_all();
  });
  auto client = rpc::JsonRpcWsClient::connect(server.url());
  ASSERT_TRUE(client.has_value()) << client.error();
  // The close frame does not wake the waiting request: it ends as TimedOut, not as BrokenPipe.
  auto first = (*client)->request("wait", nullptr, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, rpc::Error::Kind::TimedOut);
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return closed; });
  }
  // The close may take a moment to reach the client: poll for the refusal.
  std::optional<rpc::Error> refused;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    // Until the client has seen the close, a late request may still go out and time out after 200
    // ms, so only BrokenPipe ends the loop early.
    auto r = (*client)->request("late", nullptr, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    if (!r && r.error().kind == rpc::Error::Kind::BrokenPipe) refused = r.error();
  }
  ASSERT_TRUE(refused.has_value());
  // Zero covers both outcomes: requests that timed out and the one refused at sending have each
  // removed their entry.
  EXPECT_EQ((*client)->pending_count(), 0u);
  auto note = (*client)->notify("n", nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_FALSE(note.has_value());
  EXPECT_EQ(note.error().kind, rpc::Error::Kind::BrokenPipe);
}

// Replies that come back in another order reach their own requests.
TEST(JsonRpcLink, RepliesOutOfOrder) {
  ws_peer::Server server([](ws_peer::Conn& c) {
    // Both requests must be in hand before either is answered. A client that held the second back
    // until the first reply would stall here until its 60 s deadline.
    auto a = c.recv(), b = c.recv();
    if (!a || !b) return;
    // Answers the second arrival first. Which thread sent it is not fixed, so each reply carries
    // the method of its own request, and the final checks hold for either order.
    for (const auto* t : {&*b, &*a}) {
      auto msg = rpc::parse_message(*t);
      c.send(R"({"jsonrpc":"2.0","id":)" + msg->id->dump() + R"(,"result":")" + *msg->method + R"("})");
    }
    while (c.recv()) {}
  });
  auto client = rpc::JsonRpcWsClient::connect(server.url());
  ASSERT_TRUE(client.has_value()) << client.error();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::expected<rpc::JsonRpcMessage, rpc::Error> r1 = std::unexpected(rpc::Error{}), r2 = std::unexpected(rpc::Error{});
  std::thread t1([&] { r1 = (*client)->request("one", nullptr, until); });
  std::thread t2([&] { r2 = (*client)->request("two", nullptr, until); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_EQ(*r1->result, "one");
  EXPECT_EQ(*r2->result, "two");
  EXPECT_EQ((*client)->pending_count(), 0u);
}
