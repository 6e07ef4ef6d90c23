// The engine end to end: file layout, locking, writes and reads, reopening, flush and hot-tail
// rules, damaged files, refusals, transactions, void reuse, growth, faults and concurrency.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "tests/ymradb/engine/recording_io.h"
#include "tests/ymradb/engine/test_util.h"
#include "ymradb/storage/disk_kv_store.h"
#include "ymradb/storage/entry_scanner.h"
#include "ymradb/storage/file_header.h"
#include "ymradb/storage/hot_tail.h"
#include "ymradb/storage/kv_pages.h"
#include "ymradb/storage/mapped_file.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/index/nvt.h"
#include "ymradb/util/log.h"
#include "ymradb/util/metrics.h"

namespace ymradb::engine {
namespace {

using testing::key_of;
using testing::TempDir;
using testing::value_of;

class Engine : public ::testing::Test {
 protected:
  StorageEngine::Ptr create(EngineOptions o = {}) {
    auto e = StorageEngine::create(path, std::move(o));
    EXPECT_TRUE(e) << e.error().to_string();
    return e ? *e : nullptr;
  }
  StorageEngine::Ptr reopen(EngineOptions o = {}) {
    auto e = StorageEngine::open(path, std::move(o));
    EXPECT_TRUE(e) << e.error().to_string();
    return e ? *e : nullptr;
  }
  static Bytes value(const StorageEngine& e, const Bytes& key) {
    auto r = e.get_entry(key);
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? (*r)->value : Bytes{};
  }
  FileHeader disk_header() {
    auto f = posix_file_io()->open(path, OpenMode::Read);
    return FileHeader::read_from(**f)->first;
  }
  // Rewrites slot `key` in its stage-0 page with `change` applied.
  void patch_slot(const Bytes& key, const std::function<void(KVEntry&)>& change) {
    index::NVT nvt(std::make_unique<index::HashConverter>(), 45);
    const std::uint64_t at = 512 + nvt.bucket_of(key) * 1450;
    const Bytes file = testing::read_file(path);
    Bytes page(file.begin() + at, file.begin() + at + 1450);
    auto slots = KVPage::parse(page, 32);
    ASSERT_TRUE(slots);
    bool found = false;
    for (auto& s : *slots) {
      if (s.hash.equals(key)) {
        change(s);
        found = true;
      }
    }
    ASSERT_TRUE(found);
    testing::write_at(path, at, KVPage::serialize(*slots, 32));
  }

