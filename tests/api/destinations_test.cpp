// Destinations, the auto-send list, template rendering, sending on demand, file delivery and the
// channels, over HTTP.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/app/database_store.h"
#include "src/app/state_db.h"
#include "src/security/launch_secret.h"
#include "support/test_server.h"
#include "ymradb/util/log.h"

using nlohmann::json;
using test_http::Answer;
using test_http::Connection;
using test_http::exchange;
using test_http::TestServer;

namespace {

// Exercises destinations, the auto-send list, template rendering, file delivery and channels
// through HTTP requests. Most tests use TestServer, whose store can be filled with raw text, read
// back or told to fail its writes. Tests that need session files and screenshots use DbServer,
// which runs over a real state database in its own temporary directory. Answers are checked
// together with their effects: stored text, log lines, written files and stream chunks. Guarded
// routes need a token, issued in exchange for the launch secret.
std::string mint(TestServer& s, std::string_view subject) {
  auto a = s.post_json("/api/v1/_session/issue", "{\"subject\":\"" + std::string(subject) + "\"}",
                       {{"X-Tessivar-Launch-Secret", tessivar::security::launch_secret::to_hex(*s.state.launch_secret)}});
  return json::parse(a.body).at("token").get<std::string>();
}

// Changes of destinations and of the auto-send list come from the pages, with their token.
Answer put_json(TestServer& s, std::string_view target, std::string_view body) {
  return s.post_as_page(target, body, "PUT");
}

// Sends the Origin header alone, with no body and no content type.
Answer del(TestServer& s, std::string_view target) {
  return exchange(s.port, "DELETE", target, {{"Origin", s.origin()}});
}

TEST(DestinationsApi, CreateListUpdateDelete) {
  TestServer s;
  EXPECT_EQ(s.get("/api/v1/destinations").body, "[]");
  ymradb::log::Capture logs;
  auto a = s.post_as_page("/api/v1/destinations",
                       R"({"id":"mine","name":"Mail","pluginID":"org.ymra.tessivar.email",
                           "pluginConfig":{"to":"a@b","subject":"{x}"},"enabled":true})");
  ASSERT_EQ(a.status, 201) << a.body;
  auto created = json::parse(a.body);
  const std::string id = created["id"];
  // The id in the posted body is ignored and the server makes its own, a version 4 UUID: 36
  // characters, '4' at index 14 for the version, and one of 8, 9, a or b at index 19 for the
  // variant.
  EXPECT_NE(id, "mine");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // The outer fields come in a fixed order, while the keys inside pluginConfig come out sorted:
  // "to" was posted first, yet "subject" leads.
  EXPECT_EQ(a.body, R"({"id":")" + id +
                        R"(","name":"Mail","pluginID":"org.ymra.tessivar.email","pluginConfig":{"subject":"{x}","to":"a@b"},"enabled":true})");
  EXPECT_TRUE(logs.contains("destination created: Mail (" + id + ")", "tessivar::api"));

  // An empty name and a null pluginConfig are accepted. Fields must be present and of the right
  // type, but their content is not judged here.
  auto b = s.post_as_page("/api/v1/destinations", R"({"name":"","pluginID":"x","pluginConfig":null,"enabled":false})");
  ASSERT_EQ(b.status, 201);
  const std::string id2 = json::parse(b.body)["id"];
  EXPECT_NE(id, id2);
  EXPECT_EQ(s.get("/api/v1/destinations").body, "[" + a.body + "," + b.body + "]");
  // The stored text is indented by two spaces and keeps the order of creation, unlike the compact
  // form of the answers.
  EXPECT_EQ(*s.store->raw("/config/destinations.json"),
            "[\n  {\n    \"id\": \"" + id + "\",\n    \"name\": \"Mail\",\n    \"pluginID\": \"org.ymra.tessivar.email\",\n"
            "    \"pluginConfig\": {\n      \"subject\": \"{x}\",\n      \"to\": \"a@b\"\n    },\n    \"enabled\": true\n  },\n"
            "  {\n    \"id\": \"" + id2 + "\",\n    \"name\": \"\",\n    \"pluginID\": \"x\",\n    \"pluginConfig\": null,\n"
            "    \"enabled\": false\n  }\n]");

  // The id in the path decides. The body's "other" is dropped, and pluginConfig is replaced as a
  // whole, so the old "to" and "subject" are gone.
  auto u = put_json(s, "/api/v1/destinations/" + id, R"({"id":"other","name":"M2","pluginID":"p","pluginConfig":{"k":1},"enabled":false})");
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.body, R"({"id":")" + id + R"(","name":"M2","pluginID":"p","pluginConfig":{"k":1},"enabled":false})");
  EXPECT_TRUE(logs.contains("destination updated: M2 (" + id + ")"));
  EXPECT_EQ(json::parse(s.get("/api/v1/destinations").body)[0]["pluginConfig"], json({{"k", 1}}));

  // Ids are compared with case, so the upper-case spelling finds nothing and the answer quotes it
  // as it was sent.
  std::string upper = id;
  // toupper takes an int that must fit an unsigned char, hence the inner cast before the call.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto missing = put_json(s, "/api/v1/destinations/" + upper, R"({"name":"","pluginID":"","pluginConfig":1,"enabled":true})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "destination not found: " + upper);
  EXPECT_EQ(del(s, "/api/v1/destinations/nope").body, "destination not found: nope");

  auto d = del(s, "/api/v1/destinations/" + id);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "");
  EXPECT_TRUE(logs.contains("destination deleted: " + id));
  EXPECT_EQ(s.get("/api/v1/destinations").body, "[" + b.body + "]");
}

