// The window, capture, hotkey and autostart requests: what each records and raises, and its
// refusals.
#include <gtest/gtest.h>

#include <chrono>

#include "support/test_server.h"
#include "ymradb/util/log.h"

using test_http::TestServer;

namespace {

using std::chrono::milliseconds;

// Polls without waiting and takes the raise with it, so a second call in a row is false unless the
// signal was raised again in between. The tests rely on this both to check a signal and to drain
// one.
bool raised(const tessivar::server::WakeSignalPtr& s) { return s->wait_for(milliseconds(0)); }

// Adds the server's own origin to every request, because the origin guard answers 403 to a foreign
// one. The headers are taken by value so that the origin can be appended to the caller's list.
test_http::Answer post(TestServer& s, std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {},
                       std::string_view body = {}) {
  headers.emplace_back("Origin", s.origin());
  return test_http::exchange(s.port, "POST", target, std::move(headers), body);
}

TEST(WindowRequests, ShowRequestsRaiseTheirSignalAndAnswer202) {
  TestServer s;
  ymradb::log::Capture logs;
  // The route takes no body: text sent without a Content-Type is neither parsed nor refused.
  auto a = post(s, "/api/v1/overlay/show", {}, "ignored");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "");
  EXPECT_FALSE(a.header("content-type"));
  EXPECT_TRUE(raised(s.state.overlay_show_requested));
  EXPECT_EQ(post(s, "/api/v1/client/show").status, 202);
  EXPECT_TRUE(raised(s.state.client_show_requested));
  EXPECT_TRUE(logs.contains("overlay show+capture requested via API", "tessivar::api"));
  EXPECT_TRUE(logs.contains("client window show requested via API", "tessivar::api"));
  // Three raises before the worker waits give one pass.
  for (int i = 0; i < 3; ++i) post(s, "/api/v1/overlay/show");
  EXPECT_TRUE(raised(s.state.overlay_show_requested));
  EXPECT_FALSE(raised(s.state.overlay_show_requested));
  // Behind the origin guard.
  EXPECT_EQ(test_http::exchange(s.port, "POST", "/api/v1/overlay/show", {{"Origin", "http://evil.example"}}).status, 403);
}

