/*
 * Turns a name-sorted set of child entries into hashed tree nodes and back, and searches, lists,
 * changes and bulk-builds such trees through the storage engine. Reads decode a node, pick a child
 * by comparing the name with the separators, and fetch the next node by its hash. Changes recurse
 * down to one leaf, then re-encode the path on the way up, because a child's new hash alters the
 * bytes and so the hash of its parent. Insertion gathers its new nodes in a batch, children before
 * parents, while removal and bulk building store nodes one by one. The same hash length and
 * algorithm must be used throughout a tree.
 */
#include "ymradb/tree/btree.h"

#include <algorithm>
#include <fmt/format.h>

#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/tree_entry.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine {

// Both layouts start with a type byte and a u16 count. An internal node stores its key count, then
// length-prefixed keys, then unprefixed hashes, so a reader must derive the child count as keys
// plus one. With one key "m" and 32-byte hashes the size is 3 + 2 * 32 + 2 + 1 = 70 bytes.
Result<Bytes> BTreeNode::serialize(std::size_t hash_len) const {
  Bytes out;
  if (is_leaf) {
    std::size_t total = 3;
    for (const auto& r : records) total += r.encoded_size();
    out.reserve(total);
    out.push_back(kLeaf);
    append_u16(out, static_cast<std::uint16_t>(records.size()));
    for (const auto& r : records)
      if (auto s = r.serialize_into(out); !s) return fail(s.error());
    return out;
  }
  std::size_t total = 3 + children.size() * hash_len;
  for (const auto& k : keys) total += 2 + k.size();
  out.reserve(total);
  out.push_back(kInternal);
  append_u16(out, static_cast<std::uint16_t>(keys.size()));
  for (const auto& k : keys) {
    // The length is stored in two bytes, so a longer key would be cut by the cast below and every
    // later field would be read from the wrong offset.
    if (k.size() > 0xFFFF)
      return fail(EngineError::invalid_input(fmt::format("B-tree key too long: {} bytes exceeds u16 max (65535)", k.size())));
    append_u16(out, static_cast<std::uint16_t>(k.size()));
    out.insert(out.end(), k.begin(), k.end());
  }
  for (const auto& c : children) append_bytes(out, c);
  return out;
}

// Rebuilds a node from the layout written by serialize. Lengths are checked before each read, so
// truncated input gives an error carrying the offset where decoding stopped.
Result<BTreeNode> BTreeNode::deserialize(ByteView data, std::size_t hash_len, std::uint8_t entry_version) {
  if (entry_version != 0) return fail(EngineError::invalid_entry_version(entry_version));
  if (data.empty()) return fail(EngineError::corrupt_entry(0, "Empty B-tree node data"));
  if (data[0] == kLeaf) {
    if (data.size() < 3) return fail(EngineError::corrupt_entry(0, "Leaf node data too short"));
    const std::size_t count = get_u16(data.data() + 1);
    // An empty leaf is valid: build_from_entries stores one for an empty list.
    if (count == 0) return leaf({});
    auto recs = ChildEntry::deserialize_list(data.subspan(3), hash_len, 0, count);
    if (!recs) return fail(recs.error());
    return leaf(std::move(*recs));
  }
  if (data[0] == kInternal) {
    if (data.size() < 3) return fail(EngineError::corrupt_entry(0, "Internal node data too short"));
    std::size_t k = get_u16(data.data() + 1);
    std::size_t pos = 3;
    BTreeNode node = internal({}, {});
    node.keys.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
      // Each step advances pos only after checking the remaining length, so pos never exceeds
      // data.size() and this unsigned subtraction cannot wrap.
      if (data.size() - pos < 2) return fail(EngineError::corrupt_entry(pos, "Internal node data too short for key length"));
      std::size_t len = get_u16(data.data() + pos);
      pos += 2;
      if (data.size() - pos < len) return fail(EngineError::corrupt_entry(pos, "Internal node data too short for key"));
      ByteView kb = data.subspan(pos, len);
      if (auto err = binary_utils::utf8_error(kb); !err.empty())
        return fail(EngineError::corrupt_entry(pos, fmt::format("Invalid UTF-8 key: {}", err)));
      node.keys.emplace_back(kb.begin(), kb.end());
      pos += len;
    }
    node.children.reserve(k + 1);
    // The bound is inclusive because k keys separate k + 1 children; even a node with no keys has
    // one child hash to read.
    for (std::size_t i = 0; i <= k; ++i) {
      if (data.size() - pos < hash_len)
        return fail(EngineError::corrupt_entry(pos, "Internal node data too short for child hash"));
      node.children.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                 data.begin() + static_cast<std::ptrdiff_t>(pos + hash_len));
      pos += hash_len;
    }
    return node;
  }
  return fail(EngineError::corrupt_entry(0, fmt::format("Unknown B-tree node type: 0x{:02x}", data[0])));
}

