// The crash wrapper of the file I/O seam: what it keeps of unsynced writes after a crash.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "tests/ymradb/engine/test_util.h"
#include "ymradb/storage/crash_file_io.h"

namespace ymradb::engine {
namespace {

using testing::TempDir;

Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

struct Written {
  Bytes synced;   // the file at its last sync
  Bytes written;  // the file when the crash came
};

// Synced: 10,000 bytes of 'a'. Then, unsynced: 'b' over [100, 5000), 'c' over [3000, 12000)
// (the file grows), and a cut to 11,000.
Written write_and_crash(CrashFileIo& io, const std::filesystem::path& path) {
  auto f = io.open(path, OpenMode::CreateNew);
  EXPECT_TRUE(f);
  EXPECT_TRUE((*f)->write_all_at(0, filled(10000, 'a')));
  EXPECT_TRUE((*f)->sync());
  EXPECT_TRUE((*f)->write_all_at(100, filled(4900, 'b')));
  EXPECT_TRUE((*f)->write_all_at(3000, filled(9000, 'c')));
  EXPECT_TRUE((*f)->set_length(11000));
  Written run{filled(10000, 'a'), testing::read_file(path)};
  io.crash();
  EXPECT_FALSE((*f)->write_all_at(0, filled(1, 'x')));
  EXPECT_FALSE((*f)->sync());
  return run;
}

// The run above, crashed and settled with `loss`: what was written, and the file as it was left.
std::pair<Written, Bytes> settled(CrashFileIo::Loss loss, std::uint64_t seed) {
  TempDir dir;
  const auto path = dir.file("f");
  CrashFileIo io;
  Written run = write_and_crash(io, path);
  EXPECT_TRUE(io.settle(loss, seed));
  return {std::move(run), testing::read_file(path)};
}

TEST(CrashFileIo, DropKeepsWhatTheLastSyncMadeDurable) {
  const auto [run, got] = settled(CrashFileIo::Loss::Drop, 1);
  EXPECT_EQ(got, run.synced);
}

TEST(CrashFileIo, KeepLeavesEverythingWritten) {
  const auto [run, got] = settled(CrashFileIo::Loss::Keep, 1);
  EXPECT_EQ(got, run.written);
}

// Torn: each 4 KiB piece of each write either landed or did not; a piece a later write left in
// place is not undone by an earlier one.
TEST(CrashFileIo, TearKeepsWholePiecesOfEachWrite) {
  std::set<std::string> outcomes;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    const auto [run, got] = settled(CrashFileIo::Loss::Tear, seed);
    ASSERT_EQ(got.size(), run.written.size());
    std::string shape;
    for (std::size_t piece = 0; piece * 4096 < got.size(); ++piece) {
      // Inside a piece, a stretch the same writes covered holds one of their bytes throughout.
      for (auto [from, to] : {std::pair{0, 100}, std::pair{100, 3000}, std::pair{3000, 5000}, std::pair{5000, 10000},
                                {10000, 11000}}) {
        const std::size_t lo = std::max<std::size_t>(from, piece * 4096);
        const std::size_t hi = std::min<std::size_t>({std::size_t(to), (piece + 1) * 4096, got.size()});
        if (lo >= hi) continue;
        const auto n = std::count(got.begin() + lo, got.begin() + hi, got[lo]);
        EXPECT_EQ(std::size_t(n), hi - lo) << "piece " << piece << " from " << lo;
      }
      // Every byte is what some write or the synced file put there (zeros where it held nothing).
      for (std::size_t i = piece * 4096; i < std::min(got.size(), (piece + 1) * 4096); ++i) {
        const char c = static_cast<char>(got[i]);
        ASSERT_TRUE(c == 'a' || c == 'b' || c == 'c' || (i >= 10000 && c == 0)) << i << " " << int(c);
      }
      shape += static_cast<char>(got[piece * 4096 + 200]);
    }
    outcomes.insert(shape);
  }
  EXPECT_GT(outcomes.size(), 4u);  // pieces do land and go independently
}

// Pages: each 4 KiB page an unsynced change touched is wholly as synced or wholly as written, at
// the length the file has now (PagesShort: the synced length); pages go independently.
TEST(CrashFileIo, PagesLeaveEachTouchedPageOldOrNew) {
  for (const auto loss : {CrashFileIo::Loss::Pages, CrashFileIo::Loss::PagesShort}) {
    SCOPED_TRACE(loss == CrashFileIo::Loss::Pages ? "length as now" : "length as synced");
    std::set<std::string> outcomes;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      const auto [run, got] = settled(loss, seed);
      ASSERT_EQ(got.size(), loss == CrashFileIo::Loss::Pages ? run.written.size() : run.synced.size());
      std::string shape;
      for (std::size_t page = 0; page < got.size(); page += 4096) {
        const std::size_t end = std::min(got.size(), page + 4096);
        auto same = [&](const Bytes& image) {
          for (std::size_t i = page; i < end; ++i)
            if (got[i] != (i < image.size() ? image[i] : 0)) return false;
          return true;
        };
        const bool old = same(run.synced), fresh = same(run.written);
        ASSERT_TRUE(old || fresh) << "page at " << page << " is neither";
        shape += fresh ? 'n' : 'o';
      }
      outcomes.insert(shape);
    }
    EXPECT_GT(outcomes.size(), 4u);
  }
}

