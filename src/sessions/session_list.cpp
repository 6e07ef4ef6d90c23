#include "src/sessions/session_list.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/sessions/session_order.h"
#include "ymradb/index/file_keys.h"
#include "ymradb/index/query_engine.h"
#include "ymradb/tree/btree.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/tree_entry.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace tessivar::sessions {
namespace {

using Json = nlohmann::json;
using ymradb::engine::Bytes;
namespace dir = ymradb::engine::directory_ops;
namespace yi = ymradb::index;

constexpr std::string_view kFolder = "/sessions";
// More changed session folders than this at once take their created_at from the index.
constexpr std::size_t kReadAtMost = 64;
// Answer texts kept for the pages asked for again, in bytes.
constexpr std::size_t kTextBudget = std::size_t{8} << 20;

std::string document_path_of(std::string_view name) { return std::string(kFolder) + "/" + std::string(name) + "/session.json"; }

std::string answer_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct Session {
  std::string name;
  Bytes folder;                       // the folder's hash in the /sessions listing
  std::string key;                    // the created_at text, "" for none
  std::uint64_t head[3] = {0, 0, 0};  // KeyCode::of(key).head
  bool document = false;              // a JSON value is stored as its session.json

  void set_key(std::string_view k) {
    key = k;
    const KeyCode c = KeyCode::of(key);
    std::copy(std::begin(c.head), std::end(c.head), head);
  }
  KeyCode code() const {
    KeyCode c;
    std::copy(std::begin(head), std::end(head), c.head);
    c.text = key;
    return c;
  }
};

// One node of the /sessions listing as it was read: a B-tree leaf with its sessions (a flat
// listing is one leaf), or an inner node with its children's hashes. Nodes are immutable under
// their hashes, so a node whose hash comes again is the node kept, sessions and all.
struct Node {
  bool leaf = true;
  std::vector<Session> sessions;  // in listing order
  std::vector<Bytes> children;
};
using NodePtr = std::shared_ptr<const Node>;

// Node hashes are digests: their first bytes serve as the table's hash.
struct HashOfDigest {
  std::size_t operator()(std::string_view d) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), std::min(d.size(), sizeof h));
    return h;
  }
};

std::string_view view_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The sessions with a document, in session order.
struct Ordered {
  std::uint64_t head[3];
  const Session* session;
};

struct Listing {
  std::uint64_t generation = 0;      // of its catalogue: a new listing, a new number
  bool flat = true;                  // one node: listing order is the order of its sessions
  std::vector<NodePtr> leaves;       // in listing order
  Bytes root;                        // the hash of the listing's root node
  // Every node by hash (viewing `root` and the hashes held by the nodes).
  std::unordered_map<std::string_view, NodePtr, HashOfDigest> nodes;
  std::vector<Ordered> order;
};

// Session order: newer created_at first; equal ones in listing order, which is the order of the
// names in a B-tree and the order of the sessions in the one node of a flat listing.
struct Before {
  bool flat;
  bool operator()(const Ordered& a, const Ordered& b) const {
    for (int i = 0; i < 3; ++i)
      if (a.head[i] != b.head[i]) return a.head[i] > b.head[i];
    if (const int c = a.session->code().compare(b.session->code())) return c > 0;
    return flat ? a.session < b.session : a.session->name < b.session->name;
  }
};

Ordered ordered(const Session& s) {
  Ordered o{{s.head[0], s.head[1], s.head[2]}, &s};
  return o;
}

// The sessions of one database, in session order, and the answer texts of recent pages.
class Catalogue {
 public:
  struct Checked {
    std::shared_ptr<const Listing> listing;
    std::optional<Bytes> head;  // HEAD that the listing was found current for
  };

  Checked current(const store::Db& db);
  // The listing when HEAD has not moved since it was found current (no wait, no read); else null.
  std::shared_ptr<const Listing> unchanged(const store::Db& db);

  std::shared_ptr<const std::string> text(const Session& s);
  void keep_text(const Session& s, std::shared_ptr<const std::string> text);

  // A page answered before from this listing, or nothing.
  Page page(const Listing& listing, const PageQuery& query);
  void keep_page(const Listing& listing, const PageQuery& query, Page page);

