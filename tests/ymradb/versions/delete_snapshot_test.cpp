#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "tests/ymradb/tree/tree_fixture.h"
#include "ymradb/tree/engine_counters.h"
#include "ymradb/tree/version_manager.h"
#include "ymradb/util/log.h"

namespace ymradb::engine::testing {
namespace {

namespace vm = version_manager;

class DeleteTest : public TreeTest {
 protected:
  std::string del(const std::string& path) {
    auto r = directory_ops::delete_file(*engine_, RequestContext::system(), path);
    return r ? "ok" : r.error().to_string();
  }
  std::string del_dir(const std::string& path) {
    auto r = directory_ops::delete_directory(*engine_, RequestContext::system(), path);
    return r ? "ok" : r.error().to_string();
  }
  std::vector<SnapshotInfo> snapshots() {
    auto s = vm::list_snapshots(*engine_);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? *s : std::vector<SnapshotInfo>{};
  }
  std::uint64_t log_end() { return engine_->stats()->append_position; }
  // A clean close and an open of the same file, on the same clock.
  void reopen() {
    auto path = engine_->path();
    engine_->shutdown();
    engine_.reset();
    EngineOptions opts;
    opts.clock = clock_;
    auto reopened = StorageEngine::open(path, opts);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    engine_ = *reopened;
  }
};

TEST_F(DeleteTest, DeletingAFileLeavesItUnreadableAndTakesOneSnapshotAMinute) {
  log::Capture capture;
  store("/x", "hello");
  store("/y", "world");
  Bytes before = head();
  EXPECT_EQ(del("/x"), "ok");
  EXPECT_EQ(directory_ops::read_file(*engine_, "/x").error().to_string(), "Not found: /x");
  EXPECT_EQ(names("/"), std::vector<std::string>{"y"});

  // The first delete after opening pins the tree as it was.
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].name, "auto-pre-delete 2023-11-14 22:13:20.000");
  EXPECT_EQ(snaps[0].root_hash, before);
  EXPECT_EQ(snaps[0].metadata.at("type"), "auto");
  EXPECT_TRUE(capture.contains("Auto-snapshot (auto-pre-delete) snapshot=auto-pre-delete 2023-11-14 22:13:20.000",
                               "ymradb::engine::directory_ops"));

  // A second delete of the same path writes nothing.
  std::uint64_t end = log_end();
  EXPECT_EQ(del("/x"), "Not found: /x");
  EXPECT_EQ(log_end(), end);

