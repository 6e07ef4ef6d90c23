// The KV store alone: overflow handling, deleted slots, snapshot isolation, masking at open.
#include <gtest/gtest.h>

#include "tests/ymradb/engine/test_util.h"
#include "ymradb/storage/disk_kv_store.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {
namespace {

using testing::TempDir;

// A hash whose leading 8 bytes are zero lands in bucket 0 at every stage.
KVEntry bucket0_slot(int i, std::uint64_t offset = 70000) {
  Bytes h(32, 0);
  h[30] = static_cast<std::uint8_t>(i >> 8);
  h[31] = static_cast<std::uint8_t>(i);
  return KVEntry{SlotHash(h), 1, offset + static_cast<std::uint64_t>(i) * 100, 100};
}

class KVStore : public ::testing::Test {
 protected:
  std::unique_ptr<FileHandle> file() {
    auto f = posix_file_io()->open(path, OpenMode::CreateOrOpen);
    EXPECT_TRUE(f);
    return std::move(*f);
  }
  std::unique_ptr<DiskKVStore> fresh() {
    auto s = DiskKVStore::create(file(), 1, 512, 0, 66048);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  TempDir dir;
  std::filesystem::path path = dir.file("kv.db");
};

TEST_F(KVStore, OverflowSlotsStayFindableWhileTheBlockWaitsToGrow) {
  auto s = fresh();
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(s->insert(bucket0_slot(i)));
  log::Capture cap;
  ASSERT_TRUE(s->flush());
  EXPECT_EQ(s->pending_expansion(), std::optional<std::uint64_t>(1));
  EXPECT_TRUE(cap.contains("KV block expansion needed: stage 1 requires 523450B, current block is 65536B"));
  EXPECT_EQ(s->hot_buffer_len(), 1u);
  auto snap = s->snapshot_cell()->load();
  for (int i = 0; i < 33; ++i) EXPECT_TRUE(DiskKVStore::get(*snap, bucket0_slot(i).hash.view())) << i;
  // The waiting slot is in the hot tail too, so it survives a restart.
  auto f = posix_file_io()->open(path, OpenMode::Read);
  auto tail = load_hot_tail(**f, 66048, 32);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->writes.size(), 1u);
}

TEST_F(KVStore, APageRewriteKeepsSlotsItHasNoRoomFor) {
  auto s = fresh();
  std::vector<KVEntry> many;
  for (int i = 0; i < 40; ++i) many.push_back(bucket0_slot(i));
  s->bulk_insert(many);
  ASSERT_TRUE(s->rewrite_pages());
  EXPECT_EQ(s->hot_buffer_len(), 8u);
  s->publish_snapshot();
  auto snap = s->snapshot_cell()->load();
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(DiskKVStore::get(*snap, bucket0_slot(i).hash.view())) << i;
  // A later flush takes them through the overflow path, which asks for growth.
  ASSERT_TRUE(s->flush());
  EXPECT_EQ(s->pending_expansion(), std::optional<std::uint64_t>(1));
}

TEST_F(KVStore, DeletedSlotsAndFlags) {
  auto s = fresh();
  const KVEntry e = bucket0_slot(1);
  ASSERT_TRUE(s->insert(e));
  ASSERT_TRUE(s->flush());  // now only in its page
  EXPECT_TRUE(s->set_entry_flags(e.hash.view(), kDeletedFlag));
  auto snap = s->snapshot_cell()->load();
  EXPECT_FALSE(DiskKVStore::get(*snap, e.hash.view()));
  auto any = DiskKVStore::get_including_deleted(*snap, e.hash.view());
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->deleted());
  EXPECT_EQ(any->kv_kind(), 1);
  EXPECT_TRUE(snap->entries_of_kind(1).empty());
  EXPECT_FALSE(s->set_entry_flags(e.hash.view(), kDeletedFlag));
  EXPECT_FALSE(s->set_entry_flags(bucket0_slot(99).hash.view(), kDeletedFlag));
}