// A destination moved to another server loses the key the page posted back as the mask. From then
// on it must show no key, or the edit dialog shows a key that is not there and every send fails.
// A key shows as the mask only when one is stored (shown over no key, the dialog would offer one
// that is not there), and pointing a destination elsewhere takes the key again rather than
// dropping it behind a successful save.
TEST(DestinationsApi, AMoveMustGiveTheKeyAgainAndNoKeyShowsAsNone) {
  TestServer s;
  json d = {{"name", "db"},
            {"pluginID", "org.ymra.tessivar.ymradb"},
            {"pluginConfig", {{"server_url", "https://db.example"}, {"api_key", "ymra_k_s"}}},
            {"enabled", true}};
  auto created = s.post_as_page("/api/v1/destinations", d.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["id"];
  // Fetches the list anew on each call, so it shows what is stored now and not what the last
  // answer said. This test has a single destination, at index 0.
  auto shown_key = [&] { return json::parse(s.get("/api/v1/destinations").body)[0]["pluginConfig"]["api_key"]; };
  // The page has only the mask to post back, so it stands for "keep the stored key". Together with
  // a new server_url, that key would go to another server.
  d["pluginConfig"]["api_key"] = "--------";
  d["pluginConfig"]["server_url"] = "https://other.example";
  auto moved = put_json(s, "/api/v1/destinations/" + id, d.dump());
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body, "api_key must be entered again: the destination no longer sends where it did");
  // The refused save changed nothing: the old address is still there and a key is still stored.
  EXPECT_EQ(json::parse(s.get("/api/v1/destinations").body)[0]["pluginConfig"]["server_url"], "https://db.example");
  EXPECT_EQ(shown_key(), "--------");
  // No key on purpose: saved, and shown as none.
  d["pluginConfig"]["api_key"] = "";
  moved = put_json(s, "/api/v1/destinations/" + id, d.dump());
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json::parse(moved.body)["pluginConfig"]["api_key"], "");
  EXPECT_EQ(shown_key(), "");
  // With no key stored, a mask drops nothing: a move goes through.
  d["pluginConfig"]["api_key"] = "--------";
  d["pluginConfig"]["server_url"] = "https://third.example";
  ASSERT_EQ(put_json(s, "/api/v1/destinations/" + id, d.dump()).status, 200);
  // The mask was not stored as if it were a key, or it would show here as one.
  EXPECT_EQ(shown_key(), "");
  // A key given again is masked as before.
  d["pluginConfig"]["api_key"] = "ymra_k_t";
  ASSERT_EQ(put_json(s, "/api/v1/destinations/" + id, d.dump()).status, 200);
  EXPECT_EQ(shown_key(), "--------");
}