 private:
  std::shared_ptr<const Listing> read_listing(const store::Db& db, const Bytes& folder, const Listing& before,
                                              std::vector<std::pair<const Session*, std::shared_ptr<const std::string>>>& texts);

  std::mutex mutex_;
  std::uint64_t generations_ = 0;
  std::optional<Bytes> head_;  // nothing: check the folder again
  Bytes folder_;
  std::shared_ptr<const Listing> listing_ = std::make_shared<Listing>();

  struct Text {
    Bytes folder;
    std::shared_ptr<const std::string> text;
    std::uint64_t used = 0;
  };
  std::mutex texts_mutex_;
  std::unordered_map<std::string, Text> texts_;
  std::size_t text_bytes_ = 0;
  std::uint64_t tick_ = 0;

  // The last pages answered, with the listing they came from: a client that shows the first page
  // asks for it again and again.
  struct KeptPage {
    std::uint64_t generation;
    PageQuery query;
    Page page;
  };
  std::mutex pages_mutex_;
  std::deque<KeptPage> pages_;
};

// Whether HEAD is still `head`.
bool head_is(const store::Db& db, const std::optional<Bytes>& head) {
  auto now = db->head_hash();
  return head && now && *now == *head;
}

std::shared_ptr<spdlog::logger> store_log() {
  static auto l = ymradb::log::get("tessivar::store");
  return l;
}

// The created_at texts of the session index, for sessions whose documents were indexed as they
// now are; the others are left to be read.
std::vector<Session*> keys_from_index(const store::Db& db, const std::vector<Session*>& changed) {
  auto all = yi::QueryEngine::load_field_index(*db, kFolder, "created_at");
  if (!all || all->empty()) return changed;
  const yi::FieldIndex& index = *all->front();
  const auto values = index.values_by_number();
  const auto algorithm = db->hash_algorithm();
  std::vector<Session*> rest;
  for (Session* s : changed) {
    auto key = dir::file_path_hash(document_path_of(s->name), algorithm);
    if (!key) {
      rest.push_back(s);
      continue;
    }
    const auto number = yi::file_keys::find(*key);
    std::optional<std::string_view> text;
    if (number && *number < values->size()) text = trusted_created_at((*values)[*number]);
    if (!text || !(index.all_values_current() || index.values_current(*key))) {
      rest.push_back(s);
      continue;
    }
    s->document = db->has_entry(*key);
    if (s->document) s->set_key(*text);
  }
  return rest;
}

// A listing node by its hash (the bytes of a B-tree node, or of a flat listing) and its entry
// version. B-tree nodes are of version 0 only, so the engine's cached copy serves for them.
ymradb::engine::Result<std::pair<Bytes, std::uint8_t>> node_bytes(const store::Db& db, const Bytes& hash, bool cached) {
  if (cached)
    if (auto bytes = db->cache_get(hash)) return std::pair{std::move(*bytes), std::uint8_t{0}};
  auto e = db->get_entry(hash);
  if (!e) return std::unexpected(e.error());
  if (!*e) return std::unexpected(ymradb::engine::EngineError::not_found("listing node " + ymradb::util::to_hex(hash)));
  return std::pair{std::move((*e)->value), ymradb::engine::tree_entry::version(**e)};
}