// The counts of one pass agree with each kind's slots: a deleted slot, a page slot a hot one
// overrides (here with another kind) and the kinds not asked are not counted.
TEST_F(KVStore, LiveCountsAgreeWithEachKindsSlots) {
  auto s = fresh();
  const std::uint8_t kinds[] = {0, 4, 7, 9, 1};
  auto slot = [&](int i, std::uint8_t kind) {
    KVEntry e = bucket0_slot(i);
    e.kind = kind;
    return e;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s->insert(slot(i, kinds[i % 5])));
  ASSERT_TRUE(s->flush());                                                 // in the page now
  EXPECT_TRUE(s->set_entry_flags(bucket0_slot(0).hash.view(), kDeletedFlag));  // a kind 0 gone
  ASSERT_TRUE(s->insert(slot(2, 0)));   // a kind 7 in the page, now kind 0 in the hot buffer
  ASSERT_TRUE(s->insert(slot(40, 9)));  // only in the hot buffer
  auto snap = s->snapshot_cell()->load();
  const auto counts = snap->live_counts({0, 4, 7, 9});
  const std::uint64_t expected[16] = {4, 0, 0, 0, 4, 0, 0, 3, 0, 5};
  for (std::uint8_t k = 0; k < 16; ++k) {
    EXPECT_EQ(counts[k], expected[k]) << int(k);
    if (k != 1) {
      EXPECT_EQ(counts[k], snap->entries_of_kind(k).size()) << int(k);
    }
  }
}

TEST_F(KVStore, PublishedSnapshotsNeverChange) {
  auto s = fresh();
  ASSERT_TRUE(s->insert(bucket0_slot(1)));
  auto before = s->snapshot_cell()->load();
  for (int i = 2; i < 600; ++i) {  // crosses a flush
    KVEntry e = bucket0_slot(i);
    e.hash = SlotHash(testing::key_of(std::to_string(i)));
    ASSERT_TRUE(s->insert(e));
  }
  KVEntry changed = bucket0_slot(1);
  changed.offset = 1;
  ASSERT_TRUE(s->insert(changed));
  EXPECT_EQ(DiskKVStore::get(*before, bucket0_slot(1).hash.view())->offset, bucket0_slot(1).offset);
  EXPECT_EQ(before->entries_of_kind(1).size(), 1u);
  auto after = s->snapshot_cell()->load();
  EXPECT_EQ(DiskKVStore::get(*after, bucket0_slot(1).hash.view())->offset, 1u);
  EXPECT_EQ(after->entries_of_kind(1).size(), 599u);
}

TEST_F(KVStore, OpenMasksSlotsUnderFreedRegionsAndPrefersLiveDuplicates) {
  {
    auto s = fresh();
  }
  KVEntry dead = bucket0_slot(1);
  dead.kind |= kDeletedFlag;
  KVEntry live = bucket0_slot(1);
  live.offset = 90000;
  const KVEntry touching = bucket0_slot(2, 80000);  // [80200, 80300): ends where the void starts
  const KVEntry overlapping = bucket0_slot(3, 80000);  // [80300, 80400) overlaps by a byte
  auto f = file();
  ASSERT_TRUE(f->write_all_at(512, KVPage::serialize({dead, live, touching, overlapping}, 32)));
  auto s = DiskKVStore::open(file(), 1, 512, 0, 200000, {}, {Void{80300, 1}}, 1);
  ASSERT_TRUE(s);
  auto snap = (*s)->snapshot_cell()->load();
  EXPECT_EQ(DiskKVStore::get(*snap, live.hash.view())->offset, 90000u);
  EXPECT_TRUE(DiskKVStore::lookup_in_page(*snap, live.hash.view(), true)->deleted());
  EXPECT_TRUE(DiskKVStore::get(*snap, touching.hash.view()));
  EXPECT_FALSE(DiskKVStore::get(*snap, overlapping.hash.view()));
  EXPECT_EQ((*s)->entry_count(), 4u - 1u);
  EXPECT_EQ(DiskKVStore::open(file(), 1, 512, 0, 200000, {}, {}, 2).error(), EngineError::invalid_entry_version(2));
}

// A block of many read runs: a stale slot in the last page is masked, a damaged page in between
// makes the open dirty once, and the slots of the first page stand.
TEST_F(KVStore, OpenMasksAndChecksThePagesOfEveryRunOfALargeBlock) {
  std::uint64_t buckets = 0;
  {
    auto s = DiskKVStore::create(file(), 1, 512, 3, 200000);
    ASSERT_TRUE(s);
    buckets = (*s)->bucket_count();
  }
  const std::uint64_t p = page_size(32);
  auto last_bucket_slot = [](int i, std::uint64_t offset) {
    Bytes h(32, 0xFF);
    h[31] = static_cast<std::uint8_t>(i);
    return KVEntry{SlotHash(h), 1, offset, 100};
  };
  const KVEntry first = bucket0_slot(1), live = last_bucket_slot(1, 90000), stale = last_bucket_slot(2, 80250);
  auto f = file();
  ASSERT_TRUE(f->write_all_at(512, KVPage::serialize({first}, 32)));
  ASSERT_TRUE(f->write_all_at(512 + (buckets - 1) * p, KVPage::serialize({live, stale}, 32)));
  Bytes damaged = KVPage::serialize({bucket0_slot(2)}, 32);
  damaged[20] ^= 1;
  ASSERT_TRUE(f->write_all_at(512 + (buckets / 2) * p, damaged));

  log::Capture cap;
  auto s = DiskKVStore::open(file(), 1, 512, 3, 200000, {}, {Void{80300, 1}}, 1);
  ASSERT_TRUE(s);
  auto snap = (*s)->snapshot_cell()->load();
  EXPECT_TRUE(DiskKVStore::get(*snap, first.hash.view()));
  EXPECT_TRUE(DiskKVStore::get(*snap, live.hash.view()));
  EXPECT_FALSE(DiskKVStore::get(*snap, stale.hash.view()));
  EXPECT_EQ((*s)->entry_count(), 4u - 1u) << "every slot a page header announces, less the masked one";
  EXPECT_TRUE((*s)->dirty());
  EXPECT_EQ(cap.find("KV bucket page failed CRC on open").size(), 1u);
}