TEST(DestinationsApi, BodiesAreRefusedBeforeAnythingIsWritten) {
  TestServer s;
  // An empty text means that only the status is compared.
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // The columns point to where reading stopped: 45 is the closing brace, the first place where a
  // missing field is certain, and 9 is the digit 5 itself. Valid JSON of the wrong shape gives
  // 422, including a repeated field. Text after the end of the value is a syntax error and gives
  // 400.
  const Case cases[] = {
      {R"({"name":"a","pluginID":"x","pluginConfig":{}})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `enabled` at line 1 column 45"},
      {R"({"name":5,"pluginID":"x","pluginConfig":{},"enabled":true})", 422,
       "Failed to deserialize the JSON body into the target type: name: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","pluginID":"x","pluginConfig":{},"enabled":"true"})", 422, ""},
      {R"({"name":"a","name":"b","pluginID":"x","pluginConfig":{},"enabled":true})", 422, ""},
      {R"("text")", 422, ""},
      {R"({"name":"a","pluginID":"x","pluginConfig":{},"enabled":true} {})", 400, ""},
  };
  for (const auto& c : cases) {
    auto a = s.post_as_page("/api/v1/destinations", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    if (!c.text.empty()) {
      EXPECT_EQ(a.body, c.text);
    }
  }
  // Built by hand to leave out Content-Type, with the origin and token in place so that the 415
  // can come only from the missing type.
  auto no_type = exchange(s.port, "POST", "/api/v1/destinations",
                          {{"Origin", s.origin()}, {"Authorization", "Bearer " + s.page_token()}},
                          R"({"name":"a","pluginID":"x","pluginConfig":{},"enabled":true})");
  EXPECT_EQ(no_type.status, 415);
  // Covers every request above: the list was not even created.
  EXPECT_FALSE(s.store->raw("/config/destinations.json"));
}

TEST(DestinationsApi, AnUnreadableListIsNeverReplaced) {
  TestServer s;
  const std::string broken = R"([{"id":"a","name":"A","pluginID":"x","pluginConfig":{}}])";  // no "enabled"
  s.store->put_raw("/config/destinations.json", broken);
  ymradb::log::Capture logs;
  // Reading falls back to an empty list and logs the cause. A change must not start from that
  // fallback, since saving it would wipe the entries that are still in the stored text.
  EXPECT_EQ(s.get("/api/v1/destinations").body, "[]");
  EXPECT_TRUE(logs.contains("corrupt JSON at /config/destinations.json: missing field `enabled`", "tessivar::store"));
  auto a = s.post_as_page("/api/v1/destinations", R"({"name":"n","pluginID":"x","pluginConfig":{},"enabled":true})");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.starts_with("failed to read destinations: missing field `enabled`")) << a.body;
  EXPECT_EQ(del(s, "/api/v1/destinations/a").status, 500);
  // Byte for byte the same after a refused create and a refused delete, so the text can still be
  // repaired by hand.
  EXPECT_EQ(*s.store->raw("/config/destinations.json"), broken);

  // The list has to be readable again, or the create would stop at reading and not reach the
  // failing write.
  s.store->put_raw("/config/destinations.json", "[]");
  s.store->fail_writes("IO error: disk full");
  auto f = s.post_as_page("/api/v1/destinations", R"({"name":"n","pluginID":"x","pluginConfig":{},"enabled":true})");
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.body, "failed to save destinations: failed to store /config/destinations.json: IO error: disk full");
}

// Each create reads the list, adds one entry and stores it again. Two that overlapped without a
// lock would both start from the same list, and the later store would drop the other's entry.
// Eight threads with five creates each must therefore leave exactly 40.
TEST(DestinationsApi, ConcurrentCreatesAllSurvive) {
  TestServer s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 5; ++i)
        EXPECT_EQ(s.post_as_page("/api/v1/destinations", R"({"name":")" + std::to_string(t * 10 + i) +
                                                          R"(","pluginID":"x","pluginConfig":{},"enabled":true})")
                      .status,
                  201);
    });
  // The list is counted after the joins, when no create is still under way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(json::parse(s.get("/api/v1/destinations").body).size(), 40u);
}

