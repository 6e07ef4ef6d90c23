/*
 * Feeds argument lists and a made-up environment to scan_command_line and checks what comes back:
 * the filled options or an exit code, plus the text written to the error stream. Apart from the
 * test that calls quoted directly, the tests go through scan, which captures both results at once.
 * Most messages are compared whole, so a change of wording in the scanner has to be made here too.
 */
#include "src/app/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace tessivar::app {
namespace {

// Holds the options or the exit code, with everything written to the error stream. The text
// matters on success too, because a warning can come with a good result.
struct Scan {
  std::expected<CliOptions, int> result;
  std::string err;
};

// The lookup refers to this function's own copy of env, so it is valid only until scan returns.
Scan scan(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  // The program name takes the first place, as in argv, so tests list just the arguments after it.
  args.insert(args.begin(), "tessivar");
  std::ostringstream err;
  EnvLookup lookup = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // An unset name gives nullopt, while a name set to "" gives an empty string. The warning test
    // depends on that difference.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto result = scan_command_line(args, lookup, err);
  return {std::move(result), err.str()};
}

TEST(CliScan, NoArgumentsIsADesktopRunWithDefaults) {
  auto s = scan({});
  ASSERT_TRUE(s.result);
  EXPECT_FALSE(s.result->snap);
  EXPECT_FALSE(s.result->has_region());
  EXPECT_FALSE(s.result->replace_after_pid);
  EXPECT_EQ(s.err, "");
}

TEST(CliScan, AcceptedValues) {
  // A repeated option takes its last value (800, then 640, gives 640), "+007" is read as decimal
  // 7, and the word after --output is its value even with a leading dash. Unknown words raise no
  // error, and --output=x leaves the output name as it was.
  auto s = scan({"--screenshot", "-x", "-5", "--y", "+12", "--width", "800", "--width", "640", "-h", "+007", "--screen",
                 "18446744073709551615", "--output", "-weird name", "--port", "65535", "--port", "0", "ignored",
                 "--output=x", "--SNAP", "-snap", "plugin://a/b", "--tessivar-replace-after-pid", "4294967295"});
  ASSERT_TRUE(s.result) << s.err;
  const auto& o = *s.result;
  EXPECT_TRUE(o.snap);
  EXPECT_EQ(o.x, -5);
  EXPECT_EQ(o.y, 12);
  EXPECT_EQ(o.width, 640u);
  EXPECT_EQ(o.height, 7u);
  // This is 2^64 - 1, the largest value accepted; the error table below refuses the next one.
  EXPECT_EQ(o.screen, 18446744073709551615ull);
  EXPECT_EQ(o.output, "-weird name");
  EXPECT_EQ(o.replace_after_pid, 4294967295u);
  EXPECT_EQ(s.err, "");
}

// Both ends of the 32-bit range pass. Their outer neighbours, 2147483648 and -2147483649, are
// refused in the error table.
TEST(CliScan, SignedLimits) {
  auto lo = scan({"--snap", "-x", "-2147483648", "-y", "2147483647"});
  ASSERT_TRUE(lo.result);
  EXPECT_EQ(lo.result->x, INT32_MIN);
  EXPECT_EQ(lo.result->y, INT32_MAX);
}

TEST(CliScan, ErrorsPrintOneLineAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Each line is the complete expected error text. "--port --snap" shows that the next word is
  // taken as the value even when it looks like an option, and "--screen" is reported as "-screen".
  const std::vector<Case> cases = {
      {{"--port", "65536"}, "tessivar: invalid --port value: \"65536\"\n"},
      {{"--port", "-1"}, "tessivar: invalid --port value: \"-1\"\n"},
      {{"--port", "--snap"}, "tessivar: invalid --port value: \"--snap\"\n"},
      {{"--port"}, "tessivar: invalid --port value: \"(missing)\"\n"},
      {{"--snap", "-w", "-5"}, "tessivar: -w expected a non-negative integer, got \"-5\"\n"},
      {{"--snap", "-w", "4294967296"}, "tessivar: -w expected a non-negative integer, got \"4294967296\"\n"},
      {{"--snap", "-w"}, "tessivar: -w expected a non-negative integer, got \"(missing)\"\n"},
      {{"--snap", "-o"}, "tessivar: -o expected a non-negative integer, got \"(missing)\"\n"},
      {{"--snap", "-h", "+"}, "tessivar: -h expected a non-negative integer, got \"+\"\n"},
      {{"--snap", "-h", "1.5"}, "tessivar: -h expected a non-negative integer, got \"1.5\"\n"},
      {{"--snap", "-h", " 1"}, "tessivar: -h expected a non-negative integer, got \" 1\"\n"},
      {{"--snap", "-h", "0x10"}, "tessivar: -h expected a non-negative integer, got \"0x10\"\n"},
      {{"--snap", "-x", "-"}, "tessivar: -x expected a non-negative integer, got \"-\"\n"},
      {{"--snap", "-x", "+-1"}, "tessivar: -x expected a non-negative integer, got \"+-1\"\n"},
      {{"--snap", "-x", "2147483648"}, "tessivar: -x expected a non-negative integer, got \"2147483648\"\n"},
      {{"--snap", "-y", "-2147483649"}, "tessivar: -y expected a non-negative integer, got \"-2147483649\"\n"},
      {{"--snap", "--screen", "-1"}, "tessivar: -screen expected a non-negative integer, got \"-1\"\n"},
      {{"--snap", "--screen", "18446744073709551616"},
       "tessivar: -screen expected a non-negative integer, got \"18446744073709551616\"\n"},
      {{"--tessivar-replace-after-pid", "x\"y\\z\t"},
       "tessivar: --tessivar-replace-after-pid expected a non-negative integer, got \"x\\\"y\\\\z\\t\"\n"},
      {{"--screen", "1"},
       "tessivar: -x/-y/-w/-h/-screen are only valid alongside --snap (headless screenshot mode). Add --snap to your "
       "command, or remove the region arguments.\n"},
      {{"-o", "a.png"},
       "tessivar: -x/-y/-w/-h/-screen are only valid alongside --snap (headless screenshot mode). Add --snap to your "
       "command, or remove the region arguments.\n"},
      {{"--snap", "--unsafe-allow-unsigned-plugins"},
       "tessivar: --unsafe-allow-unsigned-plugins requires --dev-mode to also be set. Both flags must be present "
       "together; dev-mode enables the banners + DevTools that make the relaxed-signing state visible. Run with both "
       "flags or neither.\n"},
      // The first error wins; nothing after it is looked at.
      {{"-w", "x", "--mcp"}, "tessivar: -w expected a non-negative integer, got \"x\"\n"},
      {{"-w", "x", "--port", "99999"}, "tessivar: -w expected a non-negative integer, got \"x\"\n"},
  };
  for (const auto& c : cases) {
    auto s = scan(c.args);
    // Stops here if a case was accepted, since error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(s.result) << c.line;
    EXPECT_EQ(s.result.error(), 2) << c.line;
    EXPECT_EQ(s.err, c.line);
  }
}

// Neither the bad -w value nor the set variable adds a line, so --mcp ends the scan before both
// are reported.
TEST(CliScan, McpPrintsItsNoticeOnly) {
  auto s = scan({"--mcp", "-w", "x"}, {{"TESSIVAR_DEV_MODE", "1"}});
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error(), 2);
  EXPECT_EQ(s.err, mcp_notice());
  // The size and the two ends pin the text itself; comparing with mcp_notice() alone would follow
  // any edit to it.
  EXPECT_EQ(mcp_notice().size(), 366u);
  EXPECT_TRUE(s.err.starts_with("tessivar: --mcp is removed."));
  EXPECT_TRUE(s.err.ends_with("for the full migration.\n"));
}

