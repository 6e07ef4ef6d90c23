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

// A database file that cannot be read is moved aside and an empty one started: the program goes on,
// and says where the file went and why, in a dialog and in its log.
TEST_F(StartFailure, ADamagedDatabaseMovedAsideIsShownInADialogAndTheProgramGoesOn) {
  paint_below();
  const auto data = std::filesystem::temp_directory_path() / ("tessivar-damaged-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  std::ofstream(data / "tessivar.ymradb") << "random bytes, not a database";
  Program p({}, /*stub_pages=*/true, TESSIVAR_EXE, {{"TESSIVAR_DATA_DIR", data.string()}});
  ASSERT_TRUE(p.wait_for("It was moved to " + (data / "tessivar.ymradb").string() + ".corrupt.", 60s)) << p.output();
  EXPECT_NE(p.output().find("The database " + (data / "tessivar.ymradb").string() + " could not be read ("),
            std::string::npos)
      << p.output();
  ASSERT_TRUE(p.wait_ready()) << p.output();
  int shown = 0;
  for (int i = 0; i < 100 && shown == 0; ++i) {
    shown = visible_windows();
    if (shown == 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(shown, 0) << "no dialog\n" << p.output();
  testing::road::keep_screenshot(xvfb_.display(), "database-moved-aside-dialog.png");
  key("Return");  // its Close button has the keyboard focus
  EXPECT_TRUE(windows_become(shown - 1)) << p.output();
  EXPECT_EQ(p.get("/api/v1/server/info").status, 200);  // started, with an empty database
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace tessivar
