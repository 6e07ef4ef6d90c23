// A power cut while the index is written back in place: every page the last sync did not cover
// lands or not on its own, and the file keeps the length it has or the one of its last full sync.
// Whatever reached the disk, the open finds every store that had returned, at its version and
// listed, and no delete that had returned undone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>

#include "fixture.h"
#include "ymradb/storage/crash_file_io.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/clock.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {
namespace {

using namespace testing;

Result<FileRecord> put(StorageEngine& e, const std::string& path, const std::string& content) {
  return directory_ops::store_file(e, RequestContext::system(), path, util::as_bytes(content), std::nullopt, false);
}

// Stores and deletes in one folder; what each path holds once they returned (nothing: deleted).
std::map<std::string, std::optional<std::string>> workload(StorageEngine& e) {
  std::map<std::string, std::optional<std::string>> want;
  for (int i = 0; i < 30; ++i) {
    const std::string path = fmt::format("/f/n{}", i % 24);
    const std::string content = fmt::format("file {} version {}", i % 24, i / 24);
    EXPECT_TRUE(put(e, path, content));
    want[path] = content;
  }
  for (int i : {3, 11, 17}) {
    const std::string path = fmt::format("/f/n{}", i);
    EXPECT_TRUE(directory_ops::delete_file(e, RequestContext::system(), path));
    want[path] = std::nullopt;
  }
  for (int i : {1, 5, 7}) {
    const std::string path = fmt::format("/f/n{}", i);
    const std::string content = fmt::format("file {} version 2", i);
    EXPECT_TRUE(put(e, path, content));
    want[path] = content;
  }
  return want;
}

std::vector<std::string> problems_of(StorageEngine& e, const std::map<std::string, std::optional<std::string>>& want) {
  std::vector<std::string> out;
  auto listing = directory_ops::list_directory(e, "/f");
  if (!listing) return {"/f does not list: " + listing.error().to_string()};
  std::set<std::string> listed;
  for (const auto& c : *listing) listed.insert("/f/" + c.name);
  for (const auto& [path, content] : want) {
    auto got = directory_ops::read_file(e, path);
    if (!content) {
      if (got) out.push_back(path + " was deleted and reads again");
      if (listed.contains(path)) out.push_back(path + " was deleted and is listed again");
      continue;
    }
    if (!got) {
      out.push_back(path + " does not read: " + got.error().to_string());
    } else if (std::string(got->begin(), got->end()) != *content) {
      out.push_back(path + " reads another version: " + std::string(got->begin(), got->end()));
    }
    if (!listed.contains(path)) out.push_back(path + " is not listed");
  }
  return out;
}

// The close moves the hot tail's slots into their pages and writes an empty hot tail where the
// last commit's header names it. Crashed at each of its syncs, with the writes since the one
// before landed page by page (any pages, either length) or in order up to a torn one.
TEST(PowerCut, ACleanCloseCutAtAnySyncLosesNoStoreAndUndoesNoDelete) {
  auto run = [](const std::filesystem::path& db, std::shared_ptr<CrashFileIo> io) {
    auto e = StorageEngine::create(db, EngineOptions{io, std::make_shared<util::ManualClock>()});
    EXPECT_TRUE(e);
    EXPECT_TRUE(directory_ops::ensure_root_directory(**e));
    auto want = workload(**e);
    // The close has slots to move from the hot tail into their pages.
    EXPECT_GT((*e)->stats()->hot_buffer_len, 8u);
    return std::pair{std::move(*e), std::move(want)};
  };
  std::uint64_t close_syncs = 0;
  {
    TempDir dir;
    auto io = std::make_shared<CrashFileIo>();
    auto [e, want] = run(dir.db(), io);
    const std::uint64_t before = io->syncs();
    e.reset();
    close_syncs = io->syncs() - before;
  }
  ASSERT_GE(close_syncs, 1u);
  std::uint64_t rounds = 0;
  for (std::uint64_t sync = 1; sync <= close_syncs; ++sync) {
    for (auto loss : {CrashFileIo::Loss::Pages, CrashFileIo::Loss::PagesShort, CrashFileIo::Loss::Prefix}) {
      // A loss needs the page of the new hot tail to land before the first sync and a page it
      // emptied not to: one image in a few dozen at the length the file has.
      const bool likely = loss == CrashFileIo::Loss::Pages && sync == 1;
      for (std::uint64_t seed = 1; seed <= (likely ? 48u : 6u); ++seed) {
        SCOPED_TRACE(fmt::format("sync {} of the close, loss {}, seed {}", sync, static_cast<int>(loss), seed));
        TempDir dir;
        auto io = std::make_shared<CrashFileIo>();
        auto [e, want] = run(dir.db(), io);
        io->crash_at_sync(sync);
        e.reset();
        ASSERT_TRUE(io->crashed());
        ASSERT_TRUE(io->settle(loss, seed));
        log::Capture quiet;
        auto reopened = StorageEngine::open(dir.db());
        ASSERT_TRUE(reopened) << reopened.error().to_string();
        EXPECT_EQ(problems_of(**reopened, want), std::vector<std::string>{});
        ++rounds;
      }
    }
  }
  EXPECT_GE(rounds, 60u);
}

// What an open makes of a store cut before its commit, whoever asks first and whatever comes
// after: the tree the first open serves is the one every later open serves.
struct Served {
  bool reads = false;
  bool exists = false;
  bool listed = false;
  friend bool operator==(const Served&, const Served&) = default;
};

Served served(StorageEngine& e, const std::string& path) {
  Served s;
  s.reads = directory_ops::read_file(e, path).has_value();
  s.exists = directory_ops::exists(e, path).value_or(false);
  auto listing = directory_ops::list_directory(e, "/d");
  if (listing)
    for (const auto& c : *listing) s.listed = s.listed || "/d/" + c.name == path;
  return s;
}

// A store cut at the sync of its commit, its writes landed page by page or in order up to a torn
// one (a folder of 200 children spreads its listing over several pages, away from the file's
// record): the open serves it wholly (read by path, there, listed) or not at all, and keeps to
// that once the folder is stored into and the index rebuilt from the log.
TEST(PowerCut, AStoreCutBeforeItsCommitIsWhollyInOrWhollyOutForEveryReader) {
  const Served in{true, true, true}, out{false, false, false};
  std::uint64_t rounds = 0, kept = 0;
  for (auto loss : {CrashFileIo::Loss::Pages, CrashFileIo::Loss::Prefix, CrashFileIo::Loss::Keep}) {
    for (std::uint64_t seed = 1; seed <= (loss == CrashFileIo::Loss::Keep ? 1u : 10u); ++seed) {
      SCOPED_TRACE(fmt::format("loss {}, seed {}", static_cast<int>(loss), seed));
      TempDir dir;
      {
        auto io = std::make_shared<CrashFileIo>();
        auto e = StorageEngine::create(dir.db(), EngineOptions{io, std::make_shared<util::ManualClock>()});
        ASSERT_TRUE(e);
        ASSERT_TRUE(directory_ops::ensure_root_directory(**e));
        (*e)->begin_transaction();
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(put(**e, fmt::format("/d/a{}", i), fmt::format("child {}", i)));
        ASSERT_TRUE((*e)->end_transaction());
        io->crash_at_sync(1);
        EXPECT_FALSE(put(**e, "/d/b", "written, never acknowledged"));
        e->reset();
        ASSERT_TRUE(io->settle(loss, seed));
      }
      Served first;
      {
        log::Capture quiet;
        auto e = StorageEngine::open(dir.db());
        ASSERT_TRUE(e) << e.error().to_string();
        first = served(**e, "/d/b");
        EXPECT_TRUE(first == in || first == out) << first.reads << first.exists << first.listed;
        EXPECT_EQ(served(**e, "/d/a7"), in);
        ASSERT_TRUE(put(**e, "/d/c", "after"));
        EXPECT_EQ(served(**e, "/d/b"), first);
      }
      overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));
      log::Capture quiet;
      auto e = StorageEngine::open(dir.db());
      ASSERT_TRUE(e);
      EXPECT_EQ(served(**e, "/d/b"), first);
      EXPECT_EQ(served(**e, "/d/c"), in);
      ++rounds;
      kept += first == in ? 1 : 0;
    }
  }
  EXPECT_EQ(rounds, 21u);
  // Never acknowledged: left out, however much of it landed.
  EXPECT_EQ(kept, 0u);
}