std::shared_ptr<const Listing> Catalogue::read_listing(
    const store::Db& db, const Bytes& folder, const Listing& before,
    std::vector<std::pair<const Session*, std::shared_ptr<const std::string>>>& texts) {
  using ymradb::engine::BTreeNode;
  using ymradb::engine::ChildEntry;
  constexpr std::size_t kHashLength = 32;
  auto next = std::make_shared<Listing>();
  std::vector<std::shared_ptr<Node>> fresh;  // leaves read now

  // Nodes seen before are taken whole, with everything below them.
  std::function<void(std::string_view, const NodePtr&)> keep = [&](std::string_view hash, const NodePtr& node) {
    next->nodes.emplace(hash, node);
    if (node->leaf) {
      next->leaves.push_back(node);
      return;
    }
    for (const auto& child : node->children) keep(view_of(child), before.nodes.at(view_of(child)));
  };
  auto leaf_of = [&](std::vector<ChildEntry> records) {
    auto node = std::make_shared<Node>();
    node->sessions.reserve(records.size());
    for (auto& c : records) {
      Session& s = node->sessions.emplace_back();
      s.name = std::move(c.name);
      s.folder = std::move(c.hash);
    }
    fresh.push_back(node);
    return node;
  };
  std::function<ymradb::engine::Result<void>(const Bytes&, bool)> walk = [&](const Bytes& hash,
                                                                           bool root) -> ymradb::engine::Result<void> {
    if (auto it = before.nodes.find(view_of(hash)); it != before.nodes.end()) {
      keep(view_of(hash), it->second);
      return {};
    }
    auto bytes = node_bytes(db, hash, !root);
    if (!bytes) return std::unexpected(bytes.error());
    const Bytes& value = bytes->first;
    NodePtr node;
    if (value.empty()) {
      node = leaf_of({});
    } else if (root && value[0] > 1) {
      auto records = ChildEntry::deserialize_list(value, kHashLength, bytes->second);
      if (!records) return std::unexpected(records.error());
      node = leaf_of(std::move(*records));
    } else {
      next->flat = false;
      auto parsed = BTreeNode::deserialize(value, kHashLength, root ? 0 : bytes->second);
      if (!parsed) return std::unexpected(parsed.error());
      if (parsed->is_leaf) {
        node = leaf_of(std::move(parsed->records));
      } else {
        auto inner = std::make_shared<Node>();
        inner->leaf = false;
        inner->children = std::move(parsed->children);
        next->nodes.emplace(view_of(hash), inner);
        for (const auto& child : inner->children)
          if (auto r = walk(child, false); !r) return r;
        return {};
      }
    }
    next->nodes.emplace(view_of(hash), node);
    if (node->leaf) next->leaves.push_back(node);
    return {};
  };
  next->root = folder;
  if (!before.nodes.empty() && !before.flat && before.nodes.contains(view_of(folder))) next->flat = false;
  if (auto r = walk(next->root, true); !r) {
    store_log()->warn("failed to list {}: {}", kFolder, r.error().to_string());
    return nullptr;
  }

  // The sessions of the leaves that are gone, by name: a fresh leaf's session whose folder did not
  // change keeps what was known of it.
  std::vector<const Session*> gone;
  std::unordered_map<std::string_view, const Session*> gone_by_name;
  for (const auto& [hash, node] : before.nodes) {
    if (!node->leaf || next->nodes.contains(hash)) continue;
    for (const auto& s : node->sessions) {
      gone.push_back(&s);
      gone_by_name.emplace(s.name, &s);
    }
  }
  std::vector<Session*> changed;
  for (const auto& node : fresh)
    for (auto& s : node->sessions) {
      auto it = gone_by_name.find(s.name);
      if (it != gone_by_name.end() && it->second->folder == s.folder) {
        s.key = it->second->key;
        std::copy(std::begin(it->second->head), std::end(it->second->head), s.head);
        s.document = it->second->document;
      } else {
        changed.push_back(&s);
      }
    }
  const bool few = changed.size() <= kReadAtMost;
  if (!few) changed = keys_from_index(db, changed);
  for (Session* s : changed) {
    auto doc = store::read_json(db, document_path_of(s->name));
    s->document = doc.has_value();
    if (!doc) continue;
    s->set_key(created_at_of(*doc));
    if (few) texts.emplace_back(s, std::make_shared<const std::string>(answer_text(*doc)));
  }

  // The order: the sessions of the leaves kept stay in order; those of fresh leaves join them.
  const Before before_in_order{next->flat};
  std::vector<Ordered> joined;
  for (const auto& node : fresh)
    for (const auto& s : node->sessions)
      if (s.document) joined.push_back(ordered(s));
  std::sort(joined.begin(), joined.end(), before_in_order);
  if (next->flat || before.flat || fresh.size() * 4 > next->leaves.size() + 4) {
    // Mostly new: sorted whole.
    std::unordered_set<const Node*> read_now;
    for (const auto& node : fresh) read_now.insert(node.get());
    for (const auto& node : next->leaves)
      if (!read_now.contains(node.get()))
        for (const auto& s : node->sessions)
          if (s.document) joined.push_back(ordered(s));
    std::sort(joined.begin(), joined.end(), before_in_order);
    next->order = std::move(joined);
  } else {
    // The order before, without the sessions of the leaves gone and with those of the fresh
    // ones: each found by its place in the order, the runs between them copied whole.
    struct Step {
      std::size_t at;      // place in the order before
      const Ordered* add;  // inserted before `at`; nothing: the item at `at` is dropped
    };
    std::vector<Step> steps;
    const auto& old_order = before.order;
    for (const Session* s : gone) {
      if (!s->document) continue;
      auto it = std::lower_bound(old_order.begin(), old_order.end(), ordered(*s), before_in_order);
      if (it != old_order.end() && it->session == s)
        steps.push_back({static_cast<std::size_t>(it - old_order.begin()), nullptr});
    }
    for (const Ordered& o : joined) {
      auto it = std::lower_bound(old_order.begin(), old_order.end(), o, before_in_order);
      steps.push_back({static_cast<std::size_t>(it - old_order.begin()), &o});
    }
    // By place; at one place the additions (in order) before the drop.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
      return a.at != b.at ? a.at < b.at : (a.add != nullptr && b.add == nullptr);
    });
    next->order.reserve(old_order.size() + joined.size());
    std::size_t copied = 0;
    for (const Step& step : steps) {
      next->order.insert(next->order.end(), old_order.begin() + static_cast<std::ptrdiff_t>(copied),
                         old_order.begin() + static_cast<std::ptrdiff_t>(step.at));
      copied = step.at;
      if (step.add) {
        next->order.push_back(*step.add);
      } else {
        copied = step.at + 1;
      }
    }
    next->order.insert(next->order.end(), old_order.begin() + static_cast<std::ptrdiff_t>(copied), old_order.end());
  }
  return next;
}