// The prefix is part of the digest, so hashing the bare node bytes gives a different value. The
// digest length has to match the hash_len given to deserialize, which cuts the child list into
// slices of that size.
Result<Bytes> btree_node_hash(ByteView serialized, std::uint16_t hash_algorithm) {
  if (hash_algorithm != 1) return fail(EngineError::invalid_hash_algorithm(hash_algorithm));
  auto h = util::blake3_prefixed("btree:", serialized);
  return Bytes(h.begin(), h.end());
}

Result<Bytes> BTreeNode::hash(std::size_t hash_len, std::uint16_t hash_algorithm) const {
  auto bytes = serialize(hash_len);
  if (!bytes) return fail(bytes.error());
  return btree_node_hash(*bytes, hash_algorithm);
}

// A name equal to a separator goes right, because a separator made by a leaf split or a bulk build
// is the first name of the right-hand leaf. With keys "f" and "m", "a" gives 0, "f" gives 1 and
// "z" gives 2. The keys must be sorted for the binary search to work.
std::size_t BTreeNode::child_index(std::string_view name) const {
  // Keys <= name: upper_bound over the sorted separators.
  return static_cast<std::size_t>(
      std::upper_bound(keys.begin(), keys.end(), name, [](std::string_view n, const std::string& k) { return n < k; }) -
      keys.begin());
}

