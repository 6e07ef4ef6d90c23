// Server info, the client log, settings, and the token routes, over HTTP.
#include <future>

#include <gtest/gtest.h>

#include "src/api/control.h"
#include "src/app/version.h"
#include "src/security/launch_secret.h"
#include "support/test_server.h"
#include "ymradb/util/log.h"

using test_http::Answer;
using test_http::exchange;
using test_http::TestServer;

namespace {

// Checks the control routes by sending requests to a running TestServer and comparing exact
// statuses, bodies, stored settings and log records. Each test builds its own server, so settings
// and tokens from one test do not reach another. Routes that need a token follow a chain:
// secret_of turns the server's launch secret into hex, mint trades it for a session token, and the
// test sends that token as a Bearer header or in the query. Tests that examine logging open a
// Capture before the requests whose records they look for.
std::string secret_of(const TestServer& s) { return tessivar::security::launch_secret::to_hex(*s.state.launch_secret); }

// Mints a session token the way the pages do.
std::string mint(TestServer& s, std::string_view subject) {
  // The subject is pasted into the JSON unescaped, so callers must pass text without quotes,
  // backslashes or control characters.
  auto a = s.post_json("/api/v1/_session/issue", "{\"subject\":\"" + std::string(subject) + "\"}",
                       {{"X-Tessivar-Launch-Secret", secret_of(s)}});
  // EXPECT is used because ASSERT can only return from a void function. If minting is refused, the
  // parse or the lookup of "token" below throws, which still fails the calling test.
  EXPECT_EQ(a.status, 200) << a.body;
  return nlohmann::json::parse(a.body).at("token").get<std::string>();
}

TEST(ServerInfo, AnswersItsSixKeysInOrder) {
  TestServer s;
  auto a = s.get("/api/v1/server/info", {{"Origin", "http://evil.example"}});  // read-only: no guard
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  // The server runs inside the test process, so this link resolves to the same path that the route
  // reports.
  auto path = std::filesystem::read_symlink("/proc/self/exe").string();
  // The body is compared as text, not as parsed JSON, so a change in key order or spacing fails
  // here. Passing the path through dump() gives it the quoting and escaping it has inside the
  // answer.
  EXPECT_EQ(a.body, "{\"allowUnsignedPlugins\":false,\"developmentMode\":false,\"executablePath\":" +
                        nlohmann::json(path).dump() + ",\"executableSha256\":\"" + std::string(64, 'a') +
                        "\",\"url\":\"http://127.0.0.1:9500\",\"version\":\"" +
                        std::string(tessivar::app::version()) + "\"}");
}

TEST(ServerInfo, ReportsSwitchesAndAMissingHashAsNull) {
  // The options are read when the server is constructed, so they have to be set before that.
  TestServer::Options o;
  o.dev_mode = true;
  o.allow_unsigned = true;
  o.sha = std::nullopt;
  TestServer s(o);
  auto j = nlohmann::json::parse(s.get("/api/v1/server/info").body);
  EXPECT_EQ(j["developmentMode"], true);
  EXPECT_EQ(j["allowUnsignedPlugins"], true);
  EXPECT_TRUE(j["executableSha256"].is_null());
}

TEST(DebugLog, MapsLevelsAndFallsBackToDefaults) {
  TestServer s;
  ymradb::log::Capture logs;
  struct Case {
    std::string body;
    spdlog::level::level_enum level;
    std::string line;
  };
  // Level names match exactly and in lower case: "Error" and "warning" both fall back to info. A
  // field of the wrong type counts as absent, so level 5, message [1] and source null give
  // "[client] " at info. A body that is valid JSON but not an object is treated like {}.
  const Case cases[] = {
      {"{}", spdlog::level::info, "[client] "},
      {R"({"level":"error","message":"boom","source":"overlay"})", spdlog::level::err, "[overlay] boom"},
      {R"({"level":"warn","message":"careful"})", spdlog::level::warn, "[client] careful"},
      {R"({"level":"Error","message":"m"})", spdlog::level::info, "[client] m"},
      {R"({"level":"warning","message":"m2"})", spdlog::level::info, "[client] m2"},
      {R"({"level":5,"message":[1],"source":null})", spdlog::level::info, "[client] "},
      {"[1,2]", spdlog::level::info, "[client] "},
      {"\"text\"", spdlog::level::info, "[client] "},
  };
  for (const auto& c : cases) {
    // Clearing first means the count of one below covers this case's record alone.
    logs.clear();
    auto a = s.post_json("/api/v1/debug/log", c.body);
    EXPECT_EQ(a.status, 204) << c.body;
    EXPECT_EQ(a.body, "");
    auto recs = logs.find("[", "client_console");
    ASSERT_EQ(recs.size(), 1u) << c.body;
    EXPECT_EQ(recs[0].message, c.line) << c.body;
    EXPECT_EQ(recs[0].level, c.level) << c.body;
  }
}

TEST(DebugLog, StripsControlCharactersAndBoundsTheLine) {
  TestServer s;
  ymradb::log::Capture logs;
  // dump() writes the control characters as JSON escapes, so the body is valid and the route meets
  // the raw characters only after decoding. They are removed, not replaced: "pa\nge" becomes
  // "page", and of the colour sequence only the printable "[31m" stays.
  nlohmann::json body = {{"message", "line1\nFAKE 2026 INFO forged\r\x1b[31m\tend"}, {"source", "pa\nge"}};
  EXPECT_EQ(s.post_json("/api/v1/debug/log", body.dump()).status, 204);
  auto recs = logs.find("[", "client_console");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "[page] line1FAKE 2026 INFO forged[31mend");