std::shared_ptr<const Listing> Catalogue::unchanged(const store::Db& db) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !head_is(db, head_)) return nullptr;
  return listing_;
}

Catalogue::Checked Catalogue::current(const store::Db& db) {
  std::lock_guard lock(mutex_);
  auto head = db->head_hash();
  if (head && head_ && *head == *head_) return {listing_, head_};
  std::optional<Bytes> folder;
  if (auto root = dir::list_directory(*db, "/"))
    for (auto& c : *root)
      if (c.entry_type == 3 && c.name == kFolder.substr(1)) folder = std::move(c.hash);
  if (!folder) {
    // No /sessions folder to be seen: listed the usual way, which says why unless there is
    // simply none yet.
    if (auto children = dir::list_directory(*db, kFolder);
        !children && !children.error().is(ymradb::engine::EngineError::Kind::NotFound))
      store_log()->warn("failed to list {}: {}", kFolder, children.error().to_string());
    head_.reset();
    listing_ = std::make_shared<Listing>();
    return {listing_, std::nullopt};
  }
  if (head && *folder == folder_) {
    head_ = std::move(*head);
    return {listing_, head_};
  }
  std::vector<std::pair<const Session*, std::shared_ptr<const std::string>>> texts;
  auto next = read_listing(db, *folder, *listing_, texts);
  if (!next) {
    head_.reset();
    folder_.clear();
    listing_ = std::make_shared<Listing>();
    return {listing_, std::nullopt};
  }
  std::const_pointer_cast<Listing>(next)->generation = ++generations_;
  // What was read stands for the folders listed only when nothing moved meanwhile.
  const bool settled = head && head_is(db, *head);
  if (settled)
    for (auto& [s, text] : texts) keep_text(*s, std::move(text));
  head_ = settled ? std::optional<Bytes>(std::move(*head)) : std::nullopt;
  folder_ = std::move(*folder);
  listing_ = std::move(next);
  return {listing_, head_};
}

std::shared_ptr<const std::string> Catalogue::text(const Session& s) {
  std::lock_guard lock(texts_mutex_);
  auto it = texts_.find(s.name);
  if (it == texts_.end() || it->second.folder != s.folder) return nullptr;
  it->second.used = ++tick_;
  return it->second.text;
}