TEST(CliScan, SecurityVariablesOnlyEarnWarnings) {
  // A variable set to "" still earns its warning. Neither variable stands in for its flag, so the
  // lone unsafe flag is still refused for want of --dev-mode.
  auto s = scan({"--unsafe-allow-unsigned-plugins"},
                {{"TESSIVAR_DEV_MODE", ""}, {"TESSIVAR_UNSAFE_ALLOW_UNSIGNED_PLUGINS", "1"}});
  ASSERT_FALSE(s.result);
  const std::string tail =
      " must be passed on the command line. Env vars are deliberately not supported for security flags so they can't "
      "be silently set via shell rc files.\n";
  EXPECT_EQ(s.err, "tessivar: WARNING: TESSIVAR_DEV_MODE is set but ignored — --dev-mode" + tail +
                       "tessivar: WARNING: TESSIVAR_UNSAFE_ALLOW_UNSIGNED_PLUGINS is set but ignored — "
                       "--unsafe-allow-unsigned-plugins" +
                       tail + "tessivar: " + CliError{CliError::UnsafeRequiresDevMode{}}.message() + "\n");

  // A warning alone does not fail the scan, and dev_mode stays off.
  auto ok = scan({}, {{"TESSIVAR_DEV_MODE", "1"}});
  ASSERT_TRUE(ok.result);
  EXPECT_FALSE(ok.result->dev_mode);
}

TEST(CliScan, TestTrustKeyNeedsDevModeOnTheCommandLine) {
  // Without the flag the scan still succeeds, but warns that the key is ignored; with --dev-mode
  // the same variable passes silently.
  auto refused = scan({}, {{"TESSIVAR_TEST_PUBLIC_KEY", "k:00"}});
  ASSERT_TRUE(refused.result);
  EXPECT_NE(refused.err.find("TESSIVAR_TEST_PUBLIC_KEY is set but ignored — --dev-mode must be passed"),
            std::string::npos);
  auto honoured = scan({"--dev-mode"}, {{"TESSIVAR_TEST_PUBLIC_KEY", "k:00"}});
  ASSERT_TRUE(honoured.result);
  EXPECT_EQ(honoured.err, "");
}

TEST(CliScan, QuotedFormEscapesControls) {
  EXPECT_EQ(quoted("a\x01\x7f"), "\"a\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted("é"), "\"é\"");
}

}  // namespace
}  // namespace tessivar::app
