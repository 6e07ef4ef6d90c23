// Desktop integration under Xvfb with openbox: a further start hands over to the running
// instance or replaces it, page commands answer through the bridge, and the real folder dialog
// answers a cancel with 204.
#include <future>

#include "tests/shell/display/desktop_fixture.h"
#include "tests/shell/display/notification_server.h"

namespace tessivar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Program = testing::ShellProgram;

std::string token(Program& p) {
  auto a = p.post("/api/v1/_session/issue", R"({"subject":"test"})", {{"X-Tessivar-Launch-Secret", p.launch_secret()}});
  auto t = a.body.substr(a.body.find("\"token\":\"") + 9);
  return t.substr(0, t.find('"'));
}

TEST_F(Desktop, AFurtherStartFocusesTheRunningInstanceAndAnotherBuildReplacesIt) {
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output();

  auto [code, out] = p.start_again(TESSIVAR_EXE);
  EXPECT_EQ(code, 0) << out;
  ASSERT_TRUE(p.wait_for("second instance detected — focusing existing window")) << p.output();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(visible("^Tessivar$"), 1);
  EXPECT_EQ(p.count("state database opened"), 1);  // the further start never reached the database

  // Another build of the program: it replaces the running instance.
  const auto next = p.dir() / "tessivar-next";
  fs::copy_file(TESSIVAR_EXE, next);
  std::ofstream(next, std::ios::app) << '\n';
  fs::permissions(next, fs::perms::owner_exec, fs::perm_options::add);
  auto [code2, out2] = p.start_again(next.string(), "--dev-mode");
  EXPECT_EQ(code2, 0) << out2;
  ASSERT_TRUE(p.wait_for("second instance uses different executable hash; replacing current process with " +
                         next.string() + " (")) << p.output();
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_EQ(p.count("state database shut down cleanly"), 1);

  // The replacement waits for the old server, then serves on the same port.
  std::string info;
  for (int i = 0; i < 150 && info.find(next.string()) == std::string::npos; ++i) {
    std::this_thread::sleep_for(200ms);
    try {
      info = p.get("/api/v1/server/info").body;
    } catch (...) {
    }
  }
  EXPECT_NE(info.find("\"developmentMode\":true"), std::string::npos) << info << testing::run_command("ps -eo pid,ppid,stat,args | grep -v grep | grep tessivar");
  ASSERT_NE(info.find(next.string()), std::string::npos) << info;
  EXPECT_EQ(p.post("/api/v1/shutdown", {}, {{"Authorization", "Bearer " + token(p)}}).status, 200);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    try {
      p.get("/api/v1/server/info");
    } catch (...) {
      return;  // gone
    }
  }
  ADD_FAILURE() << "the replacement did not stop";
}