  TempDir dir;
  std::filesystem::path path = dir.file("db.ymradb");
};

TEST_F(Engine, CreateLaysOutANewFile) {
  {
    auto e = create();
    const Bytes file = testing::read_file(path);
    ASSERT_EQ(file.size(), 66070u);  // an empty hot tail: 18 bytes and its CRC
    auto s0 = FileHeader::parse(ByteView(file).first(256));
    auto s1 = FileHeader::parse(ByteView(file).subspan(256, 256));
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(s0->header_sequence, 1u);
    EXPECT_EQ(s0->kv_block_offset, 0u);
    EXPECT_EQ(s1->header_sequence, 2u);
    EXPECT_EQ(s1->kv_block_offset, 512u);
    EXPECT_EQ(s1->kv_block_length, 65536u);
    EXPECT_EQ(s1->hot_tail_offset, 66048u);
    EXPECT_EQ(s1->hash_algorithm, 1);
    EXPECT_EQ(s1->root_hash, Bytes(32, 0));
    EXPECT_TRUE(std::all_of(file.begin() + 512, file.begin() + 66048, [](auto c) { return c == 0; }));
    auto tail = HotTail::parse(ByteView(file).subspan(66048), 32);
    ASSERT_TRUE(tail);
    EXPECT_TRUE(tail->writes.empty());
    EXPECT_EQ(*e->head_hash(), Bytes(32, 0));
  }
  log::Capture cap;
  auto e = reopen();
  EXPECT_FALSE(cap.contains("hot tail"));
  EXPECT_EQ(e->stats()->append_position, 66048u);

  // Creating over an existing file fails and leaves it alone.
  e.reset();
  const Bytes before = testing::read_file(path);
  auto again = StorageEngine::create(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EngineError::Kind::IoError);
  EXPECT_EQ(testing::read_file(path), before);
}

TEST_F(Engine, ASecondOpenIsRefusedFromThisProcessAndFromAnother) {
  auto e = create();
  const std::string expected = "IO error: Database '" + path.string() +
                               "' is locked by another process. Only one process can open a database at a time.";
  auto second = StorageEngine::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), expected);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = StorageEngine::open(path);
    ::_exit(!r && r.error().to_string() == expected ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  e.reset();  // the lock ends with the handle
  EXPECT_TRUE(reopen());
}

TEST_F(Engine, WritesAreReadBackAndSurviveAReopen) {
  const Bytes root1 = key_of("root1"), root2 = key_of("root2");
  {
    auto e = create();
    ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("chunk"), value_of("chunk bytes"), 0, 0));
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of("file"), value_of("record"), 1, 0));
    WriteBatch batch;
    storage_engine::batch_push(batch, EntryType::Directory, key_of("dir1"), value_of("listing1"));
    storage_engine::batch_push(batch, EntryType::Snapshot, key_of("snap1"), value_of("s1"));
    auto offsets = e->write_batch(std::move(batch));
    ASSERT_TRUE(offsets);
    ASSERT_EQ(offsets->size(), 2u);
    EXPECT_LT((*offsets)[0], (*offsets)[1]);
    ASSERT_TRUE(e->update_head(root1));
    EXPECT_EQ(disk_header().root_hash, root1);  // outside a transaction HEAD is written at once
    WriteBatch batch2;
    storage_engine::batch_push(batch2, EntryType::Snapshot, key_of("snap2"), value_of("s2"));
    ASSERT_TRUE(e->write_batch_and_update_head(std::move(batch2), root2));
    EXPECT_TRUE(e->write_batch(WriteBatch{})->empty());

    EXPECT_EQ(value(*e, key_of("chunk")), value_of("chunk bytes"));
    auto rec = e->get_entry(key_of("file"));
    EXPECT_EQ((*rec)->header.flags, 1);
    EXPECT_EQ((*rec)->header.entry_type, EntryType::FileRecord);
    EXPECT_TRUE(e->has_entry(key_of("dir1")));
    EXPECT_FALSE(e->has_entry(key_of("missing")));
    EXPECT_FALSE(e->get_entry(key_of("missing"))->has_value());
    EXPECT_EQ(*e->head_hash(), root2);
  }
  log::Capture cap;
  auto e = reopen();
  EXPECT_FALSE(cap.contains("hot tail"));
  EXPECT_FALSE(cap.contains("Dirty"));
  EXPECT_EQ(value(*e, key_of("chunk")), value_of("chunk bytes"));
  EXPECT_EQ(value(*e, key_of("file")), value_of("record"));
  EXPECT_EQ(value(*e, key_of("dir1")), value_of("listing1"));
  EXPECT_EQ(*e->head_hash(), root2);
  auto snaps = e->entries_by_type(kv_kind_of(EntryType::Snapshot));
  ASSERT_TRUE(snaps);
  std::sort(snaps->begin(), snaps->end());
  std::vector<std::pair<Bytes, Bytes>> expected{{key_of("snap1"), value_of("s1")}, {key_of("snap2"), value_of("s2")}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*snaps, expected);
  EXPECT_TRUE(e->entries_by_type(9)->empty());
  // Verified reads agree.
  EXPECT_TRUE(e->get_entry_verified(key_of("chunk"))->has_value());
}

TEST_F(Engine, TheFiveHundredTwelfthInsertFlushesAPage) {
  auto e = create();
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("k" + std::to_string(i)), value_of("v")));
  EXPECT_EQ(e->stats()->hot_buffer_len, 511u);
  const auto flushes_before = metrics::histogram("ymradb_kv_flush_duration_seconds").count;
  ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("k511"), value_of("v")));
  EXPECT_EQ(e->stats()->hot_buffer_len, 0u);
  EXPECT_EQ(metrics::histogram("ymradb_kv_flush_duration_seconds").count, flushes_before + 1);
  EXPECT_EQ(e->stats()->pending_tail_writes, 0u);
  for (int i = 0; i < 512; i += 37) EXPECT_TRUE(e->has_entry(key_of("k" + std::to_string(i))));
  // The pages now hold the slots: a page in the block is no longer zero.
  const Bytes file = testing::read_file(path);
  EXPECT_FALSE(std::all_of(file.begin() + 512, file.begin() + 66048, [](auto c) { return c == 0; }));
}

TEST_F(Engine, TheHotTailIsRewrittenEvery512PendingWrites) {
  auto e = create();
  const Bytes key = key_of("same");
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(e->store_entry(EntryType::Directory, key, value_of(std::to_string(i))));
  EXPECT_EQ(e->stats()->pending_tail_writes, 511u);
  EXPECT_EQ(e->stats()->hot_buffer_len, 1u);  // re-inserting a hash does not grow the hot buffer
  ASSERT_TRUE(e->store_entry(EntryType::Directory, key, value_of("last")));
  auto s = e->stats();
  EXPECT_EQ(s->pending_tail_writes, 0u);
  EXPECT_EQ(s->hot_buffer_len, 1u);
  // The file now ends right behind a hot tail holding the one slot, and its CRC.
  const Bytes file = testing::read_file(path);
  ASSERT_EQ(file.size(), s->hot_tail_offset + 18 + 46 + 4);
  auto tail = HotTail::parse(ByteView(file).subspan(s->hot_tail_offset), 32);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->writes.size(), 1u);
  EXPECT_TRUE(tail->writes[0].hash.equals(key));
  EXPECT_EQ(value(*e, key), value_of("last"));
}

