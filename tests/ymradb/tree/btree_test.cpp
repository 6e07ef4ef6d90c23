/*
 * Checks the shape and content of the B-trees that hold large listings: bulk build, single inserts
 * with their splits, lookup, and removal down to an empty tree. Records come from rec() in a known
 * order; a test builds or changes a tree through the engine, then loads nodes by hash and compares
 * their keys and records. Nodes are stored under their hash, so a change yields a new root hash,
 * and the next step has to go on from that one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tree_fixture.h"
#include "ymradb/tree/btree.h"

namespace ymradb::engine::testing {
namespace {

// The zero-padded number makes byte order equal numeric order (n00009 before n00010) up to 99999,
// so tests can tell a record's place from its index. The hash is the low byte of i repeated, so
// records 256 apart share one and differ by name.
ChildEntry rec(int i) {
  ChildEntry c;
  c.entry_type = 2;
  c.hash = Bytes(32, static_cast<std::uint8_t>(i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%05d", i);
  c.name = buf;
  return c;
}

std::vector<ChildEntry> recs(int n) {
  std::vector<ChildEntry> v;
  for (int i = 0; i < n; ++i) v.push_back(rec(i));
  return v;
}

class BTreeTest : public TreeTest {
 protected:
  BTreeNode node(const Bytes& hash) {
    auto e = engine_->get_entry(hash);
    EXPECT_TRUE(e && *e);
    return *BTreeNode::deserialize((*e)->value, 32, 0);
  }
  Bytes bytes_of(const Bytes& hash) { return (*engine_->get_entry(hash))->value; }
  std::vector<std::string> all_names(const Bytes& root) {
    auto l = btree::list_entries(bytes_of(root), *engine_, 32, false);
    EXPECT_TRUE(l);
    std::vector<std::string> out;
    for (auto& c : *l) out.push_back(c.name);
    return out;
  }
  static std::vector<std::string> names_of(const std::vector<ChildEntry>& v) {
    std::vector<std::string> out;
    for (auto& c : v) out.push_back(c.name);
    return out;
  }
};

TEST_F(BTreeTest, BuildShapes) {
  auto one = *btree::build_from_entries(*engine_, recs(40), 32, 1);
  EXPECT_TRUE(node(one).is_leaf);
  EXPECT_EQ(node(one).records.size(), 40u);

  // The build fills a leaf up to 40 records, so the 41st opens a second one. The separator is the
  // first name of the leaf to its right, here rec(40).
  auto two = node(*btree::build_from_entries(*engine_, recs(41), 32, 1));
  ASSERT_FALSE(two.is_leaf);
  EXPECT_EQ(two.keys, std::vector<std::string>{rec(40).name});
  EXPECT_EQ(node(two.children[1]).records.size(), 1u);

  // 3121 records make 78 full leaves and one leaf of a single record. An internal node takes 78
  // children with 77 keys, so the last leaf gets a parent of its own without a key, and the root's
  // key is the first name below that parent, rec(3120). The reversed input shows that the build
  // sorts.
  auto shuffled = recs(3121);
  std::reverse(shuffled.begin(), shuffled.end());
  auto big = *btree::build_from_entries(*engine_, shuffled, 32, 1);
  auto root = node(big);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.keys, std::vector<std::string>{rec(78 * 40).name});
  EXPECT_EQ(node(root.children[0]).keys.size(), 77u);
  EXPECT_EQ(node(root.children[0]).children.size(), 78u);
  EXPECT_EQ(node(root.children[1]).keys.size(), 0u);
  EXPECT_EQ(node(root.children[1]).children.size(), 1u);
  EXPECT_EQ(all_names(big), names_of(recs(3121)));

  EXPECT_TRUE(node(*btree::build_from_entries(*engine_, {}, 32, 1)).records.empty());
}

TEST_F(BTreeTest, InsertSplitsLeavesAndInternalNodes) {
  auto leaf = *btree::build_from_entries(*engine_, recs(39), 32, 1);
  // An insert splits a leaf that reaches 40 records, although the build packs 40 into one: 39 + 1
  // become 20 and 20. The new root comes back as hash and bytes, which must agree.
  auto [h, b] = *btree::insert(*engine_, bytes_of(leaf), rec(39), 32, 1);
  auto root = *BTreeNode::deserialize(b, 32, 0);
  EXPECT_EQ(*root.hash(32, 1), h);
  ASSERT_FALSE(root.is_leaf);
  EXPECT_EQ(root.keys, std::vector<std::string>{rec(20).name});
  EXPECT_EQ(node(root.children[0]).records.size(), 20u);
  EXPECT_EQ(node(root.children[1]).records.size(), 20u);

  // Replacing keeps the count.
  auto replaced = rec(5);
  replaced.total_size = 99;
  auto [h2, b2] = *btree::insert(*engine_, b, replaced, 32, 1);
  auto listed = *btree::list_entries(b2, *engine_, 32, false);
  EXPECT_EQ(listed.size(), 40u);
  EXPECT_EQ(listed[5].total_size, 99u);

  // 77 full leaves under one root of 76 keys: one more name splits a leaf, the root reaches
  // 77 keys and splits 38 / 38 with the key at index 38 moving up.
  std::vector<ChildEntry> many;
  // Even numbers leave room for rec(1) in the first leaf, so its split puts the new separator in
  // front of the old ones.
  for (int i = 0; i < 77 * 40; ++i) many.push_back(rec(i * 2));
  auto wide = *btree::build_from_entries(*engine_, many, 32, 1);
  auto before = node(wide);
  ASSERT_EQ(before.keys.size(), 76u);
  auto [h3, b3] = *btree::insert(*engine_, bytes_of(wide), rec(1), 32, 1);
  auto top = *BTreeNode::deserialize(b3, 32, 0);
  ASSERT_EQ(top.keys.size(), 1u);
  auto left = node(top.children[0]);
  auto right = node(top.children[1]);
  EXPECT_EQ(left.keys.size(), 38u);
  EXPECT_EQ(right.keys.size(), 38u);
  // The separators after the insert are the new one (first name of the split leaf's right half)
  // followed by the 76 old ones; index 38 of those is old index 37.
  EXPECT_EQ(top.keys[0], before.keys[37]);
  auto names = all_names(h3);
  EXPECT_EQ(names.size(), 77u * 40 + 1);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(BTreeTest, FindAndRemove) {
  auto root = *btree::build_from_entries(*engine_, recs(100), 32, 1);
  auto found = *btree::find_entry(bytes_of(root), *engine_, rec(77).name, 32);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hash, rec(77).hash);
  EXPECT_FALSE(*btree::find_entry(bytes_of(root), *engine_, "zzz", 32));

  // Removing a missing name is no error.
  auto same = *btree::remove(*engine_, root, "nope", 32, 1);
  ASSERT_TRUE(same);
  EXPECT_EQ(all_names(*same).size(), 100u);

  // Two leaves under one root: emptying one leaves the other as the root.
  auto pair = *btree::build_from_entries(*engine_, recs(41), 32, 1);
  auto after = *btree::remove(*engine_, pair, rec(40).name, 32, 1);
  ASSERT_TRUE(after);
  EXPECT_TRUE(node(*after).is_leaf);
  EXPECT_EQ(node(*after).records.size(), 40u);

  auto single = *btree::build_from_entries(*engine_, recs(1), 32, 1);
  // Removing the last record gives an empty result instead of a root hash; a root that is not
  // stored is an error, as below.
  EXPECT_FALSE(*btree::remove(*engine_, single, rec(0).name, 32, 1));

  EXPECT_EQ(btree::remove(*engine_, Bytes(32, 0xEE), "x", 32, 1).error().to_string(),
            "Not found: B-tree root not found");
}

}  // namespace
}  // namespace ymradb::engine::testing
