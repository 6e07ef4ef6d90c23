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
      // A loss needs the page of the new hot tail to land and a page it emptied not to: one image
      // in a few dozen at the length the file has.
      for (std::uint64_t seed = 1; seed <= (loss == CrashFileIo::Loss::Pages ? 64u : 8u); ++seed) {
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
  EXPECT_GE(rounds, 80u);
}

}  // namespace
}  // namespace ymradb::engine