TEST_F(Engine, ACommitRewritesAHotTailOfAFewSlotsOnly) {
  std::vector<Bytes> keys;
  {
    auto e = create();
    // Small durable stores, four slots each: the hot tail every commit writes stays short, and
    // what it no longer holds is in the pages.
    for (int i = 0; i < 200; ++i) {
      e->begin_transaction();
      for (int k = 0; k < 4; ++k) {
        keys.push_back(key_of("s" + std::to_string(i) + "/" + std::to_string(k)));
        ASSERT_TRUE(e->store_entry(EntryType::Chunk, keys.back(), value_of(std::to_string(i))));
      }
      ASSERT_TRUE(e->end_transaction());
      const FileHeader h = disk_header();
      auto tail = HotTail::parse(ByteView(testing::read_file(path)).subspan(h.hot_tail_offset), 32);
      ASSERT_TRUE(tail) << i;
      ASSERT_LT(tail->writes.size(), DiskKVStore::kCommitHotLimit + 4) << i;
    }
  }
  auto e = reopen();
  for (const Bytes& k : keys) ASSERT_TRUE(e->has_entry(k));
}

// A commit's hot tail ends the file. Most often its write alone makes it so; where the file went
// on past it (a shorter tail after a page flush), the file is cut. A cut to the length the file
// already has would still change the inode, under the engine's locks.
TEST_F(Engine, ACommitCutsTheFileOnlyWhereItGoesOnPastTheHotTail) {
  auto io = std::make_shared<testing::RecordingIo>();
  auto e = create(EngineOptions{io, nullptr});
  // Enough slots for the hot buffer to reach the commit's limit twice: the commit after a page
  // flush writes a shorter tail.
  for (std::size_t i = 0; i < 100 || i * 4 < 2 * DiskKVStore::kCommitHotLimit; ++i) {
    e->begin_transaction();
    for (int k = 0; k < 4; ++k)
      ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("c" + std::to_string(i) + "/" + std::to_string(k)),
                                 value_of("v")));
    ASSERT_TRUE(e->end_transaction());
    const FileHeader h = disk_header();
    const Bytes file = testing::read_file(path);
    std::uint64_t tail_end = 0;
    ASSERT_TRUE(load_hot_tail(**posix_file_io()->open(path, OpenMode::Read), h.hot_tail_offset, 32, &tail_end)) << i;
    ASSERT_EQ(file.size(), tail_end) << i;
  }
  const auto cuts = io->cuts();
  EXPECT_FALSE(cuts.empty()) << "no commit wrote a tail shorter than the one before it";
  for (const auto& c : cuts) EXPECT_NE(c.from, c.to) << "a cut to the length the file had";
}

TEST_F(Engine, DamagedOrForeignFiles) {
  {
    auto e = create();
    e->shutdown();  // slot 0: sequence 3; the release writes sequence 4 into slot 1
  }
  testing::write_at(path, 256 + 20, Bytes{1, 2, 3});  // damage the newer slot
  {
    auto e = reopen();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->header()->header_sequence, 3u);
  }
  testing::write_file(path, Bytes(300, 0));
  EXPECT_EQ(StorageEngine::open(path).error(), EngineError::unexpected_eof());
  testing::write_file(path, Bytes(70000, 0));
  EXPECT_EQ(StorageEngine::open(path).error(), EngineError::invalid_magic());
}

TEST_F(Engine, ASlotOutsideTheLogIsReportedAndNothingOutsideIsRead) {
  const Bytes a = key_of("a"), b = key_of("b"), c = key_of("c");
  {
    auto e = create();
    for (const auto& k : {a, b, c}) ASSERT_TRUE(e->store_entry(EntryType::Snapshot, k, value_of("value")));
  }
  // Past the log's end, a slot makes the open rebuild the index: the pages reached the disk, the
  // entries they name perhaps not.
  patch_slot(a, [](KVEntry& s) { s.offset = 10'000'000; });
  {
    log::Capture cap;
    auto e = reopen();
    EXPECT_TRUE(cap.contains("KV index names entries past the end of the log"));
    EXPECT_EQ(value(*e, a), value_of("value"));
  }
  patch_slot(a, [](KVEntry& s) { s.offset = 100; });
  auto e = reopen();
  const auto wal_end = e->stats()->append_position;
  log::Capture cap;
  auto r = e->get_entry(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("Corrupt entry at offset 100: KV entry points outside current WAL region 66048..{} for hash {}",
                        wal_end, util::to_hex(a)));
  EXPECT_TRUE(cap.contains("KV entry points outside current WAL region"));
  EXPECT_TRUE(e->has_entry(a));  // presence never reads the log
  auto listed = e->entries_by_type(kv_kind_of(EntryType::Snapshot));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_TRUE(cap.contains("Skipping corrupt KV entry during entries_by_type"));
}

