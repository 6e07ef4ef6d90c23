// Partitioning scanned log entries into index slots by bucket, and the gap scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "ymradb/index/nvt.h"
#include "ymradb/index/scalar_converter.h"
#include "ymradb/storage/recovery.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine {
namespace {

using storage_engine::BucketOf;
using storage_engine::SlotPartition;

Bytes key_of(std::string_view s) {
  auto h = util::blake3(s);
  return Bytes(h.begin(), h.end());
}

ScannedSlot slot(Bytes key, std::uint64_t offset, std::int64_t ts, std::uint8_t kind = 1, std::uint32_t vlen = 10) {
  return ScannedSlot{SlotHash(key), offset, ts, vlen, 63 + static_cast<std::uint32_t>(key.size()) + vlen, kind};
}

BucketOf hashed_buckets(std::uint64_t n) {
  auto nvt = std::make_shared<index::NVT>(std::make_unique<index::HashConverter>(), n);
  return [nvt](ByteView key) { return nvt->bucket_of(key); };
}

bool key_less(const KVEntry& a, const KVEntry& b) {
  const auto x = a.hash.view(), y = b.hash.view();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// The partition's winners as index slots, sorted by key; checks on the way that every winner sits
// in its own bucket and that the buckets' winners are in key order with no key twice.
std::vector<KVEntry> flatten(const std::vector<ScannedSlot>& slots, const SlotPartition& p, const BucketOf& bucket_of) {
  std::vector<KVEntry> out;
  for (std::uint64_t b = 0; b < p.bucket_count(); ++b) {
    std::vector<KVEntry> bucket;
    for (std::uint32_t k = 0; k < p.winners[b]; ++k) {
      const std::uint32_t i = p.ranked[p.first[b] + k].index;
      EXPECT_EQ(std::min(bucket_of(slots[i].key.view()), p.bucket_count() - 1), b);
      EXPECT_NE(p.state[i], SlotPartition::kSuperseded);
      bucket.push_back(p.entry(slots[i], i));
    }
    EXPECT_TRUE(std::is_sorted(bucket.begin(), bucket.end(), key_less)) << "bucket " << b;
    EXPECT_EQ(std::adjacent_find(bucket.begin(), bucket.end(),
                                 [](const KVEntry& a, const KVEntry& c) { return a.hash == c.hash; }),
              bucket.end())
        << "bucket " << b;
    out.insert(out.end(), bucket.begin(), bucket.end());
  }
  std::sort(out.begin(), out.end(), key_less);
  EXPECT_EQ(out.size(), p.winner_count);
  return out;
}

Result<std::vector<KVEntry>> rebuilt(const std::vector<ScannedSlot>& slots, std::uint16_t hash_algorithm,
                                     const std::vector<DeletionReplay>& deletions, std::uint64_t buckets = 45) {
  const BucketOf bucket_of = hashed_buckets(buckets);
  auto p = storage_engine::partition_scanned_entries(slots, hash_algorithm, deletions, buckets, bucket_of);
  if (!p) return fail(std::move(p.error()));
  return flatten(slots, *p, bucket_of);
}

const KVEntry* find(const std::vector<KVEntry>& v, const Bytes& key) {
  for (const auto& e : v) {
    if (e.hash.equals(key)) return &e;
  }
  return nullptr;
}

// The collapse as it was done before partitioning, one map over every key: a later slot of a key
// replaces the one kept when it is newer (at equal times: later in the file), except that an empty
// directory listing never replaces a non-empty one; then each deletion marks the kept version of
// its four keys when that is older.
std::vector<KVEntry> reference_collapse(const std::vector<ScannedSlot>& slots,
                                        const std::vector<DeletionReplay>& deletions) {
  auto supersedes = [](const ScannedSlot& n, const ScannedSlot& e) {
    if (n.kind == 2 && e.kind == 2 && (n.value_length == 0) != (e.value_length == 0)) return e.value_length == 0;
    return e.timestamp < n.timestamp || (e.timestamp == n.timestamp && e.offset < n.offset);
  };
  auto text = [](ByteView b) { return std::string(b.begin(), b.end()); };
  std::map<std::string, std::size_t> winner;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto [it, fresh] = winner.try_emplace(text(slots[i].key.view()), i);
    if (!fresh && supersedes(slots[i], slots[it->second])) it->second = i;
  }
  std::map<std::string, bool> deleted;
  for (const auto& d : deletions) {
    const std::string path = path_utils::normalize_path(d.path);
    for (const Bytes& key : {*directory_ops::file_path_hash(path, 1), *directory_ops::directory_path_hash(path, 1),
                             *directory_ops::symlink_path_hash(path, 1), key_of(d.path)}) {
      auto it = winner.find(text(key));
      if (it == winner.end()) continue;
      const ScannedSlot& s = slots[it->second];
      if (s.timestamp < d.timestamp || (s.timestamp == d.timestamp && s.offset < d.offset)) deleted[it->first] = true;
    }
  }
  std::vector<KVEntry> out;
  for (const auto& [key, i] : winner) {
    const ScannedSlot& s = slots[i];
    out.push_back(KVEntry{s.key, deleted.contains(key) ? std::uint8_t((s.kind & 0x0F) | kDeletedFlag) : s.kind,
                          s.offset, s.length});
  }
  return out;
}

TEST(Partition, NewestVersionWinsAndEqualTimesGoToTheLaterOffset) {
  const Bytes a = key_of("a"), b = key_of("b");
  std::vector<ScannedSlot> slots = {slot(a, 1000, 5), slot(a, 2000, 4), slot(b, 3000, 7), slot(b, 4000, 7)};
  auto out = rebuilt(slots, 1, {});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(find(*out, a)->offset, 1000u);
  EXPECT_EQ(find(*out, b)->offset, 4000u);
}

TEST(Partition, EmptyDirectoryListingNeverReplacesANonEmptyOne) {
  const Bytes d = key_of("dir"), e = key_of("dir2");
  std::vector<ScannedSlot> slots = {slot(d, 100, 1, 2, 40), slot(d, 200, 9, 2, 0),   // newer but empty: loses
                                    slot(e, 300, 9, 2, 0), slot(e, 400, 1, 2, 40)};  // older but full: wins
  auto out = rebuilt(slots, 1, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(find(*out, d)->offset, 100u);
  EXPECT_EQ(find(*out, e)->offset, 400u);
}

TEST(Partition, DeletionsMarkOnlyOlderVersionsOfEveryKeyOfThePath) {
  auto file_key = *directory_ops::file_path_hash("/docs/a.txt", 1);
  auto dir_key = *directory_ops::directory_path_hash("/docs/a.txt", 1);
  auto recreated = *directory_ops::file_path_hash("/docs/b.txt", 1);
  const Bytes plain = key_of("//docs/./a.txt");
  std::vector<ScannedSlot> slots = {slot(file_key, 100, 10, 1), slot(dir_key, 200, 11, 2),
                                    slot(recreated, 300, 30, 1), slot(plain, 400, 12, 0)};
  std::vector<DeletionReplay> dels = {{"//docs/./a.txt", 20, 500}, {"/docs/b.txt", 20, 600}};
  auto out = rebuilt(slots, 1, dels);
  ASSERT_TRUE(out);
  EXPECT_EQ(find(*out, file_key)->kind, 0x21);
  EXPECT_EQ(find(*out, dir_key)->kind, 0x22);
  EXPECT_EQ(find(*out, plain)->kind, 0x20) << "the raw path digest is matched without normalising";
  EXPECT_EQ(find(*out, recreated)->kind, 0x01) << "a path stored again after its deletion stays live";
}

TEST(Partition, OtherHashAlgorithmsFailOnlyWhenADeletionNeedsAKey) {
  EXPECT_TRUE(rebuilt({slot(key_of("x"), 1, 1)}, 2, {}));
  auto r = rebuilt({}, 2, {{"/x", 1, 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid hash algorithm: 0x0002");
}

// A random log against the reference collapse: many keys written repeatedly, often at equal
// times, directory listings empty and not, deletions of some paths (older and newer than the
// versions they meet), keys of odd lengths sharing their first bytes, and one crowded bucket.
TEST(Partition, RandomLogGivesExactlyTheSlotsOfTheReferenceCollapse) {
  std::mt19937_64 rng(38);
  std::vector<Bytes> keys;
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) {
    paths.push_back("/dir" + std::to_string(i % 40) + "/file" + std::to_string(i));
    const std::string path = path_utils::normalize_path(paths.back());
    keys.push_back(*directory_ops::file_path_hash(path, 1));
    keys.push_back(*directory_ops::directory_path_hash(path, 1));
    if (i % 5 == 0) keys.push_back(*directory_ops::symlink_path_hash(path, 1));
    if (i % 7 == 0) keys.push_back(key_of(paths.back()));
  }
  for (std::size_t len : {0, 1, 3, 7, 8, 9, 31, 32, 33, 64}) {
    keys.push_back(Bytes(len, 0xAB));  // equal prefixes, lengths apart
  }
  const std::size_t distinct = keys.size();

  for (const std::size_t count : {std::size_t{20'000}, std::size_t{90'000}}) {
    std::vector<ScannedSlot> slots;
    std::vector<DeletionReplay> deletions;
    std::uint64_t offset = 66048;
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes& key = keys[rng() % distinct];
      const std::int64_t ts = static_cast<std::int64_t>(rng() % 64);  // many equal times
      const std::uint8_t kind = static_cast<std::uint8_t>(rng() % 3);
      const std::uint32_t vlen = kind == 2 && rng() % 2 ? 0 : static_cast<std::uint32_t>(rng() % 300);
      slots.push_back(slot(key, offset, ts, kind, vlen));
      offset += slots.back().length;
      if (rng() % 50 == 0) {
        deletions.push_back({paths[rng() % paths.size()], static_cast<std::int64_t>(rng() % 64), offset});
        offset += 120;
      }
    }
    const std::vector<KVEntry> expected = reference_collapse(slots, deletions);
    ASSERT_GT(std::count_if(expected.begin(), expected.end(), [](const KVEntry& e) { return e.deleted(); }), 100);

    // Hashed buckets of several sizes, and one where most keys crowd into bucket 0.
    struct Layout {
      const char* name;
      std::uint64_t buckets;
      BucketOf bucket_of;
    };
    const BucketOf hashed = hashed_buckets(500);
    const std::vector<Layout> layouts = {
        {"one bucket", 1, hashed_buckets(1)},
        {"45 buckets", 45, hashed_buckets(45)},
        {"4096 buckets", 4096, hashed_buckets(4096)},
        {"crowded bucket 0", 500, [hashed](ByteView k) { return k.empty() || k[0] < 0xC0 ? 0 : hashed(k); }},
    };
    for (const auto& layout : layouts) {
      SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(count) + " slots");
      auto p = storage_engine::partition_scanned_entries(slots, 1, deletions, layout.buckets, layout.bucket_of);
      ASSERT_TRUE(p) << p.error().to_string();
      EXPECT_EQ(flatten(slots, *p, layout.bucket_of), expected);

      // The live slots are every winner not deleted, in scan order, and the gap scan over them
      // finds what the scan of a list finds (the region cuts some of them off at both ends).
      std::vector<std::pair<std::uint64_t, std::uint32_t>> live;
      for (const auto& e : expected) {
        if (!e.deleted()) live.emplace_back(e.offset, e.length);
      }
      std::sort(live.begin(), live.end());
      const storage_engine::RebuiltSlots rebuilt{slots, p->state};
      EXPECT_EQ(storage_engine::live_ranges(rebuilt), live);
      const std::uint64_t wal_start = 66048 + 20'000, wal_end = offset - 20'000;
      const auto from_list = recovery::gap_scan(live, wal_start, wal_end);
      const auto from_slots = recovery::gap_scan(rebuilt, wal_start, wal_end);
      EXPECT_GT(from_list.voids.size(), 100u);
      EXPECT_GT(from_list.outside.size(), 10u);
      EXPECT_EQ(from_slots.voids, from_list.voids);
      EXPECT_EQ(from_slots.outside, from_list.outside);
    }
  }
}

TEST(GapScan, FindsTheVoidsOfOverlappingAndOutlyingRanges) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> live;
    std::uint64_t wal_start, wal_end;
    std::vector<Void> voids;
    std::size_t outside;
  };
  const std::uint64_t gib = 1ull << 30;
  const std::vector<Case> cases = {
      {"overlapping ranges, nothing after the last", {{120, 80}, {100, 50}}, 50, 300, {{50, 50}}, 0},
      {"5 GiB gap is one capped void", {{1000, 10}, {1010 + 5 * gib, 10}}, 1000, 2000 + 5 * gib, {{1010, 0xFFFFFFFFu}}, 0},
      {"start past end: everything outside", {{100, 10}, {200, 10}}, 500, 400, {}, 2},
      {"zero length and out of region", {{60, 0}, {40, 10}, {290, 20}, {100, 10}}, 50, 300, {{50, 50}}, 3},
      {"adjacent ranges leave no void", {{50, 10}, {60, 10}, {80, 5}}, 50, 100, {{70, 10}}, 0},
      {"sorted already, outliers between", {{40, 5}, {50, 10}, {70, 0}, {90, 5}, {400, 1}}, 50, 300, {{60, 30}}, 3},
  };
  for (const auto& c : cases) {
    auto r = recovery::gap_scan(c.live, c.wal_start, c.wal_end);
    EXPECT_EQ(r.voids, c.voids) << c.name;
    EXPECT_EQ(r.outside.size(), c.outside) << c.name;

    // The same ranges as a rebuild's live slots (those out of order make it sort after all).
    storage_engine::RebuiltSlots rebuilt;
    for (const auto& [offset, length] : c.live) {
      rebuilt.slots.push_back(ScannedSlot{SlotHash(key_of(std::to_string(offset))), offset, 1, 0, length, 1});
      rebuilt.state.push_back(SlotPartition::kLive);
    }
    rebuilt.slots.push_back(ScannedSlot{SlotHash(key_of("gone")), 75, 1, 0, 5, 1});  // not live: no range
    rebuilt.state.push_back(SlotPartition::kDeleted);
    auto s = recovery::gap_scan(rebuilt, c.wal_start, c.wal_end);
    EXPECT_EQ(s.voids, c.voids) << c.name;
    EXPECT_EQ(s.outside.size(), c.outside) << c.name;
  }
}

}  // namespace
}  // namespace ymradb::engine
