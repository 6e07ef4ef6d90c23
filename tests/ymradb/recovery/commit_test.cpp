// The commit rule: a store returns once its entries and a header naming a HEAD that holds it are
// synced, whatever other callers have open; after a crash every returned store is listed and reads
// at its last version; a failed sync fails the store and every write after it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <random>
#include <thread>

#include "fixture.h"
#include "tests/ymradb/engine/forwarding_file.h"
#include "ymradb/storage/crash_file_io.h"
#include "ymradb/storage/disk_kv_store.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/clock.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {
namespace {

using namespace testing;
using directory_ops::list_directory;
using directory_ops::read_file;

ByteView bytes(const std::string& s) { return util::as_bytes(s); }

Result<FileRecord> put(StorageEngine& e, const std::string& path, const std::string& content) {
  return directory_ops::store_file(e, RequestContext::system(), path, bytes(content), std::nullopt, false);
}

std::vector<std::string> names(StorageEngine& e, const std::string& dir) {
  auto l = list_directory(e, dir);
  EXPECT_TRUE(l) << (l ? "" : l.error().to_string());
  std::vector<std::string> out;
  if (l)
    for (const auto& c : *l) out.push_back(c.name);
  return out;
}

std::string content_of(StorageEngine& e, const std::string& path) {
  auto r = read_file(e, path);
  if (!r) return "<" + r.error().to_string() + ">";
  return std::string(r->begin(), r->end());
}

Result<StorageEngine::Ptr> create_tree(const std::filesystem::path& db, EngineOptions options) {
  auto e = StorageEngine::create(db, std::move(options));
  if (!e) return e;
  if (auto r = directory_ops::ensure_root_directory(**e); !r) return fail(r.error());
  return e;
}

// A thread holding a transaction of its own open (as a session being created does) until told to
// end it.
class OtherCaller {
 public:
  OtherCaller(StorageEngine& e, bool with_store) {
    thread_ = std::thread([this, &e, with_store] {
      e.begin_transaction();
      if (with_store) (void)put(e, "/sessions/other/screenshot.png", std::string(100000, 'o'));
      {
        std::unique_lock lock(m_);
        open_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_; });
      }
      (void)e.end_transaction();
    });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  ~OtherCaller() {
    {
      std::lock_guard lock(m_);
      done_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false, done_ = false;
  std::thread thread_;
};

TEST(Commit, AStoreBesideAnotherCallersOpenTransactionIsDurableWhenItReturns) {
  for (bool other_stores : {false, true}) {
    for (auto loss : {CrashFileIo::Loss::Drop, CrashFileIo::Loss::Keep}) {
      SCOPED_TRACE(std::string(other_stores ? "the other caller stored" : "the other caller stored nothing") +
                   (loss == CrashFileIo::Loss::Drop ? ", power loss" : ", process killed"));
      TempDir dir;
      auto io = std::make_shared<CrashFileIo>();
      {
        auto e = create_tree(dir.db(), EngineOptions{io, nullptr});
        ASSERT_TRUE(e) << e.error().to_string();
        ASSERT_TRUE(put(**e, "/sessions/s0/session.json", "zero"));
        OtherCaller other(**e, other_stores);
        auto s1 = put(**e, "/sessions/s1/session.json", "one");
        ASSERT_TRUE(s1) << s1.error().to_string();
        io->crash();
      }
      ASSERT_TRUE(io->settle(loss, 1));

      auto e = StorageEngine::open(dir.db());
      ASSERT_TRUE(e) << e.error().to_string();
      const auto listed = names(**e, "/sessions");
      EXPECT_NE(std::find(listed.begin(), listed.end(), "s0"), listed.end());
      EXPECT_NE(std::find(listed.begin(), listed.end(), "s1"), listed.end());
      EXPECT_EQ(content_of(**e, "/sessions/s1/session.json"), "one");
      // One more store and a clean stop keep it listed.
      ASSERT_TRUE(put(**e, "/sessions/s2/session.json", "two"));
      e->reset();
      auto again = StorageEngine::open(dir.db());
      ASSERT_TRUE(again);
      EXPECT_EQ(names(**again, "/sessions/s1"), std::vector<std::string>{"session.json"});
      EXPECT_EQ(names(**again, "/sessions").size(), listed.size() + 1);
    }
  }
}

// Entry timestamps run ahead of a clock that stands still. A version written before a crash, never
// acknowledged, must not outrank one written and acknowledged after it.
TEST(Commit, VersionsWrittenAfterACrashOutrankTheOnesBeforeIt) {
  TempDir dir;
  auto clock = std::make_shared<util::ManualClock>(1'700'000'000'000);
  // Three distinct chunks: more entries than v0 has, so later stamps.
  const std::string v1 = std::string(directory_ops::kChunkSize, 'a') + std::string(directory_ops::kChunkSize, 'b') +
                         std::string(directory_ops::kChunkSize, 'c');
  {
    auto io = std::make_shared<CrashFileIo>();
    auto e = create_tree(dir.db(), EngineOptions{io, clock});
    ASSERT_TRUE(e);
    ASSERT_TRUE(put(**e, "/f", "v-first"));
    // v1 is written in full, but the process dies before its commit.
    (*e)->begin_transaction();
    ASSERT_TRUE(put(**e, "/f", v1));
    io->crash();
    EXPECT_FALSE((*e)->end_transaction());
    e->reset();
    ASSERT_TRUE(io->settle(CrashFileIo::Loss::Keep, 1));
  }
  {
    auto io = std::make_shared<CrashFileIo>();
    auto e = StorageEngine::open(dir.db(), EngineOptions{io, clock});
    ASSERT_TRUE(e) << e.error().to_string();
    ASSERT_TRUE(put(**e, "/f", "v0"));  // acknowledged
    // The next run dies part-way too, so that the open after it rebuilds the index again.
    (*e)->begin_transaction();
    ASSERT_TRUE(put(**e, "/g", "unfinished"));
    io->crash();
    EXPECT_FALSE((*e)->end_transaction());
    e->reset();
    ASSERT_TRUE(io->settle(CrashFileIo::Loss::Keep, 1));
  }
  log::Capture cap;
  auto e = StorageEngine::open(dir.db(), EngineOptions{nullptr, clock});
  ASSERT_TRUE(e);
  EXPECT_TRUE(cap.contains("Dirty startup"));
  EXPECT_EQ(content_of(**e, "/f"), "v0");
}

// A crash may keep a store's record but not its chunk (the system wrote the pages out of order).
// Such a store was never acknowledged, and its record must not hide the version before it.
TEST(Commit, ARecordWhoseChunkDidNotReachTheDiskDoesNotHideTheVersionBefore) {
  TempDir dir;
  const std::string v2 = "version two, " + std::string(1000, 'z');
  {
    auto io = std::make_shared<CrashFileIo>();
    auto e = create_tree(dir.db(), EngineOptions{io, nullptr});
    ASSERT_TRUE(e);
    ASSERT_TRUE(put(**e, "/d/f", "version one"));
    (*e)->begin_transaction();
    ASSERT_TRUE(put(**e, "/d/f", v2));
    io->crash();
    EXPECT_FALSE((*e)->end_transaction());
    e->reset();
    ASSERT_TRUE(io->settle(CrashFileIo::Loss::Keep, 1));
  }
  // The chunk's bytes did not land.
  std::ifstream in(dir.db(), std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = std::search(file.begin(), file.end(), v2.begin(), v2.end());
  ASSERT_NE(at, file.end());
  overwrite(dir.db(), static_cast<std::uint64_t>(at - file.begin()) + 20, Bytes(8, 0));

  {
    log::Capture cap;
    auto e = StorageEngine::open(dir.db());
    ASSERT_TRUE(e);
    EXPECT_TRUE(cap.contains("entries written after the last commit: the stores and deletions they belong to were "
                             "never acknowledged"));
    EXPECT_EQ(content_of(**e, "/d/f"), "version one");
    EXPECT_EQ(names(**e, "/d"), std::vector<std::string>{"f"});
  }
  // The open raised the entry clock past the records; a later rebuild still keeps them out.
  overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));
  auto e = StorageEngine::open(dir.db());
  ASSERT_TRUE(e);
  EXPECT_EQ(content_of(**e, "/d/f"), "version one");
}

// A failed sync is the store's failure, and from then on the engine refuses writes: it no longer
// knows what reached the disk. A reopen starts afresh with every store that had returned.
TEST(Commit, AFailedSyncFailsTheStoreAndEveryWriteAfterIt) {
  TempDir probe_dir;
  auto probe = std::make_shared<FaultyFileIo>();
  std::uint64_t syncs_of_a_store = 0;
  {
    auto e = create_tree(probe_dir.db(), EngineOptions{probe, nullptr});
    ASSERT_TRUE(e);
    ASSERT_TRUE(put(**e, "/d/warm", "w"));
    const auto before = probe->syncs();
    ASSERT_TRUE(put(**e, "/d/probe", "p"));
    syncs_of_a_store = probe->syncs() - before;
  }
  ASSERT_GE(syncs_of_a_store, 2u);

  for (std::uint64_t nth = 1; nth <= syncs_of_a_store; ++nth) {
    SCOPED_TRACE("sync " + std::to_string(nth) + " of the store fails");
    TempDir dir;
    auto io = std::make_shared<FaultyFileIo>();
    {
      auto e = create_tree(dir.db(), EngineOptions{io, nullptr});
      ASSERT_TRUE(e);
      ASSERT_TRUE(put(**e, "/d/before", "b"));
      io->fail_sync(nth);  // once
      auto failed = put(**e, "/d/failed", "f");
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().to_string(), "IO error: injected fault");
      auto after = put(**e, "/d/after", "a");
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().to_string(), "IO error: injected fault");
      EXPECT_FALSE((*e)->store_entry(EntryType::Chunk, key_for(1), magic_value(1, 100)));
      EXPECT_EQ(content_of(**e, "/d/before"), "b");  // reads go on
    }
    auto e = StorageEngine::open(dir.db());
    ASSERT_TRUE(e);
    EXPECT_EQ(content_of(**e, "/d/before"), "b");
    ASSERT_TRUE(put(**e, "/d/again", "a"));
    EXPECT_EQ(content_of(**e, "/d/again"), "a");
  }
}

