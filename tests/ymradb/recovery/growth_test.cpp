// Growing the KV block: online while writing, offline at open from a pending stage, and the
// offline move interrupted at every write and resumed.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ymradb/storage/kv_expand.h"
#include "ymradb/storage/kv_stages.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {
namespace {

using namespace testing;

// Sizes vary so that entries straddle the block boundaries at every stage; values are full of
// the entry magic so a boundary search by magic would find false starts everywhere.
std::size_t value_size(std::uint64_t i, std::size_t base = 40) { return base + (i * 37) % 700; }

void store_range(StorageEngine& e, std::uint64_t from, std::uint64_t to, std::size_t base = 40) {
  for (std::uint64_t i = from; i < to; ++i) {
    auto r = e.store_entry(EntryType::Chunk, key_for(i), magic_value(i, value_size(i, base)));
    ASSERT_TRUE(r) << i << ": " << r.error().to_string();
  }
}

void expect_all(StorageEngine& e, std::uint64_t n, std::size_t base = 40) {
  for (std::uint64_t i = 0; i < n; ++i) {
    auto got = e.get_entry_verified(key_for(i));
    ASSERT_TRUE(got) << i << ": " << got.error().to_string();
    ASSERT_TRUE(got->has_value()) << i;
    ASSERT_EQ((*got)->value, magic_value(i, value_size(i, base))) << i;
  }
}

TEST(Growth, OnlineThroughStagesZeroOneTwoKeepsEveryEntry) {
  TempDir dir;
  constexpr std::uint64_t kN = 13000;  // stage 1 holds 11552 slots
  {
    auto engine = StorageEngine::create(dir.db());
    ASSERT_TRUE(engine);
    log::Capture cap;
    store_range(**engine, 0, 1500);
    EXPECT_EQ((*engine)->stats()->kv_stage, 1u);
    expect_all(**engine, 1500);
    store_range(**engine, 1500, kN);
    EXPECT_EQ((*engine)->stats()->kv_stage, 2u);
    EXPECT_EQ(cap.find("Online KV block expansion complete").size(), 2u);
    EXPECT_FALSE(cap.contains("Online KV expansion failed"));
    expect_all(**engine, kN);
    const FileHeader h = *(*engine)->header();
    EXPECT_EQ(h.kv_block_stage, 2);
    EXPECT_EQ(h.kv_block_length, kv_stages::block_size(2));
    EXPECT_EQ(h.kv_pending_stage, 0);
    EXPECT_EQ(h.kv_expansion_in_progress, 0);
  }
  {
    log::Capture cap;
    auto engine = StorageEngine::open(dir.db());
    ASSERT_TRUE(engine);
    EXPECT_FALSE(cap.contains("Dirty startup"));
    expect_all(**engine, kN);
  }
  // The log after growth scans whole: a rebuild finds every entry again.
  overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));
  log::Capture cap;
  auto engine = StorageEngine::open(dir.db());
  ASSERT_TRUE(engine);
  EXPECT_FALSE(cap.contains("Skipping corrupt entry during KV rebuild"));
  expect_all(**engine, kN);
}

// A value made of whole, well-formed entry headers (magic, type, lengths that fit): anything that
// takes "magic plus a header that decodes" for an entry start is fooled at every 63rd byte.
Bytes fake_headers(std::uint64_t i, std::size_t size) {
  EntryHeader h;
  h.entry_type = EntryType::Chunk;
  h.total_length = 63;
  h.timestamp = static_cast<std::int64_t>(i);
  h.hash.assign(32, 0x11);
  const Bytes one = h.serialize();
  Bytes v;
  while (v.size() + one.size() <= size) v.insert(v.end(), one.begin(), one.end());
  v.resize(size, 0x42);
  v[v.size() - 1] = std::uint8_t(i);
  return v;
}

