// The child-process routes against real children (sh, env, sleep).
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/processes/process_registry.h"
#include "src/security/launch_secret.h"
#include "support/test_server.h"

namespace {

using json = nlohmann::json;
using test_http::Answer;
using test_http::Connection;
using test_http::TestServer;

// Starts real child processes through the HTTP routes and watches them through the process list,
// the stored records and their event streams. Each test has its own server and a page token that
// the helpers use by default, while tokens for plug-ins are minted where callers must be told
// apart. Children act on their own time, so scripts wait for input where order matters, and
// results without a fixed moment are polled.
class Processes : public ::testing::Test {
 protected:
  Processes() { page_ = mint("ui-page"); }
  ~Processes() override {
    // No child outlives its test.
    for (const auto& item : list())
      kill(item.at("id").get<std::string>(), page_);
    // Killing and ending are not one step, so the registry is polled until it is empty. An entry
    // left behind by a test fails here.
    EXPECT_TRUE(eventually([&] { return s_.state.processes->size() == 0; }));
    // Waits for work still running in the background before the members, the server among them,
    // are destroyed.
    s_.state.background->wait_idle();
  }

  // The subject decides who the caller is: "ui-page" acts for the pages, "plugin:a" only for
  // plug-in a.
  std::string mint(std::string_view subject) {
    auto a = s_.post_json("/api/v1/_session/issue", json{{"subject", subject}}.dump(),
                          {{"X-Tessivar-Launch-Secret", tessivar::security::launch_secret::to_hex(*s_.state.launch_secret)}});
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).at("token").get<std::string>();
  }

  static std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  Answer spawn(std::string_view kind, const json& body, const std::string& token) {
    return s_.post_json("/api/v1/processes/" + std::string(kind) + "/spawn", body.dump(), bearer(token));
  }
  // A shell script as a child, started for the pages.
  std::string start_sh(const std::string& script, json extra = json::object()) {
    // Set last, so an argv in extra is overwritten. No pluginId is added, and without one a page
    // may start a program that nobody approved.
    extra["argv"] = {"/bin/sh", "-c", script};
    auto a = spawn("generic", extra, page_);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).at("id").get<std::string>();
  }
  Answer send(const std::string& id, std::string_view data, const std::string& token) {
    return s_.post_json("/api/v1/processes/" + id + "/send", json{{"data", data}}.dump(), bearer(token));
  }
  Answer kill(const std::string& id, const std::string& token) {
    return s_.post_json("/api/v1/processes/" + id + "/kill", "", bearer(token));
  }
  // The list is read without a token, unlike the other process routes.
  json list() { return json::parse(s_.get("/api/v1/processes").body); }

  // Waits (generously) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the deadline, so one that already holds returns at once, and
    // a slow machine still gets a check after each sleep.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // An open event stream of one process.
  std::unique_ptr<Connection> subscribe(const std::string& id, const std::string& query = "") {
    auto c = std::make_unique<Connection>(s_.port);
    c->send(test_http::request("GET", "/api/v1/processes/" + id + "/events" + query, s_.port));
    // Only the head is read; the events that follow stay on the connection for next_chunk.
    auto head = c->read_answer(false, /*head_only=*/true);
    EXPECT_EQ(head.status, 200);
    return c;
  }
  // The stream's events until (and with) the "close" event.
  static std::vector<std::string> events_until_close(Connection& c) {
    std::vector<std::string> out;
    while (true) {
      auto chunk = c.next_chunk(std::chrono::seconds(60));
      // Each chunk is taken as one event. A timeout or an empty chunk ends the loop as well, and
      // then the result lacks the "close" event, which the callers notice by comparing it.
      if (!chunk || chunk->empty()) break;
      out.push_back(*chunk);
      if (chunk->starts_with("event: close")) break;
    }
    return out;
  }

  // Declared before page_, and running before the constructor body asks it for the page token.
  TestServer s_;
  std::string page_;
};

