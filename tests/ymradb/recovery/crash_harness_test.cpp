// The quick form of the crash harness (bench/crash_harness runs the long one): crashes spread over
// the writes and syncs of 1 and 8 writers beside a long transaction, storing into and deleting from
// indexed folders of 10 and 10,000 children and closing, the unsynced bytes dropped, torn or kept;
// crashes at syncs, the unsynced pages each landed or not, or the writes landed in order up to a
// torn one; and child processes killed at random.
#include <gtest/gtest.h>

#include <map>

#include "crash_harness.h"
#include "fixture.h"

namespace ymradb::engine {
namespace {

using namespace testing;
namespace ch = crash_harness;

std::string report(const ch::Tally& t) {
  std::string s = fmt::format("{} crashes, {} acknowledged stores, {} acknowledged deletes, {} rebuilds, {} problems",
                              t.crashes, t.acknowledged, t.deletes, t.rebuilds, t.lost);
  for (const auto& p : t.problems) s += "\n  " + p;
  return s;
}

// Crashes at writes and syncs spread over an epoch (its close included), the unsynced bytes
// dropped, torn or kept; and at its syncs, what each was to make durable landed page by page (at
// either length), in order up to a torn write, or not at all. The small folder's epochs grow the
// KV block and merge index files.
TEST(CrashHarness, EveryAcknowledgedStoreSurvivesCrashesAtWritesAndSyncs) {
  struct Case {
    ch::At at;
    unsigned writers;
    std::uint64_t children;
    std::uint64_t rounds;
  };
  // A folder of 10,000 children (a B-tree listing) costs seconds a round: the long form runs more.
  const Case cases[] = {{ch::At::Point, 1, 10, 6}, {ch::At::Point, 8, 10, 6}, {ch::At::Point, 8, 10000, 1},
                        {ch::At::Sync, 1, 10, 8},  {ch::At::Sync, 8, 10, 8},  {ch::At::Sync, 8, 10000, 1}};
  TempDir dir;
  std::map<std::uint64_t, std::filesystem::path> bases;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {} writers, {} children", c.at == ch::At::Sync ? "at syncs" : "at writes and syncs",
                             c.writers, c.children));
    ch::Options o;
    auto& base = bases[c.children];
    if (base.empty()) {
      base = dir.path() / fmt::format("base-{}.ymradb", c.children);
      ASSERT_TRUE(ch::make_base(base, c.children, o.clock));
    }
    o.writers = c.writers;
    o.children = c.children;
    o.stores_per_writer = c.writers == 1 ? 24 : 8;
    const ch::Points points = ch::count_points(base, dir.path() / "probe.ymradb", o);
    const std::uint64_t n = c.at == ch::At::Sync ? points.syncs : points.all;
    ASSERT_GT(n, 10u);
    if (c.children == 10) {
      EXPECT_GT(points.growths, 0u);
      EXPECT_GT(points.merges, 0u);
    }
    ch::Tally tally;
    for (std::uint64_t r = 0; r < c.rounds; ++r) {
      const auto loss = c.at == ch::At::Sync
                            ? std::array{CrashFileIo::Loss::Pages, CrashFileIo::Loss::PagesShort,
                                         CrashFileIo::Loss::Prefix, CrashFileIo::Loss::Drop}[r % 4]
                            : std::array{CrashFileIo::Loss::Drop, CrashFileIo::Loss::Tear, CrashFileIo::Loss::Keep,
                                         CrashFileIo::Loss::Tear}[r % 4];
      // The last round of each case crashes inside the close.
      const std::uint64_t point = r + 1 == c.rounds ? n : 1 + r * n / c.rounds;
      ch::crash_round(base, dir.path() / "round.ymradb", o, point, loss, 1000 * c.writers + 100 * r + c.children % 7,
                      tally, nullptr, c.at);
    }
    EXPECT_EQ(tally.lost, 0u) << report(tally);
    EXPECT_GT(tally.acknowledged, 0u);
    ::testing::Test::RecordProperty(
        fmt::format("{}_w{}_c{}", c.at == ch::At::Sync ? "syncs" : "points", c.writers, c.children), report(tally));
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
    o.epochs = 3;
    ch::Tally tally;
    ch::kill_round(db, o, 77 + writers, tally);
    EXPECT_EQ(tally.lost, 0u) << report(tally);
    EXPECT_EQ(tally.crashes, 3u);
  }
}

}  // namespace
}  // namespace ymradb::engine