// Group commit: a caller whose writes another caller's commit already covered ends without a sync.
TEST(Commit, AnEndThatAnotherCommitCoveredDoesNotSync) {
  TempDir dir;
  auto e = create_tree(dir.db(), {});
  ASSERT_TRUE(e);
  std::uint64_t syncs_at_end = 0;
  {
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    std::thread a([&] {
      (*e)->begin_transaction();
      ASSERT_TRUE(put(**e, "/a/x", "x"));
      std::unique_lock lock(m);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
      const auto before = (*e)->stats()->syncs;
      ASSERT_TRUE((*e)->end_transaction());
      syncs_at_end = (*e)->stats()->syncs - before;
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return step == 1; });
    }
    ASSERT_TRUE(put(**e, "/b/y", "y"));  // commits a's writes too
    {
      std::lock_guard lock(m);
      step = 2;
      cv.notify_all();
    }
    a.join();
  }
  EXPECT_EQ(syncs_at_end, 0u);
  // A transaction that wrote nothing ends without a sync either.
  const auto before = (*e)->stats()->syncs;
  (*e)->begin_transaction();
  EXPECT_TRUE(names(**e, "/a") == std::vector<std::string>{"x"});
  ASSERT_TRUE((*e)->end_transaction());
  EXPECT_EQ((*e)->stats()->syncs, before);
}