TEST_F(Engine, ASlotLeadingToAnotherKeysEntryIsNotReturned) {
  const Bytes a = key_of("a"), b = key_of("b");
  std::uint64_t b_offset = 0;
  std::uint32_t b_length = 0;
  {
    auto e = create();
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, a, value_of("for a")));
    b_offset = *e->store_entry(EntryType::FileRecord, b, value_of("for b, longer"));
    b_length = 63 + 32 + 13;
  }
  patch_slot(a, [&](KVEntry& s) {
    s.offset = b_offset;
    s.length = b_length;
  });
  auto e = reopen();
  auto r = e->get_entry(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::CorruptEntry);
  EXPECT_EQ(r.error().offset(), b_offset);
  EXPECT_EQ(value(*e, b), value_of("for b, longer"));
}

// A reader handed an entry's bytes where they lie gets them only once they verify; what it does
// not take (here: a compressed value) and what is absent leave it to the ordinary read.
TEST_F(Engine, ReadValueWithHandsOverVerifiedBytesOnly) {
  const Bytes plain = key_of("plain"), packed = key_of("packed"), damaged = key_of("damaged");
  std::uint64_t damaged_at = 0;
  {
    auto e = create();
    ASSERT_TRUE(e->store_entry(EntryType::Chunk, plain, value_of("plain bytes")));
    ASSERT_TRUE(e->store_entry(EntryType::Chunk, packed, value_of("packed bytes"), 0, 1));
    damaged_at = *e->store_entry(EntryType::Chunk, damaged, value_of("damaged bytes"));
  }
  testing::write_at(path, damaged_at + 63 + 32 + 3, value_of("X"));  // inside the value
  auto e = reopen();
  auto take_plain = [](Bytes& got) {
    return [&got](const EntryHeader& h, ByteView v) {
      if (h.compression != 0) return false;
      got.assign(v.begin(), v.end());
      return true;
    };
  };
  Bytes got;
  auto r = e->read_value_with(plain, take_plain(got));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(got, value_of("plain bytes"));

  got.clear();
  r = e->read_value_with(packed, take_plain(got));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(got.empty());
  r = e->read_value_with(key_of("absent"), take_plain(got));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  r = e->read_value_with(damaged, take_plain(got));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::CorruptEntry);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(e->get_entry_verified(damaged).error().kind(), EngineError::Kind::CorruptEntry);
}

TEST_F(Engine, PatchExportsAreRefusedByOpenOnly) {
  { create(); }
  FileHeader h = disk_header();
  h.export_kind = 2;
  h.patch_base_hash.assign(32, 0x11);
  h.patch_target_hash.assign(32, 0x22);
  h.header_sequence += 1;
  testing::write_at(path, 0, h.serialize());
  auto r = StorageEngine::open(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Patch database: This is a patch export and cannot be used as a standalone database.\n\nBase version:   " +
                std::string(64, '1') + "\nTarget version: " + std::string(32, '2') + std::string(32, '2') +
                "\n\nTo apply this patch, import it into a database at the base version:\nymradb import --database "
                "<your.ymradb> --file " +
                path.string());
  EXPECT_TRUE(StorageEngine::open_internal(path));
}

TEST_F(Engine, TransactionsDeferTheHeaderToTheOutermostEnd) {
  auto e = create();
  const Bytes old_root = disk_header().root_hash;
  e->begin_transaction();
  e->begin_transaction();
  ASSERT_TRUE(e->store_entry(EntryType::Directory, key_of("d"), value_of("l")));
  ASSERT_TRUE(e->update_head(key_of("new root")));
  EXPECT_EQ(*e->head_hash(), key_of("new root"));
  EXPECT_EQ(disk_header().root_hash, old_root);
  e->end_transaction();
  EXPECT_EQ(disk_header().root_hash, old_root);
  e->end_transaction();
  const FileHeader h = disk_header();
  EXPECT_EQ(h.root_hash, key_of("new root"));
  EXPECT_EQ(h.hot_tail_offset, e->stats()->hot_tail_offset);
  // The hot tail written at the end makes a crash now a clean start.
  auto tail = HotTail::parse(ByteView(testing::read_file(path)).subspan(h.hot_tail_offset), 32);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->writes.size(), 1u);

  e->end_transaction();  // an end without a begin keeps the depth at 0
  EXPECT_EQ(e->stats()->transaction_depth, 0u);
}

