// Index files that are damaged, missing or stale are rebuilt from the documents; a rebuild that
// fails is tried again; the marker of unsaved changes is up whenever a change is unsaved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "index_fixture.h"
#include "ymradb/index/query_engine.h"
#include "ymradb/storage/file_io.h"

namespace ymradb::index {
namespace {

namespace dir_ops = engine::directory_ops;

constexpr const char* kWords[] = {"amber", "cobalt", "saffron", "vermilion", "turquoise", "lavender", "ochre", "crimson"};

class HealingTest : public testing::IndexTest {
 protected:
  void TearDown() override {
    index_store::set_pause({});
    indexing_pipeline::set_run_hook({});
    IndexTest::TearDown();
  }

  void reopen(std::shared_ptr<engine::FileIo> io = nullptr) {
    engine_.reset();
    engine::EngineOptions opts;
    opts.clock = clock_;
    if (io) opts.io = std::move(io);
    auto e = engine::StorageEngine::open(dir_ / "t.ymradb", opts);
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  void doc(const std::string& name, const std::string& text, int n) {
    store("/d/" + name + ".json", R"({"t":")" + text + R"(","n":)" + std::to_string(n) + "}", "application/json");
  }

  // The files found for a word, by name.
  std::vector<std::string> found(const std::string& word) {
    auto r = search::search_directory(*engine_, "/d", word, std::nullopt, 100, 0);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    if (r)
      for (const auto& h : r->hits) out.push_back(h.path.substr(h.path.rfind('/') + 1));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> differences() {
    auto r = index_store::differences_from_rebuild(*engine_, "/d");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<std::string>{"<failed>"};
  }

  std::vector<std::string> deltas_of(const std::string& base) {
    std::vector<std::string> out;
    for (const auto& name : names("/d/.ymradb-indexes"))
      if (name.starts_with(base + ".") && !name.ends_with(".image")) out.push_back(name);
    return out;
  }

  // The file's (one) chunk as stored.
  void flip_bit_of(const std::string& path) {
    const auto rec = dir_ops::get_file_record(*engine_, path);
    ASSERT_TRUE(rec && *rec && (*rec)->chunk_hashes.size() == 1);
    flip_bit_in_entry((*rec)->chunk_hashes[0]);
  }

  // The file's record, as its path finds it.
  void flip_bit_of_record(const std::string& path) { flip_bit_in_entry(key(path)); }

  // /d with a trigram and a number index, eight documents in the index files and two changes in
  // delta files over them, saved and reopened.
  void saved_with_deltas() {
    index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = UINT64_MAX});
    config("/d", R"({"indexes":[{"name":"t","type":"trigram"},{"name":"n","type":"u64"}]})");
    for (int i = 0; i < 8; ++i) doc("f" + std::to_string(i), std::string("plain ") + kWords[i], i);
    index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = 1});
    doc("f1", "changed heliotrope", 11);
    doc("f2", "changed marigold", 12);
    reopen();
  }
};

