// The quick form of the crash harness (bench/crash_harness runs the long one): crashes spread over
// the writes and syncs of 1 and 8 writers beside a long transaction, into folders of 10 and 10,000
// children, the unsynced bytes dropped, torn or kept; and child processes killed at random.
#include <gtest/gtest.h>

#include "crash_harness.h"
#include "fixture.h"

namespace ymradb::engine {
namespace {

using namespace testing;
namespace ch = crash_harness;

std::string report(const ch::Tally& t) {
  std::string s = fmt::format("{} crashes, {} acknowledged stores, {} rebuilds, {} lost", t.crashes, t.acknowledged,
                              t.rebuilds, t.lost);
  for (const auto& p : t.problems) s += "\n  " + p;
  return s;
}

TEST(CrashHarness, EveryAcknowledgedStoreSurvivesCrashesAtWritesAndSyncs) {
  struct Case {
    unsigned writers;
    std::uint64_t children;
    std::uint64_t rounds;
  };
  for (const Case& c : {Case{1, 10, 12}, Case{8, 10, 12}, Case{1, 10000, 3}, Case{8, 10000, 3}}) {
    SCOPED_TRACE(fmt::format("{} writers, {} children", c.writers, c.children));
    TempDir dir;
    const auto base = dir.path() / "base.ymradb";
    ch::Options o;
    ASSERT_TRUE(ch::make_base(base, c.children, o.clock));
    o.writers = c.writers;
    o.children = c.children;
    o.stores_per_writer = c.writers == 1 ? 24 : 8;
    const std::uint64_t points = ch::count_points(base, dir.path() / "probe.ymradb", o);
    ASSERT_GT(points, 10u);
    ch::Tally tally;
    for (std::uint64_t r = 0; r < c.rounds; ++r) {
      const auto loss = std::array{CrashFileIo::Loss::Drop, CrashFileIo::Loss::Tear, CrashFileIo::Loss::Keep}[r % 3];
      ch::crash_round(base, dir.path() / "round.ymradb", o, 1 + r * points / c.rounds, loss, 1000 * c.writers + r,
                      tally);
    }
    EXPECT_EQ(tally.lost, 0u) << report(tally);
    EXPECT_GT(tally.acknowledged, 0u);
    ::testing::Test::RecordProperty(fmt::format("w{}_c{}", c.writers, c.children), report(tally));
  }
}

TEST(CrashHarness, EveryAcknowledgedStoreSurvivesSigkill) {
  for (unsigned writers : {1u, 8u}) {
    SCOPED_TRACE(fmt::format("{} writers", writers));
    TempDir dir;
    const auto db = dir.path() / "killed.ymradb";
    ch::Options o;
    ASSERT_TRUE(ch::make_base(db, 10, o.clock));
    o.writers = writers;
    o.children = 10;
    o.stores_per_writer = 20;
    o.epochs = 4;
    ch::Tally tally;
    ch::kill_round(db, o, 77 + writers, tally);
    EXPECT_EQ(tally.lost, 0u) << report(tally);
    EXPECT_EQ(tally.crashes, 4u);
  }
}

}  // namespace
}  // namespace ymradb::engine
