/*
 * Checks the byte formats of file records, child entries, symlinks and B-tree nodes by writing
 * values, reading them back, and then cutting or damaging the bytes. Failures are matched by error
 * kind or by exact text, offset included, so the order of the decoder's checks is held fixed too.
 * No database is needed: child() builds the entries, and the hash length and format version are
 * passed in, as 32 and 0 except where a wrong version is the point.
 */
#include <gtest/gtest.h>

#include "ymradb/tree/btree.h"
#include "ymradb/tree/tree_records.h"

namespace ymradb::engine {
namespace {

// The sizes and times differ from one another and from 0, so a swapped or dropped field shows up
// in a comparison; listed_at must stay nonzero for the old-listing checks to mean anything.
ChildEntry child(std::string name, std::optional<std::string> ct = std::nullopt) {
  ChildEntry c;
  c.entry_type = 2;
  c.hash = Bytes(32, 0x11);
  c.total_size = 7;
  c.created_at = 1000;
  c.updated_at = 2000;
  c.name = std::move(name);
  c.content_type = std::move(ct);
  c.listed_at = 3000;
  return c;
}

TEST(FileRecordCodec, RoundTripAndSize) {
  FileRecord r = FileRecord::make("/a", "text/plain", 5, {Bytes(32, 0x42)});
  auto bytes = r.serialize(32);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 80u);
  auto back = FileRecord::deserialize(*bytes, 32, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(FileRecordCodec, DecodeFailures) {
  FileRecord r = FileRecord::make("/a", std::nullopt, 5, {Bytes(32, 1), Bytes(32, 2)});
  auto bytes = *r.serialize(32);
  // No content type reads back as none, and so does an empty one.
  EXPECT_EQ(FileRecord::deserialize(bytes, 32, 0)->content_type, std::nullopt);
  // An empty type is written as length 0, the same bytes as no type, so the difference is lost on
  // reading.
  r.content_type = "";
  EXPECT_EQ(FileRecord::deserialize(*r.serialize(32), 32, 0)->content_type, std::nullopt);

  // A count of 3 with two hashes present.
  Bytes three = bytes;
  // The two hashes take the last 64 bytes and the four-byte count sits just before them, low byte
  // first; setting that byte to 3 promises 96 bytes of hashes where 64 remain.
  three[bytes.size() - 64 - 4] = 3;
  EXPECT_EQ(FileRecord::deserialize(three, 32, 0).error().kind(), EngineError::Kind::UnexpectedEof);
  EXPECT_EQ(FileRecord::deserialize(Bytes{1}, 32, 0).error().kind(), EngineError::Kind::UnexpectedEof);
  EXPECT_EQ(FileRecord::deserialize(bytes, 32, 1).error().to_string(), "Invalid entry version: 1");
  // Trailing bytes are ignored.
  Bytes longer = bytes;
  longer.push_back(9);
  EXPECT_TRUE(FileRecord::deserialize(longer, 32, 0));
}

TEST(FileRecordCodec, LimitsOnWrite) {
  FileRecord r = FileRecord::make(std::string(65536, 'p'), std::nullopt, 0, {});
  EXPECT_EQ(r.serialize(32).error().to_string(), "Invalid input: Path too long: 65536 bytes exceeds u16 max (65535)");
  // The path has to fit again before the content type is tried, or its own error would come back
  // first.
  r.path = "/a";
  r.content_type = std::string(70000, 'c');
  EXPECT_EQ(r.serialize(32).error().to_string(),
            "Invalid input: Content type too long: 70000 bytes exceeds u16 max (65535)");
}

TEST(ChildEntryCodec, SizesRoundTripAndOldListings) {
  auto c = child("abc");
  auto bytes = c.serialize(32);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 80u);
  // The two entries differ in length, so the second is found only if the first was measured
  // correctly.
  auto list = ChildEntry::deserialize_list(*ChildEntry::serialize_list({c, child("d", "text/plain")}, 32), 32, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], c);
  EXPECT_EQ((*list)[1].content_type, "text/plain");

  // An older entry that ends after its content type: listed_at and reserved read as 0.
  Bytes old(bytes->begin(), bytes->end() - 16);
  // The bytes of one entry are already a valid list: a list carries no count and ends where its
  // bytes end.
  auto one = ChildEntry::deserialize_list(old, 32, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].listed_at, 0);
  EXPECT_EQ((*one)[0].reserved, 0u);
  // Without the last 8 bytes only reserved is missing, and listed_at is still read: 80 bytes less
  // 8 leaves 72, of which the last 8 hold it.
  Bytes partial(bytes->begin(), bytes->end() - 8);
  EXPECT_EQ((*ChildEntry::deserialize_list(partial, 32, 0))[0].listed_at, 3000);

  EXPECT_EQ(child(std::string(65536, 'n')).serialize(32).error().to_string(),
            "Invalid input: Name too long: 65536 bytes exceeds u16 max (65535)");
  EXPECT_EQ(ChildEntry::deserialize(Bytes(10, 2), 32, 0).error().kind(), EngineError::Kind::UnexpectedEof);
  EXPECT_TRUE(ChildEntry::deserialize_list({}, 32, 0)->empty());
}

