// Opening after the index was damaged: the hot tail, a bucket page, a stretch of the log.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fixture.h"
#include "ymradb/storage/crash_file_io.h"
#include "ymradb/storage/deletion_record.h"
#include "ymradb/storage/kv_pages.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {
namespace {

using namespace testing;

constexpr std::uint64_t kEntries = 700;  // more than one flush of the hot buffer

struct Stored {
  std::vector<std::uint64_t> offsets;
  Bytes deleted_key;   // a file record whose path was deleted
  Bytes restored_key;  // deleted, then stored again
};

// Entries 0..n-1, then a file deleted by a deletion record, and one deleted and stored again.
Stored fill(const std::filesystem::path& db, std::uint64_t n) {
  Stored s;
  auto engine = StorageEngine::create(db);
  EXPECT_TRUE(engine);
  auto& e = **engine;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto off = e.store_entry(EntryType::FileRecord, key_for(i), plain_value(i, 60 + i % 200));
    EXPECT_TRUE(off);
    s.offsets.push_back(*off);
  }
  auto remove = [&](const std::string& path) {
    const std::int64_t ts = e.clock().now_ms();
    auto rec = DeletionRecord{path, std::nullopt, ts}.serialize();
    EXPECT_TRUE(e.store_entry(EntryType::Deletion, *directory_ops::deletion_key_hash(path, ts, 1), *rec));
    EXPECT_TRUE(*e.set_entry_flags(*directory_ops::file_path_hash(path, 1), kDeletedFlag));
  };
  s.deleted_key = *directory_ops::file_path_hash("/docs/gone.txt", 1);
  EXPECT_TRUE(e.store_entry(EntryType::FileRecord, s.deleted_key, plain_value(1, 80)));
  remove("/docs/gone.txt");
  s.restored_key = *directory_ops::file_path_hash("/docs/back.txt", 1);
  EXPECT_TRUE(e.store_entry(EntryType::FileRecord, s.restored_key, plain_value(2, 80)));
  remove("/docs/back.txt");
  EXPECT_TRUE(e.store_entry(EntryType::FileRecord, s.restored_key, plain_value(3, 80)));
  // A deletion entry whose value is no deletion record: indexed, deletes nothing.
  EXPECT_TRUE(e.store_entry(EntryType::Deletion, key_for(1u << 30), Bytes{0xFF, 0x7F, 1}));
  e.shutdown();
  return s;
}

void expect_reads_back(StorageEngine& e, std::uint64_t n, const std::set<std::uint64_t>& missing = {}) {
  for (std::uint64_t i = 0; i < n; ++i) {
    auto got = e.get_entry_verified(key_for(i));
    ASSERT_TRUE(got) << i << ": " << got.error().to_string();
    if (missing.contains(i)) {
      EXPECT_FALSE(got->has_value()) << i;
    } else {
      ASSERT_TRUE(got->has_value()) << i;
      EXPECT_EQ((*got)->value, plain_value(i, 60 + i % 200)) << i;
    }
  }
}

std::vector<std::string> messages(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.target == "ymradb::engine::storage_engine" && r.level >= spdlog::level::info) out.push_back(r.message);
  }
  return out;
}

TEST(DirtyStart, DamagedHotTailRebuildsWithItsMessagesInOrder) {
  TempDir dir;
  const Stored s = fill(dir.db(), kEntries);
  const FileHeader before = read_header(dir.db());
  overwrite(dir.db(), before.hot_tail_offset, Bytes(18, 0xA5));

  log::Capture cap;
  auto engine = StorageEngine::open(dir.db());
  ASSERT_TRUE(engine) << engine.error().to_string();
  auto& e = **engine;

  const auto msgs = messages(cap);
  const std::vector<std::string> wanted = {
      "Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup)",
      "Dirty startup: rebuilding KV index from full WAL scan...",
      "KV rebuild complete: ",
      "Recovered voids via gap-scan after dirty startup",
  };
  std::size_t at = 0;
  std::string rebuilt;
  for (const auto& m : msgs) {
    if (at < wanted.size() && m.starts_with(wanted[at])) {
      if (at == 2) rebuilt = m;
      ++at;
    }
  }
  ASSERT_EQ(at, wanted.size()) << "messages out of order or missing";
  // Distinct keys: the entries, two file records, three deletion entries.
  EXPECT_TRUE(std::regex_match(rebuilt, std::regex("KV rebuild complete: " + std::to_string(kEntries + 5) +
                                                   " entries indexed in [0-9]+\\.[0-9]{2}s")))
      << rebuilt;

  expect_reads_back(e, kEntries);
  EXPECT_TRUE(e.has_entry(key_for(1u << 30)));
  EXPECT_FALSE(e.has_entry(s.deleted_key));
  EXPECT_TRUE(e.is_deleted(s.deleted_key));
  auto back = e.get_entry_verified(s.restored_key);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->value, plain_value(3, 80));

  // The rebuild wrote a good hot tail and header: the next open is clean and sees the same.
  e.shutdown();
  engine->reset();
  log::Capture again;
  auto reopened = StorageEngine::open(dir.db());
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(again.contains("Dirty startup"));
  expect_reads_back(**reopened, kEntries);
  EXPECT_TRUE((*reopened)->is_deleted(s.deleted_key));
}