TEST(AutoSendApi, DefaultsStoresAndRefuses) {
  TestServer s;
  // With nothing stored, auto-send is off. A PUT that leaves out "enabled" turns it on, as the
  // stored text below shows.
  EXPECT_EQ(s.get("/api/v1/auto-send").body, R"({"destinationIDs":[],"enabled":false})");
  ymradb::log::Capture logs;
  // Repeated ids are kept, in the order given, and need not belong to a destination that exists.
  auto a = put_json(s, "/api/v1/auto-send", R"({"destinationIDs":["a","a","b"]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(logs.contains("auto-send destinations updated", "tessivar::api"));
  EXPECT_EQ(*s.store->raw("/config/auto-send-destinations.json"),
            "{\n  \"destinationIDs\": [\n    \"a\",\n    \"a\",\n    \"b\"\n  ],\n  \"enabled\": true\n}");
  EXPECT_EQ(s.get("/api/v1/auto-send").body, R"({"destinationIDs":["a","a","b"],"enabled":true})");
  EXPECT_EQ(put_json(s, "/api/v1/auto-send", R"({"enabled":true})").status, 422);
  EXPECT_EQ(put_json(s, "/api/v1/auto-send", R"({"destinationIDs":["a",1]})").status, 422);
  // A missing "enabled" has a default, but an explicit null is refused.
  EXPECT_EQ(put_json(s, "/api/v1/auto-send", R"({"destinationIDs":[],"enabled":null})").status, 422);
  // One field of the wrong type discards the whole stored value: the id "a" is not kept either,
  // and the defaults are answered.
  s.store->put_raw("/config/auto-send-destinations.json", R"({"destinationIDs":["a"],"enabled":"false"})");
  EXPECT_EQ(s.get("/api/v1/auto-send").body, R"({"destinationIDs":[],"enabled":false})");
  s.store->fail_writes("disk full");
  EXPECT_EQ(put_json(s, "/api/v1/auto-send", R"({"destinationIDs":[]})").body,
            "failed to save auto-send config: failed to store /config/auto-send-destinations.json: disk full");
}

TEST(TemplateRenderApi, AnyJsonValueAndContextOverride) {
  TestServer s;
  // Only this session exists. Its created_at gives the date 20260503 and the time 143010, and its
  // two comments give the count 2.
  s.store->put_raw("/sessions/s1/session.json",
                   R"({"id":"s1","created_at":"2026-05-03T14:30:10","comments":[{"text":"a"},{"text":"b"}]})");
  // A context object wins over the session's values, so sessionID becomes "x". A context array is
  // ignored beside a valid session_id, but can be indexed by number without one. A session_id that
  // is not a string counts as absent. An unknown session still fills sessionID and the URL, with a
  // count of 0. A missing template renders as empty text.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"template":"{{ sessionID }}|{{ date }}|{{ time }}|{{ commentCount }}","session_id":"s1"})",
       R"({"rendered":"s1|20260503|143010|2"})"},
      {R"({"template":"{{ sessionID }}|{{ commentCount }}|{{ screenshotURL }}","session_id":"none"})",
       R"({"rendered":"none|0|http://127.0.0.1:9500/api/v1/sessions/none/files/screenshot.png"})"},
      {R"({"template":"{{ sessionID }}","session_id":"s1","context":{"sessionID":"x"}})", R"({"rendered":"x"})"},
      {R"({"template":"{{ sessionID }}","session_id":"s1","context":["x"]})", R"({"rendered":"s1"})"},
      {R"({"template":"{{ 0 }}","context":["first"]})", R"({"rendered":"first"})"},
      {R"({"template":"[{{ sessionID }}]","session_id":5,"context":{"sessionID":"c"}})", R"({"rendered":"[c]"})"},
      {R"({"template":"{{ }}","session_id":7})", R"({"rendered":"{}"})"},
      {R"({"session_id":"s1"})", R"({"rendered":""})"},
      {R"(["template"])", R"({"rendered":""})"},
      {R"("just a string")", R"({"rendered":""})"},
      {R"({"template":"{{ commentCount }}","session_id":"../s1"})", R"({"rendered":"0"})"},
  };
  for (const auto& [body, want] : cases) {
    auto a = s.post_json("/api/v1/template/render", body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body, want) << body;
  }
  // Any well-formed JSON gets 200, as the cases show, so text that does not parse is what remains
  // to be refused.
  EXPECT_EQ(s.post_json("/api/v1/template/render", "{").status, 400);
  // The Host header names another site, and that alone is enough for a 403.
  auto foreign = exchange(s.port, "POST", "/api/v1/template/render", {{"Host", "evil.example"}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(foreign.status, 403);
}

// A server over a real state database, for the routes that read session files.
struct DbServer {
  DbServer() : runtime(2) {
    // The process id and the test name keep runs and tests that share the temporary directory
    // apart. Leftovers of an earlier run under the same name are removed first.
    dir = std::filesystem::temp_directory_path() /
          ("tessivar-dest-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = tessivar::store::open_state_db(dir / "tessivar.ymradb").value();
    tessivar::server::AppStateOptions so;
    so.db = std::make_shared<tessivar::app::DatabaseStateStore>(db);
    state = tessivar::server::make_app_state(std::move(so)).value();
    tessivar::server::ServerOptions o;
    o.listen = "127.0.0.1:0";
    server = tessivar::server::start(runtime, state, tessivar::api::build_router(state, runtime), o).value();
    port = server->address().port;
  }
  ~DbServer() {
    // The reverse of the start: the server ends before the database it uses is shut down, and the
    // files are removed once nothing has them open.
    state.shutdown_requested->notify();
    server->wait();
    tessivar::store::shutdown_state_db(db);
    std::filesystem::remove_all(dir);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The headers are taken by value, so the origin and content type can be appended without
  // touching the caller's list.
  Answer post(std::string_view target, std::string_view body, std::vector<std::pair<std::string, std::string>> h = {}) {
    h.emplace_back("Origin", origin());
    h.emplace_back("Content-Type", "application/json");
    return exchange(port, "POST", target, std::move(h), body);
  }
  void put(std::string_view path, std::string_view text, std::string_view type = "application/json") {
    // A failed ASSERT leaves only this method, not the calling test, and it requires a void return
    // type.
    ASSERT_TRUE(tessivar::store::put_file(db, path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), type));
  }
  // Includes the "Bearer " prefix, so the result goes into the Authorization header as it is.
  std::string token() {
    auto a = post("/api/v1/_session/issue", R"({"subject":"ui-page"})",
                  {{"X-Tessivar-Launch-Secret", tessivar::security::launch_secret::to_hex(*state.launch_secret)}});
    return "Bearer " + json::parse(a.body).at("token").get<std::string>();
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the state and
  // the server that run on it.
  tessivar::server::Runtime runtime;
  std::filesystem::path dir;
  tessivar::store::Db db;
  tessivar::server::AppState state;
  std::shared_ptr<tessivar::server::HttpServer> server;
  std::uint16_t port = 0;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then fails the comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Polls up to 500 times, 10 ms apart, so about five seconds at most. The last check decides, so a
// file that appears during the final sleep still counts.
bool wait_for(const std::filesystem::path& p) {
  for (int i = 0; i < 500 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::exists(p);
}

TEST(SendToDestination, RunsTheRunnerInTheBackground) {
  DbServer s;
  const auto out = s.dir / "out";
  // The destination is disabled on purpose: sending on demand works all the same.
  s.put("/config/destinations.json",
        R"([{"id":"f","name":"F","pluginID":"org.ymra.tessivar.file","pluginConfig":{"path":")" + out.string() +
            R"("},"enabled":false}])");
  s.put("/sessions/s-1/session.json", R"({"id":"s-1"})");
  s.put("/sessions/s-1/screenshot.png", "PNG!", "image/png");
  ymradb::log::Capture logs;
  auto a = s.post("/api/v1/destinations/f/send", R"({"sessionID":"s-1"})", {{"Authorization", s.token()}});
  // 202 means accepted, not done. The file is written after the answer, so the test has to wait
  // for it.
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(logs.contains("send requested for destination f session s-1", "tessivar::api"));
  ASSERT_TRUE(wait_for(out / "s-1.png"));
  EXPECT_EQ(read_file(out / "s-1.png"), "PNG!");

  // Cleared so that the check at the end sees only what the refused requests logged.
  logs.clear();
  auto b = s.post("/api/v1/destinations/nope/send", R"({"sessionID":"s-1"})", {{"Authorization", s.token()}});
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.body, "destination nope not found");
  EXPECT_EQ(s.post("/api/v1/destinations/f/send", R"({"sessionID":"s-2"})", {{"Authorization", s.token()}}).body, "session s-2 not found");
  // The session id becomes part of a path, so one with ".." is refused with 400 and not looked up
  // as a missing session.
  EXPECT_EQ(s.post("/api/v1/destinations/f/send", R"({"sessionID":"../config"})", {{"Authorization", s.token()}}).status, 400);
  EXPECT_EQ(s.post("/api/v1/destinations/f/send", R"({"sessionID":5})", {{"Authorization", s.token()}}).status, 422);
  EXPECT_EQ(s.post("/api/v1/destinations/f/send", R"({})", {{"Authorization", s.token()}}).status, 422);
  EXPECT_FALSE(logs.contains("send requested for destination f session 5"));
}

TEST(DeliverFile, WritesTheScreenshotAndAnswersWhereItWent) {
  DbServer s;
  // Neither directory exists yet: delivery creates the whole chain.
  const auto out = s.dir / "deliveries" / "nested";
  // The odd size makes the reported byte count telling, and no character of it ends a string
  // early.
  const std::string png(123456, '\x7f');
  s.put("/sessions/s-1/screenshot.png", png, "image/png");
  const auto auth = s.token();
  auto deliver = [&](const std::string& body) {
    return s.post("/api/v1/deliver/file", body, {{"Authorization", auth}});
  };
  // A null template falls back to the session id with .png, here s-1.png.
  auto a = deliver(R"({"session_id":"s-1","path":")" + out.string() + R"(","template":null})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"written":true,"absolute":")" + (out / "s-1.png").string() + R"(","bytes":123456})");
  EXPECT_EQ(read_file(out / "s-1.png"), png);

  // These also fix the order of the checks. With both fields empty, path is reported first, then
  // the empty session_id, then its characters, and last whether a screenshot exists. The doubled
  // backslash is JSON's escape for a single one.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"session_id":"","path":""})", "path is required"},
      {R"({"session_id":"","path":"x"})", "session_id is required"},
      {R"({"session_id":"a..b","path":"x"})", "invalid session_id"},
      {R"({"session_id":"x/y","path":"x"})", "invalid session_id"},
      {R"({"session_id":"x\\y","path":"x"})", "invalid session_id"},
      {R"({"session_id":"s-9","path":"x"})", "no screenshot.png for s-9"},
  };
  for (const auto& [body, text] : refusals) EXPECT_EQ(deliver(body).body, text) << body;

  { std::ofstream(s.dir / "blocker") << "x"; }
  auto mkdir = deliver(R"({"session_id":"s-1","path":")" + (s.dir / "blocker" / "sub").string() + R"("})");
  EXPECT_EQ(mkdir.status, 500);
  EXPECT_TRUE(mkdir.body.starts_with("failed to create " + (s.dir / "blocker" / "sub").string() + ": ")) << mkdir.body;
  // The braces are filled in first, giving sub/s-1.png. Only the directory in path is created, not
  // one named by the template, so the write fails.
  auto write = deliver(R"({"session_id":"s-1","path":")" + out.string() + R"(","template":"sub/{session_id}.png"})");
  EXPECT_EQ(write.status, 500);
  EXPECT_TRUE(write.body.starts_with("failed to write " + (out / "sub" / "s-1.png").string() + ": ")) << write.body;
  // The target lies two levels below the test directory, so this template would land at x.png
  // directly in it. That is the place checked for a stray file.
  auto escape = deliver(R"({"session_id":"s-1","path":")" + out.string() + R"(","template":"../../x.png"})");
  EXPECT_EQ(escape.status, 400);
  EXPECT_FALSE(std::filesystem::exists(s.dir / "x.png"));

  // Behind the token guard.
  EXPECT_EQ(s.post("/api/v1/deliver/file", R"({"session_id":"s-1","path":"x"})").status, 403);
}