// Prefix: the unsynced changes land in their order up to one, which may be torn; none after it.
TEST(CrashFileIo, PrefixLandsTheChangesInOrderUpToATornOne) {
  std::set<Bytes> outcomes;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    const auto [run, got] = settled(CrashFileIo::Loss::Prefix, seed);
    const bool any_c = std::find(got.begin(), got.end(), 'c') != got.end();
    const bool all_b = std::all_of(got.begin() + 100, got.begin() + 3000, [](std::uint8_t x) { return x == 'b'; });
    if (any_c) EXPECT_TRUE(all_b) << "a later write landed before an earlier one";
    if (got.size() == 11000) EXPECT_EQ(got, run.written);  // the cut, last, landed: all did
    outcomes.insert(got);
  }
  EXPECT_TRUE(outcomes.contains(filled(10000, 'a')));
  EXPECT_GT(outcomes.size(), 4u);
}

// Overwrites: the length is the synced one again, and inside it each write landed whole or not.
TEST(CrashFileIo, OverwritesLandWholeInsideTheSyncedLength) {
  const auto expected = [](bool b, bool c) {
    Bytes f = filled(10000, 'a');
    if (b) std::fill(f.begin() + 100, f.begin() + 5000, 'b');
    if (c) std::fill(f.begin() + 3000, f.end(), 'c');
    return f;
  };
  for (const bool b : {false, true}) {
    for (const bool c : {false, true}) {
      SCOPED_TRACE(fmt::format("b lands {}, c lands {}", b, c));
      TempDir dir;
      const auto path = dir.file("f");
      CrashFileIo io;
      write_and_crash(io, path);
      ASSERT_TRUE(io.settle_writes([&](const std::filesystem::path& file, std::uint64_t offset, std::uint64_t) {
        EXPECT_EQ(file, path);
        return offset == 100 ? b : c;
      }));
      EXPECT_EQ(testing::read_file(path), expected(b, c));
    }
  }
  std::set<Bytes> outcomes;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    TempDir dir;
    const auto path = dir.file("f");
    CrashFileIo io;
    write_and_crash(io, path);
    ASSERT_TRUE(io.settle(CrashFileIo::Loss::Overwrites, seed));
    outcomes.insert(testing::read_file(path));
  }
  EXPECT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes.contains(expected(false, false)) && outcomes.contains(expected(true, true)));
}

// A data-only sync keeps what was written, but a power loss still puts back the length of the last
// full sync: what grew the file since is cut, what lies inside it stays.
TEST(CrashFileIo, ADataOnlySyncLeavesTheLengthToTheLastFullSync) {
  struct Case {
    const char* name;
    CrashFileIo::Loss loss;
    bool full_sync_after;  // a full sync after the data-only one
    std::size_t length;    // of the file after the power loss
  };
  const Case cases[] = {
      {"power loss", CrashFileIo::Loss::Drop, false, 10000},
      {"power loss after a full sync", CrashFileIo::Loss::Drop, true, 12000},
      {"process killed", CrashFileIo::Loss::Keep, false, 12000},
      {"overwrites", CrashFileIo::Loss::Overwrites, false, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("f");
    CrashFileIo io;
    auto f = io.open(path, OpenMode::CreateNew);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write_all_at(0, filled(10000, 'a')));
    ASSERT_TRUE((*f)->sync());
    ASSERT_TRUE((*f)->write_all_at(100, filled(4900, 'b')));
    ASSERT_TRUE((*f)->write_all_at(10000, filled(2000, 'c')));
    ASSERT_TRUE((*f)->sync_data());
    if (c.full_sync_after) {
      ASSERT_TRUE((*f)->sync());
    }
    f->reset();
    io.crash();
    ASSERT_TRUE(io.settle(c.loss, 1));
    Bytes expected = filled(10000, 'a');
    std::fill(expected.begin() + 100, expected.begin() + 5000, 'b');
    expected.resize(12000, 'c');
    expected.resize(c.length);
    EXPECT_EQ(testing::read_file(path), expected);
  }
}

// The same writes and syncs, crashed at the third write or sync, or at the second sync: from the
// crash on every write and sync fails, reads go on, and only what the first sync covered stays.
TEST(CrashFileIo, CrashAtTheNthWriteOrSyncOrTheNthSync) {
  struct Case {
    bool at_sync;
    std::uint64_t n;
    std::size_t first_failing;  // of the five steps below
  };
  for (const Case& c : {Case{false, 3, 2}, Case{true, 2, 4}}) {
    SCOPED_TRACE(c.at_sync ? "at the 2nd sync" : "at the 3rd point");
    TempDir dir;
    const auto path = dir.file("f");
    CrashFileIo io;
    auto f = io.open(path, OpenMode::CreateNew);
    ASSERT_TRUE(f);
    if (c.at_sync) io.crash_at_sync(c.n);
    else io.crash_at(c.n);
    const std::function<bool()> steps[] = {
        [&] { return bool((*f)->write_all_at(0, filled(10, 'a'))); }, [&] { return bool((*f)->sync()); },
        [&] { return bool((*f)->write_all_at(10, filled(10, 'b'))); },
        [&] { return bool((*f)->write_all_at(20, filled(10, 'c'))); }, [&] { return bool((*f)->sync()); }};
    for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(steps[i](), i < c.first_failing) << "step " << i;
    EXPECT_TRUE(io.crashed());
    Bytes back(10);
    EXPECT_TRUE((*f)->read_exact_at(0, back));
    if (!c.at_sync) EXPECT_EQ(io.points(), 3u);
    f->reset();
    ASSERT_TRUE(io.settle(CrashFileIo::Loss::Drop, 1));
    EXPECT_EQ(testing::read_file(path), filled(10, 'a'));
  }
}

}  // namespace
}  // namespace ymradb::engine