TEST(DirtyStart, ADamagedStretchMidLogCostsOnlyTheDamagedEntries) {
  TempDir dir;
  const Stored s = fill(dir.db(), kEntries);
  // Entry 300's header is garbled (the scanner resynchronises), entry 400's value is changed (its
  // hash no longer verifies).
  overwrite(dir.db(), s.offsets[300] + 2, Bytes(40, 0x00));
  overwrite(dir.db(), s.offsets[400] + 63 + 32 + 5, Bytes(3, 0xEE));
  overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));

  log::Capture cap;
  auto engine = StorageEngine::open(dir.db());
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_EQ(cap.find("Skipping corrupt entry during KV rebuild: ").size(), 2u);
  expect_reads_back(**engine, kEntries, {300, 400});
  EXPECT_TRUE((*engine)->is_deleted(s.deleted_key));
}

TEST(DirtyStart, EntryLikeBytesInStoredContentDoNotHideTheEntriesAfterADamagedHeader) {
  TempDir dir;
  // A stored value that carries a well-formed entry header (say, a copy of a database file) whose
  // length would swallow the real entries that follow it; its hash matches nothing.
  EntryHeader forged;
  forged.entry_type = EntryType::FileRecord;
  forged.key_length = 32;
  forged.value_length = 4096 - 63 - 32;
  forged.total_length = 4096;
  forged.hash = Bytes(32, 0x42);
  Bytes carrier = plain_value(7, 16);
  const Bytes fh = forged.serialize();
  carrier.insert(carrier.end(), fh.begin(), fh.end());
  carrier.resize(300, 0x11);

  std::uint64_t carrier_at = 0;
  {
    auto engine = StorageEngine::create(dir.db());
    ASSERT_TRUE(engine);
    for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE((*engine)->store_entry(EntryType::FileRecord, key_for(i), plain_value(i, 60 + i % 200)));
    carrier_at = *(*engine)->store_entry(EntryType::FileRecord, key_for(1u << 20), carrier);
    for (std::uint64_t i = 5; i < 60; ++i) ASSERT_TRUE((*engine)->store_entry(EntryType::FileRecord, key_for(i), plain_value(i, 60 + i % 200)));
    (*engine)->shutdown();
  }
  overwrite(dir.db(), carrier_at + 2, Bytes(40, 0x00));
  overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));

  auto engine = StorageEngine::open(dir.db());
  ASSERT_TRUE(engine) << engine.error().to_string();
  expect_reads_back(**engine, 60);
  EXPECT_FALSE((*engine)->has_entry(key_for(1u << 20)));
}

TEST(DirtyStart, ADamagedBucketPageRebuildsWithoutTheHotTailMessages) {
  TempDir dir;
  fill(dir.db(), kEntries);
  // Page 3 of the block fails its CRC.
  overwrite(dir.db(), 512 + 3 * 1450 + 20, Bytes(8, 0x5A));

  log::Capture cap;
  auto engine = StorageEngine::open(dir.db());
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_TRUE(cap.contains("KV bucket page failed CRC on open — triggering dirty startup"));
  EXPECT_FALSE(cap.contains("Dirty startup: rebuilding"));
  EXPECT_TRUE(cap.contains("KV rebuild complete: "));
  expect_reads_back(**engine, kEntries);
}

TEST(DirtyStart, GapScanFindsTheRegionsOfSupersededEntries) {
  TempDir dir;
  std::vector<std::uint64_t> offsets;
  {
    auto engine = StorageEngine::create(dir.db());
    ASSERT_TRUE(engine);
    for (std::uint64_t i = 0; i < 10; ++i) offsets.push_back(*(*engine)->store_entry(EntryType::FileRecord, key_for(i), plain_value(i, 100)));
    // Entries 2 and 3 get newer versions: their old places are free after a rebuild.
    (*engine)->store_entry(EntryType::FileRecord, key_for(2), plain_value(102, 100));
    (*engine)->store_entry(EntryType::FileRecord, key_for(3), plain_value(103, 100));
  }
  overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));
  auto engine = StorageEngine::open(dir.db());
  ASSERT_TRUE(engine);
  const std::uint32_t len = 63 + 32 + 100;
  const auto voids = (*engine)->voids();
  ASSERT_EQ(voids.size(), 1u);
  EXPECT_EQ(voids[0], std::make_pair(offsets[2], 2 * len));
  EXPECT_EQ((*(*engine)->get_entry(key_for(2)))->value, plain_value(102, 100));
}