TEST_F(Processes, RefusalsComeInTheirOrder) {
  // The kind is matched with its case and checked before the approval.
  EXPECT_EQ(spawn("Claude", {{"argv", {"x"}}}, page_).body, "unknown process kind: Claude");
  EXPECT_EQ(spawn("generic", {{"argv", json::array()}}, page_).status, 400);
  EXPECT_EQ(spawn("generic", {{"argv", json::array()}}, page_).body, "invalid argv: argv must contain at least the executable");
  // A missing argv is a malformed request and gets 422; an empty one is well formed but unusable
  // and gets 400.
  EXPECT_EQ(spawn("generic", {{"mode", "x"}}, page_).status, 422);  // argv missing

  // Naming a plug-in makes the approval necessary even for a page's token.
  auto none = spawn("claude", {{"argv", {"claude"}}, {"pluginId", "p"}}, page_);
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.body,
            "no user-approved processArgs for plugin=p kind=claude mode=None. Install (or re-approve) the plugin via "
            "the Plugins UI first.");
  // The mode is printed as a quoted value with its inner quotes escaped, and as None when absent.
  EXPECT_EQ(spawn("claude", {{"argv", {"claude"}}, {"pluginId", "p"}, {"mode", "x\"y"}}, page_).body,
            "no user-approved processArgs for plugin=p kind=claude mode=Some(\"x\\\"y\"). Install (or re-approve) the "
            "plugin via the Plugins UI first.");

  // Approvals: the mode's own entry, no fall-back to "default"; numbers in the array are skipped.
  ASSERT_EQ(s_.post_as_page("/api/v1/session-settings",
                         R"({"process_argv":{"p":{"generic":{"default":["/bin/sh",1,"-c","exit 0"],"x":["/bin/true"]}}}})")
                .status,
            200);
  // The approved array counts as "/bin/sh", "-c", "exit 0" once the number 1 is skipped. Here only
  // the last argument differs, which is enough for a refusal.
  EXPECT_EQ(spawn("generic", {{"argv", {"/bin/sh", "-c", "exit 1"}}, {"pluginId", "p"}}, page_).body,
            "argv does not match user-approved value for plugin=p kind=generic mode=None");
  // This argv is approved for "default" but not for mode "x", whose own entry allows only
  // /bin/true.
  EXPECT_EQ(spawn("generic", {{"argv", {"/bin/sh", "-c", "exit 0"}}, {"pluginId", "p"}, {"mode", "x"}}, page_).body,
            "argv does not match user-approved value for plugin=p kind=generic mode=Some(\"x\")");
  EXPECT_EQ(spawn("generic", {{"argv", {"/bin/sh", "-c", "exit 0"}}, {"pluginId", "p"}}, page_).status, 200);
  // Without a pluginId no approval is looked up, so the request gets as far as the system call
  // that fails.
  EXPECT_EQ(spawn("generic", {{"argv", {"/nonexistent/program"}}}, page_).body,
            "spawn failed: No such file or directory (os error 2)");

  // The token guard stands in front of the whole group.
  EXPECT_EQ(s_.post_json("/api/v1/processes/generic/spawn", R"({"argv":["/bin/true"]})").status, 403);
}

TEST_F(Processes, SpawnListStreamAndExit) {
  // The child stops in its first read until the test has opened the stream, so no line can be
  // printed before someone listens. The second read keeps it alive until both lines have been
  // checked.
  const std::string id = start_sh("read x; echo \"got:$x\"; echo 'say \"hi\"' >&2; read y", {{"mode", "m"}});
  EXPECT_EQ(id.size(), 32u);
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  const auto& item = listed[0];
  EXPECT_EQ(item.at("id"), id);
  // The child leads a process group of its own, so its group id equals its process id.
  EXPECT_EQ(item.at("pgid"), item.at("pid"));
  EXPECT_EQ(item.at("kind"), "generic");
  EXPECT_EQ(item.at("mode"), "m");
  EXPECT_TRUE(item.at("pluginId").is_null());
  std::vector<std::string> keys;
  // The plain json type sorts its keys; only the ordered one shows the order the server wrote.
  const auto ordered = nlohmann::ordered_json::parse(s_.get("/api/v1/processes").body);
  for (const auto& [k, v] : ordered[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "pid", "pgid", "kind", "mode", "pluginId", "spawned_at"}));
  auto stored = json::parse(s_.store->raw("/processes/active.json").value());
  ASSERT_EQ(stored.size(), 1u);
  // The stored record spells the member plugin_id, the HTTP answer pluginId.
  EXPECT_EQ(stored[0].at("plugin_id"), nullptr);
  EXPECT_EQ(stored[0].at("pid"), item.at("pid"));

  auto stream = subscribe(id);
  ASSERT_EQ(send(id, "abc\n", page_).status, 200);
  auto first = stream->next_chunk(std::chrono::seconds(60));
  auto second = stream->next_chunk(std::chrono::seconds(60));
  ASSERT_TRUE(first && second);
  // The two lines come through different pipes and may arrive in either order. A set, with id 1 or
  // 2 allowed for each, accepts both.
  std::set<std::string> got{*first, *second};
  EXPECT_TRUE(got.contains("event: line\nid: 1\ndata: {\"line\":\"got:abc\",\"stream\":\"stdout\"}\n\n") ||
              got.contains("event: line\nid: 2\ndata: {\"line\":\"got:abc\",\"stream\":\"stdout\"}\n\n"));
  EXPECT_TRUE(got.contains("event: line\nid: 1\ndata: {\"line\":\"say \\\"hi\\\"\",\"stream\":\"stderr\"}\n\n") ||
              got.contains("event: line\nid: 2\ndata: {\"line\":\"say \\\"hi\\\"\",\"stream\":\"stderr\"}\n\n"));

  // The child ends by itself: its stream closes, it leaves the list and the stored records.
  ASSERT_EQ(send(id, "\n", page_).status, 200);
  // The empty line ends the second read, after which the script prints nothing more, so "close" is
  // the only event left.
  EXPECT_EQ(events_until_close(*stream), std::vector<std::string>{"event: close\ndata: \n\n"});
  // When the child ends by itself, the stream may close before the entry is gone, so the list and
  // the records are polled.
  EXPECT_TRUE(eventually([&] { return list().empty(); }));
  EXPECT_TRUE(eventually([&] { return s_.store->raw("/processes/active.json") == "[]"; }));
  EXPECT_EQ(s_.get("/api/v1/processes/" + id + "/events").body, "no process " + id);
  EXPECT_EQ(send(id, "x", page_).body, "no process " + id);
}

