// A start that fails is seen on the desktop: started without a terminal (from a launcher, or with
// the session), the program shows the reason in a dialog as well as on standard error, and it does
// not wait for a read-only data folder to become writable.
// The project's headers before Xlib's (through the fixture), whose macros they would meet.
#include "tests/shell/display/overlay_road.h"
#include "tests/shell/display/desktop_fixture.h"
#include "tests/shell/display/private_disk.h"

namespace tessivar {
namespace {

using namespace std::chrono_literals;
using Program = testing::ShellProgram;

using StartFailure = Desktop;

TEST_F(StartFailure, AReadOnlyDataFolderIsShownInADialogAtOnce) {
  paint_below();
  testing::PrivateDisk disk("ro,mode=0700");
  Program p({}, /*stub_pages=*/true, disk.executable());
  bool shown = false;
  for (int i = 0; i < 600 && !shown && p.wait_exit(1ms) == -1; ++i) {
    shown = visible_windows() > 0;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shown) << "no dialog\n" << p.output();
  std::this_thread::sleep_for(500ms);
  testing::road::keep_screenshot(xvfb_.display(), "start-failure-dialog.png");
  EXPECT_EQ(p.count("retrying database open"), 0) << p.output();

  // Its Close button has the keyboard focus.
  key("Return");
  EXPECT_EQ(p.wait_exit(30s), 1) << p.output();
  const auto out = p.output();
  EXPECT_NE(out.find("Error: failed to create state database at " + (p.dir() / "data" / "tessivar.ymradb").string()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
}

}  // namespace
}  // namespace tessivar