  // Within 60 s no further snapshot; from 60 s on, another.
  clock_->advance_ms(59'999);
  store("/z", "z");
  EXPECT_EQ(del("/y"), "ok");
  EXPECT_EQ(snapshots().size(), 1u);
  clock_->advance_ms(1);
  EXPECT_EQ(del("/z"), "ok");
  EXPECT_EQ(snapshots().size(), 2u);

  // Files in the system folders are deleted without a snapshot.
  clock_->advance_ms(120'000);
  store("/.ymradb-system/users/u", "{}");
  EXPECT_EQ(del("/.ymradb-system/users/u"), "ok");
  EXPECT_EQ(snapshots().size(), 2u);
  // Nor are the engine's own files of a folder (an index's delta files go at every merge).
  store("/d/.ymradb-indexes/t.trigram.idx.0011223344556677.1", "delta");
  EXPECT_EQ(del("/d/.ymradb-indexes/t.trigram.idx.0011223344556677.1"), "ok");
  EXPECT_EQ(snapshots().size(), 2u);
}

TEST_F(DeleteTest, AFailingAutoSnapshotIsLoggedAndTheDeleteGoesOn) {
  store("/x", "hello");
  // A damaged snapshot entry makes every snapshot creation fail.
  WriteBatch batch;
  batch.items.push_back({Bytes(32, 7), Bytes{1}, EntryType::Snapshot, 4});
  ASSERT_TRUE(engine_->write_batch(std::move(batch)));
  log::Capture capture;
  EXPECT_EQ(del("/x"), "ok");
  EXPECT_TRUE(capture.contains("Auto-snapshot (auto-pre-delete) failed: Corrupt entry", "ymradb::engine::directory_ops"));
  EXPECT_EQ(engine_->last_auto_snapshot_ms().load(), 0);  // the next delete tries again
}

TEST_F(DeleteTest, DirectoriesAreDeletedOnlyWhenEmpty) {
  store("/d/b", "b");
  EXPECT_EQ(del_dir("/"), "Invalid input: Cannot delete root directory");
  EXPECT_EQ(del_dir("/d"), "Invalid input: Directory '/d' is not empty (1 children)");
  EXPECT_EQ(del_dir("/nope"), "Not found: /nope");
  EXPECT_EQ(del("/d"), "Not found: /d");  // a directory is no file
  EXPECT_EQ(del("/d/b"), "ok");

  auto bus = EventBus::create();
  auto rx = bus->subscribe();
  RequestContext ctx{"system", std::nullopt, bus};
  ASSERT_TRUE(directory_ops::delete_directory(*engine_, ctx, "/d/"));
  EXPECT_TRUE(names("/").empty());
  auto ev = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<EngineEvent>(ev));
  EXPECT_EQ(std::get<EngineEvent>(ev).event_type, "entries_deleted");
  EXPECT_EQ(std::get<EngineEvent>(ev).payload.dump(), R"({"entries":[{"entry_type":"directory","path":"/d"}]})");
  EXPECT_EQ(del_dir("/d"), "Not found: /d");
}

TEST_F(DeleteTest, StaleChildrenAreReportedWhenTheirDirectoryGoes) {
  store("/s/x", "x");
  ASSERT_TRUE(directory_ops::mark_entry_deleted(*engine_, *directory_ops::file_path_hash("/s/x", 1)));
  EXPECT_TRUE(names("/s").empty());
  log::Capture capture;
  EXPECT_EQ(del_dir("/s"), "ok");
  EXPECT_TRUE(capture.contains("TOCTOU race in delete_directory: children were added concurrently and are now orphaned "
                               "path=/s orphaned_children=1"));
  EXPECT_EQ(directory_ops::mark_entry_deleted(*engine_, Bytes(32, 9)).error().to_string(),
            "Not found: Entry not found for hash: " + util::to_hex(Bytes(32, 9)));
}

TEST_F(DeleteTest, StoresRacingADirectoryDeleteAreNeverOrphaned) {
  // Each round starts from an empty /c; one thread stores /c/f<round> while another deletes /c.
  // Either order is fine, but a file must never end up readable by its path and listed nowhere,
  // as it would if the delete let the store in between its emptiness check and the removal.
  store("/c/seed", "s");
  ASSERT_EQ(del("/c/seed"), "ok");
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    std::string name = "f" + std::to_string(round);
    std::latch start(2);
    std::thread deleter([&] {
      start.arrive_and_wait();
      (void)directory_ops::delete_directory(*engine_, RequestContext::system(), "/c");
    });
    start.arrive_and_wait();
    store("/c/" + name, "v");
    deleter.join();
    auto listed = directory_ops::list_directory(*engine_, "/c");
    ASSERT_TRUE(listed) << "round " << round << ": /c/" << name << " is stored but /c is gone";
    ASSERT_EQ(listed->size(), 1u) << "round " << round;
    ASSERT_EQ(listed->front().name, name) << "round " << round;
    ASSERT_EQ(del("/c/" + name), "ok");
  }
}

TEST_F(DeleteTest, CountersFollowStoresAndDeletesAndSurviveReopen) {
  store("/a", "1");
  store("/d/b", "22");
  store("/d/e/c", "333");
  auto c = engine_counters::counters(*engine_);
  EXPECT_EQ(c->live_files.load(), 3u);
  EXPECT_EQ(c->live_directories.load(), 2u);
  reopen();
  ASSERT_FALSE(HasFatalFailure());
  c = engine_counters::counters(*engine_);
  EXPECT_EQ(c->live_files.load(), 3u);
  EXPECT_EQ(c->live_directories.load(), 2u);
  EXPECT_EQ(del("/a"), "ok");
  EXPECT_EQ(del("/d/e/c"), "ok");
  EXPECT_EQ(del_dir("/d/e"), "ok");
  EXPECT_EQ(c->live_files.load(), 1u);
  EXPECT_EQ(c->live_directories.load(), 1u);
  EXPECT_EQ(c->write_ops.load(), 4u);  // three deletes and the automatic snapshot before the first
}