// A delete whose record fills the KV block: the growth it sets off writes a hot tail and a header
// before the delete has hidden the file or moved HEAD. Cut at any sync from there on, the open
// that takes the growth's hot tail and a later rebuild from the log (which replays the record)
// serve the file alike; the record's hot tail once kept the file while the rebuild dropped it.
TEST(PowerCut, ADeleteCutInTheKvGrowthItsRecordSetOffIsTheSameBeforeAndAfterARebuild) {
  const Served in{true, true, true}, out{false, false, false};
  const auto clock = std::make_shared<util::ManualClock>();
  // A database with /d/x and `pads` other files, each stored on its own. A first delete takes the
  // clock's minute's snapshot: the record is the next delete's first write.
  auto make = [&](const std::filesystem::path& db, std::shared_ptr<FileIo> io, std::uint64_t pads) {
    auto e = StorageEngine::create(db, EngineOptions{std::move(io), clock});
    EXPECT_TRUE(e);
    EXPECT_TRUE(directory_ops::ensure_root_directory(**e));
    EXPECT_TRUE(put(**e, "/d/x", "to be deleted"));
    EXPECT_TRUE(put(**e, "/d/y", "deleted first"));
    EXPECT_TRUE(directory_ops::delete_file(**e, RequestContext::system(), "/d/y"));
    for (std::uint64_t i = 0; i < pads; ++i) EXPECT_TRUE(put(**e, fmt::format("/p/{}", i), fmt::format("pad {}", i)));
    return std::move(*e);
  };
  // The pads after which the next store grows the block.
  std::uint64_t full = 0;
  {
    TempDir dir;
    auto e = make(dir.db(), std::make_shared<CrashFileIo>(), 0);
    for (; e->stats()->kv_stage == 0; ++full) ASSERT_TRUE(put(*e, fmt::format("/p/{}", full), fmt::format("pad {}", full)));
    full -= 1;
  }
  std::uint64_t grown_by_delete = 0, rounds = 0;
  for (std::uint64_t pads = full - 2; pads <= full; ++pads) {
    std::uint64_t syncs = 0;
    {
      TempDir dir;
      auto io = std::make_shared<CrashFileIo>();
      auto e = make(dir.db(), io, pads);
      const std::uint64_t before = io->syncs();
      ASSERT_TRUE(directory_ops::delete_file(*e, RequestContext::system(), "/d/x"));
      if (e->stats()->kv_stage == 0) continue;
      syncs = io->syncs() - before;
    }
    ++grown_by_delete;
    for (std::uint64_t at = 1; at <= syncs; ++at) {
      for (auto loss : {CrashFileIo::Loss::Drop, CrashFileIo::Loss::Keep}) {
        SCOPED_TRACE(fmt::format("pads {}, sync {} of {}, loss {}", pads, at, syncs, static_cast<int>(loss)));
        TempDir dir;
        {
          auto io = std::make_shared<CrashFileIo>();
          auto e = make(dir.db(), io, pads);
          io->crash_at_sync(at);
          (void)directory_ops::delete_file(*e, RequestContext::system(), "/d/x");
          e.reset();
          ASSERT_TRUE(io->settle(loss, at));
        }
        Served first;
        {
          log::Capture quiet;
          auto e = StorageEngine::open(dir.db(), EngineOptions{nullptr, clock});
          ASSERT_TRUE(e) << e.error().to_string();
          first = served(**e, "/d/x");
          EXPECT_TRUE(first == in || first == out) << first.reads << first.exists << first.listed;
          ASSERT_TRUE(put(**e, "/d/c", "after"));
        }
        overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));
        log::Capture quiet;
        auto e = StorageEngine::open(dir.db(), EngineOptions{nullptr, clock});
        ASSERT_TRUE(e) << e.error().to_string();
        EXPECT_EQ(served(**e, "/d/x"), first);
        EXPECT_EQ(served(**e, "/d/c"), in);
        ++rounds;
      }
    }
  }
  // The shape holds: some delete grew the block.
  EXPECT_GT(grown_by_delete, 0u);
  EXPECT_GT(rounds, 0u);
}

}  // namespace
}  // namespace ymradb::engine