// Holds a commit's header sync (the data-only one), the write of its header, or the first log
// append after it is armed (an entry's write, made under the writer's lock, as the file holds a
// write behind a sync under way), at a gate until the test opens it.
class FileGate final : public FileIo {
 public:
  enum class At : std::uint8_t { Sync, Write, Append };
  explicit FileGate(std::shared_ptr<FileIo> inner, At at = At::Sync) : inner_(std::move(inner)), at_(at) {}
  Result<std::unique_ptr<FileHandle>> open(const std::filesystem::path& path, OpenMode mode) override {
    auto h = inner_->open(path, mode);
    if (!h) return h;
    return std::unique_ptr<FileHandle>(std::make_unique<Handle>(std::move(*h), *this));
  }
  Result<std::unique_ptr<FileMapping>> map(const std::filesystem::path& path) override { return inner_->map(path); }

  void arm() {
    std::lock_guard lock(m_);
    armed_ = true;
  }
  void wait_reached() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void open_gate() {
    std::lock_guard lock(m_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  class Handle final : public ForwardingHandle {
   public:
    Handle(std::unique_ptr<FileHandle> inner, FileGate& gate) : ForwardingHandle(std::move(inner)), gate_(gate) {}
    Result<void> write_all_at(std::uint64_t offset, ByteView data) override {
      // A header slot, written whole.
      if (gate_.at_ == At::Write && offset < 2 * kHeaderSlotSize && data.size() == kHeaderSlotSize) pass();
      return inner_->write_all_at(offset, data);
    }
    Result<void> write_all_at_v(std::uint64_t offset, std::span<const ByteView> parts) override {
      if (gate_.at_ == At::Append) pass();
      return inner_->write_all_at_v(offset, parts);
    }
    Result<void> sync_data() override {
      if (gate_.at_ == At::Sync) pass();
      return inner_->sync_data();
    }

   private:
    void pass() {
      std::unique_lock lock(gate_.m_);
      // An append gate holds only the first append; the ones after it pass.
      if (gate_.armed_ && !(gate_.at_ == At::Append && gate_.reached_)) {
        gate_.reached_ = true;
        gate_.cv_.notify_all();
        gate_.cv_.wait(lock, [&] { return !gate_.armed_; });
      }
    }
    FileGate& gate_;
  };

  std::shared_ptr<FileIo> inner_;
  const At at_;
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false, reached_ = false;
};

// Group commit overlapping a header: a's commit synced b's writes and is syncing its header when b
// ends, and c stores. c's commit syncs its writes meanwhile, but neither b nor c returns before a
// synced header names its writes; a power loss then fails both, and what the reopened file lists
// is whole.
TEST(Commit, AStoreAnotherCommitSyncedReturnsOnlyOnceAHeaderNamingItIsSynced) {
  TempDir dir;
  auto crash = std::make_shared<CrashFileIo>();
  auto gate = std::make_shared<FileGate>(crash);
  std::atomic<bool> b_returned{false}, b_succeeded{false};
  {
    auto e = create_tree(dir.db(), EngineOptions{gate, nullptr});
    ASSERT_TRUE(e) << e.error().to_string();
    ASSERT_TRUE(put(**e, "/sessions/s0/session.json", "zero"));
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    std::thread b([&] {
      (*e)->begin_transaction();
      EXPECT_TRUE(put(**e, "/sessions/b/session.json", "bee"));
      std::unique_lock lock(m);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
      lock.unlock();
      b_succeeded = (*e)->end_transaction().has_value();
      b_returned = true;
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return step == 1; });
    }
    gate->arm();
    // a's commit syncs b's writes with its own, then stops at its header's sync.
    std::thread a([&] { (void)put(**e, "/sessions/a/session.json", "ay"); });
    gate->wait_reached();
    {
      std::lock_guard lock(m);
      step = 2;
      cv.notify_all();
    }
    // c stores meanwhile: its commit's first sync need not wait for a's header.
    const auto syncs_before_c = crash->syncs();
    std::atomic<bool> c_returned{false};
    std::thread c([&] {
      (void)put(**e, "/sessions/c/session.json", "sea");
      c_returned = true;
    });
    for (int i = 0; i < 250 && crash->syncs() == syncs_before_c; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    EXPECT_GT(crash->syncs(), syncs_before_c) << "c's first sync waited for a's header";
    for (int i = 0; i < 50 && !b_returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    EXPECT_FALSE(b_returned) << "b returned before a header naming its writes was synced";
    EXPECT_FALSE(c_returned) << "c returned before a's header and its own went out";
    crash->crash();
    gate->open_gate();
    a.join();
    b.join();
    c.join();
  }
  ASSERT_TRUE(crash->settle(CrashFileIo::Loss::Drop, 1));
  auto e = StorageEngine::open(dir.db());
  ASSERT_TRUE(e) << e.error().to_string();
  const auto listed = names(**e, "/sessions");
  EXPECT_NE(std::find(listed.begin(), listed.end(), "s0"), listed.end());
  if (b_succeeded) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), "b"), listed.end());
    EXPECT_EQ(content_of(**e, "/sessions/b/session.json"), "bee");
  }
}

