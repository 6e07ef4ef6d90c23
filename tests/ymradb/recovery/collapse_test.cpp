// Collapsing scanned log entries into index slots, and the gap scan.
#include <gtest/gtest.h>

#include "ymradb/tree/path_keys.h"
#include "ymradb/storage/recovery.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine {
namespace {

Bytes key_of(std::string_view s) {
  auto h = util::blake3(s);
  return Bytes(h.begin(), h.end());
}

ScannedSlot slot(Bytes key, std::uint64_t offset, std::int64_t ts, std::uint8_t kind = 1, std::uint32_t vlen = 10) {
  return ScannedSlot{SlotHash(key), offset, ts, vlen, 63 + vlen + 32, kind};
}

const KVEntry* find(const std::vector<KVEntry>& v, const Bytes& key) {
  for (const auto& e : v) {
    if (e.hash.equals(key)) return &e;
  }
  return nullptr;
}

TEST(Collapse, NewestVersionWinsAndEqualTimesGoToTheLaterOffset) {
  const Bytes a = key_of("a"), b = key_of("b");
  std::vector<ScannedSlot> slots = {slot(a, 1000, 5), slot(a, 2000, 4), slot(b, 3000, 7), slot(b, 4000, 7)};
  auto out = storage_engine::collapse_scanned_entries(std::move(slots), 1, {});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(find(*out, a)->offset, 1000u);
  EXPECT_EQ(find(*out, b)->offset, 4000u);
}

TEST(Collapse, EmptyDirectoryListingNeverReplacesANonEmptyOne) {
  const Bytes d = key_of("dir"), e = key_of("dir2");
  std::vector<ScannedSlot> slots = {slot(d, 100, 1, 2, 40), slot(d, 200, 9, 2, 0),   // newer but empty: loses
                                    slot(e, 300, 9, 2, 0), slot(e, 400, 1, 2, 40)};  // older but full: wins
  auto out = storage_engine::collapse_scanned_entries(std::move(slots), 1, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(find(*out, d)->offset, 100u);
  EXPECT_EQ(find(*out, e)->offset, 400u);
}

TEST(Collapse, DeletionsMarkOnlyOlderVersionsOfEveryKeyOfThePath) {
  auto file_key = *directory_ops::file_path_hash("/docs/a.txt", 1);
  auto dir_key = *directory_ops::directory_path_hash("/docs/a.txt", 1);
  auto recreated = *directory_ops::file_path_hash("/docs/b.txt", 1);
  const Bytes plain = key_of("//docs/./a.txt");
  std::vector<ScannedSlot> slots = {slot(file_key, 100, 10, 1), slot(dir_key, 200, 11, 2),
                                    slot(recreated, 300, 30, 1), slot(plain, 400, 12, 0)};
  std::vector<DeletionReplay> dels = {{"//docs/./a.txt", 20, 500}, {"/docs/b.txt", 20, 600}};
  auto out = storage_engine::collapse_scanned_entries(std::move(slots), 1, std::move(dels));
  ASSERT_TRUE(out);
  EXPECT_EQ(find(*out, file_key)->kind, 0x21);
  EXPECT_EQ(find(*out, dir_key)->kind, 0x22);
  EXPECT_EQ(find(*out, plain)->kind, 0x20) << "the raw path digest is matched without normalising";
  EXPECT_EQ(find(*out, recreated)->kind, 0x01) << "a path stored again after its deletion stays live";
}

TEST(Collapse, OtherHashAlgorithmsFailOnlyWhenADeletionNeedsAKey) {
  EXPECT_TRUE(storage_engine::collapse_scanned_entries({slot(key_of("x"), 1, 1)}, 2, {}));
  auto r = storage_engine::collapse_scanned_entries({}, 2, {{"/x", 1, 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid hash algorithm: 0x0002");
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
  };
  for (const auto& c : cases) {
    auto r = recovery::gap_scan(c.live, c.wal_start, c.wal_end);
    EXPECT_EQ(r.voids, c.voids) << c.name;
    EXPECT_EQ(r.outside.size(), c.outside) << c.name;
  }
}

}  // namespace
}  // namespace ymradb::engine