TEST_F(Engine, ChunksReuseTheBestFittingVoid) {
  auto e = create();
  // Lay down log space to carve voids from.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of(std::to_string(i)), Bytes(600, 1)));
  const std::uint64_t base = 66048;
  e->register_void(base, 150);
  e->register_void(base + 1000, 195);
  e->register_void(base + 2000, 300);
  const Bytes chunk(100, 7);
  auto at = e->store_entry(EntryType::Chunk, key_of("c1"), chunk);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, base + 1000);  // 32 + 100 + 63 = 195
  EXPECT_EQ(e->voids(), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{base, 150}, {base + 2000, 300}}));
  at = e->store_entry(EntryType::Chunk, key_of("c2"), chunk);
  EXPECT_EQ(*at, base + 2000);  // remainder of 105 kept 195 bytes further on
  EXPECT_EQ(e->voids(), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{base, 150}, {base + 2195, 105}}));
  // File records never fill voids.
  const auto end = e->stats()->append_position;
  EXPECT_EQ(*e->store_entry(EntryType::FileRecord, key_of("rec"), Bytes(10, 0)), end);
  EXPECT_EQ(value(*e, key_of("c1")), chunk);
  // A void outside the log is discarded with a warning.
  e->register_void(100, 400);
  log::Capture cap;
  EXPECT_GE(*e->store_entry(EntryType::Chunk, key_of("c3"), chunk), base);
  EXPECT_TRUE(cap.contains("Discarding invalid void outside current WAL region before reuse"));
}

// A chunk that fills a void only in part leaves no loose bytes: a remainder that can hold an entry
// becomes a void entry, a smaller one the chunk's padding. A scan of the log meets whole entries.
TEST_F(Engine, APartlyFilledVoidLeavesWholeEntries) {
  auto e = create();
  const Bytes chunk(100, 7);  // 195 bytes as an entry
  struct Case {
    std::size_t dead_value;  // the region freed is one entry of this value size
    std::uint32_t slot_length;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> voids_after;  // relative to the region
  };
  for (const Case& c : {Case{500, 195, {{195, 595 - 195}}}, Case{155, 250, {}}}) {
    SCOPED_TRACE(c.dead_value);
    const std::uint64_t at = *e->store_entry(EntryType::FileRecord, key_of("dead"), Bytes(c.dead_value, 0x55));
    const std::uint32_t size = static_cast<std::uint32_t>(63 + 32 + c.dead_value);
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of("live"), Bytes(40, 1)));
    e->register_void(at, size);
    const std::string name = "chunk" + std::to_string(c.dead_value);
    ASSERT_EQ(*e->store_entry(EntryType::Chunk, key_of(name), chunk), at);
    auto got = e->get_entry_verified(key_of(name));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->value, chunk);
    EXPECT_EQ((*got)->header.total_length, c.slot_length);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> expected, inside;
    for (const auto& [o, z] : c.voids_after) expected.emplace_back(at + o, z);
    for (const auto& v : e->voids())
      if (v.first >= at && v.first < at + size) inside.push_back(v);
    EXPECT_EQ(inside, expected);
  }
  auto scanner = EntryScanner::over_range(*posix_file_io()->open(path, OpenMode::Read), 66048,
                                          e->stats()->append_position, true);
  std::vector<EntryType> types;
  for (;;) {
    auto item = scanner.next_entry();
    if (std::holds_alternative<EntryScanner::End>(item)) break;
    ASSERT_TRUE(std::holds_alternative<ScannedEntry>(item)) << std::get<EngineError>(item).to_string();
    types.push_back(std::get<ScannedEntry>(item).header.entry_type);
  }
  EXPECT_TRUE(scanner.skipped().empty());
  EXPECT_EQ(types, (std::vector<EntryType>{EntryType::Chunk, EntryType::Void, EntryType::FileRecord,
                                           EntryType::Chunk, EntryType::FileRecord}));
}

// Mapped reads are a call of the I/O seam: a fault injected there reaches them.
TEST_F(Engine, MappedReadsMeetInjectedFaults) {
  auto io = std::make_shared<FaultyFileIo>();
  auto e = create(EngineOptions{io, nullptr});
  ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("k"), value_of("v")));
  bool used = false;
  ASSERT_TRUE(*e->read_value_with(key_of("k"), [&](const EntryHeader&, ByteView v) { return used = !v.empty(); }));
  EXPECT_TRUE(used);
  io->fail_read(1);
  auto r = e->read_value_with(key_of("k"), [](const EntryHeader&, ByteView) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "IO error: injected fault");
  io->fail_read(1);
  EXPECT_FALSE(e->get_entry(key_of("k")));
  EXPECT_EQ(value(*e, key_of("k")), value_of("v"));
  // I/O that hands out no mapping reads through the file.
  io->fail_map(1);
  e.reset();
  auto again = reopen(EngineOptions{io, nullptr});
  EXPECT_EQ(value(*again, key_of("k")), value_of("v"));
  EXPECT_FALSE(*again->read_value_with(key_of("k"), [](const EntryHeader&, ByteView) { return true; }));
}

TEST_F(Engine, EntryTimestampsStrictlyIncrease) {
  auto clock = std::make_shared<util::ManualClock>(5000);
  auto e = create(EngineOptions{nullptr, clock});
  ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("1"), value_of("a")));
  ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("2"), value_of("a")));
  clock->set_ms(10);
  ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("3"), value_of("a")));
  const auto ts = [&](const char* k) { return (*e->get_entry(key_of(k)))->header.timestamp; };
  EXPECT_GE(ts("1"), 5000);
  EXPECT_EQ(ts("2"), ts("1") + 1);
  EXPECT_EQ(ts("3"), ts("2") + 1);
  // Over-long keys are refused before anything is written.
  const auto before = e->stats()->append_position;
  // Lengths are checked before any byte is touched, so a view of the claimed size suffices.
  const Bytes small(1, 0);
  const ByteView big(small.data(), std::size_t{1073741824} + 1);
  auto r = e->store_entry(EntryType::Chunk, big, {});
  EXPECT_EQ(r.error(), EngineError::invalid_input("key length 1073741825 exceeds maximum 1073741824 bytes"));
  EXPECT_EQ(e->stats()->append_position, before);
}