// A store or delete counts the live tree no more: it is counted when the counters are first read.
// Whatever a reopened database stored and deleted before that, and after it, the counts are exact.
TEST_F(DeleteTest, LiveCountsAreExactWhenFirstReadAfterReopenStoresAndDeletes) {
  struct Step {
    std::string op;  // "store", "store again", "del", "del_dir", "read"
    std::string path;
  };
  store("/a", "1");
  store("/d/b", "22");
  store("/d/e/c", "333");
  reopen();
  // Before the first read: new files and folders, a file stored over, deletes of old and new ones.
  for (const Step& s : std::vector<Step>{{"store", "/f/g/h"}, {"store again", "/a"}, {"store", "/f/i"},
                                         {"del", "/d/e/c"}, {"del_dir", "/d/e"}, {"del", "/f/i"}}) {
    if (s.op == "del") ASSERT_EQ(del(s.path), "ok") << s.path;
    else if (s.op == "del_dir") ASSERT_EQ(del_dir(s.path), "ok") << s.path;
    else store(s.path, s.op);
  }
  auto c = engine_counters::counters(*engine_);
  // /a, /d/b, /f/g/h; /d, /f, /f/g.
  EXPECT_EQ(c->live_files.load(), 3u);
  EXPECT_EQ(c->live_directories.load(), 3u);
  // After it, every change counts once.
  store("/f/g/j", "4");
  store("/f/g/j", "44");
  store("/k/l", "5");
  store("/m/n", "6");
  EXPECT_EQ(del("/a"), "ok");
  EXPECT_EQ(del("/f/g/h"), "ok");
  EXPECT_EQ(del("/m/n"), "ok");
  EXPECT_EQ(del_dir("/m"), "ok");
  EXPECT_EQ(engine_counters::counters(*engine_)->live_files.load(), 3u);        // /d/b, /f/g/j, /k/l
  EXPECT_EQ(engine_counters::counters(*engine_)->live_directories.load(), 4u);  // /d, /f, /f/g, /k
  EXPECT_EQ(engine_counters::counters(*engine_).get(), c.get());
  // A new handle counts the same tree again.
  reopen();
  c = engine_counters::counters(*engine_);
  EXPECT_EQ(c->live_files.load(), 3u);
  EXPECT_EQ(c->live_directories.load(), 4u);

  // First read while other threads store and delete: each change is in the count or added to it,
  // never both.
  reopen();
  constexpr int kThreads = 4, kFiles = 60;
  std::latch start(kThreads + 1);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/w" + std::to_string(t) + "/" + std::to_string(i) + "/f";
        store(path, "x");
        if (i % 3 == 0) EXPECT_EQ(del(path), "ok");
      }
    });
  start.arrive_and_wait();
  c = engine_counters::counters(*engine_);
  for (auto& w : writers) w.join();
  const auto walked = engine_counters::init_counters(*engine_);
  EXPECT_EQ(c->live_files.load(), walked->live_files.load());
  EXPECT_EQ(c->live_directories.load(), walked->live_directories.load());
  EXPECT_EQ(walked->live_files.load(), 3u + kThreads * kFiles * 2 / 3);
}

class SnapshotTest : public TreeTest {};

TEST_F(SnapshotTest, SnapshotsPinHeadOnceAndNamesOnce) {
  store("/a", "1");
  auto bus = EventBus::create();
  auto rx = bus->subscribe();
  RequestContext ctx{"system", std::nullopt, bus};
  auto first = vm::create_snapshot(*engine_, ctx, "one", {});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->metadata, (std::map<std::string, std::string>{{"type", "manual"}}));
  auto ev = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<EngineEvent>(ev));
  EXPECT_EQ(std::get<EngineEvent>(ev).event_type, "versions_created");
  EXPECT_EQ(std::get<EngineEvent>(ev).payload["versions"][0]["root_hash"], util::to_hex(head()));

  // HEAD has not moved: the older snapshot comes back and nothing is written.
  std::uint64_t end = engine_->stats()->append_position;
  clock_->advance_ms(5);
  auto again = vm::create_snapshot(*engine_, ctx, "two", {{"type", "auto"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(engine_->stats()->append_position, end);
  EXPECT_TRUE(std::holds_alternative<EventBus::Empty>(rx.try_recv()));

  EXPECT_EQ(vm::create_snapshot(*engine_, ctx, "one", {}).error().to_string(),
            "Already exists: Snapshot already exists: one");
  store("/b", "2");
  clock_->advance_ms(5);
  auto third = vm::create_snapshot(*engine_, ctx, "three", {{"type", "auto"}});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->metadata.at("type"), "auto");
  auto all = vm::list_snapshots(*engine_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "one");
  EXPECT_EQ((*all)[1].name, "three");
  EXPECT_EQ(engine_counters::counters(*engine_)->snapshots.load(), 2u);
}

}  // namespace
}  // namespace ymradb::engine::testing
