#pragma once
// B+ tree of directory children keyed by name, for directories of 256 children and more. Nodes
// are immutable content-addressed entries: a change writes new nodes from the leaf to the root.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/tree/tree_records.h"

namespace ymradb::engine {

class StorageEngine;
struct WriteBatch;

struct BTreeNode {
  static constexpr std::uint8_t kLeaf = 0x00;
  static constexpr std::uint8_t kInternal = 0x01;
  static constexpr std::size_t kMaxLeafRecords = 39;  // a leaf reaching 40 splits
  static constexpr std::size_t kMaxInternalKeys = 76;  // a node reaching 77 keys splits
  static constexpr std::size_t kBuildLeafSize = 40;
  static constexpr std::size_t kBuildFanout = 78;

  bool is_leaf = true;
  std::vector<ChildEntry> records;   // leaf: sorted by name
  std::vector<std::string> keys;     // internal: separators
  std::vector<Bytes> children;       // internal: keys.size() + 1 hashes

  static BTreeNode leaf(std::vector<ChildEntry> records) { return BTreeNode{true, std::move(records), {}, {}}; }
  static BTreeNode internal(std::vector<std::string> keys, std::vector<Bytes> children) {
    return BTreeNode{false, {}, std::move(keys), std::move(children)};
  }

  Result<Bytes> serialize(std::size_t hash_len) const;
  static Result<BTreeNode> deserialize(ByteView data, std::size_t hash_len, std::uint8_t entry_version);
  Result<Bytes> hash(std::size_t hash_len, std::uint16_t hash_algorithm) const;
  // The child index for `name`: the number of keys <= name.
  std::size_t child_index(std::string_view name) const;
};

// "btree:" + serialised node.
Result<Bytes> btree_node_hash(ByteView serialized, std::uint16_t hash_algorithm);

namespace btree {

Result<Bytes> store_node(StorageEngine& engine, const BTreeNode& node, std::size_t hash_len,
                         std::uint16_t hash_algorithm);
Result<std::vector<ChildEntry>> list_entries(ByteView root_bytes, StorageEngine& engine, std::size_t hash_len,
                                             bool include_deleted);
Result<std::vector<ChildEntry>> collect_entries(StorageEngine& engine, ByteView node_hash, std::size_t hash_len,
                                                bool include_deleted);
// Looks one name up by descending from the root: one node read per level.
Result<std::optional<ChildEntry>> find_entry(ByteView root_bytes, StorageEngine& engine, std::string_view name,
                                             std::size_t hash_len);
// (new root hash, new root bytes); every new node is written in one batch, or added to `into`
// for the caller to write with its own entries.
Result<std::pair<Bytes, Bytes>> insert(StorageEngine& engine, ByteView root_bytes, ChildEntry record,
                                       std::size_t hash_len, std::uint16_t hash_algorithm, WriteBatch* into = nullptr);
// New root hash, or nothing when the tree became empty.
Result<std::optional<Bytes>> remove(StorageEngine& engine, ByteView root_hash, std::string_view name,
                                    std::size_t hash_len, std::uint16_t hash_algorithm);
Result<Bytes> build_from_entries(StorageEngine& engine, std::vector<ChildEntry> records, std::size_t hash_len,
                                 std::uint16_t hash_algorithm);

}  // namespace btree
}  // namespace ymradb::engine