// Whatever happened to one index file, the next use rebuilds the indexes from the documents:
// search finds every document, a new one is found too, and the files are whole afterwards.
TEST_F(HealingTest, DamagedOrMissingIndexFilesAreRebuiltFromTheDocuments) {
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"a bit flipped in the index file, no image beside it",
       [this] {
         (void)dir_ops::delete_file(*engine_, engine::RequestContext::system(), "/d/.ymradb-indexes/t.trigram.idx.image");
         flip_bit_of("/d/.ymradb-indexes/t.trigram.idx");
       }},
      {"a bit flipped in the number index file",
       [this] { flip_bit_of("/d/.ymradb-indexes/n.u64.idx"); }},
      {"a bit flipped in the index file's record, no image beside it",
       [this] {
         (void)dir_ops::delete_file(*engine_, engine::RequestContext::system(), "/d/.ymradb-indexes/t.trigram.idx.image");
         flip_bit_of_record("/d/.ymradb-indexes/t.trigram.idx");
       }},
      {"a bit flipped in the number index file's record",
       [this] { flip_bit_of_record("/d/.ymradb-indexes/n.u64.idx"); }},
      {"a bit flipped in the manifest",
       [this] { flip_bit_of("/d/.ymradb-indexes/manifest"); }},
      {"a bit flipped in the marker of unsaved changes",
       [this] { flip_bit_of("/d/.ymradb-indexes/unsaved"); }},
      {"a bit flipped in the marker's record",
       [this] { flip_bit_of_record("/d/.ymradb-indexes/unsaved"); }},
      {"a bit flipped in a delta file's record",
       [this] { flip_bit_of_record("/d/.ymradb-indexes/" + deltas_of("t.trigram.idx").front()); }},
      {"a damaged delta file",
       [this] { store("/d/.ymradb-indexes/" + deltas_of("t.trigram.idx").front(), "YMRADLT1"); }},
      {"a truncated delta file",
       [this] {
         const std::string path = "/d/.ymradb-indexes/" + deltas_of("t.trigram.idx").back();
         const std::string bytes = read(path);
         store(path, bytes.substr(0, bytes.size() - 3));
       }},
      {"a missing delta file",
       [this] {
         ASSERT_TRUE(dir_ops::delete_file(*engine_, engine::RequestContext::system(),
                                          "/d/.ymradb-indexes/" + deltas_of("t.trigram.idx").back()));
       }},
      {"a missing index file",
       [this] {
         ASSERT_TRUE(dir_ops::delete_file(*engine_, engine::RequestContext::system(), "/d/.ymradb-indexes/t.trigram.idx"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    saved_with_deltas();
    ASSERT_EQ(found("heliotrope"), std::vector<std::string>{"f1.json"});
    ASSERT_EQ(deltas_of("t.trigram.idx").size(), 2u);
    c.damage();
    reopen();
    EXPECT_EQ(found("heliotrope"), std::vector<std::string>{"f1.json"});
    EXPECT_EQ(found("marigold"), std::vector<std::string>{"f2.json"});
    EXPECT_EQ(found(kWords[5]), std::vector<std::string>{"f5.json"});
    EXPECT_EQ(differences(), std::vector<std::string>{});
    doc("f9", "newcomer sunflower", 9);
    EXPECT_EQ(found("sunflower"), std::vector<std::string>{"f9.json"});
    reopen();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(found("heliotrope"), std::vector<std::string>{"f1.json"});
    EXPECT_EQ(found("sunflower"), std::vector<std::string>{"f9.json"});
    EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "0");
  }
}

// A large index file (read chunk by chunk, side by side) whose record has a bit flipped: the
// record's chunk keys no longer name its chunks. Read as it was, the index counted as absent and
// search answered without it; it is rebuilt, and search finds what a rebuild finds.
TEST_F(HealingTest, ALargeIndexFileWithAFlippedBitInItsRecordIsRebuilt) {
  index_store::set_save_policy(
      *engine_, SavePolicy{.min_changes = 100000, .min_delay = std::chrono::hours(1), .whole_below = UINT64_MAX});
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  std::mt19937 rng(7);
  auto word = [&] {
    std::string w;
    for (int k = 0, n = 3 + static_cast<int>(rng() % 6); k < n; ++k) w += static_cast<char>('a' + rng() % 26);
    return w;
  };
  constexpr int kDocs = 160;
  for (int i = 0; i < kDocs; ++i) {
    std::string text = "w" + std::to_string(i) + "q";
    while (text.size() < 5000) text += " " + word();
    doc("f" + std::to_string(i), text, i);
  }
  ASSERT_TRUE(index_store::flush(*engine_));
  reopen();
  const std::string idx = "/d/.ymradb-indexes/t.trigram.idx";
  const auto rec = dir_ops::get_file_record(*engine_, idx);
  ASSERT_TRUE(rec && *rec);
  ASSERT_GE((*rec)->chunk_hashes.size(), 4u) << "too small to be read chunk by chunk";
  (void)dir_ops::delete_file(*engine_, engine::RequestContext::system(), idx + ".image");
  std::map<std::string, std::vector<std::string>> before;
  for (int i : {0, 7, kDocs - 1}) {
    const std::string w = "w" + std::to_string(i) + "q";
    before[w] = found(w);
    ASSERT_FALSE(before[w].empty()) << w;
  }
  flip_bit_of_record(idx);
  for (const auto& [w, hits] : before) EXPECT_EQ(found(w), hits) << w;
  EXPECT_EQ(differences(), std::vector<std::string>{});
  const auto t = index("/d", "t", "trigram");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value_count(), static_cast<std::size_t>(kDocs));
}