  logs.clear();
  nlohmann::json big = {{"message", std::string(100'000, 'x') + "é"}};
  EXPECT_EQ(s.post_json("/api/v1/debug/log", big.dump()).status, 204);
  recs = logs.find("[", "client_console");
  ASSERT_EQ(recs.size(), 1u);
  // The limit applies to the message text, not the whole line. The extra 16 bytes leave room for
  // the 9 of "[client] " and the 3 of the ellipsis.
  EXPECT_LE(recs[0].message.size(), tessivar::api::kClientLogMessageMax + 16);
  // "aé" takes 3 bytes, so a limit of 2 falls inside the é. The cut moves back to 1 byte and the
  // ellipsis is then added, making the result 4 bytes: the limit bounds the kept text, not the
  // marker.
  EXPECT_EQ(tessivar::api::sanitize_log_text("aé", 2), "a…");  // cut at a character boundary
}

// Syntax errors answer 400, while well-formed JSON of the wrong shape answers 422. Columns count
// characters read so far: {"level": is 9 long, and an empty body gives column 0.
TEST(JsonBodies, RefusalsCarryTheReadersMessage) {
  TestServer s;
  auto a = s.post_json("/api/v1/debug/log", "{\"level\":");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 9");
  auto b = s.post_json("/api/v1/settings", "");
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
  // The launch secret is sent so that the request gets past that check and the answer concerns the
  // body. The 5 is the 13th character, hence column 13.
  auto c = s.post_json("/api/v1/_session/issue", R"({"subject": 5})",
                       {{"X-Tessivar-Launch-Secret", secret_of(s)}});
  EXPECT_EQ(c.status, 422);
  EXPECT_EQ(c.body,
            "Failed to deserialize the JSON body into the target type: subject: invalid type: integer `5`, expected a "
            "string at line 1 column 13");
  // A valid token is needed here for the same reason. The missing field is only known once the
  // object closes, so the column is 19, the full length of the body.
  auto d = s.post_json("/api/v1/plugin/state", R"({"state":"offline"})", {{"Authorization", "Bearer " + mint(s, "ui-page")}},
                       "PATCH");
  EXPECT_EQ(d.status, 422);
  EXPECT_EQ(d.body,
            "Failed to deserialize the JSON body into the target type: missing field `plugin_id` at line 1 column 19");
  // Nesting is accepted to 127 levels; the 128th bracket is refused, long before the 200 opened
  // here.
  auto e = s.post_json("/api/v1/settings", std::string(200, '[') + std::string(200, ']'));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.body, "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 128");
}

TEST(Settings, ReadsNeverFailAndWritesMerge) {
  TestServer s;
  EXPECT_EQ(s.get("/api/v1/settings").body, "{}");
  EXPECT_EQ(s.get("/api/v1/session-settings").body, "{}");

  ymradb::log::Capture logs;
  EXPECT_EQ(s.post_json("/api/v1/settings", R"({"hotkey":"Ctrl+K"})").status, 200);
  auto a = s.post_json("/api/v1/settings", R"({"menu_opacity":80})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(logs.contains("settings merged", "tessivar::api"));
  EXPECT_EQ(s.get("/api/v1/settings").body, R"({"hotkey":"Ctrl+K","menu_opacity":80})");
  // A null in the posted object deletes that key instead of storing null.
  s.post_json("/api/v1/settings", R"({"hotkey":null})");
  EXPECT_EQ(s.get("/api/v1/settings").body, R"({"menu_opacity":80})");

  s.post_json("/api/v1/session-settings", R"({"plugin_disabled":{"a":true,"b":true},"plugin_favorites":["x","y"]})");
  // Nested objects merge key by key, so the null removes "a" and leaves "b". Arrays are replaced
  // whole: ["x","y"] becomes ["z"], not a joined list.
  s.post_json("/api/v1/session-settings", R"({"plugin_disabled":{"a":null},"plugin_favorites":["z"]})");
  EXPECT_EQ(s.get("/api/v1/session-settings").body, R"({"plugin_disabled":{"b":true},"plugin_favorites":["z"]})");
  // A body that is not an object has no keys to merge, so it replaces the stored document
  // entirely.
  s.post_json("/api/v1/session-settings", "[1,2]");
  EXPECT_EQ(s.get("/api/v1/session-settings").body, "[1,2]");

  // Puts unparsable text straight into the store. The read must still answer 200-style content,
  // falling back to an empty object.
  s.store->put_raw("/config/settings.json", "{");
  EXPECT_EQ(s.get("/api/v1/settings").body, "{}");
}

TEST(Settings, StoreFailuresAnswer500) {
  TestServer s;
  s.store->fail_writes("IO error: disk full");
  // Even an empty merge goes through a write, so {} is enough to trigger the failure. The store's
  // own error text is appended to the route's prefix.
  auto a = s.post_json("/api/v1/settings", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "failed to save settings: IO error: disk full");
  auto b = s.post_json("/api/v1/session-settings", "{}");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "failed to save session settings: IO error: disk full");
}

TEST(Settings, PluginCallersMayNotWriteGeneralSettingsOrApprovedArguments) {
  TestServer s;
  ymradb::log::Capture logs;
  std::string plugin = "Bearer " + mint(s, "plugin:com.example.ocr");
  auto a = s.post_json("/api/v1/settings", "{}", {{"Authorization", plugin}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "plugins cannot write General settings — write to your own plugin-config namespace instead");
  // The log names the plug-in by its subject without the "plugin:" prefix.
  EXPECT_TRUE(logs.contains("[settings] rejected General-settings write from plugin com.example.ocr", "tessivar::api"));
  EXPECT_EQ(s.get("/api/v1/settings").body, "{}");

  // A plug-in host's token is a plug-in's too.
  EXPECT_EQ(s.post_json("/api/v1/settings", R"({"c":1})", {{"Authorization", "Bearer " + mint(s, "plugin/x")}}).status, 403);
  // Other subjects, and a token in the query, count as the user interface.
  EXPECT_EQ(s.post_json("/api/v1/settings", R"({"a":1})", {{"Authorization", "Bearer " + mint(s, "ui-page")}}).status, 200);
  EXPECT_EQ(s.post_json("/api/v1/settings?token=" + mint(s, "plugin:x"), R"({"b":1})").status, 200);

  // Session settings: a plug-in may write its own keys, not the approved argument lists.
  EXPECT_EQ(s.post_json("/api/v1/session-settings", R"({"tool_state":{"t":1}})", {{"Authorization", plugin}}).status, 200);
  // The top-level key process_argv alone causes the refusal; the same caller's tool_state write
  // just above is accepted. The read below shows that a refused request leaves the earlier
  // contents as they were.
  auto argv = s.post_json("/api/v1/session-settings", R"({"process_argv":{"p":{"claude":{"default":["--yolo"]}}}})",
                          {{"Authorization", plugin}});
  EXPECT_EQ(argv.status, 403);
  EXPECT_EQ(argv.body, "plugins cannot write process_argv — approved child-process argument lists are the user's to set");
  EXPECT_EQ(s.get("/api/v1/session-settings").body, R"({"tool_state":{"t":1}})");
  EXPECT_EQ(s.post_as_page("/api/v1/session-settings", R"({"process_argv":{}})").status, 200);  // the pages may
}

TEST(PickDirectory, AnswersThePathNothingOrFailure) {
  TestServer s;
  auto pick = [&](std::function<std::optional<std::string>()> dialog) {
    s.state.folder_dialog = std::move(dialog);
    // The router holds its own copy of the state: rebuild it the way start-up would.
    return tessivar::api::build_router(s.state, s.runtime);
  };
  // Calls the handler directly and waits on a future, since the answer arrives through a callback
  // that may run later. The callback refers to the local promise, so it must run exactly once: a
  // second call would throw, and none would block the test forever. Taking the router by value
  // keeps the matched route alive meanwhile.
  auto run = [&](tessivar::server::Router router) {
    tessivar::server::Request req;
    req.method = "POST";
    req.target = "/api/v1/pick-directory";
    auto m = router.match("POST", "/api/v1/pick-directory");
    std::promise<tessivar::server::Response> p;
    m.route->handler(req, [&](tessivar::server::Response r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  };
  // The byte 0xff cannot occur in UTF-8, so the JSON answer carries the replacement character
  // U+FFFD, encoded as ef bf bd.
  auto chosen = run(pick([] { return std::optional<std::string>("/home/u/Pictures/\xff"); }));
  EXPECT_EQ(chosen.status, 200);
  EXPECT_EQ(chosen.body, "{\"path\":\"/home/u/Pictures/\xef\xbf\xbd\"}");
  auto cancelled = run(pick([] { return std::optional<std::string>(); }));
  EXPECT_EQ(cancelled.status, 204);
  EXPECT_EQ(cancelled.body, "");
  // A dialog that throws and an empty function both answer 500, which keeps failure distinct from
  // the 204 of a cancelled dialog.
  EXPECT_EQ(run(pick([]() -> std::optional<std::string> { throw std::runtime_error("dialog crashed"); })).status, 500);
  EXPECT_EQ(run(pick(nullptr)).status, 500);
  // Over HTTP, without a dialog (as in these tests): 500 with an empty body, behind the origin guard.
  auto a = exchange(s.port, "POST", "/api/v1/pick-directory", {{"Origin", s.origin()}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(exchange(s.port, "POST", "/api/v1/pick-directory", {{"Origin", "http://evil.example"}}).status, 403);
}

TEST(Tokens, MintingRequiresTheLaunchSecret) {
  TestServer s;
  // An empty entry means the header is left out; the last one is the real secret without its first
  // character. All three get the same answer, so the reply does not tell a missing secret from a
  // wrong one.
  for (auto secret : {std::string(), std::string(64, '0'), secret_of(s).substr(1)}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!secret.empty()) h.emplace_back("X-Tessivar-Launch-Secret", secret);
    auto a = s.post_json("/api/v1/_session/issue", "{}", h);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "token minting requires the launch secret");
  }
  // Refused requests must not leave a token in the table. This count works only because nothing
  // has been minted on this server yet.
  EXPECT_EQ(s.state.plugin_tokens->size(), 0u);
  EXPECT_EQ(s.post_json("/api/v1/plugin/issue-token", "{}").status, 403);

  ymradb::log::Capture logs;
  for (auto body : {"{}", R"({"subject":""})", R"({"subject":null})"}) {
    auto a = s.post_json("/api/v1/_session/issue", body, {{"X-Tessivar-Launch-Secret", secret_of(s)}});
    ASSERT_EQ(a.status, 200);
    // ordered_json keeps the order of the text. Plain json sorts its keys and would put "subject"
    // first whatever the server sent.
    auto j = nlohmann::ordered_json::parse(a.body);
    EXPECT_EQ(j.begin().key(), "token");
    EXPECT_EQ(j["subject"], "anonymous");
    EXPECT_EQ(j["token"].get<std::string>().size(), 43u);
  }
  EXPECT_TRUE(logs.contains("[session/issue] minted token for subject=anonymous", "tessivar::api"));
  // The secret travels in the request header, and no record captured while minting may repeat it.
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(secret_of(s)), std::string::npos);
}

// A non-empty Bearer value decides alone: a good one passes despite a bad query token, and a bad
// one is refused despite a good query token. The scheme ignores case and spaces around the token
// are trimmed. Another scheme or an empty Bearer value falls through to the query, and an empty
// query token counts as none, which gives a different message from an invalid one.
TEST(Tokens, TheTokenGuardPrefersTheBearerHeader) {
  TestServer s;
  std::string good = mint(s, "ui-page");
  auto patch = [&](std::string target, std::vector<std::pair<std::string, std::string>> h) {
    return s.post_json(target, R"({"plugin_id":"p","state":"offline"})", std::move(h), "PATCH");
  };
  EXPECT_EQ(patch("/api/v1/plugin/state", {{"Authorization", "Bearer " + good}}).status, 200);
  EXPECT_EQ(patch("/api/v1/plugin/state", {{"Authorization", "bearer  " + good + " "}}).status, 200);
  EXPECT_EQ(patch("/api/v1/plugin/state?token=" + good, {}).status, 200);
  EXPECT_EQ(patch("/api/v1/plugin/state?token=bad", {{"Authorization", "Bearer " + good}}).status, 200);
  EXPECT_EQ(patch("/api/v1/plugin/state?token=" + good, {{"Authorization", "Basic x"}}).status, 200);
  EXPECT_EQ(patch("/api/v1/plugin/state?token=" + good, {{"Authorization", "Bearer "}}).status, 200);
  auto hidden = patch("/api/v1/plugin/state?token=" + good, {{"Authorization", "Bearer bad"}});
  EXPECT_EQ(hidden.status, 403);
  EXPECT_EQ(hidden.body, "invalid or expired plugin token");
  auto none = patch("/api/v1/plugin/state?token=", {});
  EXPECT_EQ(none.body, "dangerous endpoint requires plugin token or --unsafe-allow-unsigned-plugins");
}

TEST(Tokens, DevUnsafeModeLetsDangerousRoutesRunWithoutAToken) {
  TestServer::Options o;
  o.dev_mode = true;
  o.allow_unsigned = true;
  TestServer s(o);
  auto body = R"({"plugin_id":"p","state":"offline"})";
  EXPECT_EQ(s.post_json("/api/v1/plugin/state", body, {}, "PATCH").status, 200);
  // With both switches on, a token that would otherwise be refused does not block the request
  // either.
  EXPECT_EQ(s.post_json("/api/v1/plugin/state", body, {{"Authorization", "Bearer nonsense"}}, "PATCH").status, 200);
}

TEST(Tokens, TakingAPluginOfflineRevokesItsTokens) {
  TestServer s;
  std::string ui = mint(s, "ui-page");
  std::string colon = mint(s, "plugin:p");
  // These two go directly into the token table under "plugin/p", the subject form that the offline
  // transition looks for. The token minted above as "plugin:p" differs only in its separator and
  // must survive.
  s.state.plugin_tokens->issue_plugin_token("t1", "plugin/p", "n", tessivar::security::kPluginTokenTtl);
  s.state.plugin_tokens->issue_plugin_token("t2", "plugin/p", "n", tessivar::security::kPluginTokenTtl);
  ymradb::log::Capture logs;
  auto patch = [&](std::string_view body) {
    return s.post_json("/api/v1/plugin/state", body, {{"Authorization", "Bearer " + ui}}, "PATCH");
  };
  auto a = patch(R"({"plugin_id":"p","state":"offline"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"revoked":2})");
  EXPECT_TRUE(logs.contains("[plugin/state] revoked 2 token(s) for plugin p on offline transition", "tessivar::api"));
  // Repeating the transition is harmless and reports 0. It also shows that the caller's own
  // ui-page token outlived the first revocation.
  EXPECT_EQ(patch(R"({"plugin_id":"p","state":"offline"})").body, R"({"revoked":0})");
  EXPECT_TRUE(s.state.plugin_tokens->verify(colon));
  // In the raw string \n is a JSON escape, so the route receives a real line break after
  // "Offline". The message quotes the value with the break escaped again, which keeps it on one
  // line.
  auto bad = patch(R"({"plugin_id":"p","state":"Offline\n"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "plugin-state: unsupported state \"Offline\\n\" (only \"offline\" is accepted in v1)");
}

}  // namespace
