// The tray icon under a stand-in panel on the session bus: its menu, the icon's secondary
// activation (a middle click, the Linux indicator's nearest to a double click), "Open Tessivar" and
// "Quit", clicked the way a panel clicks them.
#include "tests/shell/display/desktop_fixture.h"
#include "tests/shell/display/tray_host.h"

namespace tessivar {
namespace {

using namespace std::chrono_literals;
using Program = testing::ShellProgram;

using Tray = Desktop;

TEST_F(Tray, TheMenuOpensAndQuitsAndAMiddleClickOnTheIconBringsMainBackQuietly) {
  testing::TrayHost host;
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output();
  auto item = host.wait_for_item(60s);
  ASSERT_TRUE(item) << p.output();
  EXPECT_EQ(testing::TrayHost::property(*item, "Title"), "Tessivar");
  EXPECT_EQ(testing::TrayHost::property(*item, "Status"), "Active");
  const auto menu = testing::TrayHost::menu(*item);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].second, "Open Tessivar");
  EXPECT_EQ(menu[1].second, "Restore last capture");
  EXPECT_EQ(menu[2].second, "Quit");
  // The program's windows carry its identifier as their class, as its desktop entry expects.
  EXPECT_NE(testing::run_command("xdotool search --class '^com\\.ymra\\.tessivar$' 2>/dev/null"), "");

  ASSERT_TRUE(hide_main()) << p.output();
  EXPECT_EQ(testing::TrayHost::call(*item, item->path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                                    g_variant_new("(ii)", 10, 10)),
            "");
  EXPECT_TRUE(main_is(true)) << p.output();
  EXPECT_EQ(p.count("tray: open client requested"), 0);

  ASSERT_TRUE(hide_main()) << p.output();
  EXPECT_EQ(testing::TrayHost::click(*item, "Open Tessivar"), "");
  ASSERT_TRUE(p.wait_for("tray: open client requested")) << p.output();
  EXPECT_TRUE(main_is(true)) << p.output();
  EXPECT_EQ(p.count("tray: open client requested"), 1);

  EXPECT_EQ(testing::TrayHost::click(*item, "Quit"), "");
  EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
  EXPECT_EQ(p.count("quit requested from tray"), 1) << p.output();
  EXPECT_LT(p.position("quit requested from tray"), p.position("state database shut down cleanly"));
}

}  // namespace
}  // namespace tessivar