// Small values keep the whole log under the grown block (it moves behind it); large ones make the
// log reach past the new block end, so only its head is copied and the rest stays in place.
class Growth : public Engine, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Growth, TheIndexGrowsPastStageZeroAndStaysConsistent) {
  constexpr int kCount = 5000;
  const std::size_t pad = GetParam();
  const auto val = [&](int i) { return value_of("value " + std::to_string(i) + std::string(pad, 'p')); };
  {
    auto e = create();
    for (int i = 0; i < kCount; ++i) {
      ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of("g" + std::to_string(i)), val(i)));
    }
    EXPECT_GE(e->stats()->kv_stage, 1u);
    for (int i = 0; i < kCount; i += 7) EXPECT_EQ(value(*e, key_of("g" + std::to_string(i))), val(i));
    if (pad > 0) {
      // The head of the log that the grown block took over was copied; its tail was given up
      // as a void entry so the log still starts with a whole entry.
      auto first = read_entry_at(**posix_file_io()->open(path, OpenMode::Read), 524800, true);
      ASSERT_TRUE(first) << first.error().to_string();
    }
    const FileHeader h = disk_header();
    EXPECT_EQ(h.kv_pending_stage, 0);
    EXPECT_EQ(h.kv_expansion_in_progress, 0);
    EXPECT_GE(h.kv_block_length, 524288u);
  }
  log::Capture cap;
  auto e = reopen();
  EXPECT_FALSE(cap.contains("hot tail"));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(value(*e, key_of("g" + std::to_string(i))), val(i)) << i;
  EXPECT_EQ(e->entries_by_type(kv_kind_of(EntryType::FileRecord))->size(), std::size_t{kCount});
  for (int i = 0; i < kCount; i += 11) ASSERT_TRUE(e->get_entry_verified(key_of("g" + std::to_string(i)))->has_value());
}

INSTANTIATE_TEST_SUITE_P(ValueSizes, Growth, ::testing::Values(std::size_t{0}, std::size_t{1000}));

TEST_F(Engine, ShutdownIsRepeatableAndLogsNoErrors) {
  auto e = create();
  ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("x"), value_of("y")));
  log::Capture cap;
  e->shutdown();
  const auto seq = disk_header().header_sequence;
  e->shutdown();
  EXPECT_EQ(disk_header().header_sequence, seq + 1);
  EXPECT_EQ(cap.find("Shutting down storage engine...").size(), 2u);
  EXPECT_EQ(cap.find("Storage engine shutdown complete").size(), 2u);
  for (const auto& rec : cap.records()) EXPECT_LT(rec.level, spdlog::level::err) << rec.message;
  EXPECT_EQ(disk_header().hot_tail_offset, e->stats()->hot_tail_offset);
}

TEST_F(Engine, FailedWritesLeaveAUsableEngine) {
  auto io = std::make_shared<FaultyFileIo>();
  auto e = create(EngineOptions{io, nullptr});
  ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("before"), value_of("1")));
  io->fail_write(1);
  auto r = e->store_entry(EntryType::Chunk, key_of("failed"), value_of("2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::IoError);
  EXPECT_FALSE(e->has_entry(key_of("failed")));
  ASSERT_TRUE(e->store_entry(EntryType::Chunk, key_of("after"), value_of("3")));
  EXPECT_EQ(value(*e, key_of("after")), value_of("3"));

  // Failing syncs at shutdown are logged, not thrown or returned; the engine then refuses writes.
  io->fail_sync(1, true);
  log::Capture cap;
  e->shutdown();
  EXPECT_TRUE(cap.contains("Header update failed during shutdown: IO error: injected fault"));
  EXPECT_FALSE(e->store_entry(EntryType::Chunk, key_of("refused"), value_of("4")));
  io->reset();
  e.reset();
  auto again = reopen();
  ASSERT_TRUE(again);
  EXPECT_EQ(value(*again, key_of("before")), value_of("1"));
  EXPECT_EQ(value(*again, key_of("after")), value_of("3"));
}

TEST_F(Engine, ReadersRunAlongsideAWriter) {
  auto e = create();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of("pre" + std::to_string(i)), value_of(std::to_string(i))));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      int i = t;
      while (!stop) {
        const int k = i++ % 300;
        auto r = e->get_entry(key_of("pre" + std::to_string(k)));
        if (!r || !*r || (*r)->value != value_of(std::to_string(k))) ++failures;
      }
    });
  }
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of("w" + std::to_string(i)), value_of("v")));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(Engine, ReadersOfTheNewestEntriesRunWhileTheFileIsCutAndGrownBehindTheLog) {
  // Every transaction end rewrites the hot tail and cuts the file behind it; every 512 writes the
  // tail shrinks to its head. Readers chase the newest entries, so they keep mapping the file as
  // it was at its longest: no read may touch what a cut removed.
  auto e = create();
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop) {
        const int n = written.load();
        if (n == 0) continue;
        const int k = n - 1 - static_cast<int>(rng() % std::min(n, 64));
        auto r = e->get_entry(key_of("w" + std::to_string(k)));
        if (!r || !*r || (*r)->value != value_of(std::to_string(k * 7))) ++failures;
      }
    });
  }
  for (int i = 0; i < 3000;) {
    e->begin_transaction();
    for (int j = 0; j < 25; ++j, ++i) {
      ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of("w" + std::to_string(i)), value_of(std::to_string(i * 7))));
      written = i + 1;
    }
    e->end_transaction();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  // The last end cut the file right behind its hot tail.
  const std::uint64_t tail_at = e->stats()->hot_tail_offset;
  auto tail = HotTail::parse(ByteView(testing::read_file(path)).subspan(tail_at), 32);
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::filesystem::file_size(path), tail_at + tail->serialize(32).size());
}

}  // namespace
}  // namespace ymradb::engine