// Entries whose content looks like entry headers, and chunks written into free regions that the
// gap scan found (so the walk meets registered voids and the garbage behind reused ones), all
// straddling the new block end at some point: growth keeps every one, and the log still scans.
TEST(Growth, BoundaryWalkIsNotFooledByContentOrReusedVoids) {
  TempDir dir;
  auto value = [](std::uint64_t i) {
    return i % 2 ? fake_headers(i, 200 + (i * 13) % 900) : magic_value(i, 100 + (i * 7) % 300);
  };
  constexpr std::uint64_t kFirst = 600, kN = 1400;
  {
    auto engine = StorageEngine::create(dir.db());
    ASSERT_TRUE(engine);
    for (std::uint64_t i = 0; i < kFirst; ++i) {
      ASSERT_TRUE((*engine)->store_entry(EntryType::Chunk, key_for(i), value(i)));
    }
    // Every third entry gets a newer version: its old place becomes free after a rebuild.
    for (std::uint64_t i = 0; i < kFirst; i += 3) {
      ASSERT_TRUE((*engine)->store_entry(EntryType::Chunk, key_for(i), value(i)));
    }
  }
  overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));
  auto engine = StorageEngine::open(dir.db());
  ASSERT_TRUE(engine);
  ASSERT_GT((*engine)->voids().size(), 50u);
  log::Capture cap;
  // Small chunks land in the voids (leaving remainders), the rest at the end, until the block grows.
  for (std::uint64_t i = kFirst; i < kN; ++i) {
    const Bytes v = i % 3 ? value(i) : magic_value(i, 20 + i % 40);
    ASSERT_TRUE((*engine)->store_entry(EntryType::Chunk, key_for(i), v));
  }
  ASSERT_EQ((*engine)->stats()->kv_stage, 1u);
  EXPECT_TRUE(cap.contains("Online KV block expansion complete"));
  auto check = [&](StorageEngine& e) {
    for (std::uint64_t i = 0; i < kN; ++i) {
      const Bytes v = i >= kFirst && i % 3 == 0 ? magic_value(i, 20 + i % 40) : value(i);
      auto got = e.get_entry_verified(key_for(i));
      ASSERT_TRUE(got) << i << ": " << got.error().to_string();
      ASSERT_TRUE(got->has_value()) << i;
      ASSERT_EQ((*got)->value, v) << i;
    }
  };
  check(**engine);
  engine->reset();
  overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));
  auto rebuilt = StorageEngine::open(dir.db());
  ASSERT_TRUE(rebuilt);
  check(**rebuilt);
}

TEST(Growth, RelocationEndIsTheFirstRealEntryStartBehindTheNewBlock) {
  TempDir dir;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> placed;
  std::uint64_t wal_end = 0;
  {
    auto engine = StorageEngine::create(dir.db());
    ASSERT_TRUE(engine);
    for (std::uint64_t i = 0; i < 560; ++i) {
      const Bytes v = fake_headers(i, 900 + i % 50);
      auto off = (*engine)->store_entry(EntryType::Chunk, key_for(i), v);
      ASSERT_TRUE(off);
      placed.emplace_back(*off, static_cast<std::uint32_t>(63 + 32 + v.size()));
    }
    ASSERT_EQ((*engine)->stats()->kv_stage, 0u);
    wal_end = (*engine)->stats()->append_position;
  }
  auto f = posix_file_io()->open(dir.db(), OpenMode::Read);
  ASSERT_TRUE(f);
  // Block ends placed just inside an entry's value, and one exactly at an entry start.
  for (std::size_t k : {100u, 250u, 400u, 520u}) {
    const std::uint64_t block_end = placed[k].first + 63 + 32 + 5;
    const std::uint64_t truth = placed[k + 1].first;
    EXPECT_EQ(kv_expand::find_relocation_end(**f, 66048, block_end, wal_end, {}, 63), truth) << k;
    // The first magic whose header decodes lies inside the entry: such a search cuts it in two.
    for (std::uint64_t at = block_end;; ++at) {
      Bytes four(4);
      ASSERT_TRUE((*f)->read_exact_at(at, four));
      if (get_u32(four.data()) == kEntryMagic && EntryHeader::read_from(**f, at)) {
        EXPECT_LT(at, truth) << k;
        break;
      }
    }
    EXPECT_EQ(kv_expand::find_relocation_end(**f, 66048, placed[k].first, wal_end, {}, 63), placed[k].first);
    // An entry ending fewer than 63 bytes behind the block end leaves no room for a void entry
    // there: the boundary moves one entry further.
    EXPECT_EQ(kv_expand::find_relocation_end(**f, 66048, placed[k + 1].first - 10, wal_end, {}, 63),
              placed[k + 2].first);
  }
  // A registered void is stepped over whole; garbage with no registered void is crossed by
  // finding the next entry that verifies.
  const Void free{placed[200].first, placed[200].second + placed[201].second};
  EXPECT_EQ(kv_expand::find_relocation_end(**f, 66048, placed[200].first + 1, wal_end, {free}, 63),
            placed[202].first);
  {
    auto rw = posix_file_io()->open(dir.db(), OpenMode::ReadWrite);
    ASSERT_TRUE((*rw)->write_all_at(placed[300].first, Bytes(8, 0)));
  }
  EXPECT_EQ(kv_expand::find_relocation_end(**f, 66048, placed[300].first + 1, wal_end, {}, 63), placed[301].first);
  EXPECT_EQ(kv_expand::find_relocation_end(**f, 66048, wal_end + 100, wal_end, {}, 63), wal_end);
}

