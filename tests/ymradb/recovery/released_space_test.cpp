// Reuse of released space against crashes: an index file replaced again and again (half of the
// times inside a caller's transaction, whose commit comes later) gives its old chunks back to the
// free space, and later chunks fill it. A crash at any write or sync, with the unsynced bytes
// dropped, torn or kept, must leave every acknowledged store readable at its last acknowledged
// version or a later one: a region is reused only once no header recovery may start from names
// it. Writing on after the reopen (filling the voids recovery found) must keep it so.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ymradb/storage/crash_file_io.h"
#include "ymradb/tree/directory_ops.h"

namespace ymradb::engine {
namespace {

using namespace testing;

constexpr const char* kIndexFile = "/d/.ymradb-indexes/t.trigram.idx";

// Two chunks of bytes no other version shares.
std::string version(std::uint64_t n) {
  std::string s = "version " + std::to_string(n) + "|";
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (n + 1);
  while (s.size() < 300'000) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += static_cast<char>(x >> 56);
  }
  return s;
}

Result<FileRecord> put(StorageEngine& e, const std::string& path, const std::string& content) {
  return directory_ops::store_file(e, RequestContext::system(), path, util::as_bytes(content), std::nullopt, false);
}

std::string content_of(StorageEngine& e, const std::string& path) {
  auto r = directory_ops::read_file(e, path);
  if (!r) return "<" + r.error().to_string() + ">";
  return std::string(r->begin(), r->end());
}

struct Model {
  std::vector<std::uint64_t> versions;  // of the index file, in the order written
  std::size_t acked = 0;
  std::map<std::string, std::string> files;  // acknowledged user files
};

// Rewrites of the index file beside small user files, as the index layer replaces its files.
void run(StorageEngine& e, Model& m, std::uint64_t first, std::uint64_t rounds) {
  for (std::uint64_t i = first; i < first + rounds; ++i) {
    const bool in_transaction = i % 2 == 1;
    if (in_transaction) e.begin_transaction();
    std::vector<Bytes> old;
    if (auto rec = directory_ops::get_file_record(e, kIndexFile); rec && *rec) old = (*rec)->chunk_hashes;
    m.versions.push_back(i);
    const bool stored = put(e, kIndexFile, version(i)).has_value();
    if (stored) e.release_chunks(old);
    const std::string user = "/d/u" + std::to_string(i), text = "user file " + std::to_string(i);
    const bool user_stored = stored && put(e, user, text).has_value();
    const bool ended = !in_transaction || e.end_transaction().has_value();
    if (!stored || !user_stored || !ended) return;  // the crash: nothing after it is acknowledged
    m.acked = m.versions.size();
    m.files[user] = text;
  }
}

std::vector<std::string> check(StorageEngine& e, Model& m) {
  std::vector<std::string> problems;
  if (m.acked > 0) {
    const std::string got = content_of(e, kIndexFile);
    std::size_t at = m.acked - 1;
    while (at < m.versions.size() && version(m.versions[at]) != got) ++at;
    if (at == m.versions.size()) {
      problems.push_back("the index file reads an older or unknown version: " + got.substr(0, 60));
    } else {
      m.versions.erase(m.versions.begin(), m.versions.begin() + static_cast<std::ptrdiff_t>(at));
      m.acked = 1;
    }
  }
  for (const auto& [path, text] : m.files) {
    if (content_of(e, path) != text) problems.push_back(path + " does not read back");
  }
  return problems;
}

// A crash trial starts from the base file again, which holds version 1000, acknowledged, and no
// lock of an earlier trial's crashed handle.
Model from_base(const std::filesystem::path& base, const std::filesystem::path& db) {
  std::filesystem::copy_file(base, db, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(db.string() + ".lock");
  Model m;
  m.versions.push_back(1000);
  m.acked = 1;
  return m;
}

TEST(ReleasedSpace, ReuseNeverOverwritesWhatRecoveryMayStartFrom) {
  constexpr std::uint64_t kRounds = 6;
  TempDir dir;
  const auto base = dir.path() / "base.ymradb";
  {
    auto e = StorageEngine::create(base);
    ASSERT_TRUE(e);
    ASSERT_TRUE(directory_ops::ensure_root_directory(**e));
    ASSERT_TRUE(put(**e, kIndexFile, version(1000)));
  }
  std::uint64_t points = 0;
  {
    std::filesystem::copy_file(base, dir.db(), std::filesystem::copy_options::overwrite_existing);
    auto io = std::make_shared<CrashFileIo>();
    auto e = StorageEngine::open(dir.db(), EngineOptions{io, nullptr});
    ASSERT_TRUE(e);
    Model m;
    run(**e, m, 0, kRounds);
    points = io->points();
    EXPECT_GT((*e)->voids().size(), 0u);  // the workload does reuse space
  }
  ASSERT_GT(points, 20u);
  std::uint64_t crashes = 0, seed = 1;
  for (std::uint64_t point = 1; point <= points; point += 2) {
    for (auto loss : {CrashFileIo::Loss::Drop, CrashFileIo::Loss::Tear, CrashFileIo::Loss::Keep}) {
      SCOPED_TRACE("crash at point " + std::to_string(point) + ", loss " + std::to_string(static_cast<int>(loss)));
      Model m = from_base(base, dir.db());
      auto io = std::make_shared<CrashFileIo>();
      {
        auto e = StorageEngine::open(dir.db(), EngineOptions{io, nullptr});
        ASSERT_TRUE(e);
        io->crash_at(point);
        run(**e, m, 0, kRounds);
      }
      ASSERT_TRUE(io->settle(loss, ++seed));
      ++crashes;
      {
        auto e = StorageEngine::open(dir.db());
        ASSERT_TRUE(e) << e.error().to_string();
        for (const auto& p : check(**e, m)) ADD_FAILURE() << "after the crash: " << p;
        // Writing on fills the space recovery found free; then a clean stop.
        run(**e, m, 100, 4);
      }
      auto e = StorageEngine::open(dir.db());
      ASSERT_TRUE(e) << e.error().to_string();
      for (const auto& p : check(**e, m)) ADD_FAILURE() << "after writing on: " << p;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(crashes, 30u);
}

// Across restarts: the chunks a close leaves releasable are released by the next run, where a
// user file may first have come to share them (each run starts by copying the index file's first
// chunk; the second is released when the run replaces the file). A
// crash at any write or sync of the two runs and the close between them, the open after it
// included, must leave every acknowledged store readable, and so must writing on over restarts.
void session(StorageEngine& e, Model& m, std::uint64_t first) {
  const std::string copy = "/d/copy" + std::to_string(first),
                    text = content_of(e, kIndexFile).substr(0, directory_ops::kChunkSize);
  if (!put(e, copy, text)) return;
  m.files[copy] = text;
  run(e, m, first, 3);
}

TEST(ReleasedSpace, ChunksReleasableAtACloseAreReleasedAfterTheOpenOnlyWhileNothingSharesThem) {
  TempDir dir;
  const auto base = dir.path() / "base.ymradb";
  {
    auto e = StorageEngine::create(base);
    ASSERT_TRUE(e);
    ASSERT_TRUE(directory_ops::ensure_root_directory(**e));
    ASSERT_TRUE(put(**e, kIndexFile, version(1000)));
  }
  auto two_runs = [&](const std::shared_ptr<CrashFileIo>& io, Model& m) {
    for (std::uint64_t first : {0, 10}) {
      if (io->crashed()) return;
      auto e = StorageEngine::open(dir.db(), EngineOptions{io, nullptr});
      if (!e) return;  // the crash came during the open
      session(**e, m, first);
    }
  };
  std::uint64_t points = 0;
  {
    std::filesystem::copy_file(base, dir.db(), std::filesystem::copy_options::overwrite_existing);
    auto io = std::make_shared<CrashFileIo>();
    Model m;
    two_runs(io, m);
    points = io->points();
    auto e = StorageEngine::open(dir.db());
    ASSERT_TRUE(e);
    EXPECT_GT((*e)->voids().size(), 0u);  // the workload does reuse space
  }
  ASSERT_GT(points, 40u);
  for (std::uint64_t point = 1; point <= points; point += 2) {
    for (auto loss : {CrashFileIo::Loss::Drop, CrashFileIo::Loss::Tear, CrashFileIo::Loss::Keep}) {
      SCOPED_TRACE("crash at point " + std::to_string(point) + ", loss " + std::to_string(static_cast<int>(loss)));
      Model m = from_base(base, dir.db());
      auto io = std::make_shared<CrashFileIo>();
      io->crash_at(point);
      two_runs(io, m);
      ASSERT_TRUE(io->settle(loss, point));
      {
        auto e = StorageEngine::open(dir.db());
        ASSERT_TRUE(e) << e.error().to_string();
        for (const auto& p : check(**e, m)) ADD_FAILURE() << "after the crash: " << p;
        // Replaced before anything could share what the open took as releasable.
        run(**e, m, 100, 2);
      }
      for (std::uint64_t first : {200, 300}) {
        auto e = StorageEngine::open(dir.db());
        ASSERT_TRUE(e) << e.error().to_string();
        session(**e, m, first);
      }
      auto e = StorageEngine::open(dir.db());
      ASSERT_TRUE(e) << e.error().to_string();
      for (const auto& p : check(**e, m)) ADD_FAILURE() << "after writing on: " << p;
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace ymradb::engine
