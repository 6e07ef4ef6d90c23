// Mark-up that has not been sent is never lost without a word: a submit that fails brings the
// overlay back with its mark-up and the reason in it, and an overlay closed with its mark-up (by
// Escape or the shortcut) on a desktop without a notification service comes back from the tray. The real web UI; no
// notification service runs on these desktops.
// The project's headers before Xlib's (through the fixture), whose macros they would meet.
#include "tests/shell/display/overlay_road.h"
#include "tests/shell/display/desktop_fixture.h"
#include "tests/shell/display/private_disk.h"
#include "tests/shell/display/tray_host.h"

namespace tessivar {
namespace {

using namespace std::chrono_literals;
using Program = testing::ShellProgram;
using namespace testing::road;

using KeptMarkUp = Desktop;

constexpr std::array<int, 3> kRed{255, 0, 0};

// A rectangle from (600, 300) to (1000, 700) with the rectangle tool; the pointer moves off it.
void draw_rectangle() {
  drag(600, 300, 1000, 700);
  pointer_to(1300, 900);
  std::this_thread::sleep_for(500ms);
}

TEST_F(KeptMarkUp, ASubmitThatFailsOnAFullDiskBringsTheOverlayBackWithItsReason) {
  paint_below();
  testing::PrivateDisk disk("size=96m,mode=0700");
  Program p({}, /*stub_pages=*/false, disk.executable());
  ASSERT_TRUE(p.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) << p.output();
  ASSERT_EQ(p.post("/api/v1/settings", R"({"start_tool":"rectangle"})").status, 200);
  ASSERT_TRUE(first_capture(p, [this] { return hide_main(); }));
  draw_rectangle();

  testing::PrivateDisk::fill(p);
  pointer_to(1300, 900);
  xdotool("key space");
  std::this_thread::sleep_for(300ms);
  xdotool("mousedown 1");
  const bool failed = p.wait_for("[tessivar-app] Submit failed:", 120s);
  xdotool("mouseup 1");
  ASSERT_TRUE(failed) << p.output();
  EXPECT_NE(p.output().find("No space left on device"), std::string::npos) << p.output();
  // The overlay went at once, as after every submit, and comes back.
  ASSERT_TRUE(main_is(true)) << "the overlay is up again\n" << p.output();
  std::this_thread::sleep_for(1500ms);
  keep_screenshot(xvfb_.display(), "submit-failed.png");
  EXPECT_EQ(visible_windows(), 1);
  EXPECT_EQ(screen_pixel(xvfb_.display(), 800, 300), kRed) << "with the rectangle";
  EXPECT_NE(screen_pixel(xvfb_.display(), 960, 40), rgb(kDesktop)) << "and the reason above it";

  // With room again, the same mark-up goes out.
  testing::PrivateDisk::unfill(p);
  hold_submit(p, 1);
  const auto meta = p.get("/api/v1/sessions/" + saved_session(p.output(), 1) + "/meta");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_NE(meta.body.find("\"rectangle\""), std::string::npos) << meta.body;
  EXPECT_TRUE(main_is(false)) << p.output();
}

// The real web UI loaded, the program's item in the tray and the rectangle tool chosen: the item.
auto ready_with_tray(Program& p, testing::TrayHost& host) {
  decltype(host.wait_for_item(60s)) item;
  if (!p.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) {
    ADD_FAILURE() << "the page did not load\n" << p.threads();
    return item;
  }
  item = host.wait_for_item(60s);
  EXPECT_EQ(p.post("/api/v1/settings", R"({"start_tool":"rectangle"})").status, 200);
  return item;
}

TEST_F(KeptMarkUp, AnOverlayClosedWithItsMarkUpComesBackFromTheTray) {
  paint_below();
  testing::TrayHost host;
  Program p({}, /*stub_pages=*/false);
  auto item = ready_with_tray(p, host);
  ASSERT_TRUE(item) << p.output();
  EXPECT_FALSE(testing::TrayHost::enabled(*item, "Restore last capture")) << "nothing to restore yet";

  ASSERT_TRUE(first_capture(p, [this] { return hide_main(); }));
  draw_rectangle();
  xdotool("key Escape");
  ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API", 120s)) << p.output();
  ASSERT_TRUE(p.wait_for("failed to show overlay restore notification", 30s)) << p.output();
  ASSERT_TRUE(main_is(false)) << p.output();

  ASSERT_TRUE(testing::TrayHost::enabled(*item, "Restore last capture"));
  EXPECT_EQ(testing::TrayHost::click(*item, "Restore last capture"), "");
  ASSERT_TRUE(p.wait_for("tray: restore last capture requested")) << p.output();
  ASSERT_TRUE(main_is(true)) << p.output();
  std::this_thread::sleep_for(1000ms);
  keep_screenshot(xvfb_.display(), "restored-from-tray.png");
  EXPECT_EQ(screen_pixel(xvfb_.display(), 800, 300), kRed) << "the rectangle is back";

  // Hidden by a second press of the shortcut, it comes back from the tray too.
  pointer_to(1300, 900);
  xdotool("key ctrl+grave");
  ASSERT_TRUE(p.wait_for("global shortcut triggered: control+Backquote", 30s, 2)) << p.output();
  ASSERT_TRUE(main_is(false)) << p.output();
  ASSERT_TRUE(testing::TrayHost::enabled(*item, "Restore last capture"));
  EXPECT_EQ(testing::TrayHost::click(*item, "Restore last capture"), "");
  ASSERT_TRUE(p.wait_for("tray: restore last capture requested", 20s, 2)) << p.output();
  ASSERT_TRUE(main_is(true)) << p.output();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(screen_pixel(xvfb_.display(), 800, 300), kRed) << "the rectangle is back again";

  // It goes out as drawn.
  pointer_to(1300, 900);
  hold_submit(p, 1);
  const auto meta = p.get("/api/v1/sessions/" + saved_session(p.output(), 1) + "/meta");
  EXPECT_NE(meta.body.find("\"rectangle\""), std::string::npos) << meta.body;
  EXPECT_FALSE(testing::TrayHost::enabled(*item, "Restore last capture")) << "sent: nothing left to restore";
}

// A page that lags behind its window (a busy machine) still takes a drag and the Escape after it
// in the order they were made: the rectangle is kept and the overlay hides with the way back.
TEST_F(KeptMarkUp, AnEscapeRightAfterADragOnABusyPageKeepsTheDrag) {
  paint_below();
  testing::TrayHost host;
  Program p({}, /*stub_pages=*/false);
  auto item = ready_with_tray(p, host);
  ASSERT_TRUE(item) << p.output();
  ASSERT_TRUE(first_capture(p, [this] { return hide_main(); }));

  const auto web = testing::web_processes(p.pid());
  ASSERT_EQ(web.size(), 1u);
  ::kill(web.front(), SIGSTOP);
  drag(600, 300, 1000, 700);
  xdotool("key Escape");
  std::this_thread::sleep_for(1000ms);
  ::kill(web.front(), SIGCONT);
  ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API", 60s)) << p.output();
  EXPECT_TRUE(p.wait_for("failed to show overlay restore notification", 30s)) << "the drag is kept\n" << p.output();
  EXPECT_TRUE(testing::TrayHost::enabled(*item, "Restore last capture"));
}

}  // namespace
}  // namespace tessivar