// A commit's header write may wait on the disk (behind another commit's sync of the file); the
// stores' writes meanwhile need the writer's lock only, so they go on, and only their commits
// wait for the header.
TEST(Commit, StoresGoOnWhileACommitsHeaderWriteWaits) {
  TempDir dir;
  auto gate = std::make_shared<FileGate>(posix_file_io(), FileGate::At::Write);
  auto e = create_tree(dir.db(), EngineOptions{gate, nullptr});
  ASSERT_TRUE(e) << e.error().to_string();
  ASSERT_TRUE(put(**e, "/sessions/s0/session.json", "zero"));
  gate->arm();
  std::thread a([&] { EXPECT_TRUE(put(**e, "/sessions/a/session.json", "ay")); });
  gate->wait_reached();
  std::atomic<bool> written{false};
  std::thread b([&] {
    (*e)->begin_transaction();
    EXPECT_TRUE(put(**e, "/sessions/b/session.json", "bee"));
    written = true;
    EXPECT_TRUE((*e)->end_transaction());
  });
  for (int i = 0; i < 1000 && !written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(written) << "a store's writes waited for another commit's header write";
  gate->open_gate();
  a.join();
  b.join();
  e->reset();
  auto again = StorageEngine::open(dir.db());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(names(**again, "/sessions"), (std::vector<std::string>{"s0", "a", "b"}));
  EXPECT_EQ(content_of(**again, "/sessions/b/session.json"), "bee");
}

// A store's chunk write waits on the file while it holds the writer's lock. Reads of what is
// stored, and of HEAD, go on meanwhile: an append never moves an entry readers may be reading.
TEST(Commit, ReadsGoOnWhileAStoresWriteWaitsOnTheFile) {
  TempDir dir;
  auto gate = std::make_shared<FileGate>(posix_file_io(), FileGate::At::Append);
  auto e = create_tree(dir.db(), EngineOptions{gate, nullptr});
  ASSERT_TRUE(e) << e.error().to_string();
  ASSERT_TRUE(put(**e, "/docs/a.txt", "ay"));
  const Bytes head = (*e)->head().root;
  gate->arm();
  std::thread writer([&] { EXPECT_TRUE(put(**e, "/docs/b.txt", "bee")); });
  gate->wait_reached();
  std::atomic<int> reads{0};
  std::thread reader([&] {
    EXPECT_EQ(content_of(**e, "/docs/a.txt"), "ay");
    ++reads;
    EXPECT_EQ((*e)->head().root, head);
    ++reads;
  });
  for (int i = 0; i < 1000 && reads < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(reads, 2) << "a read waited for a store's write held on the file";
  gate->open_gate();
  writer.join();
  reader.join();
  EXPECT_EQ(content_of(**e, "/docs/b.txt"), "bee");
  EXPECT_EQ(names(**e, "/docs"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// Between two commits the index flushes its hot buffer many times (pages, then a hot tail), and
// chunks fill voids inside the log. Whatever of that reaches the disk before a crash, the reopened
// file holds every entry a commit covered, and any later one it shows reads back whole.
TEST(Commit, CommittedEntriesSurviveCrashesAmidIndexFlushes) {
  constexpr std::uint64_t kEvery = 651, kEntries = 4 * kEvery;
  const auto key = [](std::uint64_t i) { return testing::key_for(i); };
  const auto val = [](std::uint64_t i) { return testing::plain_value(i, 60 + i % 90); };
  // Runs the workload until it ends or the crash stops it; the count of entries committed. Every
  // fifth step rewrites an entry a commit covered; once the next commit names the new version, the
  // old one's region is handed back as a void, for the chunks that follow to fill.
  const auto run = [&](StorageEngine& e) -> std::uint64_t {
    std::uint64_t committed = 0, stage = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> place(kEntries), freed;
    for (std::uint64_t i = 0; i < kEntries; ++i) {
      if (i % 5 == 4 && committed > 10) {
        const std::uint64_t old = committed - 2 - (i / 5) % 9 * 5;
        auto before = e.get_entry(key(old));
        if (!before || !*before) return committed;
        auto at = e.store_entry(EntryType::FileRecord, key(old), val(old));
        if (!at) return committed;
        if (place[old].second != 0) freed.emplace_back(place[old].first, (*before)->header.total_length);
        place[old] = {*at, 0};
        continue;
      }
      auto at = e.store_entry(i % 3 == 0 ? EntryType::Chunk : EntryType::FileRecord, key(i), val(i));
      if (!at) return committed;
      place[i] = {*at, 1};
      if ((i + 1) % kEvery == 0) {
        auto root = util::blake3("head " + std::to_string(i));
        if (!e.update_head(ByteView(root.data(), root.size()))) return committed;
        committed = i + 1;
        // A growth of the index block moves the log: the places noted before it are stale.
        auto st = e.stats();
        if (!st) return committed;
        if (st->kv_stage != stage) {
          stage = st->kv_stage;
          freed.clear();
          std::fill(place.begin(), place.end(), std::pair<std::uint64_t, std::uint32_t>{0, 0});
        }
        for (const auto& [o, n] : freed) e.register_void(o, n);
        freed.clear();
      }
    }
    return committed;
  };
  // How many writes and syncs a whole run makes.
  std::uint64_t points = 0;
  {
    TempDir dir;
    auto io = std::make_shared<CrashFileIo>();
    auto e = StorageEngine::create(dir.db(), EngineOptions{io, nullptr});
    ASSERT_TRUE(e);
    ASSERT_EQ(run(**e), kEntries);
    points = io->points();
  }
  ASSERT_GT(points, 100u);
  // Overwrites is the loss that finds an index write trusted too early: the header's hot tail
  // comes back whole while pages written after it landed, naming what they named.
  constexpr std::uint64_t kCrashes = 20;
  for (auto loss : {CrashFileIo::Loss::Drop, CrashFileIo::Loss::Tear, CrashFileIo::Loss::Keep,
                    CrashFileIo::Loss::Overwrites}) {
    for (std::uint64_t k = 1; k < kCrashes; ++k) {
      SCOPED_TRACE(fmt::format("loss {} crash at {}", static_cast<int>(loss), k * points / kCrashes));
      TempDir dir;
      auto io = std::make_shared<CrashFileIo>();
      std::uint64_t committed = 0;
      {
        auto e = StorageEngine::create(dir.db(), EngineOptions{io, nullptr});
        ASSERT_TRUE(e);
        io->crash_at(k * points / kCrashes - io->points());
        committed = run(**e);
        ASSERT_TRUE(io->crashed());
      }
      ASSERT_TRUE(io->settle(loss, k));
      auto e = StorageEngine::open(dir.db());
      ASSERT_TRUE(e) << e.error().to_string();
      for (std::uint64_t i = 0; i < kEntries; ++i) {
        if (i % 5 == 4 && i >= kEvery) continue;  // a rewrite's turn: nothing stored under its key
        auto got = (*e)->get_entry_verified(key(i));
        ASSERT_TRUE(got) << i << ": " << got.error().to_string();
        if (i < committed) {
          ASSERT_TRUE(*got) << "committed entry " << i << " of " << committed << " is missing";
        }
        if (*got) {
          ASSERT_EQ((**got).value, val(i)) << i;
        }
      }
    }
  }
}

// The moment that rule is for: a commit, then chunks written into voids (inside the log, before
// the hot tail the header names), then the index flush that files their slots into pages. Those
// page writes may reach the disk while the chunks do not, beside the old hot tail, whole; unless
// the chunks were synced first, an open then trusts a slot whose bytes are still the old ones.
// Crashes at every point from the chunks on, settled either way, and at the end many times: every
// slot the reopened index holds leads to its entry.
TEST(Commit, ChunksInVoidsAreNamedByNoTrustedIndexBeforeTheyAreSynced) {
  constexpr std::uint64_t kBase = 1200, kChunks = 8, kSeeds = 24;
  const auto key = [](std::uint64_t i) { return testing::key_for(i); };
  const auto val = [](std::uint64_t i) { return testing::plain_value(i, 100); };
  const auto again = [](std::uint64_t i) { return testing::plain_value(i + 7'000'000, 100); };
  const auto chunk_key = [](std::uint64_t c) { return testing::key_for(1'000'000 + c); };
  const auto chunk = [](std::uint64_t c) { return testing::plain_value(1'000'000 + c, 90); };
  struct Marks {
    std::uint64_t filling = 0;    // writes and syncs when the first chunk was stored
    std::uint64_t records = 0;    // records committed: kBase..kBase + kChunks rewritten
    std::uint64_t filled = 0;     // chunks that went into a void
    std::uint64_t hot_after = 0;  // slots left in the hot buffer at the end
    std::uint64_t stage = 0;
    std::uint64_t block = 0, block_end = 0;
  };
  const auto hot = [](StorageEngine& e) { return e.stats() ? e.stats()->hot_buffer_len : 0; };
  // Enough records for the index block to have grown (a flush then writes many runs of pages),
  // and a commit. Then records, new versions of the first kChunks + 1, and a commit that leaves
  // them in its hot tail: kChunks short of what a commit moves into the pages. The first
  // versions' regions handed back as voids; the chunks, which fill them; a commit, whose flush
  // files their slots into pages.
  const auto run = [&](StorageEngine& e, CrashFileIo& io) -> Marks {
    Marks m;
    WriteBatch base;
    for (std::uint64_t i = 0; i < kBase; ++i) storage_engine::batch_push(base, EntryType::FileRecord, key(i), val(i));
    auto root = util::blake3("base");
    if (!e.write_batch_and_update_head(std::move(base), ByteView(root.data(), root.size()))) return m;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> first;
    std::uint64_t i = kBase;
    for (; i <= kBase + kChunks || hot(e) + kChunks < DiskKVStore::kCommitHotLimit; ++i) {
      auto at = e.store_entry(EntryType::FileRecord, key(i), val(i));
      if (!at) return m;
      first.emplace_back(*at, 0);
    }
    m.records = i;
    for (std::uint64_t r = 0; r <= kChunks; ++r) {
      auto before = e.get_entry(key(kBase + r));
      if (!before || !*before || !e.store_entry(EntryType::FileRecord, key(kBase + r), again(kBase + r))) return m;
      first[r].second = (*before)->header.total_length;
    }
    root = util::blake3("head");
    if (!e.update_head(ByteView(root.data(), root.size()))) return m;
    if (hot(e) + kChunks != DiskKVStore::kCommitHotLimit) return m;
    first.resize(kChunks + 1);
    for (const auto& [at, length] : first) e.register_void(at, length);
    m.filling = io.points();
    for (std::uint64_t c = 0; c < kChunks; ++c) {
      auto at = e.store_entry(EntryType::Chunk, chunk_key(c), chunk(c));
      if (!at) return m;
      m.filled += std::any_of(first.begin(), first.end(), [&](const auto& o) { return o.first == *at; });
    }
    root = util::blake3("filled");
    if (!e.update_head(ByteView(root.data(), root.size()))) return m;
    auto st = e.stats();
    auto h = e.header();
    if (!st || !h) return m;
    m.hot_after = st->hot_buffer_len;
    m.stage = st->kv_stage;
    m.block = h->kv_block_offset;
    m.block_end = h->kv_block_offset + h->kv_block_length;
    return m;
  };
  Marks probe;
  std::uint64_t points = 0;
  {
    TempDir dir;
    auto io = std::make_shared<CrashFileIo>();
    auto e = StorageEngine::create(dir.db(), EngineOptions{io, nullptr});
    ASSERT_TRUE(e);
    probe = run(**e, *io);
    points = io->points();
  }
  ASSERT_GT(probe.stage, 0u);
  ASSERT_EQ(probe.filled, kChunks);
  ASSERT_EQ(probe.hot_after, 0u);  // the flush came
  ASSERT_GT(points, probe.filling);
  // The index block's writes land by chance, nothing else written since the last sync does.
  std::mt19937_64 rng(7);
  const auto pages_only = [&](const std::filesystem::path&, std::uint64_t offset, std::uint64_t length) {
    return offset >= probe.block && offset + length <= probe.block_end && rng() % 2 == 0;
  };
  for (std::uint64_t point = probe.filling + 1; point <= points + 1; ++point) {
    for (std::uint64_t seed = point % 2; seed < (point > points ? kSeeds : 1 + point % 2); ++seed) {
      SCOPED_TRACE(fmt::format("crash at {} of {}, settled {}", point, points, seed));
      TempDir dir;
      auto io = std::make_shared<CrashFileIo>();
      {
        auto e = StorageEngine::create(dir.db(), EngineOptions{io, nullptr});
        ASSERT_TRUE(e);
        io->crash_at(point - io->points());
        (void)run(**e, *io);
        io->crash();
      }
      if (seed == 0) {
        ASSERT_TRUE(io->settle(CrashFileIo::Loss::Overwrites, point));
      } else {
        ASSERT_TRUE(io->settle_writes(pages_only));
      }
      auto e = StorageEngine::open(dir.db());
      ASSERT_TRUE(e) << e.error().to_string();
      const auto check = [&](const Bytes& k, const Bytes& want, bool committed) {
        auto got = (*e)->get_entry_verified(k);
        ASSERT_TRUE(got) << got.error().to_string();
        if (committed) ASSERT_TRUE(*got) << "a committed entry is missing";
        if (*got) ASSERT_EQ((**got).value, want);
      };
      for (std::uint64_t i = 0; i < probe.records; ++i) {
        SCOPED_TRACE(i);
        check(key(i), i >= kBase && i <= kBase + kChunks ? again(i) : val(i), true);
      }
      for (std::uint64_t c = 0; c < kChunks; ++c) {
        SCOPED_TRACE(fmt::format("chunk {}", c));
        check(chunk_key(c), chunk(c), false);
      }
    }
  }
}

}  // namespace
}  // namespace ymradb::engine