TEST(Growth, PendingStageInTheHeaderExpandsOfflineAndRebuilds) {
  TempDir dir;
  constexpr std::uint64_t kN = 1200;
  {
    auto engine = StorageEngine::create(dir.db());
    ASSERT_TRUE(engine);
    store_range(**engine, 0, kN);
  }
  const std::uint8_t start = read_header(dir.db()).kv_block_stage;
  for (std::uint8_t target : {std::uint8_t(start + 1), std::uint8_t(start + 2)}) {
    edit_header(dir.db(), [&](FileHeader& h) { h.kv_pending_stage = target; });
    log::Capture cap;
    auto engine = StorageEngine::open(dir.db());
    ASSERT_TRUE(engine) << engine.error().to_string();
    std::vector<std::string> seen;
    for (const auto& r : cap.records()) seen.push_back(r.message);
    auto pos = [&](std::string_view m) {
      for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].starts_with(m)) return i;
      }
      return seen.size();
    };
    const auto detected = pos("Pending KV block expansion detected — expanding before opening");
    const auto expanded = pos("KV block expanded successfully — will rebuild KV index");
    const auto rebuilding = pos("Rebuilding KV index after block expansion...");
    const auto complete = pos("KV rebuild complete: ");
    ASSERT_LT(detected, expanded);
    ASSERT_LT(expanded, rebuilding);
    ASSERT_LT(rebuilding, complete);
    ASSERT_LT(complete, seen.size());
    EXPECT_FALSE(cap.contains("Dirty startup"));
    EXPECT_EQ((*engine)->stats()->kv_stage, target);
    const FileHeader h = *(*engine)->header();
    EXPECT_EQ(h.kv_block_length, kv_stages::block_size(target));
    EXPECT_EQ(h.kv_pending_stage, 0);
    EXPECT_EQ(h.kv_expansion_in_progress, 0);
    expect_all(**engine, kN);
    store_range(**engine, kN, kN + 10);
    expect_all(**engine, kN + 10);
  }
}

