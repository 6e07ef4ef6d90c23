/*
 * Checks how durations are written and that a memory profile reports one line when its environment
 * variable is set to a non-empty text.
 */
#include "ymradb/storage/gc_mem_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using ymradb::engine::GcMemProfile;
using namespace std::chrono_literals;

// The rewind is needed for the contents, and also because C requires repositioning between writing
// and reading one stream.
std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST(GcMemProfileTest, ElapsedTimeTexts) {
  using ymradb::engine::format_elapsed;
  // The largest unit with a non-zero whole part is chosen and trailing zeros are dropped, so 87310
  // us becomes 87.31ms.
  EXPECT_EQ(format_elapsed(1502ms), "1.502s");
  EXPECT_EQ(format_elapsed(87310us), "87.31ms");
  EXPECT_EQ(format_elapsed(1s), "1s");
  EXPECT_EQ(format_elapsed(1500ns), "1.5\xC2\xB5s");
  EXPECT_EQ(format_elapsed(250ns), "250ns");
  EXPECT_EQ(format_elapsed(0ns), "0ns");
  EXPECT_EQ(format_elapsed(1000000001ns), "1.000000001s");
}

TEST(GcMemProfileTest, ReportsOneLineOnlyWhenSwitchedOn) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ::unsetenv("YMRADB_GC_MEM_PROFILE");
  {
    auto p = GcMemProfile::start("rebuild_kv", 1ms, out);
    EXPECT_FALSE(p.active());
  }
  ::setenv("YMRADB_GC_MEM_PROFILE", "", 1);
  EXPECT_FALSE(GcMemProfile::start("rebuild_kv", 1ms, out).active());
  EXPECT_EQ(read_all(out), "");

  ::setenv("YMRADB_GC_MEM_PROFILE", "0", 1);
  {
    // Even "0" switches profiling on. The block ends the profile's lifetime before the file is
    // read.
    auto p = GcMemProfile::start("rebuild_kv", 1ms, out);
    EXPECT_TRUE(p.active());
  }
  ::unsetenv("YMRADB_GC_MEM_PROFILE");
  EXPECT_THAT(read_all(out), ::testing::MatchesRegex("\t\\[gc-mem\\] rebuild_kv: baseline_rss=0 MB peak_rss=0 MB "
                                                     "end_rss=0 MB delta_hwm=0 MB elapsed=[0-9.]+(s|ms|\xC2\xB5s|ns)\n"));
  std::fclose(out);
}

}  // namespace