namespace ymradb::engine {
namespace {

TEST(MappedFile, ShowsOnlyWhatTheFileHoldsAndFollowsItsChanges) {
  TempDir dir;
  const auto path = dir.file("m");
  testing::write_file(path, Bytes(10000, 0x11));
  auto m = MappedFile::open(path, 1 << 20);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->view(9990, 10));
  EXPECT_EQ((*m->view(9990, 10))[9], 0x11);
  EXPECT_FALSE(m->view(9990, 11));        // past the end
  EXPECT_FALSE(m->view(UINT64_MAX, 2));   // offsets that overflow
  testing::write_at(path, 10000, Bytes(20000, 0x22));
  ASSERT_TRUE(m->view(29000, 1000));      // grown: mapped further
  EXPECT_EQ((*m->view(29000, 1000))[999], 0x22);
  ASSERT_EQ(::truncate(path.c_str(), 5000), 0);  // cut, then grown with other bytes
  testing::write_at(path, 5000, Bytes(3000, 0x33));
  EXPECT_EQ((*m->view(4999, 2))[0], 0x11);
  EXPECT_EQ((*m->view(4999, 2))[1], 0x33);
  testing::write_at(path, 8000, Bytes(2 << 20, 0x44));
  EXPECT_FALSE(m->view((1 << 20) - 1, 2));  // beyond the reserved range
}

// A log grows by a few KiB per store and its newest entries are read back at once: the mapping
// grows ahead of the file in steps, not once per store, and still shows nothing past its end.
TEST(MappedFile, GrowsAheadOfTheFileInStepsAndShowsOnlyItsLength) {
  TempDir dir;
  const auto path = dir.file("m");
  testing::write_file(path, Bytes(10000, 0x11));
  auto m = MappedFile::open(path);
  ASSERT_TRUE(m);
  std::uint64_t end = 10000;
  for (int i = 0; end + 3000 <= MappedFile::kMapStep; ++i, end += 3000) {
    testing::write_at(path, end, Bytes(3000, static_cast<std::uint8_t>(i)));
    auto v = m->view(end, 3000);
    ASSERT_TRUE(v) << i;
    ASSERT_EQ((*v)[2999], static_cast<std::uint8_t>(i));
    ASSERT_FALSE(m->view(end, 3001)) << i;
  }
  EXPECT_EQ(m->maps(), 1u);
  testing::write_at(path, end, Bytes(3000, 0x55));
  ASSERT_TRUE(m->view(end + 2999, 1));
  EXPECT_EQ(m->maps(), 2u);
}

TEST(FileIo, GatheredWritesLandBackToBackPastTheSystemsPieceLimit) {
  TempDir dir;
  const auto path = dir.file("v");
  auto f = posix_file_io()->open(path, OpenMode::CreateNew);
  ASSERT_TRUE(f);
  // More pieces than one pwritev takes, empty ones among them.
  std::vector<Bytes> pieces;
  Bytes expected;
  for (int i = 0; i < 3000; ++i) {
    pieces.emplace_back(static_cast<std::size_t>(i % 7), static_cast<std::uint8_t>(i));
    expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
  }
  std::vector<ByteView> parts(pieces.begin(), pieces.end());
  ASSERT_TRUE((*f)->write_all_at_v(100, parts));
  const Bytes back = testing::read_file(path);
  ASSERT_EQ(back.size(), 100 + expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), back.begin() + 100));
}