// Runs one request per row against the same server. The flag and the signal outlive a request, so
// both are put back before each row and what is read afterwards comes from that row alone.
TEST(WindowRequests, OverlayHideReadsItsOptionalBody) {
  TestServer s;
  ymradb::log::Capture logs;
  const std::string json = "application/json";
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;
    // State of the prompt flag after the request, starting from false. Only a JSON body whose
    // restorePrompt is true sets it.
    bool sets_flag;
    std::string answer;
  };
  // Status 400 is for text that is not JSON, 422 for JSON of the wrong shape and 415 for another
  // media type. The column in a message is where reading stopped: in the 422 row the closing quote
  // of "yes" is character 23, and an empty body stops at column 0.
  const Case cases[] = {
      {std::nullopt, "{\"restorePrompt\": true}", 200, false, ""},  // no Content-Type: no body
      {json, "{\"restorePrompt\": true}", 200, true, ""},
      {json, "{}", 200, false, ""},
      {"application/vnd.x+json; charset=utf-8", "{\"restorePrompt\": false, \"x\": 1}", 200, false, ""},
      {json, "", 400, false, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {json, "{\"restorePrompt\": \"yes\"}", 422,  false,
       "Failed to deserialize the JSON body into the target type: restorePrompt: invalid type: string \"yes\", expected "
       "a boolean at line 1 column 23"},
      {"text/plain", "{}", 415, false, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    s.state.restore_prompt_pending->store(false);
    // Takes raises left by the row before, which would otherwise count as this row's.
    while (raised(s.state.overlay_hide_requested)) {
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    auto a = post(s, "/api/v1/overlay/hide", headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
    EXPECT_EQ(s.state.restore_prompt_pending->load(), c.sets_flag) << c.body;
    // A refused body must not hide the overlay, so the signal goes with status 200 and nothing
    // else.
    EXPECT_EQ(raised(s.state.overlay_hide_requested), c.status == 200) << c.body;
  }
  EXPECT_TRUE(logs.contains("overlay hide requested via API (restore_prompt=true)"));
  EXPECT_TRUE(logs.contains("overlay hide requested via API (restore_prompt=false)"));
  // A later hide without the prompt does not clear a prompt the worker has not taken yet.
  s.state.restore_prompt_pending->store(true);
  // The flag is only ever switched on by a request here, so an explicit false leaves the true
  // stored above in place.
  post(s, "/api/v1/overlay/hide", {{"Content-Type", json}}, "{\"restorePrompt\": false}");
  EXPECT_TRUE(s.state.restore_prompt_pending->load());
}

// There is one pending slot, not a queue: edit "b" replaces the unread "a", and reading the slot
// empties it, so the next read gives null.
TEST(WindowRequests, EditHandsOutEachPendingSessionOnce) {
  TestServer s;
  auto pending = [&] { return s.get("/api/v1/overlay/pending-edit").body; };
  EXPECT_EQ(pending(), "{\"sessionID\":null}");
  EXPECT_EQ(s.post_json("/api/v1/overlay/edit", R"({"sessionID":"a"})").status, 200);
  EXPECT_EQ(s.post_json("/api/v1/overlay/edit", R"({"sessionID":"b"})").status, 200);
  EXPECT_TRUE(raised(s.state.overlay_edit_requested));
  EXPECT_EQ(pending(), "{\"sessionID\":\"b\"}");
  EXPECT_EQ(pending(), "{\"sessionID\":null}");
  // An empty id is still a session id: it is accepted and handed out as "", which differs from the
  // null of an empty slot.
  EXPECT_EQ(s.post_json("/api/v1/overlay/edit", R"({"sessionID":""})").status, 200);
  EXPECT_EQ(pending(), "{\"sessionID\":\"\"}");

  // Drains the raise of the accepted empty id, so that the check after the refused request sees
  // only what that request did.
  while (raised(s.state.overlay_edit_requested)) {
  }
  auto a = s.post_json("/api/v1/overlay/edit", "{}");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, "Failed to deserialize the JSON body into the target type: missing field `sessionID` at line 1 column 2");
  EXPECT_FALSE(raised(s.state.overlay_edit_requested));
  EXPECT_EQ(pending(), "{\"sessionID\":null}");
}

TEST(WindowRequests, HideAndCaptureChecksTheMonitorsAndSpacesItsSignals) {
  struct Case {
    // Either the number of monitors or the error text, which the answer repeats after its own
    // prefix.
    std::expected<std::size_t, std::string> count;
    int status;
    std::string body;
  };
  const Case refused[] = {
      {std::size_t{0}, 503, "No monitors connected. Wake or reconnect a display and try again."},
      {std::unexpected(std::string("failed to enumerate monitors: cannot open X display")), 503,
       "Couldn't enumerate monitors: failed to enumerate monitors: cannot open X display"},
  };
  for (const auto& c : refused) {
    TestServer::Options o;
    // The count is copied into the callback, which is set in the options before the server is
    // built from them.
    o.count_monitors = [count = c.count] { return count; };
    TestServer s(o);
    auto a = post(s, "/api/v1/client/hide-and-capture");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Neither signal may be raised on a refusal, or the client window would be hidden with no
    // capture to follow.
    EXPECT_FALSE(raised(s.state.client_hide_requested));
    EXPECT_FALSE(raised(s.state.overlay_show_requested));
  }

  TestServer::Options o;
  o.count_monitors = [] { return std::expected<std::size_t, std::string>(2); };
  TestServer s(o);
  ymradb::log::Capture logs;
  // Taken before the thread and the request start, so the full 400 ms is a true lower bound for
  // the check after the join.
  const auto start = std::chrono::steady_clock::now();
  // Waits for the two signals in the order they should come, hide before show. Its clock starts
  // only once it has woken from the first wait, which can be a little late, so it accepts 390 ms
  // where the outer check asks for 400.
  std::thread worker([&] {
    s.state.client_hide_requested->wait();
    const auto hidden = std::chrono::steady_clock::now();
    s.state.overlay_show_requested->wait();
    EXPECT_GE(std::chrono::steady_clock::now() - hidden, milliseconds(390));
  });
  auto a = post(s, "/api/v1/client/hide-and-capture");
  // The join returns only after the show signal has reached the worker, and it must come before
  // the locals that the thread refers to go out of scope.
  worker.join();
  EXPECT_EQ(a.status, 202);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));
  EXPECT_TRUE(logs.contains("client hide + overlay capture requested via API"));
}