void Catalogue::keep_text(const Session& s, std::shared_ptr<const std::string> text) {
  if (text->size() > kTextBudget / 16) return;
  std::lock_guard lock(texts_mutex_);
  auto& t = texts_[s.name];
  if (t.text) text_bytes_ -= t.text->size();
  text_bytes_ += text->size();
  t = Text{s.folder, std::move(text), ++tick_};
  if (text_bytes_ <= kTextBudget) return;
  // Over the budget: the least recently used go until a quarter of it is free.
  std::vector<std::pair<std::uint64_t, const std::string*>> by_use;
  by_use.reserve(texts_.size());
  for (const auto& [name, kept] : texts_) by_use.emplace_back(kept.used, &name);
  std::sort(by_use.begin(), by_use.end());
  for (const auto& [used, name] : by_use) {
    if (text_bytes_ <= kTextBudget / 4 * 3) break;
    auto it = texts_.find(*name);
    text_bytes_ -= it->second.text->size();
    texts_.erase(it);
  }
}

// One catalogue per open database, dropped with it.
std::shared_ptr<Catalogue> catalogue_of(const store::Db& db, bool make = true) {
  static std::mutex mu;
  static std::vector<std::pair<std::weak_ptr<ymradb::engine::StorageEngine>, std::shared_ptr<Catalogue>>> all;
  std::lock_guard lock(mu);
  std::erase_if(all, [](const auto& c) { return c.first.expired(); });
  for (const auto& [engine, catalogue] : all)
    if (engine.lock() == db) return catalogue;
  if (!make) return nullptr;
  return all.emplace_back(db, std::make_shared<Catalogue>()).second;
}

Page Catalogue::page(const Listing& listing, const PageQuery& query) {
  std::lock_guard lock(pages_mutex_);
  for (const auto& kept : pages_)
    if (kept.generation == listing.generation && kept.query.offset == query.offset && kept.query.limit == query.limit &&
        kept.query.since == query.since)
      return kept.page;
  return nullptr;
}

void Catalogue::keep_page(const Listing& listing, const PageQuery& query, Page page) {
  if (page->size() > kTextBudget / 16) return;
  std::lock_guard lock(pages_mutex_);
  std::erase_if(pages_, [&](const KeptPage& k) { return k.generation != listing.generation; });
  if (pages_.size() >= 16) pages_.pop_front();
  pages_.push_back({listing.generation, query, std::move(page)});
}

}  // namespace

Page kept_page(const store::Db& db, const PageQuery& query) {
  auto catalogue = catalogue_of(db, false);
  if (!catalogue) return nullptr;
  auto listing = catalogue->unchanged(db);
  return listing ? catalogue->page(*listing, query) : nullptr;
}

Page list_page(const store::Db& db, const PageQuery& query) {
  auto catalogue = catalogue_of(db);
  const auto checked = catalogue->current(db);
  const Listing& listing = *checked.listing;
  if (auto kept = catalogue->page(listing, query)) return kept;
  // Newest first: the sessions newer than `since` lead the order.
  auto first = listing.order.begin(), end = listing.order.end();
  if (query.since) {
    const KeyCode since = KeyCode::of(*query.since);
    end = std::partition_point(first, end, [&](const Ordered& o) { return o.session->code().compare(since) > 0; });
  }
  first += static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(query.offset, static_cast<std::uint64_t>(end - first)));
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  auto append = [&](std::string_view t) { out->insert(out->end(), t.begin(), t.end()); };
  append("[");
  std::uint64_t kept = 0;
  std::vector<std::pair<const Session*, std::shared_ptr<const std::string>>> read;
  for (auto it = first; it != end && (!query.limit || kept < *query.limit); ++it) {
    const Session& s = *it->session;
    auto text = catalogue->text(s);
    if (!text) {
      auto doc = store::read_json(db, document_path_of(s.name));
      if (!doc) continue;  // gone since: passed over
      text = read.emplace_back(&s, std::make_shared<const std::string>(answer_text(*doc))).second;
    }
    if (kept++ > 0) append(",");
    append(*text);
  }
  append("]");
  // What was read stands for the listing only when nothing moved meanwhile.
  if (head_is(db, checked.head)) {
    for (auto& [s, text] : read) catalogue->keep_text(*s, std::move(text));
    catalogue->keep_page(listing, query, out);
  }
  return out;
}

}  // namespace tessivar::sessions
