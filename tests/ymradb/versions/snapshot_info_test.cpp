/*
 * Pins the stored form of a snapshot record and the helpers around snapshots. One test writes
 * records and reads them back, one feeds cut or malformed bytes and checks the exact error text,
 * and one covers the key hash, the automatic name and the rate limit. The layout behind the
 * numbers is name length (two bytes, low byte first), name, root hash, timestamp, metadata length,
 * JSON metadata.
 */
#include "ymradb/tree/snapshot_info.h"

#include <gtest/gtest.h>

#include <string>

#include "ymradb/util/hash.h"

namespace {

using namespace ymradb::engine;

TEST(SnapshotInfoTest, RoundTripsAndPadsTheRootHash) {
  SnapshotInfo info{"auto-pre-delete 2026-03-05 14:07:09.042", Bytes(32, 0xAB), 1772719629042, {{"type", "auto"}}};
  auto bytes = info.serialize(32);
  ASSERT_TRUE(bytes);
  // The constant 14 is the two-byte name length, the eight-byte timestamp and the four-byte
  // metadata length. Here 14 + 39 + 32 + 15 gives 100 bytes.
  EXPECT_EQ(bytes->size(), 14 + info.name.size() + 32 + std::string(R"({"type":"auto"})").size());
  auto back = SnapshotInfo::deserialize(*bytes, 32, 0);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, info);

  // Bytes after the metadata are ignored; a short root hash is padded, a long one cut.
  bytes->push_back(0x7F);
  EXPECT_EQ(*SnapshotInfo::deserialize(*bytes, 32, 0), info);
  SnapshotInfo short_hash{"s", Bytes{1, 2}, 5, {}};
  // The record does not store the hash length, so writer and reader must be given the same one.
  auto padded = SnapshotInfo::deserialize(*short_hash.serialize(4), 4, 0);
  EXPECT_EQ(padded->root_hash, (Bytes{1, 2, 0, 0}));
  EXPECT_TRUE(padded->metadata.empty());
  SnapshotInfo long_hash{"s", Bytes{1, 2, 3, 4, 5}, 5, {}};
  EXPECT_EQ(SnapshotInfo::deserialize(*long_hash.serialize(4), 4, 0)->root_hash, (Bytes{1, 2, 3, 4}));
}

TEST(SnapshotInfoTest, RefusesWhatDoesNotFit) {
  SnapshotInfo ok{std::string(65535, 'n'), Bytes(32, 1), 0, {}};
  EXPECT_TRUE(ok.serialize(32));
  SnapshotInfo too_long{std::string(65536, 'n'), Bytes(32, 1), 0, {}};
  EXPECT_EQ(too_long.serialize(32).error().to_string(),
            EngineError::invalid_input("Snapshot name too long: 65536 bytes exceeds u16 max (65535)").to_string());

  struct Case {
    Bytes data;
    std::string reason;
  };
  Bytes no_meta = *SnapshotInfo{"ab", Bytes(4, 9), 1, {}}.serialize(4);
  // M = 0: drop the "{}" and write a zero length.
  no_meta.resize(no_meta.size() - 2);
  // The metadata length follows the name length (2), "ab" (2), the hash (4) and the timestamp (8),
  // so it sits at offset 16.
  put_u32(no_meta.data() + 2 + 2 + 4 + 8, 0);
  EXPECT_TRUE(SnapshotInfo::deserialize(no_meta, 4, 0)->metadata.empty());

  Bytes bad_meta = *SnapshotInfo{"ab", Bytes(4, 9), 1, {}}.serialize(4);
  bad_meta.resize(bad_meta.size() - 2);
  // A length of 3 matches "[1]", so the size checks pass and the JSON type is what fails.
  put_u32(bad_meta.data() + 2 + 2 + 4 + 8, 3);
  for (char c : std::string("[1]")) bad_meta.push_back(static_cast<std::uint8_t>(c));
  // The two name bytes are complete but nothing follows them, so this also pins that the UTF-8
  // check comes before the size check of the rest.
  Bytes bad_name = {2, 0, 0xFF, 0xFE};
  // With a four-byte hash, 4 + 8 + 4 = 16 bytes must follow the name; no_meta without its last
  // byte has 15.
  const std::vector<Case> cases = {
      {{1}, "SnapshotInfo data too short for name_length"},
      {{5, 0, 'a'}, "SnapshotInfo data too short for name"},
      {bad_name, "Invalid UTF-8 in snapshot name"},
      {{1, 0, 'a', 1, 2}, "SnapshotInfo data too short for hash + timestamp + metadata_length"},
      {Bytes(no_meta.begin(), no_meta.end() - 1), "SnapshotInfo data too short for hash + timestamp + metadata_length"},
      {bad_meta, "Failed to deserialize snapshot metadata: invalid type: sequence, expected a map at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = SnapshotInfo::deserialize(c.data, 4, 0);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::CorruptEntry);
    EXPECT_EQ(r.error().offset(), 0u);
    EXPECT_EQ(r.error().text(), c.reason);
  }
  Bytes truncated_meta = *SnapshotInfo{"ab", Bytes(4, 9), 1, {{"k", "v"}}}.serialize(4);
  truncated_meta.pop_back();
  EXPECT_EQ(SnapshotInfo::deserialize(truncated_meta, 4, 0).error().text(), "SnapshotInfo data too short for metadata_json");
  EXPECT_EQ(SnapshotInfo::deserialize(no_meta, 4, 1).error().kind(), EngineError::Kind::InvalidEntryVersion);
}

TEST(SnapshotInfoTest, KeysNamesAndTheRateLimit) {
  auto key = version_manager::snapshot_key_hash(1, "x");
  ASSERT_TRUE(key);
  auto expected = ymradb::util::blake3(std::string_view("snap:x"));
  EXPECT_EQ(*key, Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(version_manager::snapshot_key_hash(2, "x").error().kind(), EngineError::Kind::InvalidHashAlgorithm);

  EXPECT_EQ(version_manager::auto_snapshot_name("auto-pre-delete", 1772719629042),
            "auto-pre-delete 2026-03-05 14:07:09.042");
  EXPECT_EQ(version_manager::auto_snapshot_name("p", 0), "p 1970-01-01 00:00:00.000");

  std::atomic<std::int64_t> last{0};
  std::int64_t previous = -1;
  EXPECT_TRUE(version_manager::claim_auto_snapshot(last, 1'000'000, previous));
  EXPECT_EQ(previous, 0);
  EXPECT_EQ(last.load(), 1'000'000);
  // After 59,999 ms the claim is refused and the stored time stays; at exactly 60,000 ms it
  // succeeds and hands back the earlier time.
  EXPECT_FALSE(version_manager::claim_auto_snapshot(last, 1'059'999, previous));
  EXPECT_TRUE(version_manager::claim_auto_snapshot(last, 1'060'000, previous));
  EXPECT_EQ(previous, 1'000'000);
}

}  // namespace