TEST_F(Desktop, PageCommandsAnswerThroughTheBridgeAndTheFolderDialogCancels) {
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output();
  std::system("xdotool mousemove 300 200");
  EXPECT_EQ(p.post("/api/v1/overlay/show").status, 202);
  // The overlay covers the screen from its corner: the position within it is the pointer's.
  ASSERT_TRUE(p.wait_for("cmd get_cursor_position ok [300,200,")) << p.output();
  ASSERT_TRUE(p.wait_for("cmd get_pointer_state ok [300,200,")) << p.output();
  EXPECT_TRUE(p.wait_for("cmd open_external_url err only http(s) and mailto: URLs are allowed; got: ftp://example.com"))
      << p.output();
  EXPECT_TRUE(p.wait_for("cmd no_such_command err command no_such_command not found")) << p.output();
  EXPECT_TRUE(p.wait_for(",false]") || p.wait_for(",true]")) << p.output();

  auto answer = std::async(std::launch::async, [&] { return p.post("/api/v1/pick-directory"); });
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    std::this_thread::sleep_for(100ms);
    shown = visible("Select folder for screenshots") > 0;
  }
  ASSERT_TRUE(shown) << p.output();
  std::system("xdotool search --name 'Select folder for screenshots' windowactivate --sync");
  std::this_thread::sleep_for(500ms);
  std::system("xdotool key Escape");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto a = answer.get();
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A cursor call that names the answer its page has is answered only once the cursor moves (or the
// focus changes): a still cursor costs the page no calls, and a move is still seen at once.
TEST_F(Desktop, ACursorCallNamingItsAnswerWaitsForTheCursorToMove) {
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output();
  std::system("xdotool mousemove 300 200");
  EXPECT_EQ(p.post("/api/v1/overlay/show").status, 202);
  ASSERT_TRUE(p.wait_for("cmd get_cursor_position ok [")) << p.output();
  // The overlay taking the focus may answer one call; the pointer stays where it is.
  std::this_thread::sleep_for(1500ms);
  const int still = p.count("cmd follow get_cursor_position");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(p.count("cmd follow get_cursor_position"), still) << p.output();
  EXPECT_LT(still, 4) << p.output();
  std::system("xdotool mousemove 520 410");
  EXPECT_TRUE(p.wait_for("cmd follow get_cursor_position ok [", 1000ms, still + 1)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

TEST_F(Desktop, TheRestoreNotificationBringsTheOverlayBackAndADismissalDoesNot) {
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output();
  {
    // One server throughout: the program's bus proxy learns of a new owner of the name only some
    // time after the change, and would send the next notification to the one gone.
    testing::NotificationServer server("restore");
    EXPECT_EQ(p.post("/api/v1/overlay/show").status, 202);
    ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();
    EXPECT_EQ(p.post("/api/v1/overlay/hide", R"({"restorePrompt":true})").status, 200);
    ASSERT_TRUE(p.wait_for("overlay restore notification activated via action restore")) << p.output();
    ASSERT_TRUE(p.wait_for("overlay native focus event", 20s, 2)) << p.output();
    EXPECT_EQ(server.shown(), (std::vector<std::string>{
                                  "Tessivar|You just closed your session. Click here to restore it.|restore|Restore|"
                                  "com.ymra.tessivar"}));
    EXPECT_EQ(p.count("capturing monitor"), 1);  // the same capture, not a new one

    server.answer_with("");
    EXPECT_EQ(p.post("/api/v1/overlay/hide", R"({"restorePrompt":true})").status, 200);
    // A loaded machine (the whole suite, two cores) can take seconds to hand the request on.
    for (int i = 0; i < 300 && server.shown().size() < 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.shown().size(), 2u) << p.output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(p.count("overlay restore notification activated"), 1) << p.output();
  }
  EXPECT_EQ(p.post("/api/v1/overlay/hide", R"({"restorePrompt":true})").status, 200);
  EXPECT_TRUE(p.wait_for("failed to show overlay restore notification: ")) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A notification daemon that hangs and is replaced by a new one: the notification it left
// unanswered and the one queued behind it both reach the new daemon, though the program has not
// yet heard of the change of owner when it sends them.
TEST_F(Desktop, TheRestoreNotificationReachesADaemonThatReplacedAHungOne) {
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output();
  EXPECT_EQ(p.post("/api/v1/overlay/show").status, 202);
  ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();
  auto hung = std::make_unique<testing::NotificationServer>("");
  hung->hold_calls();
  EXPECT_EQ(p.post("/api/v1/overlay/hide", R"({"restorePrompt":true})").status, 200);
  for (int i = 0; i < 300 && hung->shown().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(hung->shown().size(), 1u) << p.output();
  // The second waits behind the first, which holds the interface thread.
  EXPECT_EQ(p.post("/api/v1/overlay/hide", R"({"restorePrompt":true})").status, 200);
  std::this_thread::sleep_for(500ms);
  testing::NotificationServer next("");
  hung.reset();
  for (int i = 0; i < 300 && next.shown().size() < 2 && p.count("failed to show overlay restore notification") == 0; ++i)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(next.shown().size(), 2u) << p.output();
  EXPECT_EQ(p.count("failed to show overlay restore notification"), 0) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A shortcut that another program holds at start does nothing here: a notification says so, not
// only the log. Once that program has let it go, recording it again in Settings (which sets it
// anew) grabs it.
TEST_F(Desktop, AShortcutHeldElsewhereAtStartIsToldAndGrabbedOnceSetAgain) {
  testing::NotificationServer server("");
  grab_elsewhere(XK_grave, ControlMask);
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output();
  ASSERT_TRUE(hide_main());
  for (int i = 0; i < 300 && server.shown().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.shown(), (std::vector<std::string>{
                                "Tessivar|The shortcut Ctrl+Backquote does nothing: cannot grab control+Backquote: the "
                                "key is held by another client. Record a shortcut again in Settings.|com.ymra.tessivar"}))
      << p.output();
  key("ctrl+grave");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.count("global shortcut triggered"), 0);

  XUngrabKey(painter_.display(), XKeysymToKeycode(painter_.display(), XK_grave), ControlMask,
             DefaultRootWindow(painter_.display()));
  XSync(painter_.display(), False);
  EXPECT_EQ(p.post("/api/v1/hotkey", R"({"hotkey":"control+Backquote"})").status, 202);
  ASSERT_TRUE(p.wait_for("global hotkey registered: control+Backquote")) << p.output();
  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("global shortcut triggered: control+Backquote")) << p.output();
  EXPECT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnScreenshot")) << p.output();
  EXPECT_EQ(server.shown().size(), 1u);
}

}  // namespace
}  // namespace tessivar
