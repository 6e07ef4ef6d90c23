// The global shortcut as a key: held down it is one press, two quick presses leave the overlay
// the way the second one asks, and a recording left running in the client window ends when that
// window is closed. Pages are stubs that report the hooks they see.
#include "tests/shell/display/desktop_fixture.h"

#include <X11/extensions/XTest.h>

namespace tessivar {
namespace {

using namespace std::chrono_literals;
using Program = testing::ShellProgram;

using Shortcut = Desktop;

// The program up, its client window closed so that keys reach the grab.
::testing::AssertionResult ready(Program& p, const std::function<bool()>& hide_main) {
  if (!p.wait_ready()) return ::testing::AssertionFailure() << p.output();
  if (!hide_main()) return ::testing::AssertionFailure() << "main stayed shown";
  return ::testing::AssertionSuccess();
}

TEST_F(Shortcut, HeldDownItIsOnePressAndOneCapture) {
  Program p;
  ASSERT_TRUE(ready(p, [this] { return hide_main(); }));
  // The keyboard repeats a held key every few tens of milliseconds after a first delay.
  std::system("xdotool keydown ctrl+grave");
  std::this_thread::sleep_for(2s);
  std::system("xdotool keyup grave keyup ctrl");
  ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnScreenshot")) << p.output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(p.count("global shortcut triggered"), 1) << p.output();
  EXPECT_EQ(p.count("capturing monitor"), 1) << p.output();
  EXPECT_EQ(visible_windows(), 1) << "the overlay is up";

  // Released and pressed again, it is a press again: the overlay goes.
  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("overlay hidden\n")) << p.output();
  ASSERT_TRUE(main_is(false)) << p.output();
}

TEST_F(Shortcut, TwoPressesMillisecondsApartLeaveTheOverlayHidden) {
  Program p;
  ASSERT_TRUE(ready(p, [this] { return hide_main(); }));
  Display* d = painter_.display();
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode grave = XKeysymToKeycode(d, XK_grave);
  const auto press = [&] {
    XTestFakeKeyEvent(d, ctrl, True, 0);
    XTestFakeKeyEvent(d, grave, True, 0);
    XTestFakeKeyEvent(d, grave, False, 0);
    XTestFakeKeyEvent(d, ctrl, False, 0);
    XFlush(d);
  };
  // Rounds 2 and 4 send both presses at once, as a server that was stalled reads them: one
  // time stamp for the first release and the second press.
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    press();
    if (round % 2 == 1) std::this_thread::sleep_for(7ms);
    press();
    ASSERT_TRUE(p.wait_for("global shortcut triggered", 20s, 2 * round)) << p.output();
    // Whatever the first press's capture still had to do has long been done by now.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(visible_windows(), 0) << "the second press asked for the overlay to go\n" << p.output();
  }
  // A single press afterwards captures and shows the overlay.
  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("global shortcut triggered", 20s, 9)) << p.output();
  EXPECT_TRUE(main_is(true)) << p.output();
}

TEST_F(Shortcut, ClosingTheClientWindowWhileRecordingANewShortcutEndsTheRecording) {
  Program p;
  ASSERT_TRUE(ready(p, [this] { return hide_main(); }));
  // The settings page starts a recording, then the user closes the window.
  ASSERT_EQ(p.post("/api/v1/client/show").status, 202);
  ASSERT_TRUE(main_is(true)) << p.output();
  ASSERT_EQ(p.post("/api/v1/hotkey/suspend", R"({"suspended":true})").status, 202);
  ASSERT_TRUE(hide_main()) << p.output();
  ASSERT_TRUE(p.wait_for("hotkey capture mode ended: the client window was hidden")) << p.output();

  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("global shortcut triggered: control+Backquote")) << p.output();
  EXPECT_EQ(p.count("captured in record mode"), 0) << p.output();
  ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnScreenshot")) << p.output();
}

// The page answers each key it is given later, and a key it leaves to the window comes back to
// the window then. A Ctrl whose answer comes after the shortcut took the overlay away comes back
// to a hidden window: the first key on the overlay shown again still reaches the page.
TEST_F(Shortcut, AKeyThePageAnswersAfterTheOverlayWentTakesNoKeyFromTheNextOverlay) {
  Program p;
  ASSERT_TRUE(ready(p, [this] { return hide_main(); }));
  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnScreenshot")) << p.output();
  ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();
  key("a");
  ASSERT_TRUE(p.wait_for("[stub-overlay] keydown a")) << p.output();

  const auto web = testing::web_processes(p.pid());
  ASSERT_EQ(web.size(), 1u);
  ::kill(web.front(), SIGSTOP);  // the page answers the next press's Ctrl only once it is hidden
  key("ctrl+grave");
  const bool hidden = p.wait_for("overlay hidden\n") && main_is(false);
  ::kill(web.front(), SIGCONT);
  ASSERT_TRUE(hidden) << p.output();
  ASSERT_TRUE(p.wait_for("[stub-overlay] keydown Control")) << p.output();
  std::this_thread::sleep_for(500ms);

  const int focused = p.count("overlay native focus event");
  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnScreenshot", 20s, 2)) << p.output();
  ASSERT_TRUE(p.wait_for("overlay native focus event", 20s, focused + 1)) << p.output();
  key("b");
  EXPECT_TRUE(p.wait_for("[stub-overlay] keydown b")) << p.output();
}

}  // namespace
}  // namespace tessivar