// A bit flipped in a stored document, in its content or in its record, makes its read an error
// that says so; the other documents read and are found as before.
TEST_F(HealingTest, ADocumentWithAFlippedBitReadsAsAnError) {
  const std::string damaged = "/d/f3.json";
  const struct {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"in its content", [&] { flip_bit_of(damaged); }},
      {"in its record", [&] { flip_bit_of_record(damaged); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    saved_with_deltas();
    // Long enough to be found in the file, and to be stored whole.
    store(damaged, R"({"t":"plain )" + std::string(kWords[3]) + " " + std::string(80, 'x') + R"(","n":3})",
          "application/json");
    c.damage();
    auto r = dir_ops::read_file(*engine_, damaged);
    ASSERT_FALSE(r) << "read back: " << str(*r);
    EXPECT_TRUE(r.error().is(engine::EngineError::Kind::CorruptEntry)) << r.error().debug_string();
    EXPECT_NE(r.error().to_string().find("Hash verification failed"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(read("/d/f5.json"), R"({"t":"plain lavender","n":5})");
    EXPECT_EQ(found(kWords[5]), std::vector<std::string>{"f5.json"});
    EXPECT_EQ(found("heliotrope"), std::vector<std::string>{"f1.json"});
  }
}

// An index that no rebuild can mend (no configuration defines it) fails every search that would
// read it, rather than leaving its hits out.
TEST_F(HealingTest, AnIndexNoRebuildCanMendFailsTheSearch) {
  saved_with_deltas();
  // The same index under a field the configuration does not know.
  for (const auto& name : names("/d/.ymradb-indexes")) {
    if (!name.starts_with("t.trigram.idx") || name.ends_with(".image")) continue;
    store("/d/.ymradb-indexes/x" + name.substr(1), read("/d/.ymradb-indexes/" + name));
  }
  reopen();
  ASSERT_EQ(found("heliotrope"), (std::vector<std::string>{"f1.json"}));
  ASSERT_TRUE(dir_ops::delete_file(*engine_, engine::RequestContext::system(),
                                   "/d/.ymradb-indexes/" + deltas_of("x.trigram.idx").back()));
  reopen();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = search::search_directory(*engine_, "/d", "marigold", std::nullopt, 100, 0);
    EXPECT_FALSE(r) << "answered from an index that lost a delta file";
  }
  EXPECT_EQ(index_store::load_index(*engine_, "/d", "t", "trigram").value()->value_count(), 8u);
}

// A directory saved cleanly opens from its files: no rebuild (which would fold the delta files
// into a new index file).
TEST_F(HealingTest, ASavedDirectoryOpensWithoutARebuild) {
  saved_with_deltas();
  const auto before = deltas_of("t.trigram.idx");
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(found("heliotrope"), std::vector<std::string>{"f1.json"});
  EXPECT_EQ(differences(), std::vector<std::string>{});
  reopen();
  EXPECT_EQ(found("marigold"), std::vector<std::string>{"f2.json"});
  EXPECT_EQ(deltas_of("t.trigram.idx"), before);
}

// The marker is up, the first use cannot rebuild (reads fail, or writes fail), and the fault
// goes away: nothing stale is ever answered, the rebuild is tried again until it is written, and
// a change made meanwhile does not make the stale files count as clean.
TEST_F(HealingTest, AFailedRebuildIsTriedAgainAndNothingStaleIsAnswered) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reads fail" : "writes fail");
    TearDown();
    SetUp();
    index_store::set_save_policy(*engine_, SavePolicy{});  // the program's batching
    config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
    doc("a", "alpha", 1);
    doc("b", "beta", 2);
    // What a crash leaves: an index file behind the documents, and the marker up.
    FieldIndex empty("t", std::make_unique<TrigramConverter>());
    ASSERT_TRUE(index_store::save_index(*engine_, "/d", empty));
    store("/d/.ymradb-indexes/unsaved", "1");

    auto io = std::make_shared<engine::FaultyFileIo>();
    reopen(io);
    index_store::set_save_policy(*engine_, SavePolicy{});
    if (reads) io->fail_read(1, true);
    else io->fail_write(1, true);
    auto first = index_store::load_index(*engine_, "/d", "t", "trigram");
    if (reads) {
      EXPECT_FALSE(first) << "a stale index was answered";
    } else {
      // Rebuilt in memory; its file waits for space.
      ASSERT_TRUE(first) << first.error().to_string();
      EXPECT_EQ((*first)->value_count(), 2u);
    }
    io->reset();
    EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "1");
    auto again = index_store::load_index(*engine_, "/d", "t", "trigram");
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ((*again)->value_count(), 2u);
    doc("c", "gamma", 3);
    EXPECT_EQ(found("gamma"), std::vector<std::string>{"c.json"});
    reopen();
    EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "0");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(found("alpha"), std::vector<std::string>{"a.json"});
  }
}