// A slot whose hash the store files in bucket `b`: searched among hashes of numbered keys.
KVEntry slot_in_bucket(const DiskKVStore& s, std::uint64_t b, int* n) {
  for (;; ++*n) {
    KVEntry e{SlotHash(testing::key_of("slot " + std::to_string(*n))), 1, 70000 + 100 * std::uint64_t(*n), 100};
    if (s.bucket_of(e.hash.view()) == b) {
      ++*n;
      return e;
    }
  }
}

TEST_F(KVStore, AFlushLeavesThePagesBetweenThoseItWritesAsTheyWere) {
  auto s = fresh();
  const std::uint64_t p = page_size(32);
  // Pages 3 to 5 hold bytes the store has not written: a page of other slots, a damaged page and
  // zeros. A flush that writes pages 2 and 6 in one go must carry them over unchanged.
  int n = 0;
  Bytes between = KVPage::serialize({slot_in_bucket(*s, 3, &n)}, 32);
  between.resize(3 * p, 0);
  std::fill(between.begin() + p, between.begin() + p + 40, 0xA5);
  ASSERT_TRUE(s->file().write_all_at(512 + 3 * p, between));
  const KVEntry low = slot_in_bucket(*s, 2, &n), high = slot_in_bucket(*s, 6, &n);
  ASSERT_TRUE(s->insert(low));
  ASSERT_TRUE(s->insert(high));
  ASSERT_TRUE(s->flush());

  Bytes pages(5 * p);
  ASSERT_TRUE(s->file().read_exact_at(512 + 2 * p, pages));
  EXPECT_TRUE(std::equal(between.begin(), between.end(), pages.begin() + p));
  for (auto [at, e] : {std::pair{0, low}, std::pair{4, high}}) {
    auto slots = KVPage::parse(ByteView(pages).subspan(at * p, p), 32);
    ASSERT_TRUE(slots) << at;
    EXPECT_EQ(*slots, std::vector<KVEntry>{e});
  }
}

// Counts the bytes written through a file, the rest passed on.
class CountingFile final : public FileHandle {
 public:
  CountingFile(std::unique_ptr<FileHandle> inner, std::shared_ptr<std::uint64_t> written)
      : inner_(std::move(inner)), written_(std::move(written)) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return inner_->read_at(offset, buf);
  }
  Result<void> write_all_at(std::uint64_t offset, ByteView data) override {
    *written_ += data.size();
    return inner_->write_all_at(offset, data);
  }
  Result<void> sync() override { return inner_->sync(); }
  Result<std::uint64_t> length() override { return inner_->length(); }
  Result<void> set_length(std::uint64_t len) override { return inner_->set_length(len); }
  Result<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

 private:
  std::unique_ptr<FileHandle> inner_;
  std::shared_ptr<std::uint64_t> written_;
};

TEST_F(KVStore, ASparseFlushWritesLittleMoreThanThePagesItChanges) {
  auto written = std::make_shared<std::uint64_t>(0);
  auto s = DiskKVStore::create(std::make_unique<CountingFile>(file(), written), 1, 512, 0, 66048);
  ASSERT_TRUE(s);
  const std::uint64_t p = page_size(32);
  // One slot every ninth page, as a large index flushes: each commit syncs what a flush wrote, so
  // the untouched pages between them must not all be written back.
  const std::vector<std::uint64_t> buckets = {0, 9, 18, 27};
  ASSERT_GT((*s)->bucket_count(), buckets.back());
  int n = 0;
  std::vector<KVEntry> slots;
  for (std::uint64_t b : buckets) {
    slots.push_back(slot_in_bucket(**s, b, &n));
    ASSERT_TRUE((*s)->insert(slots.back()));
  }
  *written = 0;
  ASSERT_TRUE((*s)->flush());
  // The changed pages, at most two untouched pages per changed one, and the emptied hot tail.
  EXPECT_LE(*written, 3 * buckets.size() * p + 64);
  auto snap = (*s)->snapshot_cell()->load();
  for (const KVEntry& e : slots) EXPECT_EQ(DiskKVStore::get(*snap, e.hash.view()), e);
}