TEST_F(Processes, ChildrenGetOnlyTheAllowedEnvironmentAndNoDescriptors) {
  ::setenv("TESSIVAR_TEST_PASSED", "yes", 1);
  ::setenv("TESSIVAR_TEST_HIDDEN", "no", 1);
  // One allowed name is set, the other is not, and a third is set but not allowed. An allowed name
  // without a value must not show up at all, not even as an empty variable.
  const std::string id = start_sh("read x; /usr/bin/env; ls /proc/self/fd",
                                  {{"envAllow", {"TESSIVAR_TEST_PASSED", "TESSIVAR_TEST_ABSENT"}}});
  auto stream = subscribe(id);
  ASSERT_EQ(send(id, "\n", page_).status, 200);
  std::string all;
  for (const auto& e : events_until_close(*stream)) all += e;
  EXPECT_NE(all.find("TESSIVAR_TEST_PASSED=yes"), std::string::npos) << all;
  EXPECT_EQ(all.find("TESSIVAR_TEST_HIDDEN"), std::string::npos) << all;
  EXPECT_EQ(all.find("TESSIVAR_TEST_ABSENT"), std::string::npos);
  // ls lists 0, 1, 2 and the one it opened itself to read the folder: nothing of the server.
  for (const char* fd : {"\"4\"", "\"5\"", "\"6\"", "\"7\""}) EXPECT_EQ(all.find(fd), std::string::npos) << all;
}

TEST_F(Processes, KillEndsTheChildAndItsStream) {
  // The exec replaces the shell with sleep, so no second process is left to end.
  const std::string id = start_sh("echo started; exec sleep 1000");
  auto stream = subscribe(id);
  auto killed = kill(id, page_);
  EXPECT_EQ(killed.status, 200);
  EXPECT_EQ(killed.body, "");
  auto events = events_until_close(*stream);
  ASSERT_FALSE(events.empty());
  // Only the last event is checked, because the line "started" may or may not reach this stream
  // before it.
  EXPECT_EQ(events.back(), "event: close\ndata: \n\n");
  // No polling here: after a kill has been answered and the stream has closed, the entry and its
  // stored record must already be gone.
  EXPECT_EQ(list(), json::array());
  EXPECT_EQ(s_.store->raw("/processes/active.json"), "[]");
  EXPECT_EQ(kill(id, page_).body, "no process " + id);
  EXPECT_EQ(kill(id, page_).status, 404);
}

TEST_F(Processes, ABlockedSendHoldsUpNeitherKillNorSpawn) {
  // Reads a little of its input, says so, then never reads again.
  const std::string id = start_sh("head -c 1 >/dev/null; echo reading; exec sleep 1000");
  auto stream = subscribe(id);
  // 4 << 20 is 4,194,304 bytes.
  const std::string big(4 << 20, 'x');
  // The request waits for its answer until the child is killed, so it needs a thread of its own.
  auto blocked = std::async(std::launch::async, [&] { return send(id, big, page_); });
  // The write has begun and cannot finish: the pipe holds far less than 4 MiB.
  ASSERT_EQ(stream->next_chunk(std::chrono::seconds(60)),
            "event: line\nid: 1\ndata: {\"line\":\"reading\",\"stream\":\"stdout\"}\n\n");
  // Another child starts and the first is killed while the send still waits.
  const std::string other = start_sh("exec sleep 1000");
  // Ending the child closes the reading end of its input, and that is what releases the waiting
  // write with a broken pipe.
  EXPECT_EQ(kill(id, page_).status, 200);
  auto answer = blocked.get();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "stdin write: Broken pipe (os error 32)");
  // The other child is untouched by the kill and still listed.
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(kill(other, page_).status, 200);
}