TEST_F(Engine, ADeletedSlotHidesItsEntryAcrossAReopen) {
  const Bytes k = key_of("gone"), other = key_of("kept");
  {
    auto e = create();
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, k, value_of("old")));
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, other, value_of("stays")));
    EXPECT_TRUE(*e->set_entry_flags(k, kDeletedFlag));
    EXPECT_FALSE(*e->set_entry_flags(k, kDeletedFlag));
    EXPECT_FALSE(*e->set_entry_flags(key_of("never"), kDeletedFlag));
  }
  auto e = reopen();
  EXPECT_FALSE(e->has_entry(k));
  EXPECT_TRUE(e->is_deleted(k));
  EXPECT_FALSE(e->is_deleted(other));
  EXPECT_FALSE(e->is_deleted(key_of("never")));
  EXPECT_FALSE(e->get_entry(k)->has_value());
  auto any = e->get_entry_including_deleted(k);
  ASSERT_TRUE(any && *any);
  EXPECT_EQ((*any)->value, value_of("old"));
  EXPECT_EQ(e->entries_by_type(kv_kind_of(EntryType::FileRecord))->size(), 1u);
}

}  // namespace
}  // namespace ymradb::engine

namespace ymradb::engine {
namespace {

// A write failing at any step of an online growth must not lose an entry from the running engine.
TEST_F(Engine, AGrowthThatFailsMidwayKeepsEveryEntryReadable) {
  for (std::uint64_t step = 1; step <= 24; ++step) {
    const bool sync = step > 12;
    const std::uint64_t nth = sync ? step - 12 : step;
    SCOPED_TRACE(fmt::format("{} {}", sync ? "sync" : "write", nth));
    std::filesystem::remove(path);
    auto io = std::make_shared<FaultyFileIo>();
    auto e = create(EngineOptions{io, nullptr});
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of(std::to_string(i)), value_of("v" + std::to_string(i))));
    }
    // Committed: a reopen after the failure keeps what a commit covered, nothing written later.
    ASSERT_TRUE(e->end_transaction());
    if (sync) {
      io->fail_sync(nth);
    } else {
      io->fail_write(nth);
    }
    (void)e->expand_kv_online(1);
    io->reset();
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(value(*e, key_of(std::to_string(i))), value_of("v" + std::to_string(i))) << i;
    }
    if (sync) {
      // After a failed sync the engine refuses writes until it is opened again.
      ASSERT_FALSE(e->store_entry(EntryType::FileRecord, key_of("after"), value_of("a")));
      e.reset();
      e = reopen();
      for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(value(*e, key_of(std::to_string(i))), value_of("v" + std::to_string(i))) << i;
      }
    }
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of("after"), value_of("a")));
    EXPECT_EQ(value(*e, key_of("after")), value_of("a"));
    e.reset();
    std::filesystem::remove(path.string() + ".lock");
  }
}

}  // namespace
}  // namespace ymradb::engine

namespace ymradb::engine {
namespace {

// Failures in the flush that the 512th insert runs: every write that succeeded stays readable,
// in this run and after a clean reopen.
TEST_F(Engine, AFlushThatFailsLosesNoSlot) {
  for (std::uint64_t step = 1; step <= 8; ++step) {
    const bool sync = step > 4;
    const std::uint64_t nth = sync ? step - 4 : step;
    SCOPED_TRACE(fmt::format("{} {}", sync ? "sync" : "write", nth));
    std::filesystem::remove(path);
    auto io = std::make_shared<FaultyFileIo>();
    std::vector<int> stored;
    bool failed_sync = false;
    {
      auto e = create(EngineOptions{io, nullptr});
      for (int i = 0; i < 511; ++i) {
        ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of(std::to_string(i)), value_of(std::to_string(i))));
        stored.push_back(i);
      }
      // The 512th insert's own append is write 1; its hot-tail and page writes follow.
      if (sync) {
        io->fail_sync(nth);
      } else {
        io->fail_write(nth + 1);
      }
      if (e->store_entry(EntryType::FileRecord, key_of("511"), value_of("511"))) stored.push_back(511);
      failed_sync = sync && io->syncs() >= nth;
      io->reset();
      // After a failed sync the engine refuses writes until it is opened again.
      auto next = e->store_entry(EntryType::FileRecord, key_of("512"), value_of("512"));
      ASSERT_EQ(next.has_value(), !failed_sync);
      if (next) stored.push_back(512);
      for (int i : stored) ASSERT_EQ(value(*e, key_of(std::to_string(i))), value_of(std::to_string(i))) << i;
    }
    log::Capture cap;
    auto e = reopen();
    ASSERT_TRUE(e);
    // A clean stop leaves a hot tail the open takes; one that wrote nothing leaves a rebuild.
    EXPECT_EQ(cap.contains("hot tail"), failed_sync);
    for (int i : stored) ASSERT_EQ(value(*e, key_of(std::to_string(i))), value_of(std::to_string(i))) << i;
    e.reset();
    std::filesystem::remove(path.string() + ".lock");
  }
}

}  // namespace
}  // namespace ymradb::engine