TEST_F(KVStore, ALargeBlockGathersMoreSlotsBeforeAFlushAndItsHotTailHoldsThemAll) {
  const std::uint64_t block = 4194304;  // stage 2; stage 3 is eight times larger
  std::vector<KVEntry> written;
  {
    auto s = DiskKVStore::create(file(), 1, 512, 3, 512 + 8 * block);
    ASSERT_TRUE(s);
    // Four hot-tail rewrites' worth, all still in the hot buffer; the last rewrite holds them all.
    const std::size_t n = 4 * DiskKVStore::kHotLimit;
    ASSERT_GT((*s)->flush_limit(), n);
    for (std::size_t i = 0; i < n; ++i) {
      KVEntry e{SlotHash(testing::key_of("many " + std::to_string(i))), 1, 70000 + 100 * i, 100};
      ASSERT_TRUE((*s)->insert(e));
      written.push_back(e);
    }
    EXPECT_EQ((*s)->hot_buffer_len(), n);
    (*s)->abandon();  // a crash: nothing more is written
  }
  auto f = posix_file_io()->open(path, OpenMode::Read);
  auto tail = load_hot_tail(**f, 512 + 8 * block, 32);
  ASSERT_TRUE(tail);
  auto s = DiskKVStore::open(file(), 1, 512, 3, 512 + 8 * block, tail->writes, {}, 1);
  ASSERT_TRUE(s);
  auto snap = (*s)->snapshot_cell()->load();
  for (const auto& e : written) ASSERT_EQ(DiskKVStore::get(*snap, e.hash.view()), e);
}

// A commit writes its pages without the engine's locks while stores go on filing slots: a slot
// written again meanwhile keeps its newer place, and a flush falling due meanwhile does not write
// pages of its own that the commit's older ones would then overwrite.
TEST_F(KVStore, SlotsFiledWhileACommitWritesItsPagesKeepTheirNewestPlace) {
  const std::uint64_t tail_at = 512 + 524288;  // behind a stage 1 block
  auto s = DiskKVStore::create(file(), 1, 512, 1, tail_at);
  ASSERT_TRUE(s);
  (*s)->set_header_bounds(0, false);  // no header names a hot tail here: no ordered syncs
  auto slot = [](std::string_view name, std::uint64_t i) {
    return KVEntry{SlotHash(testing::key_of(std::string(name) + std::to_string(i))), 1, 70000 + 100 * i, 100};
  };
  std::vector<KVEntry> newest;
  for (std::uint64_t i = 0; i < DiskKVStore::kCommitHotLimit; ++i) {
    newest.push_back(slot("commit ", i));
    ASSERT_TRUE((*s)->insert(newest.back()));
  }
  auto flush = (*s)->start_page_flush();
  ASSERT_TRUE(flush);
  newest[0].offset = 1;
  ASSERT_TRUE((*s)->insert(newest[0]));
  const std::size_t later = (*s)->flush_limit();
  for (std::uint64_t i = 0; i < later; ++i) {
    newest.push_back(slot("later ", i));
    ASSERT_TRUE((*s)->insert(newest.back()));
  }
  ASSERT_TRUE((*s)->write_page_flush(*flush));
  (*s)->finish_page_flush(*flush);
  EXPECT_EQ((*s)->hot_buffer_len(), later + 1);
  ASSERT_TRUE((*s)->force_hot_tail_flush(true));
  auto snap = (*s)->snapshot_cell()->load();
  for (const auto& e : newest) ASSERT_EQ(DiskKVStore::get(*snap, e.hash.view()), e);
  (*s)->abandon();  // nothing more is written

  // Opened again from the pages and the hot tail.
  auto f = posix_file_io()->open(path, OpenMode::Read);
  auto tail = load_hot_tail(**f, tail_at, 32);
  ASSERT_TRUE(tail);
  auto again = DiskKVStore::open(file(), 1, 512, 1, tail_at, tail->writes, {}, 1);
  ASSERT_TRUE(again);
  snap = (*again)->snapshot_cell()->load();
  for (const auto& e : newest) ASSERT_EQ(DiskKVStore::get(*snap, e.hash.view()), e);
}

}  // namespace
}  // namespace ymradb::engine
