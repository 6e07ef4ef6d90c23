/*
 * Checks routing, wake-ups, broadcasting, event framing and application state in memory, with no
 * socket opened. The routing tests build the API's real route table and query it through match(),
 * which yields a route or a refusal without running a handler. GoogleTest makes a new fixture for
 * each of them. The signal and broadcast tests take one object through a sequence, so each step
 * relies on what the earlier ones left stored or consumed.
 */
#include <gtest/gtest.h>

#include "src/api/router.h"
#include "src/concurrency/broadcast.h"
#include "src/server/router.h"
#include "src/server/sse.h"
#include "src/server/wake_signal.h"

using namespace tessivar::server;

namespace {

struct RouterFixture : ::testing::Test {
  // Members are initialized in declaration order, and build_router takes both runtime and state,
  // so router has to stay declared last.
  RouterFixture() : runtime(1), state(make_app_state({}).value()), router(tessivar::api::build_router(state, runtime)) {}
  Runtime runtime;
  AppState state;
  Router router;
};

TEST_F(RouterFixture, MountsTheWholeApiInItsGroups) {
  int api = 0;
  for (const auto& [method, path] : router.routes())
    if (path.starts_with("/api/v1/")) ++api;
  // An exact count, so adding or removing an API route means changing this number. Paths outside
  // /api/v1/, such as "/", are not counted.
  EXPECT_EQ(api, 74);
  // For paths that match: the route is read without looking at the kind of the result.
  auto group_of = [&](std::string_view m, std::string_view p) { return router.match(m, p).route->group; };
  EXPECT_EQ(group_of("GET", "/api/v1/server/info"), Group::ReadOnly);
  EXPECT_EQ(group_of("POST", "/api/v1/settings"), Group::Main);
  EXPECT_EQ(group_of("GET", "/api/v1/sessions/s-1/thumbnail"), Group::ReadOnly);
  EXPECT_EQ(group_of("POST", "/api/v1/shutdown"), Group::Dangerous);
  EXPECT_EQ(group_of("PATCH", "/api/v1/plugin/state"), Group::Dangerous);
  // What says where the program writes, sends mail and connects.
  for (auto [m, p] : {std::pair{"POST", "/api/v1/destinations"}, {"PUT", "/api/v1/destinations/x"},
                      {"POST", "/api/v1/destinations/x/send"}, {"PUT", "/api/v1/auto-send"},
                      {"PUT", "/api/v1/email/config"}, {"POST", "/api/v1/email/test"}})
    EXPECT_EQ(group_of(m, p), Group::Dangerous) << m << " " << p;
  // The group belongs to method and path together: PUT on this same path is Dangerous.
  EXPECT_EQ(group_of("DELETE", "/api/v1/destinations/x"), Group::Main);
  EXPECT_EQ(group_of("GET", "/static/app.js"), Group::None);
  EXPECT_TRUE(router.match("POST", "/api/v1/_session/issue").route->launch_secret);
  EXPECT_TRUE(router.match("POST", "/api/v1/plugin/issue-token").route->launch_secret);
  // The launch_secret flag is set per route; being a POST under /api/v1 does not bring it.
  EXPECT_FALSE(router.match("POST", "/api/v1/settings").route->launch_secret);
}

// An empty hint or allow means that the row does not check it, not that it must be empty.
struct MatchCase {
  std::string_view method;
  std::string_view path;
  Router::Match::Kind kind;
  std::string_view route_template_hint;  // a parameter that must be there, "name=value"
  std::string_view allow;
};

TEST_F(RouterFixture, LiteralBeforeParamBeforeRest) {
  using K = Router::Match::Kind;
  // A literal path wins even when it lacks the method: DELETE on sessions/list is refused instead
  // of taking "list" as a session_id. Backtracking happens when the literal leads to no path:
  // plugins/list/x/y ends up with scope=list. Parameters are percent-decoded (a%20b.png gives "a
  // b.png"), and a rest parameter needs at least one character, so files/ is not found.
  const MatchCase cases[] = {
      {"GET", "/api/v1/nothing", K::NotFound, "", ""},
      {"GET", "/api/v1/settings/", K::NotFound, "", ""},
      {"GET", "/api/v1//settings", K::NotFound, "", ""},
      {"GET", "/API/v1/settings", K::NotFound, "", ""},
      {"PATCH", "/api/v1/destinations", K::MethodNotAllowed, "", "GET,HEAD,POST"},
      {"GET", "/api/v1/destinations/abc", K::MethodNotAllowed, "", "PUT,DELETE"},
      {"GET", "/api/v1/screenshots/latest", K::MethodNotAllowed, "", "POST"},
      {"GET", "/api/v1/screenshots/list", K::Found, "", ""},
      {"GET", "/api/v1/screenshots/shot.png", K::Found, "filename=shot.png", ""},
      {"GET", "/api/v1/screenshots/a%20b.png/thumbnail", K::Found, "filename=a b.png", ""},
      {"DELETE", "/api/v1/sessions/list", K::MethodNotAllowed, "", "GET,HEAD"},
      {"DELETE", "/api/v1/sessions/s-1", K::Found, "session_id=s-1", ""},
      {"GET", "/api/v1/plugins/npm/some-plugin/config", K::Found, "plugin_id=some-plugin", ""},
      {"GET", "/api/v1/plugins/npm/some-plugin/lib/config", K::Found, "file_path=lib/config", ""},
      {"GET", "/api/v1/plugins/list/x/y", K::Found, "scope=list", ""},  // backtracks from the literal
      {"GET", "/api/v1/sessions/s-1/files/a/b/c.png", K::Found, "file_path=a/b/c.png", ""},
      {"GET", "/api/v1/sessions/s-1/files/", K::NotFound, "", ""},
      {"POST", "/api/v1/processes/claude/spawn", K::Found, "kind=claude", ""},
      {"POST", "/api/v1/processes/p-1/send", K::Found, "id=p-1", ""},
      {"GET", "/api/v1/processes/p-1/events", K::Found, "id=p-1", ""},
      {"HEAD", "/api/v1/server/info", K::Found, "", ""},
      {"HEAD", "/api/v1/shutdown", K::MethodNotAllowed, "", "POST"},
      {"GET", "/", K::Found, "", ""},
      {"GET", "/static/css/app.css", K::Found, "path=css/app.css", ""},
  };
  for (const auto& c : cases) {
    auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    if (!c.allow.empty()) {
      // Compared as one string, so the order of the methods counts too.
      EXPECT_EQ(m.allow, c.allow) << c.path;
    }
    if (!c.route_template_hint.empty()) {
      auto eq = c.route_template_hint.find('=');
      auto name = c.route_template_hint.substr(0, eq);
      auto value = c.route_template_hint.substr(eq + 1);
      // Without this flag a missing parameter would pass, since the loop would have nothing to
      // compare.
      bool found = false;
      for (const auto& [k, v] : m.params)
        if (k == name) {
          found = true;
          EXPECT_EQ(v, value) << c.path;
        }
      EXPECT_TRUE(found) << c.path << " lacks " << name;
    }
  }
  // HEAD is answered by the GET route, and this flag tells the two apart.
  EXPECT_TRUE(router.match("HEAD", "/api/v1/server/info").head);
  // Creating a destination needs a token: the path's strictest group is the token guard's.
  EXPECT_EQ(router.match("PATCH", "/api/v1/destinations").strictest, Group::Dangerous);
  // The strictest group is filled in for a refused method as well; this path has only GET and
  // HEAD, both ReadOnly.
  EXPECT_EQ(router.match("PATCH", "/api/v1/sessions/list").strictest, Group::ReadOnly);
}

TEST(WakeSignal, StoresOnePermitAndWakesOneWaiter) {
  WakeSignal s;
  s.notify();
  s.notify();  // adds nothing
  // A zero timeout only asks for a stored permit. The first call consumes it, so the second finds
  // none despite two notifies.
  EXPECT_TRUE(s.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(0)));