namespace btree {
namespace {

// Keeps a node's hash with the exact bytes it was computed from, so a caller can store both
// without serialising twice.
struct Encoded {
  Bytes hash;
  Bytes bytes;
};

Result<Encoded> encode(const BTreeNode& node, std::size_t hash_len, std::uint16_t alg) {
  auto bytes = node.serialize(hash_len);
  if (!bytes) return fail(bytes.error());
  auto h = btree_node_hash(*bytes, alg);
  if (!h) return fail(h.error());
  return Encoded{std::move(*h), std::move(*bytes)};
}

// The text in missing becomes the error when no entry exists for the hash. The result is a freshly
// decoded copy, so callers may change it without touching the cached bytes.
Result<BTreeNode> fetch_node(StorageEngine& engine, ByteView hash, std::size_t hash_len, bool include_deleted,
                             const std::string& missing) {
  // Nodes are immutable under their hashes, so a cached copy is the node (version 0, the only one).
  if (!include_deleted)
    if (auto cached = engine.cache_get(hash)) return BTreeNode::deserialize(*cached, hash_len, 0);
  // With include_deleted the cache is neither read nor filled, so a node found by this lookup does
  // not become visible to ordinary reads through the cache.
  auto e = include_deleted ? engine.get_entry_including_deleted(hash) : engine.get_entry(hash);
  if (!e) return fail(e.error());
  if (!*e) return fail(EngineError::not_found(missing));
  if (!include_deleted) engine.cache_insert(hash, (*e)->value);
  return BTreeNode::deserialize((*e)->value, hash_len, tree_entry::version(**e));
}

// Walks the children left to right, depth first, so the records come out in name order without a
// sort. An error ends the walk with out partly filled; both callers then drop it.
Result<void> collect_into(StorageEngine& engine, const BTreeNode& node, std::size_t hash_len, bool include_deleted,
                          std::vector<ChildEntry>& out) {
  if (node.is_leaf) {
    out.insert(out.end(), node.records.begin(), node.records.end());
    return {};
  }
  for (const auto& child : node.children) {
    auto n = fetch_node(engine, child, hash_len, include_deleted, "B-tree root not found");
    if (!n) return fail(n.error());
    if (auto r = collect_into(engine, *n, hash_len, include_deleted, out); !r) return r;
  }
  return {};
}

bool name_less(const ChildEntry& a, const ChildEntry& b) { return a.name < b.name; }

struct InsertResult {
  Bytes left;                        // the node's hash (unsplit) or the left half's
  std::optional<std::string> sep;    // set when split
  Bytes right;
};

// Puts the record into the leaf below node and returns what the parent must now point to: one
// hash, or two hashes and a separator after a split. The record is moved into the leaf, so its
// name must not be used once the recursive call has been made.
Result<InsertResult> insert_into(StorageEngine& engine, BTreeNode node, ChildEntry& record, std::size_t hash_len,
                                 std::uint16_t alg, WriteBatch& batch) {
  auto push = [&](const Encoded& enc) {
    storage_engine::batch_push(batch, tree_entry::kDirectory, enc.hash, enc.bytes);
  };
  if (node.is_leaf) {
    auto& recs = node.records;
    // The binary search finds either the record with the same name, which is replaced, or the
    // position that keeps the leaf sorted.
    auto it = std::lower_bound(recs.begin(), recs.end(), record, name_less);
    if (it != recs.end() && it->name == record.name)
      *it = std::move(record);
    else
      recs.insert(it, std::move(record));
    if (recs.size() <= BTreeNode::kMaxLeafRecords) {
      auto enc = encode(node, hash_len, alg);
      if (!enc) return fail(enc.error());
      push(*enc);
      return InsertResult{std::move(enc->hash), std::nullopt, {}};
    }
    // Forty records split into 20 and 20. A bulk-built leaf may already hold 40, so replacing a
    // record there also splits it, and adding one gives 20 and 21.
    std::size_t half = recs.size() / 2;
    BTreeNode right = BTreeNode::leaf(std::vector<ChildEntry>(std::make_move_iterator(recs.begin() + static_cast<std::ptrdiff_t>(half)),
                                                              std::make_move_iterator(recs.end())));
    recs.resize(half);
    auto l = encode(node, hash_len, alg);
    if (!l) return fail(l.error());
    auto r = encode(right, hash_len, alg);
    if (!r) return fail(r.error());
    // Both halves are encoded before either is pushed, so a failed encoding adds neither to the
    // batch.
    push(*l);
    push(*r);
    // The separator is a copy: the record itself stays in the right leaf, where child_index sends
    // an equal name.
    return InsertResult{std::move(l->hash), right.records.front().name, std::move(r->hash)};
  }

  std::size_t idx = node.child_index(record.name);
  auto child = fetch_node(engine, node.children[idx], hash_len, false,
                          fmt::format("B-tree child not found: {}", util::to_hex(node.children[idx])));
  if (!child) return fail(child.error());
  auto sub = insert_into(engine, std::move(*child), record, hash_len, alg, batch);
  if (!sub) return fail(sub.error());
  node.children[idx] = std::move(sub->left);
  // The left half has already taken the old slot, so the right half goes directly after it. If
  // child 1 of keys "f" and "t" splits at "m", the keys become "f", "m", "t" and the new hash
  // becomes child 2.
  if (sub->sep) {
    auto kpos = std::lower_bound(node.keys.begin(), node.keys.end(), *sub->sep);
    auto at = static_cast<std::size_t>(kpos - node.keys.begin());
    node.keys.insert(kpos, std::move(*sub->sep));
    node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(at + 1), std::move(sub->right));
  }
  if (node.keys.size() <= BTreeNode::kMaxInternalKeys) {
    auto enc = encode(node, hash_len, alg);
    if (!enc) return fail(enc.error());
    push(*enc);
    return InsertResult{std::move(enc->hash), std::nullopt, {}};
  }
  // Unlike in a leaf split, the middle key moves up and stays in neither half. With 77 keys and 78
  // children mid is 38: the left keeps keys 0 to 37 and children 0 to 38, the right gets keys 38
  // places long from index 39 and children 39 to 77.
  std::size_t mid = node.keys.size() / 2;
  std::string sep = node.keys[mid];
  BTreeNode right = BTreeNode::internal(
      std::vector<std::string>(node.keys.begin() + static_cast<std::ptrdiff_t>(mid + 1), node.keys.end()),
      std::vector<Bytes>(node.children.begin() + static_cast<std::ptrdiff_t>(mid + 1), node.children.end()));
  node.keys.resize(mid);
  node.children.resize(mid + 1);
  auto l = encode(node, hash_len, alg);
  if (!l) return fail(l.error());
  auto r = encode(right, hash_len, alg);
  if (!r) return fail(r.error());
  push(*l);
  push(*r);
  return InsertResult{std::move(l->hash), std::move(sep), std::move(r->hash)};
}

// Returns the hash that replaces this subtree, or nothing when no records are left in it. Nodes
// are stored on the way back up, each child before the parent that refers to it.
Result<std::optional<Bytes>> remove_from(StorageEngine& engine, ByteView hash, std::string_view name,
                                         std::size_t hash_len, std::uint16_t alg) {
  auto node = fetch_node(engine, hash, hash_len, false, "B-tree root not found");
  if (!node) return fail(node.error());
  if (node->is_leaf) {
    auto& recs = node->records;
    // An absent name is not an error; the leaf is then stored again with unchanged content and the
    // same hash.
    auto it = std::find_if(recs.begin(), recs.end(), [&](const ChildEntry& c) { return c.name == name; });
    if (it != recs.end()) recs.erase(it);
    if (recs.empty()) return std::optional<Bytes>();
    auto h = store_node(engine, *node, hash_len, alg);
    if (!h) return fail(h.error());
    return std::optional<Bytes>(std::move(*h));
  }
  std::size_t idx = node->child_index(name);
  // The hash is passed as a view into this node's child list, so the slot must stay untouched
  // until the call returns.
  auto sub = remove_from(engine, node->children[idx], name, hash_len, alg);
  if (!sub) return fail(sub.error());
  if (*sub) {
    node->children[idx] = std::move(**sub);
  } else {
    // Dropping a child must drop one adjacent separator to keep one more child than keys. With
    // keys "f" and "m", losing child 1 removes "m", and losing the last child, 2, also removes "m"
    // because no key stands to its right.
    if (idx < node->keys.size())
      node->keys.erase(node->keys.begin() + static_cast<std::ptrdiff_t>(idx));
    else if (!node->keys.empty())
      node->keys.erase(node->keys.begin() + static_cast<std::ptrdiff_t>(idx - 1));
    node->children.erase(node->children.begin() + static_cast<std::ptrdiff_t>(idx));
  }
  if (node->children.empty()) return std::optional<Bytes>();
  // A lone child takes the place of its parent, which needs no new node. Leaves can therefore end
  // up at different depths, so descents must test is_leaf and not count levels. Sparse siblings
  // are not merged otherwise.
  if (node->children.size() == 1) return std::optional<Bytes>(node->children.front());
  auto h = store_node(engine, *node, hash_len, alg);
  if (!h) return fail(h.error());
  return std::optional<Bytes>(std::move(*h));
}

}  // namespace

