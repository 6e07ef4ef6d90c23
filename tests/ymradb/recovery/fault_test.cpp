// Failures injected through the engine's file I/O seam: the N-th write, sync or read fails (and,
// for writes and syncs, every later one too, as if the process had died there). Whatever point
// is hit, a later open with working I/O finds every store that had returned.
#include <gtest/gtest.h>

#include <numeric>

#include "fixture.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {
namespace {

using namespace testing;

std::size_t size_of(std::uint64_t i) { return 50 + (i * 29) % 400; }

struct StoreRun {
  std::vector<std::uint64_t> returned;  // stores that returned success
  std::uint64_t growth_first_op = 0, growth_last_op = 0;
};

enum class Op { Write, Sync };

std::uint64_t count(const FaultyFileIo& io, Op op) { return op == Op::Write ? io.writes() : io.syncs(); }

// Creates a database through `io` and stores up to `n` entries, stopping at the first failure.
// With `go_on`, failed stores are passed over instead of ending the run.
StoreRun store_through(const std::filesystem::path& db, const std::shared_ptr<FaultyFileIo>& io, std::uint64_t n,
                       Op op, bool go_on = false) {
  StoreRun run;
  auto engine = StorageEngine::create(db, EngineOptions{io, nullptr});
  if (!engine) return run;
  std::uint64_t stage = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t before = count(*io, op);
    if (!(*engine)->store_entry(EntryType::Chunk, key_for(i), magic_value(i, size_of(i)))) {
      if (go_on) continue;
      break;
    }
    run.returned.push_back(i);
    auto st = (*engine)->stats();
    if (st && st->kv_stage != stage) {
      stage = st->kv_stage;
      run.growth_first_op = before + 1;
      run.growth_last_op = count(*io, op);
    }
  }
  return run;
}

void expect_returned_stores(const std::filesystem::path& db, const std::vector<std::uint64_t>& returned) {
  auto engine = StorageEngine::open(db);
  ASSERT_TRUE(engine) << engine.error().to_string();
  for (std::uint64_t i : returned) {
    auto got = (*engine)->get_entry_verified(key_for(i));
    ASSERT_TRUE(got) << i << ": " << got.error().to_string();
    ASSERT_TRUE(got->has_value()) << i << " of " << returned.size();
    ASSERT_EQ((*got)->value, magic_value(i, size_of(i))) << i;
  }
}

// The points to cut at: the first few operations of the growth, then every `step`-th, and the last.
std::vector<std::uint64_t> cut_points(std::uint64_t first, std::uint64_t last, std::uint64_t step) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t n = first; n <= last; n += (n < first + 12 ? 1 : step)) out.push_back(n);
  if (out.empty() || out.back() != last) out.push_back(last);
  return out;
}

TEST(FaultInjection, OnlineGrowthCutAtItsWritesAndSyncs) {
  constexpr std::uint64_t kN = 1500;  // crosses the stage 0 -> 1 growth
  for (Op op : {Op::Write, Op::Sync}) {
    TempDir probe_dir;
    const StoreRun probe = store_through(probe_dir.db(), std::make_shared<FaultyFileIo>(), kN, op);
    ASSERT_EQ(probe.returned.size(), kN);
    ASSERT_GT(probe.growth_last_op, probe.growth_first_op);

    for (std::uint64_t n : cut_points(probe.growth_first_op, probe.growth_last_op, op == Op::Write ? 47 : 1)) {
      // Sticky: the process is as good as dead from there. A write failing once: the growth
      // fails, the writer carries on and the growth is retried at the next overflow. A sync
      // failing once: the engine no longer knows what reached the disk and refuses every later
      // store.
      for (bool sticky : {true, false}) {
        SCOPED_TRACE(std::string(op == Op::Write ? "write " : "sync ") + std::to_string(n) +
                     (sticky ? " and every later one" : " once"));
        TempDir dir;
        auto io = std::make_shared<FaultyFileIo>();
        if (op == Op::Write) {
          io->fail_write(n, sticky);
        } else {
          io->fail_sync(n, sticky);
        }
        const StoreRun cut = store_through(dir.db(), io, kN, op, !sticky);
        if (!sticky && op == Op::Write) {
          EXPECT_GE(cut.returned.size(), kN - 1);
        }
        if (!sticky && op == Op::Sync) {
          EXPECT_LT(cut.returned.size(), kN);
          EXPECT_TRUE(cut.returned.empty() || cut.returned.back() + 1 == cut.returned.size());
        }
        expect_returned_stores(dir.db(), cut.returned);
      }
    }
  }
}

// A dirty open whose rebuild fails part-way (write, sync or read) refuses to open and leaves the
// file so that the next open rebuilds it completely.
TEST(FaultInjection, RebuildCutAtItsWritesSyncsAndReads) {
  constexpr std::uint64_t kN = 900;
  TempDir dir;
  const auto base = dir.path() / "base.ymradb";
  {
    auto engine = StorageEngine::create(base);
    ASSERT_TRUE(engine);
    for (std::uint64_t i = 0; i < kN; ++i) {
      ASSERT_TRUE((*engine)->store_entry(EntryType::Chunk, key_for(i), magic_value(i, size_of(i))));
    }
  }
  overwrite(base, read_header(base).hot_tail_offset, Bytes(4, 0));

  struct Case {
    const char* what;
    std::uint64_t n;
  };
  auto probe = std::make_shared<FaultyFileIo>();
  {
    const auto p = dir.path() / "probe.ymradb";
    std::filesystem::copy_file(base, p);
    ASSERT_TRUE(StorageEngine::open(p, EngineOptions{probe, nullptr}));
  }
  const std::uint64_t writes = probe->writes(), syncs = probe->syncs(), reads = probe->reads();
  std::vector<Case> cases;
  for (std::uint64_t n = 1; n <= writes; n += 1 + n / 8) cases.push_back({"write", n});
  for (std::uint64_t n = 1; n <= syncs; ++n) cases.push_back({"sync", n});
  for (std::uint64_t n = 1; n <= reads; n += 1 + n / 4) cases.push_back({"read", n});

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.n));
    const auto db = dir.path() / "cut.ymradb";
    std::filesystem::remove(db);
    std::filesystem::copy_file(base, db);
    auto io = std::make_shared<FaultyFileIo>();
    if (std::string_view(c.what) == "write") io->fail_write(c.n, true);
    if (std::string_view(c.what) == "sync") io->fail_sync(c.n, true);
    if (std::string_view(c.what) == "read") io->fail_read(c.n);
    { auto engine = StorageEngine::open(db, EngineOptions{io, nullptr}); }
    std::vector<std::uint64_t> all(kN);
    std::iota(all.begin(), all.end(), 0);
    expect_returned_stores(db, all);
  }
}

}  // namespace
}  // namespace ymradb::engine
