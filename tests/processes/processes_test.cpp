// Child-process records, environment, argument vector and line splitting.
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/processes/process_registry.h"
#include "src/processes/records.h"
#include "src/processes/spawn.h"

namespace tessivar::processes {
namespace {

using namespace std::chrono;

// Builds the instant from calendar parts in UTC; frac comes on top, so one base time can serve
// cases that differ only below the second.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + frac;
}

// Fraction digits come in groups of three: none for a whole second, then three, six or nine. 120
// ms is therefore ".120" and not ".12", and 1 ns needs all nine digits. Each text must also parse
// back to the same instant.
TEST(ProcessRecords, TimesUseTheFewestFractionDigits) {
  const struct {
    nanoseconds frac;
    const char* text;
  } cases[] = {{nanoseconds(0), "2026-05-13T23:23:00Z"},
               {milliseconds(120), "2026-05-13T23:23:00.120Z"},
               {microseconds(1), "2026-05-13T23:23:00.000001Z"},
               {nanoseconds(1), "2026-05-13T23:23:00.000000001Z"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc(at(2026, 5, 13, 23, 23, 0, c.frac)), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), at(2026, 5, 13, 23, 23, 0, c.frac)) << c.text;
  }
  // The offset is subtracted to reach UTC: 01:23 at +02:00 is 23:23 on the day before, and 20:53
  // at -02:30 is 23:23 on the same day. A single fraction digit counts tenths, so ".5" is 500 ms.
  EXPECT_EQ(parse_rfc3339("2026-05-14T01:23:00.5+02:00"), at(2026, 5, 13, 23, 23, 0, milliseconds(500)));
  EXPECT_EQ(parse_rfc3339("2026-05-13T20:53:00-02:30"), at(2026, 5, 13, 23, 23, 0));
  // In turn: no offset, a day that does not exist, a point without digits, no date at all, and
  // text after the end.
  for (const char* bad : {"2026-05-13T23:23:00", "2026-02-30T00:00:00Z", "2026-05-13T23:23:00.Z", "yesterday",
                          "2026-05-13T23:23:00Zx"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(ProcessRecords, StoredFormRoundTrips) {
  ActiveProcessRecord none{"0123", 7, 7, "generic", std::nullopt, std::nullopt, at(2026, 5, 13, 23, 23, 0)};
  auto j = to_json(none);
  // Comparing the dumped text fixes the member order too, and shows that absent optional fields
  // are written as null and not left out.
  EXPECT_EQ(j.dump(), R"({"id":"0123","pid":7,"pgid":7,"kind":"generic","mode":null,"plugin_id":null,)"
                      R"("spawned_at":"2026-05-13T23:23:00Z"})");
  EXPECT_EQ(parse_records("[" + j.dump() + "]").value(), std::vector{none});
  // Missing mode and plug-in id read as none; unknown members are ignored; the array form works.
  EXPECT_EQ(parse_records(R"([{"spawned_at":"2026-05-13T23:23:00Z","kind":"generic","pgid":7,"pid":7,"id":"0123","x":[1]},
                              ["0123",7,7,"generic",null,null,"2026-05-13T23:23:00Z"]])")
                .value(),
            (std::vector{none, none}));
  EXPECT_EQ(parse_records("[]").value(), std::vector<ActiveProcessRecord>{});
}

TEST(ProcessRecords, AFaultyRecordSpoilsTheDocument) {
  // One fault per text, each enough to refuse the whole document. 4294967296 is 2^32, one more
  // than 32 unsigned bits can hold. The array form needs all seven values, null ones included, and
  // the top level must be an array.
  const char* bad[] = {
      R"([{"id":"a","pgid":1,"kind":"generic","spawned_at":"2026-05-13T23:23:00Z"}])",             // no pid
      R"([{"id":"a","pid":1,"pid":1,"pgid":1,"kind":"generic","spawned_at":"2026-05-13T23:23:00Z"}])",  // twice
      R"([{"id":"a","pid":4294967296,"pgid":1,"kind":"generic","spawned_at":"2026-05-13T23:23:00Z"}])",
      R"([{"id":"a","pid":-1,"pgid":1,"kind":"generic","spawned_at":"2026-05-13T23:23:00Z"}])",
      R"([{"id":"a","pid":1,"pgid":1,"kind":"generic","spawned_at":1}])",
      R"([["a",1,1,"generic",null,"2026-05-13T23:23:00Z"]])",  // six values
      R"({"id":"a"})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_records(text)) << text;
}

TEST(ProcessSpawn, EnvironmentIsTheAllowListAndTheExtraNames) {
  ::setenv("TESSIVAR_TEST_EXTRA", "1", 1);
  ::setenv("TESSIVAR_TEST_HIDDEN", "2", 1);
  ::setenv("HOME", "/home/test", 1);
  ::unsetenv("TESSIVAR_TEST_ABSENT");
  // The extra names include an empty one and one that is not set; both must be passed over without
  // an entry. HOME is on the allow list as well, and naming it twice does no harm.
  auto env = spawn::allowed_env({"TESSIVAR_TEST_EXTRA", "", "TESSIVAR_TEST_ABSENT", "HOME"});
  EXPECT_EQ(env.at("HOME"), "/home/test");
  EXPECT_EQ(env.at("TESSIVAR_TEST_EXTRA"), "1");
  EXPECT_FALSE(env.contains("TESSIVAR_TEST_HIDDEN"));
  EXPECT_FALSE(env.contains("TESSIVAR_TEST_ABSENT"));
  // Catches variables inherited from whatever started the test, which the named checks above
  // cannot foresee.
  for (const auto& [name, value] : env) {
    bool allowed = name == "TESSIVAR_TEST_EXTRA";
    for (auto a : spawn::kAllowedEnv) allowed = allowed || a == name;
    EXPECT_TRUE(allowed) << name;
  }
}

TEST(ProcessSpawn, ProgramComesFromTheKindUnlessAbsolute) {
  ::setenv("TESSIVAR_CLAUDE_BIN", "/opt/claude", 1);
  ::unsetenv("TESSIVAR_GENERIC_BIN");
  // The first argument is kept only if it is absolute, meaning a leading slash or a drive with a
  // backslash. "C:/tools/claude.exe", "./run.sh" and an empty string are all replaced by the
  // program of the kind, which the environment variable overrides. Later arguments pass through
  // unchanged.
  const struct {
    ProcessKind kind;
    const char* first;
    const char* program;
  } cases[] = {{ProcessKind::Claude, "claude", "/opt/claude"},
               {ProcessKind::Claude, "/usr/bin/env", "/usr/bin/env"},
               {ProcessKind::Claude, "C:\\tools\\claude.exe", "C:\\tools\\claude.exe"},
               {ProcessKind::Claude, "C:/tools/claude.exe", "/opt/claude"},
               {ProcessKind::Claude, "./run.sh", "/opt/claude"},
               {ProcessKind::Claude, "", "/opt/claude"},
               {ProcessKind::Generic, "anything", "/bin/true"}};
  for (const auto& c : cases) {
    auto argv = spawn::resolve_argv(c.kind, {c.first, "--flag"});
    EXPECT_EQ(argv, (std::vector<std::string>{c.program, "--flag"})) << c.first;
  }
  ::setenv("TESSIVAR_CLAUDE_BIN", "", 1);  // set but empty: still the override
  EXPECT_EQ(spawn::kind_program(ProcessKind::Claude), "");
  ::unsetenv("TESSIVAR_CLAUDE_BIN");
  // Only removing the variable brings the built-in name back.
  EXPECT_EQ(spawn::kind_program(ProcessKind::Claude), "claude");
}

TEST(ProcessSpawn, OutputSplitsIntoLines) {
  // One carriage return before a line feed is dropped, so "x\r\r\n" keeps the first. In the third
  // row the return ends one chunk and the line feed starts the next, so it has to be held until
  // then. The "c" without a line feed comes from finish, which adds no empty line after a final
  // line feed.
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool ok;
  } cases[] = {
      {{"a\r\nb\nc"}, {"a", "b", "c"}, true},
      {{"\n"}, {""}, true},
      {{"par", "tial\r", "\nnext\n"}, {"partial", "next"}, true},
      {{"x\r\r\n"}, {"x\r"}, true},
      {{"ok\n", "bad \xff\n", "after\n"}, {"ok"}, false},
  };
  for (const auto& c : cases) {
    spawn::LineSplitter s;
    std::vector<std::string> got;
    auto emit = [&](std::string l) { got.push_back(std::move(l)); };
    bool ok = true;
    // Feeding stops at the first failure: \xff cannot occur in UTF-8, so "after" is never fed,
    // finish is not called, and only "ok" has been emitted.
    for (const auto& chunk : c.chunks) ok = ok && s.feed(chunk, emit);
    if (ok) ok = s.finish(emit);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(ok, c.ok);
  }
}

// The lookup is case-sensitive, and an unknown name gives no kind instead of falling back to
// generic.
TEST(ProcessKinds, NamesMatchExactly) {
  EXPECT_EQ(kind_from_name("claude"), ProcessKind::Claude);
  EXPECT_EQ(kind_from_name("generic"), ProcessKind::Generic);
  EXPECT_FALSE(kind_from_name("Claude"));
  EXPECT_FALSE(kind_from_name(""));
}

}  // namespace
}  // namespace tessivar::processes