TEST(HotkeyRequests, SetTrimsAndRefusesBlankTexts) {
  TestServer s;
  ymradb::log::Capture logs;
  // The JSON text holds a space and an escaped no-break space before the shortcut and an escaped
  // tab after it, so trimming has to cover more than plain spaces.
  auto a = s.post_json("/api/v1/hotkey", "{\"hotkey\": \" \\u00a0Ctrl+Shift+S\\t\"}");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(s.state.hotkey_string->value, "Ctrl+Shift+S");
  EXPECT_TRUE(raised(s.state.hotkey_changed));
  EXPECT_TRUE(logs.contains("hotkey change requested: Ctrl+Shift+S"));
  // Not parsed here: a text naming no key is still taken.
  EXPECT_EQ(s.post_json("/api/v1/hotkey", R"({"hotkey":"Ctrl+Nope"})").status, 202);
  EXPECT_TRUE(raised(s.state.hotkey_changed));

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Text that is blank after trimming is a 400 from the route's own check, while a missing or
  // mistyped field is a 422 from reading the JSON. In the last row the 5 is character 11 of the
  // body.
  const Case refused[] = {
      {R"({"hotkey":"   "})", 400, "hotkey must not be empty"},
      {R"({"hotkey":""})", 400, "hotkey must not be empty"},
      {"{}", 422, "Failed to deserialize the JSON body into the target type: missing field `hotkey` at line 1 column 2"},
      {R"({"hotkey":5})", 422,
       "Failed to deserialize the JSON body into the target type: hotkey: invalid type: integer `5`, expected a string "
       "at line 1 column 11"},
  };
  for (const auto& c : refused) {
    auto r = s.post_json("/api/v1/hotkey", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // The refusals leave the last accepted text in place. Its raise was taken above, so a raise
  // found here would come from a refused request.
  EXPECT_EQ(s.state.hotkey_string->value, "Ctrl+Nope");
  EXPECT_FALSE(raised(s.state.hotkey_changed));
}

// Follows the one-slot shortcut through record mode: starting it empties the slot, ending it
// leaves the slot alone, and reading hands the value out once. The test writes the slot directly,
// as no key is pressed here.
TEST(HotkeyRequests, RecordModeAndTheCapturedShortcut) {
  TestServer s;
  auto captured = [&] { return s.get("/api/v1/hotkey/captured").body; };
  EXPECT_EQ(captured(), "{\"hotkey\":null}");
  s.state.captured_hotkey->value = "control+KeyA";  // stale
  EXPECT_EQ(s.post_json("/api/v1/hotkey/suspend", R"({"suspended":true})").status, 202);
  EXPECT_TRUE(s.state.hotkey_record_mode->load());
  EXPECT_EQ(captured(), "{\"hotkey\":null}");
  s.state.captured_hotkey->value = "control+Backquote";
  EXPECT_EQ(s.post_json("/api/v1/hotkey/suspend", R"({"suspended":false})").status, 202);
  EXPECT_FALSE(s.state.hotkey_record_mode->load());
  EXPECT_EQ(captured(), "{\"hotkey\":\"control+Backquote\"}");  // ending record mode keeps it
  EXPECT_EQ(captured(), "{\"hotkey\":null}");
  EXPECT_EQ(s.post_json("/api/v1/hotkey/suspend", "{}").status, 422);
}

TEST(AutostartRequests, StoreTheValueBeforeRaising) {
  TestServer s;
  ymradb::log::Capture logs;
  EXPECT_EQ(s.post_json("/api/v1/autostart", R"({"enabled":true})").status, 202);
  EXPECT_TRUE(s.state.autostart_requested->load());
  EXPECT_TRUE(raised(s.state.autostart_changed));
  EXPECT_TRUE(logs.contains("autostart change requested: enabled=true"));
  // The flag must be a JSON boolean: the string "true" is refused just like a missing field. The
  // accepted request's raise was already taken, so the check below covers these two alone.
  for (const char* bad : {R"({"enabled":"true"})", "{}"}) EXPECT_EQ(s.post_json("/api/v1/autostart", bad).status, 422);
  EXPECT_FALSE(raised(s.state.autostart_changed));
}

}  // namespace