Result<Bytes> store_node(StorageEngine& engine, const BTreeNode& node, std::size_t hash_len,
                         std::uint16_t hash_algorithm) {
  auto enc = encode(node, hash_len, hash_algorithm);
  if (!enc) return fail(enc.error());
  if (auto r = engine.store_entry(tree_entry::kDirectory, enc->hash, enc->bytes); !r) return fail(r.error());
  return std::move(enc->hash);
}

// The root comes as bytes the caller already holds, so include_deleted affects just the nodes
// fetched below it.
Result<std::vector<ChildEntry>> list_entries(ByteView root_bytes, StorageEngine& engine, std::size_t hash_len,
                                             bool include_deleted) {
  auto root = BTreeNode::deserialize(root_bytes, hash_len, 0);
  if (!root) return fail(root.error());
  std::vector<ChildEntry> out;
  if (auto r = collect_into(engine, *root, hash_len, include_deleted, out); !r) return fail(r.error());
  return out;
}

// Starts from a hash instead of bytes, so the starting node is fetched too, under the same
// include_deleted rule as its descendants.
Result<std::vector<ChildEntry>> collect_entries(StorageEngine& engine, ByteView node_hash, std::size_t hash_len,
                                                bool include_deleted) {
  auto node = fetch_node(engine, node_hash, hash_len, include_deleted, "B-tree root not found");
  if (!node) return fail(node.error());
  std::vector<ChildEntry> out;
  if (auto r = collect_into(engine, *node, hash_len, include_deleted, out); !r) return fail(r.error());
  return out;
}

Result<std::optional<ChildEntry>> find_entry(ByteView root_bytes, StorageEngine& engine, std::string_view name,
                                             std::size_t hash_len) {
  auto node = BTreeNode::deserialize(root_bytes, hash_len, 0);
  if (!node) return fail(node.error());
  while (!node->is_leaf) {
    std::size_t idx = node->child_index(name);
    // The argument is a view into the current node. The fetch finishes before the assignment
    // replaces that node, so the view stays valid for the whole call.
    node = fetch_node(engine, node->children[idx], hash_len, false, "B-tree root not found");
    if (!node) return fail(node.error());
  }
  auto& recs = node->records;
  auto it = std::lower_bound(recs.begin(), recs.end(), name,
                             [](const ChildEntry& c, std::string_view n) { return c.name < n; });
  if (it == recs.end() || it->name != name) return std::optional<ChildEntry>();
  return std::optional<ChildEntry>(std::move(*it));
}

