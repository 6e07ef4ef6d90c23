// The shell's built-in context: identity, package information, icon, command grants, the desktop
// entries written from it, and the builder thread's fatal exit.
#include <gtest/gtest.h>

#include <map>

#include "src/shell/commands.h"
#include "src/shell/context.h"
#include "src/shell/icon.h"

namespace tessivar::shell {
namespace {

TEST(ShellContext, CarriesTheProgramsIdentityPackageAndIcon) {
  auto c = generate_shell_context();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->identifier, "com.ymra.tessivar");
  EXPECT_EQ(c->product_name, "Tessivar");
  EXPECT_EQ(c->version, "0.11.1");
  EXPECT_EQ(c->package.name, "Tessivar");
  EXPECT_EQ(c->package.version, (SemanticVersion{0, 11, 1, "", ""}));
  EXPECT_EQ(c->package.authors, "");
  EXPECT_EQ(c->package.description, "");
  EXPECT_EQ(c->package.package_name, "tessivar-client");
  EXPECT_EQ(c->packaging_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.ico", "icons/icon.icns"}));
  // Four bytes for each pixel, so 65536 pixels.
  ASSERT_EQ(c->default_icon.size(), 262144u);
  EXPECT_EQ(c->default_icon, app_icon_rgba());
  std::size_t opaque = 0, clear = 0;
  // Starts at 3 and steps by 4 to visit the alpha byte of each pixel. The conditional picks which
  // counter to raise, and any alpha above zero counts as opaque.
  for (std::size_t i = 3; i < c->default_icon.size(); i += 4) (c->default_icon[i] != 0 ? opaque : clear) += 1;
  EXPECT_GT(opaque, 0u);
  EXPECT_GT(clear, 0u);  // partly transparent
}

TEST(ShellContext, GrantsTheCoreDefaultsToMainAndOverlayLocalPagesOnly) {
  auto c = generate_shell_context();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->grants.size(), 92u);
  struct Case {
    const char* window;
    const char* key;
    bool local;
    bool allowed;
  };
  // Each row differs from a granted one in one respect: the command, the window or the page's
  // origin. "main-2" shows that a pattern must match the whole window label and not just its
  // start, and the row with local set to false shows that a granted command is still refused to a
  // page that is not local.
  const Case cases[] = {
      {"main", "plugin:window|title", true, true},
      {"overlay", "plugin:window|title", true, true},
      {"main", "plugin:event|listen", true, true},
      {"overlay", "plugin:app|version", true, true},
      {"main", "plugin:tray|set_show_menu_on_left_click", true, true},
      {"main", "plugin:window|close", true, false},
      {"overlay", "plugin:window|start_dragging", true, false},
      {"main", "plugin:webview|create_webview", true, false},
      {"main", "plugin:autostart|enable", true, false},
      {"main", "plugin:autostart|is_enabled", true, false},
      {"overlay", "plugin:global-shortcut|register", true, false},
      {"settings", "plugin:window|title", true, false},
      {"main-2", "plugin:window|title", true, false},
      {"main", "plugin:window|title", false, false},
      {"main", "get_cursor_position", true, false},  // the program's own commands are not in the tables
  };
  for (const auto& k : cases)
    EXPECT_EQ(c->grants.allows(k.window, k.key, k.local), k.allowed) << k.window << " " << k.key << " " << k.local;

  // Per module, in the order of the default sets.
  std::map<std::string, int> per_module;
  // Cuts the module out of the key: in "plugin:window|title" the prefix takes 7 characters and the
  // bar is at 13, so 6 characters, "window", remain. The expected counts add up to the 92 grants
  // checked above.
  for (const auto& key : c->grants.keys()) per_module[key.substr(7, key.find('|') - 7)]++;
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                     {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}}));
}

TEST(ShellContext, AWindowPatternThatDoesNotCompileFailsTheBuild) {
  // A character class and a star are valid patterns.
  EXPECT_TRUE(CommandGrants::compile({{"window", {"title"}}}, {"main", "over[lay]", "*"}));
  // An unclosed bracket, a backslash with nothing after it and an empty pattern. One of them fails
  // the whole table, although "main" beside it is fine.
  for (const char* bad : {"over[lay", "main\\", ""}) {
    auto g = CommandGrants::compile({{"window", {"title"}}}, {"main", bad});
    EXPECT_FALSE(g) << bad;
  }
}