// With saves at every change, a change made while a merge writes the index file cannot be saved
// at once: the marker goes up before the change is acknowledged, and down once it is saved.
TEST_F(HealingTest, AChangeLeftUnsavedByAMergeRaisesTheMarker) {
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = UINT64_MAX});
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  for (int i = 0; i < 4; ++i) doc("f" + std::to_string(i), "first" + std::to_string(i), i);
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = 1});
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  index_store::set_pause([&](index_store::Pause at) {
    if (at != index_store::Pause::BeforeMergeWrite || once.exchange(true)) return;
    entered.set_value();
    released.wait();
  });
  // Four delta files of one file each over a base of four: a merge is due.
  for (int i = 0; i < 4; ++i) doc("f" + std::to_string(i), "second" + std::to_string(i), i);
  if (entered.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    release.set_value();
    FAIL() << "no merge started";
  }
  doc("f0", "third", 0);
  EXPECT_EQ(index_store::pending_count(*engine_), 1u);
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "1");
  release.set_value();
  index_store::wait_for_merges(*engine_);
  EXPECT_EQ(index_store::pending_count(*engine_), 0u);
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "0");
  EXPECT_EQ(found("third"), std::vector<std::string>{"f0.json"});
}

// Settling the marker waits for a change that passed its marker check: it never writes "0"
// beneath an unsaved change.
TEST_F(HealingTest, TheMarkerIsNotClearedBetweenAChangesCheckAndTheChange) {
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 50, .min_delay = std::chrono::hours(1)});
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  doc("a", "alpha", 1);  // pending, the marker up
  ASSERT_EQ(read("/d/.ymradb-indexes/unsaved"), "1");
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  index_store::set_pause([&](index_store::Pause at) {
    if (at != index_store::Pause::BeforeChange || once.exchange(true)) return;
    entered.set_value();
    released.wait();
  });
  std::thread changer([&] { doc("b", "beta", 2); });
  const bool paused = entered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(paused) << "the change never reached its pause";
  std::thread flusher([&] { EXPECT_TRUE(index_store::flush(*engine_)); });
  // The flush saves the pending change, then would settle.
  while (paused && index_store::pending_count(*engine_) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  changer.join();
  flusher.join();
  if (index_store::pending_count(*engine_) > 0) EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "1");
  ASSERT_TRUE(index_store::flush(*engine_));
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "0");
}

// A marker that could not be written is not taken as written.
TEST_F(HealingTest, AMarkerThatCouldNotBeWrittenIsWrittenAtTheNextChange) {
  auto io = std::make_shared<engine::FaultyFileIo>();
  reopen(io);
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 50, .min_delay = std::chrono::hours(1)});
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  doc("a", "alpha", 1);
  ASSERT_TRUE(index_store::flush(*engine_));
  ASSERT_EQ(read("/d/.ymradb-indexes/unsaved"), "0");
  io->fail_write(1);
  auto later = indexing_pipeline::defer(*engine_, "/d/b.json");
  EXPECT_FALSE(later) << "a deferral without its marker was accepted";
  if (later && *later) index_store::end_deferred(*engine_, **later);
  io->reset();
  doc("c", "gamma", 3);
  EXPECT_EQ(index_store::pending_count(*engine_), 1u);
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "1");
}