TEST(Growth, OfflineMoveOfATenByteLog) {
  TempDir dir;
  { ASSERT_TRUE(StorageEngine::create(dir.db())); }
  const Bytes log = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  overwrite(dir.db(), 66048, log);
  edit_header(dir.db(), [](FileHeader& h) { h.hot_tail_offset = 66058; });
  const std::uint64_t old_size = db_file_size(dir.db());

  auto r = kv_expand::expand_block(*posix_file_io(), dir.db(), 1);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->block_size, 524288u);
  EXPECT_EQ(r->stage, 1);
  EXPECT_EQ(r->delta, 458752u);

  auto f = posix_file_io()->open(dir.db(), OpenMode::Read);
  Bytes block(524288);
  ASSERT_TRUE((*f)->read_exact_at(512, block));
  EXPECT_EQ(std::count(block.begin(), block.end(), 0), 524288);
  Bytes moved(10);
  ASSERT_TRUE((*f)->read_exact_at(524800, moved));
  EXPECT_EQ(moved, log);
  // Everything behind the recorded log end moved too (it may hold entries the header missed).
  EXPECT_EQ(db_file_size(dir.db()), old_size + 458752);
  const FileHeader h = read_header(dir.db());
  EXPECT_EQ(h.kv_block_length, 524288u);
  EXPECT_EQ(h.kv_block_stage, 1);
  EXPECT_EQ(h.kv_pending_stage, 0);
  EXPECT_EQ(h.hot_tail_offset, 66058u + 458752u);
  EXPECT_FALSE(kv_expand::move_in_progress(h));

  // A target no larger than the block writes nothing.
  const FileHeader before = read_header(dir.db());
  auto same = kv_expand::expand_block(*posix_file_io(), dir.db(), 1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->delta, 0u);
  EXPECT_EQ(same->block_size, 524288u);
  EXPECT_EQ(read_header(dir.db()), before);
}

// Interrupts the offline move at each write it makes (every write after the N-th fails, as if
// the process died there), then opens normally: the move resumes and nothing is lost.
TEST(Growth, InterruptedOfflineMoveResumesFromItsWatermark) {
  TempDir dir;
  // About 1.4 MiB of log at stage 0: the move to stage 1 (448 KiB further) takes several pieces.
  constexpr std::uint64_t kN = 1000;
  constexpr std::size_t kBase = 1000;
  const auto base = dir.path() / "base.ymradb";
  {
    auto engine = StorageEngine::create(base);
    ASSERT_TRUE(engine);
    store_range(**engine, 0, kN, kBase);
    ASSERT_EQ((*engine)->stats()->kv_stage, 0u);
  }
  edit_header(base, [](FileHeader& h) { h.kv_pending_stage = 1; });

  // Count the writes of a whole offline expansion.
  auto counting = std::make_shared<FaultyFileIo>();
  {
    const auto probe = dir.path() / "probe.ymradb";
    std::filesystem::copy_file(base, probe);
    ASSERT_TRUE(kv_expand::expand_block(*counting, probe, 1));
  }
  const std::uint64_t writes = counting->writes();
  ASSERT_GT(writes, 6u);

  std::uint64_t refusals = 0;
  for (std::uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    const auto db = dir.path() / ("cut-" + std::to_string(n) + ".ymradb");
    std::filesystem::copy_file(base, db);
    auto faulty = std::make_shared<FaultyFileIo>();
    faulty->fail_write(n, true);
    auto cut = kv_expand::expand_block(*faulty, db, 1);
    ASSERT_FALSE(cut);
    // An open whose resumed growth fails again never opens the old layout over a moved log.
    faulty->fail_write(1, true);
    {
      auto refused = StorageEngine::open(db, EngineOptions{faulty, nullptr});
      if (refused) {
        EXPECT_FALSE(kv_expand::move_in_progress(read_header(db)));
      } else {
        ++refusals;
      }
    }

    auto engine = StorageEngine::open(db);
    ASSERT_TRUE(engine) << engine.error().to_string();
    EXPECT_EQ((*engine)->stats()->kv_stage, 1u);
    expect_all(**engine, kN, kBase);
    engine->reset();
    std::filesystem::remove(db);
  }
  EXPECT_GT(refusals, writes / 2);
}

}  // namespace
}  // namespace ymradb::engine