TEST_F(Processes, AnExitedChildFreesItsPlace) {
  // 19 places taken by entries that never end.
  for (int i = 0; i < 19; ++i) {
    // An entry with nothing but an id, put straight into the registry. It fills a place without a
    // real process.
    auto e = std::make_shared<tessivar::processes::ProcessEntry>();
    e->id = "fake-" + std::to_string(i);
    s_.state.processes->insert(e);
  }
  start_sh("exit 0");
  // The child held the 20th place; a size of 19 means its exit gave that place back.
  EXPECT_TRUE(eventually([&] { return s_.state.processes->size() == 19; }));
  const std::string last = start_sh("exec sleep 1000");
  // The sleeping child has taken the 20th place again, so this would be number 21.
  auto full = spawn("generic", {{"argv", {"/bin/true"}}}, page_);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "max concurrent processes reached (20)");
  EXPECT_EQ(kill(last, page_).status, 200);
  // No child stands behind these entries, so no exit would ever remove them, and the destructor
  // waits for an empty registry.
  for (int i = 0; i < 19; ++i) s_.state.processes->remove("fake-" + std::to_string(i));
}

TEST_F(Processes, APluginReachesOnlyItsOwnProcesses) {
  const std::string a = mint("plugin:a"), b = mint("plugin:b");
  // Only plug-in a has an approval, so the refusals below come from who is calling and not from a
  // missing approval.
  ASSERT_EQ(s_.post_as_page("/api/v1/session-settings",
                         R"({"process_argv":{"a":{"generic":{"default":["/bin/sh","-c","read x; echo $x"]}}}})")
                .status,
            200);
  const json argv = {"/bin/sh", "-c", "read x; echo $x"};
  // A page may leave out pluginId, but a plug-in may not, since that would get it round the
  // approval of its argv.
  auto unnamed = spawn("generic", {{"argv", argv}}, a);
  EXPECT_EQ(unnamed.status, 403);
  EXPECT_EQ(unnamed.body, "plugin a must name itself in pluginId");
  auto other = spawn("generic", {{"argv", argv}, {"pluginId", "b"}}, a);
  EXPECT_EQ(other.body, "plugin a cannot start processes for plugin b");
  // The token in the query (which the guard also takes) is the same caller.
  EXPECT_EQ(s_.post_json("/api/v1/processes/generic/spawn?token=" + a, json{{"argv", argv}}.dump()).body,
            "plugin a must name itself in pluginId");
  auto own = spawn("generic", {{"argv", argv}, {"pluginId", "a"}}, a);
  ASSERT_EQ(own.status, 200) << own.body;
  const std::string id = json::parse(own.body).at("id");

  const std::string refused = "process " + id + " belongs to another plugin";
  // Plug-in b is refused on sending, killing and reading, whether its token comes in the header or
  // in the query. The child survives these attempts, as the later exchange with it shows.
  EXPECT_EQ(send(id, "x\n", b).body, refused);
  EXPECT_EQ(kill(id, b).body, refused);
  EXPECT_EQ(s_.post_json("/api/v1/processes/" + id + "/kill?token=" + b, "").body, refused);
  EXPECT_EQ(s_.get("/api/v1/processes/" + id + "/events?token=" + b).body, refused);
  EXPECT_EQ(s_.get("/api/v1/processes/" + id + "/events").status, 403);  // no token at all
  auto stream = subscribe(id, "?token=" + a);
  // A page may watch the processes of any plug-in.
  auto page_stream = subscribe(id, "?token=" + page_);
  ASSERT_EQ(send(id, "hello\n", a).status, 200);
  // Both streams were opened before the input was sent, so each receives its own copy of the first
  // line, with the same id.
  for (auto* c : {stream.get(), page_stream.get()})
    EXPECT_EQ(c->next_chunk(std::chrono::seconds(60)),
              "event: line\nid: 1\ndata: {\"line\":\"hello\",\"stream\":\"stdout\"}\n\n");
}

}  // namespace