TEST(DirtyStart, EmptyLogRebuildsToNothing) {
  TempDir dir;
  { ASSERT_TRUE(StorageEngine::create(dir.db())); }
  overwrite(dir.db(), 66048, Bytes(18, 0));
  log::Capture cap;
  auto engine = StorageEngine::open(dir.db());
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_EQ(cap.find("KV rebuild complete: 0 entries indexed in").size(), 1u);
  EXPECT_EQ((*engine)->stats()->append_position, 66048u);
  EXPECT_EQ((*(*engine)->header()).entry_count, 0u);
}

}  // namespace
}  // namespace ymradb::engine

namespace ymradb::engine {
namespace {

using namespace testing;

// The bytes of a whole entry with a timestamp of our choosing.
Bytes entry_bytes(EntryType type, const Bytes& key, const Bytes& value, std::int64_t timestamp) {
  EntryHeader h;
  h.entry_type = type;
  h.key_length = static_cast<std::uint32_t>(key.size());
  h.value_length = static_cast<std::uint32_t>(value.size());
  h.timestamp = timestamp;
  h.total_length = static_cast<std::uint32_t>(63 + key.size() + value.size());
  h.hash = *compute_entry_hash(type, key, value, 1);
  Bytes out = h.serialize();
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// A crash can leave a later write behind the hot tail while the tail itself stays whole (the
// system wrote the pages out of order). Such a file is opened by a rebuild, and the entry clock
// moves past what it found: a version stored afterwards must outrank it at the next rebuild.
TEST(DirtyStart, WritesBehindTheHotTailMakeTheOpenRebuild) {
  TempDir dir;
  const Bytes key = key_for(7);
  std::int64_t stamp = 0;
  {
    auto e = StorageEngine::create(dir.db());
    ASSERT_TRUE((*e)->store_entry(EntryType::FileRecord, key, plain_value(1, 50)));
    stamp = (*e)->header()->updated_at;
  }
  const Bytes stray = entry_bytes(EntryType::FileRecord, key, plain_value(2, 50), stamp + 100000);
  overwrite(dir.db(), db_file_size(dir.db()), stray);
  {
    log::Capture cap;
    auto e = StorageEngine::open(dir.db());
    ASSERT_TRUE(e);
    EXPECT_TRUE(cap.contains("the file goes on behind it"));
    ASSERT_TRUE((*e)->store_entry(EntryType::FileRecord, key, plain_value(3, 50)));
    ASSERT_TRUE((*e)->update_head(key_for(8)));  // commits
  }
  overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));
  auto e = StorageEngine::open(dir.db());
  ASSERT_TRUE(e);
  EXPECT_EQ((*(*e)->get_entry(key))->value, plain_value(3, 50));
}

// A write over a hot tail that kept its head but not its records is found by the tail's CRC.
TEST(DirtyStart, AHotTailWithDamagedRecordsRebuilds) {
  TempDir dir;
  auto io = std::make_shared<CrashFileIo>();
  {
    auto e = StorageEngine::create(dir.db(), EngineOptions{io, nullptr});
    for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE((*e)->store_entry(EntryType::FileRecord, key_for(i), plain_value(i, 70)));
    ASSERT_TRUE((*e)->update_head(key_for(100)));  // a commit: the tail holds the 20 slots
    io->crash();
  }
  ASSERT_TRUE(io->settle(CrashFileIo::Loss::Keep, 1));
  const std::uint64_t tail = read_header(dir.db()).hot_tail_offset;
  Bytes offset(8, 0);
  put_u64(offset.data(), 70000);
  overwrite(dir.db(), tail + 18 + 34, offset);  // the first record's offset field
  log::Capture cap;
  auto e = StorageEngine::open(dir.db());
  ASSERT_TRUE(e);
  EXPECT_TRUE(cap.contains("Dirty startup"));
  for (std::uint64_t i = 0; i < 20; ++i) EXPECT_EQ((*(*e)->get_entry(key_for(i)))->value, plain_value(i, 70)) << i;
}

}  // namespace
}  // namespace ymradb::engine