TEST(Channels, EventsSendAndList) {
  TestServer s;
  const std::string auth = "Bearer " + mint(s, "plugin:assistant");
  // Listening and sending need a token.
  EXPECT_EQ(s.get("/api/v1/channels/events?name=a").status, 403);
  EXPECT_EQ(s.post_json("/api/v1/channels/send", R"({"names":["a"],"content":"x"})").status, 403);
  // With a valid token, the query is checked next: the name must be given exactly once.
  EXPECT_EQ(s.get("/api/v1/channels/events", {{"Authorization", auth}}).body,
            "Failed to deserialize query string: missing field `name`");
  EXPECT_EQ(s.get("/api/v1/channels/events?name=a&name=b", {{"Authorization", auth}}).body,
            "Failed to deserialize query string: duplicate field `name`");

  auto send = [&](const std::string& body) { return s.post_json("/api/v1/channels/send", body, {{"Authorization", auth}}); };
  // An empty list of names delivers to nobody and so counts as not found.
  auto none = send(R"({"names":[],"content":"x"})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"delivered":[],"missing":[]})");

  ymradb::log::Capture logs;
  Connection first(s.port);
  // The name is decoded as a form value: '+' becomes a space and %21 an exclamation mark, giving
  // "my chan!". The second subscriber spells the same name with %20.
  first.send(test_http::request("GET", "/api/v1/channels/events?name=my+chan%21", s.port, {{"Authorization", auth}}));
  auto head = first.read_answer(false, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  EXPECT_TRUE(logs.contains("[channels/events] subscriber connected to channel=my chan! \u2014 channel is now visible"));
  // Listing needs no token, and a channel is listed while someone listens to it.
  EXPECT_EQ(s.get("/api/v1/channels/list").body, R"(["my chan!"])");

  // One listener reached is enough for 200. Names without a listener are reported as missing, not
  // treated as an error.
  auto a = send(R"({"names":["my chan!","other"],"content":"hi","meta":{"k":1}})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"delivered":["my chan!"],"missing":["other"]})");
  EXPECT_EQ(first.next_chunk(), "event: message\nid: 1\ndata: {\"content\":\"hi\",\"meta\":{\"k\":1}}\n\n");
  // The body may also be an array, read by position as names and content. The meta left out
  // arrives as null.
  EXPECT_EQ(send(R"([["my chan!"],"second"])").status, 200);
  EXPECT_EQ(first.next_chunk(), "event: message\nid: 2\ndata: {\"content\":\"second\",\"meta\":null}\n\n");

  // A second subscriber replaces the first, whose stream closes.
  Connection second(s.port);
  second.send(test_http::request("GET", "/api/v1/channels/events?name=my%20chan!", s.port, {{"Authorization", auth}}));
  EXPECT_EQ(second.read_answer(false, true).status, 200);
  EXPECT_EQ(first.next_chunk(), "event: close\n\n");
  // An empty chunk is the end of the chunked body, so the first stream has really finished after
  // its close event.
  EXPECT_EQ(first.next_chunk(), "");
  EXPECT_TRUE(logs.contains("[channels/events] subscriber closed for channel=my chan!"));
  send(R"({"names":["my chan!"],"content":"third"})");
  // Event ids count per subscription: the first one had reached 2, and the new one starts at 1
  // again.
  EXPECT_EQ(second.next_chunk(), "event: message\nid: 1\ndata: {\"content\":\"third\",\"meta\":null}\n\n");
}

TEST(Channels, ASilentStreamGetsTheKeepAlive) {
  TestServer::Options o;
  // A short interval keeps the test quick.
  o.keep_alive = std::chrono::milliseconds(100);
  TestServer s(o);
  Connection c(s.port);
  c.send(test_http::request("GET", "/api/v1/channels/events?name=", s.port, {{"Authorization", "Bearer " + mint(s, "p")}}));
  EXPECT_EQ(c.read_answer(false, true).status, 200);
  // A line that starts with a colon is a comment in an event stream: it keeps the connection busy
  // and clients ignore it.
  EXPECT_EQ(c.next_chunk(), ":\n\n");
  // An empty name is a channel like another. Only a missing name is refused.
  EXPECT_EQ(s.get("/api/v1/channels/list").body, R"([""])");
  // A second one shows that the keep-alive repeats.
  EXPECT_EQ(c.next_chunk(), ":\n\n");
}

TEST(Channels, AListenerThatWentAwayIsDropped) {
  TestServer s;
  const std::string auth = "Bearer " + mint(s, "plugin:assistant");
  {
    // The connection closes at the end of this block, without a word to the server.
    Connection c(s.port);
    c.send(test_http::request("GET", "/api/v1/channels/events?name=gone", s.port, {{"Authorization", auth}}));
    EXPECT_EQ(c.read_answer(false, true).status, 200);
  }
  std::string list;
  // The server notices a closed connection in its own time, so the list is polled for about two
  // seconds and the loop ends as soon as it is empty.
  for (int i = 0; i < 200; ++i) {
    list = s.get("/api/v1/channels/list").body;
    if (list == "[]") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(list, "[]");
  auto a = s.post_json("/api/v1/channels/send", R"({"names":["gone"],"content":"x"})", {{"Authorization", auth}});
  // With its only listener gone, the channel is reported as missing, like a name that was not used
  // before.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"delivered":[],"missing":["gone"]})");
}

}  // namespace
