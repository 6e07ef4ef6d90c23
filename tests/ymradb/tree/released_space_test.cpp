// The space of superseded versions of the engine's own files: a version's chunks go back to the
// free space once a later version replaced it and a commit no longer names it, never while a file
// or a snapshot still shares them.
#include <gtest/gtest.h>

#include "tree_fixture.h"
#include "ymradb/tree/version_manager.h"

namespace ymradb::engine {
namespace {

constexpr const char* kIndexFile = "/d/.ymradb-indexes/t.trigram.idx";

// Three chunks (256 KiB, 256 KiB and a tail) of bytes no other version shares.
std::string version(int n) {
  std::string s;
  std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(n + 1);
  while (s.size() < 600'000) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += static_cast<char>(x >> 56);
  }
  return s;
}

class ReleasedSpace : public testing::TreeTest {
 protected:
  std::vector<Bytes> chunks(const std::string& path) {
    auto rec = directory_ops::get_file_record(*engine_, path);
    return rec && *rec ? (*rec)->chunk_hashes : std::vector<Bytes>{};
  }
  // What the index layer does when it replaces one of its files.
  void rewrite(const std::string& path, const std::string& content) {
    auto old = chunks(path);
    auto r = directory_ops::store_file(*engine_, RequestContext::system(), path, bytes(content), std::nullopt, false);
    ASSERT_TRUE(r) << r.error().to_string();
    engine_->release_chunks(old);
  }
  std::uint64_t void_bytes() {
    std::uint64_t n = 0;
    for (const auto& v : engine_->voids()) n += v.second;
    return n;
  }
  std::string db_ = "t.ymradb";
  // A clean close and open.
  void reopen() {
    engine_.reset();
    auto e = StorageEngine::open(dir_ / db_);
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }
  // The file as a process killed now leaves it (every write made so far was committed), opened.
  void open_as_killed() {
    ASSERT_TRUE(engine_->end_transaction());
    std::filesystem::copy_file(dir_ / db_, dir_ / "k.ymradb");
    engine_.reset();
    db_ = "k.ymradb";
    auto e = StorageEngine::open(dir_ / db_);
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }
  // Every chunk of a version is still stored under its key with its bytes.
  void expect_chunks_hold(const std::vector<Bytes>& keys, const std::string& content) {
    constexpr std::size_t n = directory_ops::kChunkSize;
    ASSERT_EQ(keys.size(), (content.size() + n - 1) / n);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto e = engine_->get_entry_verified(keys[i]);
      ASSERT_TRUE(e && *e) << "chunk " << i << " is gone";
      EXPECT_EQ(str((*e)->value), content.substr(i * n, n)) << "chunk " << i;
    }
  }
  std::string read(const std::string& path) {
    auto b = directory_ops::read_file(*engine_, path);
    return b ? str(*b) : "<" + b.error().to_string() + ">";
  }
};

TEST_F(ReleasedSpace, AReplacedVersionBecomesVoidsThatTheNextVersionFills) {
  rewrite(kIndexFile, version(0));
  rewrite(kIndexFile, version(1));
  // The first version's three chunks, each an entry of its own, wait for the next commit.
  EXPECT_TRUE(engine_->voids().empty());
  EXPECT_EQ(engine_->released_pending(), 3u);
  ASSERT_TRUE(engine_->end_transaction());  // commits what was written
  EXPECT_EQ(engine_->voids().size(), 3u);
  EXPECT_GE(void_bytes(), 600'000u);
  const auto end = engine_->stats()->append_position;
  rewrite(kIndexFile, version(2));
  // The third version's chunks went where the first one's were; only records and listings grew.
  EXPECT_LT(engine_->stats()->append_position - end, 20'000u);
  EXPECT_EQ(read(kIndexFile), version(2));
  for (int i = 3; i < 12; ++i) rewrite(kIndexFile, version(i));
  EXPECT_LT(std::filesystem::file_size(dir_ / "t.ymradb"), 3 * 600'000u + 400'000u);

  // The voids are named by the hot tail: a clean reopen keeps them, with those the shutdown's
  // commit freed, and the file reads back.
  const auto voids = engine_->voids();
  const std::size_t pending = engine_->released_pending();
  EXPECT_EQ(pending, 3u);
  engine_.reset();
  auto e = StorageEngine::open(dir_ / "t.ymradb");
  ASSERT_TRUE(e) << e.error().to_string();
  engine_ = *e;
  const auto after = engine_->voids();
  EXPECT_EQ(after.size(), voids.size() + pending);
  for (const auto& v : voids) EXPECT_NE(std::find(after.begin(), after.end(), v), after.end());
  EXPECT_EQ(read(kIndexFile), version(11));
}

// Inside a caller's transaction the header on disk still names the version replaced: its region
// stays as it is until the transaction's commit.
TEST_F(ReleasedSpace, RegionsBecomeVoidsOnlyAfterTheCommitThatNoLongerNamesThem) {
  rewrite(kIndexFile, version(0));
  engine_->begin_transaction();
  rewrite(kIndexFile, version(1));
  EXPECT_TRUE(engine_->voids().empty());
  EXPECT_EQ(engine_->released_pending(), 3u);
  ASSERT_TRUE(engine_->end_transaction());
  EXPECT_EQ(engine_->released_pending(), 0u);
  EXPECT_EQ(engine_->voids().size(), 3u);
}

// Chunks are stored once by content: a chunk another file shares, or one a snapshot keeps
// reachable, is never freed with the version that wrote it.
TEST_F(ReleasedSpace, SharedOrSnapshottedChunksAreKept) {
  enum class Between { UserFileWithTheSameBytes, IndexFileOfAnotherFieldWithTheSameBytes, Snapshot };
  for (Between between :
       {Between::UserFileWithTheSameBytes, Between::IndexFileOfAnotherFieldWithTheSameBytes, Between::Snapshot}) {
    SCOPED_TRACE(static_cast<int>(between));
    TearDown();
    SetUp();
    rewrite(kIndexFile, version(0));
    const std::string other =
        between == Between::UserFileWithTheSameBytes ? "/u/copy" : "/d/.ymradb-indexes/u.trigram.idx";
    if (between == Between::Snapshot) {
      ASSERT_TRUE(version_manager::create_snapshot(*engine_, RequestContext::system(), "before", {}));
    } else {
      rewrite(other, version(0));
    }
    rewrite(kIndexFile, version(1));
    ASSERT_TRUE(engine_->end_transaction());
    EXPECT_TRUE(engine_->voids().empty());
    // Whatever the next versions write goes behind the log, not over the kept chunks.
    rewrite(kIndexFile, version(2));
    rewrite(kIndexFile, version(3));
    if (between != Between::Snapshot) EXPECT_EQ(read(other), version(0));
    EXPECT_EQ(read(kIndexFile), version(3));
  }
}

// A release that races a store of the same bytes: whichever comes first, the store's file reads.
TEST_F(ReleasedSpace, AStoreAfterTheReleaseWritesTheChunkAgain) {
  rewrite(kIndexFile, version(0));
  const auto old = chunks(kIndexFile);
  ASSERT_TRUE(directory_ops::store_file(*engine_, RequestContext::system(), kIndexFile, bytes(version(1)),
                                        std::nullopt, false));
  engine_->release_chunks(old);
  ASSERT_TRUE(directory_ops::store_file(*engine_, RequestContext::system(), "/u/copy", bytes(version(0)),
                                        std::nullopt, false));
  rewrite(kIndexFile, version(2));
  rewrite(kIndexFile, version(3));
  EXPECT_EQ(read("/u/copy"), version(0));
  EXPECT_EQ(read(kIndexFile), version(3));
}

// What a run wrote and no other file shares is given back after a restart too, when a later run
// replaces it; once or again after closes that wrote nothing.
TEST_F(ReleasedSpace, AVersionWrittenBeforeARestartIsReleasedWhenReplacedAfterIt) {
  for (int restarts : {1, 3}) {
    SCOPED_TRACE(restarts);
    TearDown();
    SetUp();
    rewrite(kIndexFile, version(0));
    for (int i = 0; i < restarts; ++i) reopen();
    rewrite(kIndexFile, version(1));
    ASSERT_TRUE(engine_->end_transaction());
    EXPECT_GE(void_bytes(), 600'000u);
    reopen();
    EXPECT_EQ(read(kIndexFile), version(1));
  }
}

// The restart must not forget what made a chunk unreleasable: a file or a snapshot that came to
// share it before the close, or after the open, also when the program was killed after that.
TEST_F(ReleasedSpace, SharedOrSnapshottedChunksAreKeptAcrossRestarts) {
  enum class Sharer { UserFile, IndexFileOfAnotherField, Snapshot };
  enum class When { BeforeTheClose, AfterTheOpen, AfterTheOpenThenKilled };
  for (Sharer sharer : {Sharer::UserFile, Sharer::IndexFileOfAnotherField, Sharer::Snapshot}) {
    for (When when : {When::BeforeTheClose, When::AfterTheOpen, When::AfterTheOpenThenKilled}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(sharer)) + "/" + std::to_string(static_cast<int>(when)));
      TearDown();
      SetUp();
      db_ = "t.ymradb";
      rewrite(kIndexFile, version(0));
      const auto kept = chunks(kIndexFile);
      const std::string other = sharer == Sharer::UserFile ? "/u/copy" : "/d/.ymradb-indexes/u.trigram.idx";
      auto share = [&] {
        if (sharer == Sharer::Snapshot) {
          ASSERT_TRUE(version_manager::create_snapshot(*engine_, RequestContext::system(), "before", {}));
        } else {
          rewrite(other, version(0));
        }
      };
      if (when == When::BeforeTheClose) share();
      reopen();
      if (when != When::BeforeTheClose) share();
      if (when == When::AfterTheOpenThenKilled) open_as_killed();
      // Later versions replace it again and again, over restarts, and fill what was freed.
      for (int i = 1; i < 7; ++i) {
        rewrite(kIndexFile, version(i));
        ASSERT_TRUE(engine_->end_transaction());
        if (i % 2 == 0) reopen();
      }
      reopen();
      expect_chunks_hold(kept, version(0));
      if (sharer != Sharer::Snapshot) EXPECT_EQ(read(other), version(0));
      EXPECT_EQ(read(kIndexFile), version(6));
    }
  }
}

}  // namespace
}  // namespace ymradb::engine