  int calls = 0;
  // Callbacks run inside notify(), on the calling thread, which is why a plain int can be checked
  // right after. One notify runs one callback.
  s.async_wait([&] { ++calls; });
  s.async_wait([&] { ++calls; });
  s.notify();
  EXPECT_EQ(calls, 1);
  s.notify();
  EXPECT_EQ(calls, 2);
  s.notify();  // nobody waits: stored for the next wait
  s.async_wait([&] { ++calls; });
  EXPECT_EQ(calls, 3);

  // No permit is left by now, so the thread can finish only through the notify below, whichever of
  // the two comes first.
  std::thread t([&] { s.wait(); });
  s.notify();  // handed to the waiting thread, or stored for its wait
  t.join();
}

TEST(Broadcast, SubscribersGetLaterValuesAndLearnWhatTheyLost) {
  auto tx = Broadcast<int>::channel(64);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto rx = tx.subscribe();
  for (int i = 1; i <= 100; ++i) tx.send(i);
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, Broadcast<int>::Status::Lagged);
  // Of 100 values the channel keeps the last 64, so 100 - 64 = 36 are lost. The loss is reported
  // once, and reading then resumes at 37.
  EXPECT_EQ(r.lagged, 36u);
  for (int i = 37; i <= 100; ++i) {
    auto v = rx.try_recv();
    ASSERT_EQ(v.status, Broadcast<int>::Status::Value);
    EXPECT_EQ(*v.value, i);
  }
  EXPECT_EQ(rx.try_recv().status, Broadcast<int>::Status::Empty);

  int woken = 0;
  rx.set_waker([&] { ++woken; });
  tx.send(101);
  EXPECT_EQ(woken, 1);
  tx.send(102);  // the waker is one-shot
  EXPECT_EQ(woken, 1);
  // Waking consumes nothing: both values are still queued, including the one sent with no waker
  // set.
  EXPECT_EQ(*rx.try_recv().value, 101);
  EXPECT_EQ(*rx.try_recv().value, 102);

  // Set again because sending 101 used up the earlier one. The sender then moves into a local that
  // dies at its closing brace, which closes the channel.
  rx.set_waker([&] { ++woken; });
  { auto drop = std::move(tx); }
  EXPECT_EQ(woken, 2);  // closing wakes
  EXPECT_EQ(rx.try_recv().status, Broadcast<int>::Status::Closed);
}