TEST(ShellContext, VersionsParseAsSemanticVersions) {
  EXPECT_EQ(parse_semantic_version("0.11.1"), (SemanticVersion{0, 11, 1, "", ""}));
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+build-5"), (SemanticVersion{1, 2, 3, "rc.1", "build-5"}));
  // Too few or too many parts, a leading zero, a letter, an empty pre-release, an empty piece
  // between dots, an empty build part, a leading space, and a number too large for 64 bits.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3+", " 1.2.3",
                          "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(ShellContext, AFailingBuilderEndsTheProcessWithCode101) {
  // This style runs the test program anew for the child process instead of only forking, which
  // matters as the code under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process, so the exit does not end the test program. The last argument is
  // matched against what the child writes to its error output.
  EXPECT_EXIT(build_context_thread([]() -> std::expected<ShellContext, std::string> {
                return std::unexpected(std::string("version did not parse"));
              }),
              ::testing::ExitedWithCode(101), "generated shell context failed during its creation: version did not parse");
  // The default builder runs on its own thread and hands the context back.
  EXPECT_EQ(build_context_thread().identifier, "com.ymra.tessivar");
}

TEST(ShellCommands, FrameworkCommandsAnswerOnlyWhereGranted) {
  auto c = generate_shell_context();
  ASSERT_TRUE(c) << c.error();
  auto run = [&](std::string_view key, std::string_view window = "main", bool local = true) {
    return run_shell_command(c->grants, key, window, local, "Tessivar");
  };
  // Answers are JSON text, so a string comes back with its quotes.
  EXPECT_EQ(run("plugin:window|title"), (std::expected<std::string, std::string>("\"Tessivar\"")));
  EXPECT_EQ(run("plugin:app|version", "overlay"), (std::expected<std::string, std::string>("\"0.11.1\"")));
  EXPECT_EQ(run("plugin:app|name"), (std::expected<std::string, std::string>("\"Tessivar\"")));
  EXPECT_EQ(run("plugin:app|identifier"), (std::expected<std::string, std::string>("\"com.ymra.tessivar\"")));
  // The three refusals, for a command without a grant, an unknown window and a page that is not
  // local, share one wording; the last does not mention the page as the reason.
  EXPECT_EQ(run("plugin:window|close"),
            (std::expected<std::string, std::string>(std::unexpect, "command plugin:window|close not allowed on window main")));
  EXPECT_EQ(run("plugin:window|title", "elsewhere"),
            (std::expected<std::string, std::string>(std::unexpect, "command plugin:window|title not allowed on window elsewhere")));
  EXPECT_EQ(run("plugin:window|title", "main", false),
            (std::expected<std::string, std::string>(std::unexpect, "command plugin:window|title not allowed on window main")));
  EXPECT_FALSE(run("plugin:window|is_visible").has_value());  // granted, not provided: the bridge's own error
  EXPECT_FALSE(run("get_cursor_position").has_value());
}

TEST(DesktopEntry, NamesTheProgramItsIconAndTheQuotedExecutable) {
  // The path holds a space, a dollar sign and a quote, the characters that make quoting in the
  // Exec line necessary.
  const auto entry = desktop_entry("/opt/my apps/te$t\"ssivar", false);
  // The line breaks in front make sure that each key starts its line. In Exec, the dollar sign and
  // the quote each get two backslashes: one from quoting the argument, doubled because the value
  // is itself an escaped string.
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Tessivar\n",
                           "\nExec=\"/opt/my apps/te\\\\$t\\\\\"ssivar\"\n", "\nIcon=com.ymra.tessivar\n",
                           "\nStartupWMClass=com.ymra.tessivar\n", "\nTerminal=false\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line << "\n" << entry;
  // The autostart key may appear only when the second argument asks for it.
  EXPECT_EQ(entry.find("Autostart"), std::string::npos);
  EXPECT_NE(desktop_entry("/usr/bin/tessivar", true).find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
  // A percent sign starts a field code in Exec, so a literal one is doubled.
  EXPECT_EQ(desktop_exec_field("/a/100%"), "\"/a/100%%\"");
}

}  // namespace
}  // namespace tessivar::shell