// Returned root bytes can serve as root_bytes for the next insert. Nodes are first gathered in a
// local batch, so an error during the descent leaves the caller's batch unchanged.
Result<std::pair<Bytes, Bytes>> insert(StorageEngine& engine, ByteView root_bytes, ChildEntry record,
                                       std::size_t hash_len, std::uint16_t hash_algorithm, WriteBatch* into) {
  auto root = BTreeNode::deserialize(root_bytes, hash_len, 0);
  if (!root) return fail(root.error());
  WriteBatch batch;
  auto res = insert_into(engine, std::move(*root), record, hash_len, hash_algorithm, batch);
  if (!res) return fail(res.error());
  Bytes root_hash;
  Bytes root_value;
  if (!res->sep) {
    root_hash = std::move(res->left);
    root_value = batch.items.back().value;  // the root is batched last
  } else {
    // A split root gets a new parent with one key and two children. The tree grows at the top,
    // which deepens every existing path by the same one level.
    BTreeNode top = BTreeNode::internal({std::move(*res->sep)}, {std::move(res->left), std::move(res->right)});
    auto enc = encode(top, hash_len, hash_algorithm);
    if (!enc) return fail(enc.error());
    storage_engine::batch_push(batch, tree_entry::kDirectory, enc->hash, enc->bytes);
    root_hash = std::move(enc->hash);
    root_value = std::move(enc->bytes);
  }
  // The next insert along the same path finds its nodes in the cache. They are immutable under
  // their hashes, so the cache may hold them before they are written.
  for (const auto& item : batch.items) engine.cache_insert(item.key, item.value);
  // With a caller's batch nothing is written here; the new root becomes durable only when the
  // caller writes that batch.
  if (into != nullptr) {
    for (auto& item : batch.items) into->items.push_back(std::move(item));
  } else if (auto w = engine.write_batch(std::move(batch)); !w) {
    return fail(w.error());
  }
  return std::pair{std::move(root_hash), std::move(root_value)};
}

Result<std::optional<Bytes>> remove(StorageEngine& engine, ByteView root_hash, std::string_view name,
                                    std::size_t hash_len, std::uint16_t hash_algorithm) {
  return remove_from(engine, root_hash, name, hash_len, hash_algorithm);
}

// Builds the tree bottom up, storing each node as it is made. Equal names are not merged and keep
// their input order. An empty list still gives the hash of a stored empty leaf, whereas remove
// returns no hash for an emptied tree.
Result<Bytes> build_from_entries(StorageEngine& engine, std::vector<ChildEntry> records, std::size_t hash_len,
                                 std::uint16_t hash_algorithm) {
  std::stable_sort(records.begin(), records.end(), name_less);
  if (records.empty()) return store_node(engine, BTreeNode::leaf({}), hash_len, hash_algorithm);

  std::vector<Bytes> level;
  std::vector<std::string> seps;  // seps[i] lies between level[i] and level[i + 1]
  // For 100 records the leaves hold 40, 40 and 20, and the separators are the names of records 40
  // and 80.
  for (std::size_t i = 0; i < records.size(); i += BTreeNode::kBuildLeafSize) {
    std::size_t end = std::min(records.size(), i + BTreeNode::kBuildLeafSize);
    if (i > 0) seps.push_back(records[i].name);
    BTreeNode leaf = BTreeNode::leaf(std::vector<ChildEntry>(records.begin() + static_cast<std::ptrdiff_t>(i),
                                                             records.begin() + static_cast<std::ptrdiff_t>(end)));
    auto h = store_node(engine, leaf, hash_len, hash_algorithm);
    if (!h) return fail(h.error());
    level.push_back(std::move(*h));
  }
  // Each pass groups one level into parents until a single hash is left; if one leaf held
  // everything, that leaf is the root. On entry seps has one element fewer than level.
  while (level.size() > 1) {
    std::vector<Bytes> next;
    std::vector<std::string> next_seps;
    for (std::size_t i = 0; i < level.size(); i += BTreeNode::kBuildFanout) {
      std::size_t end = std::min(level.size(), i + BTreeNode::kBuildFanout);
      // The separator between two groups moves up to the next level and belongs to neither node.
      // With 100 hashes the first node takes 78 children and separators 0 to 76, separator 77
      // moves up, and the second takes 22 children and separators 78 to 98.
      if (i > 0) next_seps.push_back(seps[i - 1]);
      BTreeNode node = BTreeNode::internal(
          std::vector<std::string>(seps.begin() + static_cast<std::ptrdiff_t>(i),
                                   seps.begin() + static_cast<std::ptrdiff_t>(end - 1)),
          std::vector<Bytes>(level.begin() + static_cast<std::ptrdiff_t>(i), level.begin() + static_cast<std::ptrdiff_t>(end)));
      auto h = store_node(engine, node, hash_len, hash_algorithm);
      if (!h) return fail(h.error());
      next.push_back(std::move(*h));
    }
    level = std::move(next);
    seps = std::move(next_seps);
  }
  return std::move(level.front());
}

}  // namespace btree
}  // namespace ymradb::engine