// A crash after a document's store and before its indexing (the database file as it was then is
// what the next start finds) leaves the marker up: the document is found after the start.
TEST_F(HealingTest, ACrashBetweenAStoreAndItsIndexingRebuildsTheIndexes) {
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  doc("a", "alpha", 1);
  ASSERT_TRUE(index_store::flush(*engine_));
  ASSERT_EQ(index_store::pending_count(*engine_), 0u);
  const auto file = dir_ / "t.ymradb", at_crash = dir_ / "crashed.ymradb";
  indexing_pipeline::set_run_hook([&](const indexing_pipeline::PipelineContext&, const engine::RequestContext&,
                                      std::string_view, engine::ByteView, const std::optional<std::string>&) {
    std::filesystem::copy_file(file, at_crash, std::filesystem::copy_options::overwrite_existing);
    return engine::Result<void>{};
  });
  doc("b", "bravo", 2);
  indexing_pipeline::set_run_hook({});
  engine_.reset();
  std::filesystem::rename(at_crash, file);
  reopen();
  EXPECT_EQ(found("bravo"), std::vector<std::string>{"b.json"});
  EXPECT_EQ(differences(), std::vector<std::string>{});
}

// The disk fills up at any write (every later write fails too) and space comes back: no document
// whose store returned is missing from search after the next start, and the indexes equal a
// rebuild.
TEST_F(HealingTest, AFullDiskAtAnyWriteLeavesNothingUnsearchable) {
  auto scenario = [&](engine::FaultyFileIo& io, std::uint64_t full_at, std::vector<int>& stored) {
    if (full_at) io.fail_write(full_at, true);
    for (int i = 0; i < 24; ++i) {
      if (i == 16) io.reset();  // space again
      const std::string body = R"({"t":"plain )" + std::string(kWords[i % 8]) + " w" + std::to_string(i) + R"(q"})";
      if (dir_ops::store_file_indexed(*engine_, engine::RequestContext::system(), "/d/f" + std::to_string(i) + ".json",
                                      bytes(body), std::string("application/json")))
        stored.push_back(i);
    }
  };
  auto fresh = [&](std::shared_ptr<engine::FaultyFileIo> io) {
    TearDown();
    SetUp();
    config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
    reopen(io);
    index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 3, .fraction = 0.25, .whole_below = 1});
  };
  auto probe = std::make_shared<engine::FaultyFileIo>();
  fresh(probe);
  std::vector<int> all;
  scenario(*probe, 0, all);
  const std::uint64_t writes = probe->writes();
  ASSERT_EQ(all.size(), 24u);
  for (std::uint64_t at = 1; at <= writes; at += std::max<std::uint64_t>(1, writes / 60)) {
    SCOPED_TRACE("the disk is full from write " + std::to_string(at) + " of " + std::to_string(writes));
    auto io = std::make_shared<engine::FaultyFileIo>();
    fresh(io);
    std::vector<int> stored;
    scenario(*io, at, stored);
    reopen();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    for (int i : stored) {
      const std::string word = "w" + std::to_string(i) + "q";
      const auto hits = found(word);
      EXPECT_NE(std::find(hits.begin(), hits.end(), "f" + std::to_string(i) + ".json"), hits.end()) << word;
    }
  }
}

// Delta files that extend no index file there (a crash during a merge leaves the older base's)
// are deleted when the directory is first used.
TEST_F(HealingTest, DeltaFilesOfAnotherIndexFileAreDeleted) {
  saved_with_deltas();
  const auto kept = deltas_of("t.trigram.idx");
  ASSERT_EQ(kept.size(), 2u);
  const std::string body = read("/d/.ymradb-indexes/" + kept.front());
  store("/d/.ymradb-indexes/t.trigram.idx.0123456789abcdef.0", body);
  store("/d/.ymradb-indexes/gone.trigram.idx.0123456789abcdef.3", body);
  reopen();
  EXPECT_EQ(found("heliotrope"), std::vector<std::string>{"f1.json"});
  EXPECT_EQ(deltas_of("t.trigram.idx"), kept);
  EXPECT_EQ(deltas_of("gone.trigram.idx"), std::vector<std::string>{});
}

}  // namespace
}  // namespace ymradb::index