namespace ymradb::engine {
namespace {

using namespace testing;

// A stage 9 block (8 GiB, laid out sparse) whose page overflows: the growth is refused with the
// exact text and every slot stays findable, then and after a reopen.
TEST(Growth, OverflowAtStageNineKeepsEverySlot) {
  TempDir dir;
  const std::uint64_t block = kv_stages::block_size(9);
  const std::uint64_t hot = 512 + block;
  {
    ASSERT_TRUE(StorageEngine::create(dir.db()));
  }
  {
    auto f = posix_file_io()->open(dir.db(), OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->set_length(512));  // drop the stage 0 block; the new one reads as zeros
    ASSERT_TRUE(write_hot_tail(**f, hot, HotTail{}, 32));
  }
  edit_header(dir.db(), [&](FileHeader& h) {
    h.kv_block_length = block;
    h.kv_block_stage = 9;
    h.hot_tail_offset = hot;
  });

  // 40 keys that share their first 8 bytes fall into one bucket page of 32 slots.
  auto key = [](std::uint64_t i) {
    Bytes k = key_for(i);
    for (int b = 0; b < 8; ++b) k[b] = 0x77;
    return k;
  };
  {
    auto engine = StorageEngine::open(dir.db());
    ASSERT_TRUE(engine) << engine.error().to_string();
    for (std::uint64_t i = 0; i < 40; ++i) {
      ASSERT_TRUE((*engine)->store_entry(EntryType::Chunk, key(i), plain_value(i, 50)));
    }
    log::Capture cap;
    (*engine)->shutdown();
    EXPECT_TRUE(cap.contains("KV store at maximum stage — cannot resize further"));
    for (std::uint64_t i = 0; i < 40; ++i) EXPECT_TRUE((*engine)->has_entry(key(i))) << i;
  }
  auto engine = StorageEngine::open(dir.db());
  ASSERT_TRUE(engine) << engine.error().to_string();
  for (std::uint64_t i = 0; i < 40; ++i) {
    auto got = (*engine)->get_entry_verified(key(i));
    ASSERT_TRUE(got && got->has_value()) << i;
    EXPECT_EQ((*got)->value, plain_value(i, 50));
  }
}

}  // namespace
}  // namespace ymradb::engine

namespace ymradb::engine {
namespace {

using namespace testing;

// The log ends 20 bytes behind the new block end, inside an entry: too close for a void entry
// there, so the copy starts a void entry's length further and the grown log still scans cleanly.
TEST(Growth, LogEndingJustBehindTheNewBlockEnd) {
  TempDir dir;
  const std::uint64_t new_kv_end = 512 + kv_stages::block_size(1);
  std::vector<Bytes> values;
  auto engine = StorageEngine::create(dir.db());
  ASSERT_TRUE(engine);
  auto& e = **engine;
  while (e.stats()->append_position < new_kv_end - 3000) {
    values.push_back(magic_value(values.size(), 900));
    ASSERT_TRUE(e.store_entry(EntryType::Chunk, key_for(values.size() - 1), values.back()));
  }
  const std::uint64_t at = e.stats()->append_position;
  values.push_back(magic_value(values.size(), new_kv_end + 20 - at - 95));
  ASSERT_TRUE(e.store_entry(EntryType::Chunk, key_for(values.size() - 1), values.back()));
  ASSERT_EQ(e.stats()->append_position, new_kv_end + 20);
  ASSERT_EQ(e.stats()->kv_stage, 0u);

  ASSERT_TRUE(e.expand_kv_online(1));
  EXPECT_EQ(e.stats()->kv_stage, 1u);
  auto check = [&](StorageEngine& x) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto got = x.get_entry_verified(key_for(i));
      ASSERT_TRUE(got && got->has_value()) << i;
      ASSERT_EQ((*got)->value, values[i]) << i;
    }
  };
  check(e);
  engine->reset();
  overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(4, 0));
  log::Capture cap;
  auto again = StorageEngine::open(dir.db());
  ASSERT_TRUE(again);
  EXPECT_FALSE(cap.contains("Skipping corrupt entry during KV rebuild"));
  check(**again);
}

}  // namespace
}  // namespace ymradb::engine