TEST(SymlinkCodec, Messages) {
  Bytes rec;
  append_u16(rec, 2);
  rec.insert(rec.end(), {'/', 'l'});
  append_u16(rec, 2);
  rec.insert(rec.end(), {'/', 't'});
  append_u64(rec, 10);
  append_u64(rec, 20);
  Bytes extra = rec;
  // Five bytes past the second timestamp must not disturb the record.
  extra.insert(extra.end(), 5, 0xEE);
  auto r = SymlinkRecord::deserialize(extra, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/l");
  EXPECT_EQ(r->target, "/t");
  EXPECT_EQ(r->timestamp_a, 10);
  EXPECT_EQ(r->timestamp_b, 20);

  EXPECT_EQ(SymlinkRecord::deserialize(Bytes(3, 0), 0).error().to_string(),
            "Corrupt entry at offset 0: SymlinkRecord data too short");
  Bytes bad_path = rec;
  // Byte 2 is the first byte of the path, after its two-byte length; 0xFF occurs nowhere in valid
  // UTF-8.
  bad_path[2] = 0xFF;
  EXPECT_EQ(SymlinkRecord::deserialize(bad_path, 0).error().to_string(),
            "Corrupt entry at offset 0: Invalid UTF-8 in symlink path");
  Bytes short_ts(rec.begin(), rec.end() - 1);
  EXPECT_EQ(SymlinkRecord::deserialize(short_ts, 0).error().to_string(),
            "Corrupt entry at offset 0: SymlinkRecord data too short for target + timestamps");
  // The length says 16 but two bytes follow. Four bytes pass the first size check, which three
  // bytes fail above.
  Bytes short_path = {0x10, 0, 'a', 'b'};
  EXPECT_EQ(SymlinkRecord::deserialize(short_path, 0).error().to_string(),
            "Corrupt entry at offset 0: SymlinkRecord data too short for path");
}

TEST(BTreeNodeCodec, RoundTripAndErrors) {
  auto leaf = BTreeNode::leaf({child("a"), child("b")});
  auto lb = leaf.serialize(32);
  ASSERT_TRUE(lb);
  EXPECT_EQ((*lb)[0], 0);
  auto back = BTreeNode::deserialize(*lb, 32, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->records, leaf.records);

  auto inner = BTreeNode::internal({"m"}, {Bytes(32, 1), Bytes(32, 2)});
  auto ib = *inner.serialize(32);
  auto ib_back = BTreeNode::deserialize(ib, 32, 0);
  ASSERT_TRUE(ib_back);
  EXPECT_FALSE(ib_back->is_leaf);
  EXPECT_EQ(ib_back->keys, inner.keys);
  EXPECT_EQ(ib_back->children, inner.children);

  // K = 0 with one child.
  auto single = BTreeNode::deserialize(*BTreeNode::internal({}, {Bytes(32, 3)}).serialize(32), 32, 0);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->children.size(), 1u);

  // The offset in a text is where the missing piece would begin. In {0x01, 1, 0, 3, 0, 'a'} the
  // type takes byte 0, the key count bytes 1 and 2, the key length bytes 3 and 4, so the short key
  // is reported at 5.
  struct Case {
    Bytes data;
    std::string text;
  } cases[] = {
      {{}, "Corrupt entry at offset 0: Empty B-tree node data"},
      {{0x02, 0, 0}, "Corrupt entry at offset 0: Unknown B-tree node type: 0x02"},
      {{0x01}, "Corrupt entry at offset 0: Internal node data too short"},
      {{0x00, 1}, "Corrupt entry at offset 0: Leaf node data too short"},
      {{0x01, 1, 0, 5}, "Corrupt entry at offset 3: Internal node data too short for key length"},
      {{0x01, 1, 0, 3, 0, 'a'}, "Corrupt entry at offset 5: Internal node data too short for key"},
      {{0x01, 0, 0, 1, 2}, "Corrupt entry at offset 3: Internal node data too short for child hash"},
  };
  for (const auto& c : cases) EXPECT_EQ(BTreeNode::deserialize(c.data, 32, 0).error().to_string(), c.text);
  EXPECT_EQ(BTreeNode::deserialize(*lb, 32, 3).error().to_string(), "Invalid entry version: 3");
  EXPECT_EQ(BTreeNode::internal({std::string(65536, 'k')}, {Bytes(32), Bytes(32)}).serialize(32).error().to_string(),
            "Invalid input: B-tree key too long: 65536 bytes exceeds u16 max (65535)");
  EXPECT_EQ(leaf.hash(32, 2).error().to_string(), "Invalid hash algorithm: 0x0002");
}

TEST(BTreeNodeCodec, ChildIndexFollowsSeparators) {
  // The index is the number of separators not greater than the name: "d" passes "c" but not "f"
  // and gives 1. Two separators need three children.
  auto n = BTreeNode::internal({"c", "f"}, {Bytes(32), Bytes(32), Bytes(32)});
  EXPECT_EQ(n.child_index("a"), 0u);
  EXPECT_EQ(n.child_index("c"), 1u);  // an exact key goes right
  EXPECT_EQ(n.child_index("d"), 1u);
  EXPECT_EQ(n.child_index("f"), 2u);
  EXPECT_EQ(n.child_index("z"), 2u);
}

}  // namespace
}  // namespace ymradb::engine