TEST(Sse, FramesEventsAsLines) {
  EXPECT_EQ(sse::frame({"line", "1", R"({"line":"a","stream":"stdout"})"}),
            "event: line\nid: 1\ndata: {\"line\":\"a\",\"stream\":\"stdout\"}\n\n");
  // The data line is written even when empty, because a client drops an event that has none.
  EXPECT_EQ(sse::frame({"close", std::nullopt, ""}), "event: close\ndata: \n\n");
  // A newline ends a field, so each line of the data gets its own prefix; the client joins them
  // again.
  EXPECT_EQ(sse::frame({std::nullopt, std::nullopt, "a\nb"}), "data: a\ndata: b\n\n");
}

}  // namespace

namespace {

TEST(AppState, SecretsAreDrawnAnewAndUnsafeNeedsDevMode) {
  AppStateOptions unsafe_only;
  unsafe_only.allow_unsigned_plugins = true;
  auto a = make_app_state(std::move(unsafe_only)).value();
  // The option was requested without dev_mode, so it comes out false and creation still succeeds.
  EXPECT_FALSE(a.allow_unsigned_plugins);
  auto b = make_app_state({}).value();
  EXPECT_NE(*a.token_secret, *b.token_secret);
  EXPECT_NE(*a.launch_secret, *b.launch_secret);
  EXPECT_NE(*a.token_secret, *a.launch_secret);
  // A token of one run is unknown to the next.
  auto minted = tessivar::security::token::mint(*a.token_secret, "ui-page").value();
  // Minting alone does not register a token; this call records it in the registry of a. The other
  // state has neither the record nor the same secret.
  a.plugin_tokens->issue_session_token(minted.token, "ui-page", minted.nonce);
  EXPECT_TRUE(a.plugin_tokens->verify(minted.token));
  EXPECT_FALSE(b.plugin_tokens->verify(minted.token));
  // Copies share every object.
  AppState copy = a;
  // Stored through the copy and read through the original, which works because both point to one
  // flag.
  copy.hotkey_record_mode->store(true);
  EXPECT_TRUE(a.hotkey_record_mode->load());
  EXPECT_EQ(a.hotkey_string->value, "Ctrl+Backquote");
}

}  // namespace
