#include "ymradb/tree/directory_ops.h"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <thread>

#include "ymradb/tree/btree.h"
#include "ymradb/tree/engine_counters.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/tree/store_hooks.h"
#include "ymradb/tree/tree_document_source.h"
#include "ymradb/tree/tree_entry.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"
#include "ymradb/util/memory.h"
#include "ymradb/util/metrics.h"
#include "ymradb/util/text.h"
#include "ymradb/util/zstd_bounded.h"

namespace ymradb::engine {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = log::get("ymradb::engine::directory_ops");
  return l;
}

std::string hex(ByteView b) { return util::to_hex(b); }

bool is_zero_or_empty(const Bytes& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

Result<Bytes> zstd_compress(ByteView src) {
  Bytes out(ZSTD_compressBound(src.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), src.data(), src.size(), 1);
  if (ZSTD_isError(n)) return fail(EngineError::io_other(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::string child_path(std::string_view dir, std::string_view name) {
  std::string p(dir == "/" ? "" : dir);
  p += '/';
  p += name;
  return p;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// A listing's value by its content key, through the content cache (entries are immutable).
Result<std::optional<Bytes>> content_value(StorageEngine& engine, ByteView hash) {
  if (auto cached = engine.cache_get(hash)) return std::optional<Bytes>(std::move(*cached));
  auto e = engine.get_entry(hash);
  if (!e) return fail(e.error());
  if (!*e) return std::optional<Bytes>();
  engine.cache_insert(hash, (*e)->value);
  return std::optional<Bytes>(std::move((*e)->value));
}

// Finds one child by name in a listing: a scan of a flat list, a descent of a B-tree.
Result<std::optional<ChildEntry>> find_child(StorageEngine& engine, ByteView listing, std::string_view name,
                                             std::size_t hlen) {
  if (listing.empty()) return std::optional<ChildEntry>();
  if (listing[0] <= 1) return btree::find_entry(listing, engine, name, hlen);
  auto children = ChildEntry::deserialize_list(listing, hlen, 0);
  if (!children) return fail(children.error());
  for (auto& c : *children)
    if (c.name == name) return std::optional<ChildEntry>(std::move(c));
  return std::optional<ChildEntry>();
}

// A directory's path key and HEAD as of one moment. A commit moves HEAD after its batch's path
// keys, so a key read before a commit and HEAD read after it disagree though both were right:
// HEAD is read before and after the key until it stood still between the two.
struct KeyAndHead {
  std::optional<StoredEntry> at_key;
  StorageEngine::Head head;
};
Result<KeyAndHead> read_key_and_head(StorageEngine& engine, ByteView key) {
  StorageEngine::Head before = engine.head();
  for (int tries = 0;; ++tries) {
    auto at_key = engine.get_entry(key);
    if (!at_key) return fail(at_key.error());
    StorageEngine::Head after = engine.head();
    // Commits come one at a time with work between them: a few tries find a quiet moment. Past
    // them a divergence is only looked at more closely, never served wrongly.
    if (after.root == before.root || tries == 16) return KeyAndHead{std::move(*at_key), std::move(after)};
    before = std::move(after);
  }
}

// The HEAD agreement check and the link resolution of one path key, given the entry read there and
// HEAD as of the same moment.
Result<std::optional<StoredEntry>> check_against_head(StorageEngine& engine, std::string_view dir_path,
                                                      const std::optional<StoredEntry>& at_key,
                                                      const StorageEngine::Head& head);
Result<std::optional<StoredEntry>> resolve_link(StorageEngine& engine, std::optional<StoredEntry> at_key);

// The parent's current listing: the HEAD version when its path key disagrees, else the link.
// The path key is read once for both.
Result<std::optional<StoredEntry>> read_listing(StorageEngine& engine, std::string_view dir, ByteView key) {
  auto read = read_key_and_head(engine, key);
  if (!read) return fail(read.error());
  auto canonical = check_against_head(engine, dir, read->at_key, read->head);
  if (!canonical) return fail(canonical.error());
  if (*canonical) return canonical;
  return resolve_link(engine, std::move(read->at_key));
}

ChildEntry directory_child(std::string_view dir_path, Bytes content_key, std::uint64_t size, std::int64_t now) {
  ChildEntry c;
  c.entry_type = 3;
  c.hash = std::move(content_key);
  c.total_size = size;
  c.created_at = c.updated_at = c.listed_at = now;
  c.name = path_utils::file_name(dir_path).value_or("");
  return c;
}

Result<void> write_plain(StorageEngine& engine, WriteBatch batch) {
  if (batch.empty()) return {};
  if (auto w = engine.write_batch(std::move(batch)); !w) return fail(w.error());
  return {};
}

// The upkeep proper; the caller holds the tree lock. `batch` holds the caller's entries, written
// first in the one write of the listings: each write waits on the file behind any sync under way.
Result<void> update_ancestors_locked(StorageEngine& engine, std::string path, ChildEntry child,
                                     WriteBatch batch = {}) {
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t hlen = tree_entry::hash_len(alg);
  for (std::size_t level = 0;; ++level) {
    if (level >= directory_ops::kMaxDepth)
      return fail(EngineError::invalid_input(
          fmt::format("Directory depth exceeds maximum of {} levels", directory_ops::kMaxDepth)));
    auto parent = path_utils::parent_path(path);
    if (!parent) return write_plain(engine, std::move(batch));
    // The top-level system folders are reached by their path keys only: never in the root listing.
    if (*parent == "/" && directory_ops::is_system_path(path)) return write_plain(engine, std::move(batch));

    auto key = directory_ops::directory_path_hash(*parent, alg);
    if (!key) return fail(key.error());
    auto listing = read_listing(engine, *parent, *key);
    if (!listing) return fail(listing.error());

    Bytes content_key;
    std::uint64_t size = 0;
    std::optional<std::vector<ChildEntry>> flat;
    if (!*listing) {
      engine_counters::note_live(engine, 0, 1);
      flat.emplace();
      flat->push_back(std::move(child));
    } else if (!(*listing)->value.empty() && (*listing)->value[0] <= 1) {
      auto ins = btree::insert(engine, (*listing)->value, std::move(child), hlen, alg, &batch);
      if (!ins) return fail(ins.error());
      engine.cache_insert(ins->first, ins->second);
      content_key = std::move(ins->first);
      size = ins->second.size();
    } else {
      auto list = ChildEntry::deserialize_list((*listing)->value, hlen, tree_entry::version(**listing));
      if (!list) return fail(list.error());
      auto same = std::find_if(list->begin(), list->end(), [&](const ChildEntry& c) { return c.name == child.name; });
      if (same != list->end())
        *same = std::move(child);
      else
        list->push_back(std::move(child));
      flat = std::move(*list);
    }

    if (flat) {
      if (flat->size() <= directory_ops::kMaxFlatChildren) {
        auto bytes = ChildEntry::serialize_list(*flat, hlen);
        if (!bytes) return fail(bytes.error());
        auto ck = directory_ops::directory_content_hash(*bytes, alg);
        if (!ck) return fail(ck.error());
        engine.cache_insert(*ck, *bytes);
        size = bytes->size();
        content_key = *ck;
        storage_engine::batch_push(batch, tree_entry::kDirectory, std::move(*ck), std::move(*bytes));
      } else {
        auto root = btree::build_from_entries(engine, std::move(*flat), hlen, alg);
        if (!root) return fail(root.error());
        auto e = engine.get_entry(*root);
        if (!e) return fail(e.error());
        if (!*e) return fail(EngineError::not_found("B-tree root not found after conversion"));
        engine.cache_insert(*root, (*e)->value);
        size = (*e)->value.size();
        content_key = std::move(*root);
      }
    }

    storage_engine::batch_push(batch, tree_entry::kDirectory, std::move(*key), content_key);
    if (*parent == "/") {
      if (auto w = engine.write_batch_and_update_head(std::move(batch), content_key); !w) return fail(w.error());
      return {};
    }
    child = directory_child(*parent, std::move(content_key), size, engine.clock().now_ms());
    path = std::move(*parent);
  }
}

// Healing the stale path keys along `path` from HEAD down (the caller holds the tree lock).
void heal_path_keys(StorageEngine& engine, const std::string& path) {
  auto run = [&]() -> Result<void> {
    const std::uint16_t alg = engine.hash_algorithm();
    const std::size_t hlen = tree_entry::hash_len(alg);
    const StorageEngine::Head head = engine.head();
    if (head.root.empty() || is_zero_or_empty(head.root)) return {};
    std::vector<std::pair<std::string, Bytes>> pairs{{"/", head.root}};
    std::string sofar;
    Bytes cur = head.root;
    for (auto seg : components(path)) {
      auto value = engine.get_entry(cur);
      if (!value) return fail(value.error());
      if (!*value || (*value)->value.empty()) break;
      auto child = find_child(engine, (*value)->value, seg, hlen);
      if (!child) return fail(child.error());
      if (!*child || (*child)->entry_type != 3) break;
      sofar += '/';
      sofar += seg;
      cur = (*child)->hash;
      pairs.emplace_back(sofar, cur);
    }
    for (const auto& [p, h] : pairs) {
      auto key = directory_ops::directory_path_hash(p, alg);
      if (!key) return fail(key.error());
      auto e = engine.get_entry(*key);
      if (!e) return fail(e.error());
      if (!*e || (*e)->value == h) continue;
      // Only HEAD at least as new as the path key may replace it.
      if ((*e)->header.timestamp > head.stamp) continue;
      if (auto s = engine.store_entry(tree_entry::kDirectory, *key, h); !s) return fail(s.error());
      logger()->info("Auto-repaired stale dir_key during list_directory path={} stale_target={} canonical_target={}",
                     p, hex((*e)->value), hex(h));
    }
    return {};
  };
  if (auto r = run(); !r)
    logger()->warn("Ancestor dir_key heal failed; continuing with served canonical content path={} error={}", path,
                   r.error().to_string());
}

}  // namespace

// --- FileStream ------------------------------------------------------------------------------

Result<std::optional<Bytes>> FileStream::next_chunk() {
  if (next_index_ >= chunk_hashes_.size()) return std::optional<Bytes>();
  Bytes hash = chunk_hashes_[next_index_++];
  auto e = include_deleted_ ? engine_->get_entry_verified_including_deleted(hash) : engine_->get_entry_verified(hash);
  if (!e) return fail(e.error());
  if (!*e) return fail(EngineError::not_found("Chunk not found: " + hex(hash)));
  if ((*e)->header.compression != 0) {
    // A chunk never holds more than one chunk's worth of content, whatever its frame claims.
    auto d = util::zstd_decompress_bounded((*e)->value, directory_ops::kChunkSize);
    if (!d && d.error().too_large) {
      // More than the writer ever puts in a chunk: the entry is damaged, not merely unreadable.
      return fail(EngineError::corrupt_entry(0, "chunk " + hex(hash) + ": " + d.error().message));
    }
    if (!d) return fail(EngineError::io_other(d.error().message));
    return std::optional<Bytes>(std::move(*d));
  }
  return std::optional<Bytes>(std::move((*e)->value));
}

Result<Bytes> FileStream::read_to_end() {
  // The chunks are joined once their total is known: appended one by one, a file of megabytes
  // would be copied again into fresh memory each time the buffer doubled.
  std::vector<Bytes> chunks;
  std::size_t total = 0;
  for (;;) {
    auto c = next_chunk();
    if (!c) {
      next_index_ = chunk_hashes_.size();
      return fail(c.error());
    }
    if (!*c) break;
    total += (*c)->size();
    chunks.push_back(std::move(**c));
  }
  if (chunks.size() == 1) return std::move(chunks.front());
  Bytes out;
  util::reserve_huge(out, total);
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

namespace {

// The listing under `key` is there and decodes to the end (every node of a B-tree listing with it).
// A crash may have kept a newer listing in part.
Result<bool> listing_reads_whole(StorageEngine& engine, ByteView key) {
  auto e = engine.get_entry(key);
  if (!e) return fail(e.error());
  if (!*e) return false;
  const ByteView value = (*e)->value;
  if (value.empty()) return true;
  const std::size_t hlen = tree_entry::hash_len(engine.hash_algorithm());
  if (value[0] <= 1) return btree::list_entries(value, engine, hlen, false).has_value();
  return ChildEntry::deserialize_list(value, hlen, tree_entry::version(**e)).has_value();
}

Result<std::optional<StoredEntry>> check_against_head(StorageEngine& engine, std::string_view dir_path,
                                                      const std::optional<StoredEntry>& at_key,
                                                      const StorageEngine::Head& head) {
  const std::size_t hlen = tree_entry::hash_len(engine.hash_algorithm());
  if (!at_key || at_key->value.size() != hlen) return std::optional<StoredEntry>();
  if (head.root.empty() || is_zero_or_empty(head.root)) return std::optional<StoredEntry>();

  // Walk down from HEAD: one name per level, found by a scan of a flat listing or a descent of a
  // B-tree. Listings are immutable under their content keys, so the walk reads through the cache.
  Bytes cur = head.root;
  const std::string norm = path_utils::normalize_path(dir_path);
  for (auto seg : components(norm)) {
    auto value = content_value(engine, cur);
    if (!value) return fail(value.error());
    if (!*value || (*value)->empty()) return std::optional<StoredEntry>();
    auto child = find_child(engine, **value, seg, hlen);
    if (!child) return fail(child.error());
    if (!*child || (*child)->entry_type != 3) return std::optional<StoredEntry>();
    cur = std::move((*child)->hash);
  }
  if (cur == at_key->value) return std::optional<StoredEntry>();
  // A path key written after HEAD last moved (a run that stopped before its commit) is newer than
  // HEAD is known to be: it stands, as long as the listing it links to reads whole.
  if (at_key->header.timestamp > head.stamp) {
    auto whole = listing_reads_whole(engine, at_key->value);
    if (!whole) return fail(whole.error());
    if (*whole) return std::optional<StoredEntry>();
  }
  auto canonical = engine.get_entry(cur);
  if (!canonical) return fail(canonical.error());
  if (!*canonical) return std::optional<StoredEntry>();
  logger()->warn(
      "Directory path-key diverged from HEAD; serving canonical content. Run `ymradb verify --repair` to permanently "
      "fix the stale dir_key. path={} stale_target={} canonical_target={}",
      dir_path, hex(at_key->value), hex(cur));
  return canonical;
}

Result<std::optional<StoredEntry>> resolve_link(StorageEngine& engine, std::optional<StoredEntry> at_key) {
  const std::size_t hlen = tree_entry::hash_len(engine.hash_algorithm());
  if (!at_key || at_key->value.size() != hlen) return at_key;
  Bytes link = at_key->value;
  if (auto cached = engine.cache_get(link)) {
    at_key->value = std::move(*cached);
    return at_key;
  }
  auto target = engine.get_entry(link);
  if (!target) return fail(target.error());
  if (!*target) {
    logger()->warn("Hard link target not found for directory entry");
    return std::optional<StoredEntry>();
  }
  engine.cache_insert(link, (*target)->value);
  at_key->value = std::move((*target)->value);
  return at_key;
}

}  // namespace

namespace directory_ops {

// --- Storing ---------------------------------------------------------------------------------

bool load_parent_index_config(StorageEngine& engine, std::string_view path,
                              const std::optional<std::string>& content_type, std::uint64_t content_length) {
  std::string dir = path_utils::parent_path(path).value_or("/");
  std::string config = dir + (dir.ends_with('/') ? ".ymradb-config/indexes.json" : "/.ymradb-config/indexes.json");
  auto stream = open_file_stream(engine, config);
  if (!stream) return false;
  auto bytes = stream->read_to_end();
  if (!bytes) return false;
  const auto read_compression = store_hooks::get().read_compression;
  if (!read_compression) return false;
  auto compression = read_compression(*bytes);
  if (!compression || !*compression || **compression != "zstd") return false;
  return should_compress(content_type, content_length);
}

namespace {

// Runs fn(i) for every i below n, on up to four threads when there are several chunks for each:
// hashing (and compressing) the chunks of a file of megabytes is most of its store.
template <typename Fn>
void for_each_chunk(std::size_t n, const Fn& fn) {
  const std::size_t threads = std::min<std::size_t>(4, n / 4);
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

struct BytesLess {
  bool operator()(ByteView a, ByteView b) const { return std::ranges::lexicographical_compare(a, b); }
};

// What a store wrote: the new record and the one it replaced.
struct WrittenFile {
  FileRecord record;
  std::optional<FileRecord> previous;
  std::vector<Bytes> chunk_keys;
};

// The chunks not stored yet, then the record under its three keys and the listings up to HEAD.
Result<WrittenFile> write_file(StorageEngine& engine, const std::string& norm, ByteView content,
                               const std::string& ctype, bool compress, std::span<const Bytes> known_keys) {
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t hlen = tree_entry::hash_len(alg);
  const std::uint8_t flags = is_system_path(norm) ? 1 : 0;
  // The engine's own files (indexes, configuration, logs) are rewritten whole again and again:
  // the chunks they write fresh may go back to the free space once a later version replaces them.
  const bool releasable = is_internal_path(norm);
  auto counters = engine_counters::record(engine);

  WrittenFile out;
  auto& chunk_keys = out.chunk_keys;
  const std::size_t count = (content.size() + kChunkSize - 1) / kChunkSize;
  auto slice_at = [&](std::size_t i) {
    return content.subspan(i * kChunkSize, std::min(kChunkSize, content.size() - i * kChunkSize));
  };
  std::vector<Result<Bytes>> keys(count);
  if (known_keys.size() == count) {
    for (std::size_t i = 0; i < count; ++i) keys[i] = known_keys[i];
  } else {
    for_each_chunk(count, [&](std::size_t i) { keys[i] = chunk_hash(slice_at(i), alg); });
  }
  // The chunks not stored yet, each once (a file may repeat a chunk).
  std::vector<std::size_t> fresh;
  std::set<ByteView, BytesLess> taken;
  for (std::size_t i = 0; i < count; ++i) {
    if (!keys[i]) return fail(keys[i].error());
    if (!taken.insert(*keys[i]).second || engine.take_chunk(*keys[i])) {
      counters->chunks_deduplicated.fetch_add(1);
    } else {
      fresh.push_back(i);
    }
  }
  std::vector<Bytes> packed(compress ? fresh.size() : 0);
  std::vector<Result<Bytes>> entry_hashes(fresh.size());
  for_each_chunk(fresh.size(), [&](std::size_t j) {
    ByteView value = slice_at(fresh[j]);
    if (compress) {
      auto z = zstd_compress(value);
      if (!z) {
        entry_hashes[j] = fail(z.error());
        return;
      }
      packed[j] = std::move(*z);
      value = packed[j];
    }
    entry_hashes[j] = compute_entry_hash(tree_entry::kChunk, *keys[fresh[j]], value, alg);
  });
  for (std::size_t j = 0; j < fresh.size(); ++j) {
    if (!entry_hashes[j]) return fail(entry_hashes[j].error());
    const ByteView slice = slice_at(fresh[j]);
    const ByteView value = compress ? ByteView(packed[j]) : slice;
    if (auto s = engine.store_entry(tree_entry::kChunk, *keys[fresh[j]], value, flags, compress ? 1 : 0, releasable,
                                    &*entry_hashes[j]);
        !s)
      return fail(s.error());
    counters->chunks_stored.fetch_add(1);
    counters->chunk_bytes.fetch_add(slice.size());
  }
  chunk_keys.reserve(count);
  for (auto& key : keys) chunk_keys.push_back(std::move(*key));

  auto fkey = file_path_hash(norm, alg);
  if (!fkey) return fail(fkey.error());
  // From reading the previous record to the parent listing, a second store of the same path
  // waits: otherwise the listing could end up with the other version's size and times.
  std::lock_guard tree(engine_state::tree_lock(engine));
  auto prev = engine.get_entry(*fkey);
  if (!prev) return fail(prev.error());
  if (*prev) {
    auto rec = FileRecord::deserialize((*prev)->value, hlen, tree_entry::version(**prev));
    if (!rec) return fail(rec.error());
    out.previous = std::move(*rec);
  }

  const std::int64_t now = engine.clock().now_ms();
  FileRecord& record = out.record;
  record.path = norm;
  record.content_type = ctype;
  record.total_size = content.size();
  record.created_at = out.previous ? out.previous->created_at : now;
  record.updated_at = now;
  record.chunk_hashes = chunk_keys;
  auto bytes = record.serialize(hlen);
  if (!bytes) return fail(bytes.error());
  auto ckey = file_content_hash(*bytes, alg);
  if (!ckey) return fail(ckey.error());
  auto ikey = file_identity_hash(norm, record.content_type, chunk_keys, alg);
  if (!ikey) return fail(ikey.error());
  // The record under its three keys goes out in one write with the listings.
  WriteBatch records;
  for (Bytes* k : {&*ckey, &*ikey, &*fkey}) {
    storage_engine::batch_push(records, tree_entry::kFileRecord, *k, *bytes);
    records.items.back().flags = flags;
  }

  ChildEntry child;
  child.entry_type = 2;
  child.hash = *ikey;
  child.total_size = record.total_size;
  child.created_at = record.created_at;
  child.updated_at = record.updated_at;
  child.listed_at = engine.clock().now_ms();
  child.name = path_utils::file_name(norm).value_or("");
  child.content_type = ctype;
  if (auto u = update_ancestors_locked(engine, norm, std::move(child), std::move(records)); !u) return fail(u.error());
  if (!out.previous) engine_counters::note_live(engine, 1, 0);  // still under the tree lock
  return out;
}

}  // namespace

namespace {

// A store's two outcomes: its writes (from then on the tree holds the file, in memory at least) and
// their commit. The store is acknowledged only when both succeeded; a later commit of anyone's may
// still make the writes of a failed commit durable.
struct Stored {
  Result<FileRecord> written;
  Result<void> committed;
};

Stored store_and_commit(StorageEngine& engine, const RequestContext& ctx, std::string_view path, ByteView content,
                        const std::optional<std::string>& content_type, bool compress,
                        std::span<const Bytes> known_keys = {}) {
  const auto started = std::chrono::steady_clock::now();
  // Failed stores are timed too; this records after the transaction below has ended.
  struct Timer {
    std::chrono::steady_clock::time_point start;
    ~Timer() {
      std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
      metrics::observe("ymradb_file_store_duration_seconds", d.count());
    }
  } timer{started};
  const std::string norm = path_utils::normalize_path(path);
  if (norm == "/") return {fail(EngineError::invalid_input("Cannot store at root path")), {}};
  // Listings keep names as text: a name that is not UTF-8 could not be read back.
  if (!util::valid_utf8(norm)) return {fail(EngineError::invalid_input("Path is not valid UTF-8")), {}};
  const std::string ctype = detect_content_type(content, content_type);

  // The store is acknowledged only once its transaction has committed it (inside the caller's
  // own transaction, once that one has).
  engine.begin_transaction();
  auto written = write_file(engine, norm, content, ctype, compress, known_keys);
  auto committed = engine.end_transaction();
  if (!written) return {fail(written.error()), std::move(committed)};
  const FileRecord& record = written->record;
  const auto& previous = written->previous;

  // What derives from the tree follows it, whether or not the commit has made it durable yet.
  auto counters = engine_counters::record(engine);
  counters->write_ops.fetch_add(1);
  counters->bytes_written.fetch_add(content.size());
  if (!previous) {
    counters->logical_bytes.fetch_add(content.size());
  } else {
    EngineCounters::add_signed_saturating(
        counters->logical_bytes,
        static_cast<std::int64_t>(content.size()) - static_cast<std::int64_t>(previous->total_size));
  }
  if (auto st = engine.stats()) counters->write_buffer_len = st->hot_buffer_len;
  // A stored permission, user, group or API-key document takes effect at once.
  permission_document_changed(engine, norm);
  if (const auto changed = store_hooks::get().document_changed) changed(engine, norm);

  if (committed && ctx.event_bus) {
    EntryMetadata m;
    m.path = norm;
    m.entry_type = "file";
    m.content_type = ctype;
    m.size = content.size();
    m.hash = written->chunk_keys.empty() ? std::string() : hex(written->chunk_keys.front());
    m.created_at = record.created_at;
    m.updated_at = record.updated_at;
    emit_event(ctx, "entries_created", entries_payload(m.to_json()));
  }
  return {record, std::move(committed)};
}

}  // namespace

Result<FileRecord> store_file(StorageEngine& engine, const RequestContext& ctx, std::string_view path,
                              ByteView content, const std::optional<std::string>& content_type, bool compress) {
  auto stored = store_and_commit(engine, ctx, path, content, content_type, compress);
  if (!stored.written) return stored.written;
  if (!stored.committed) return fail(stored.committed.error());
  return stored.written;
}

Result<FileRecord> store_file_indexed(StorageEngine& engine, const RequestContext& ctx, std::string_view path,
                                      ByteView content, const std::optional<std::string>& content_type,
                                      std::span<const Bytes> chunk_keys) {
  bool compress = load_parent_index_config(engine, path, content_type, content.size());
  // The directory's marker of unsaved index changes goes up before the store: a crash between the
  // store and the save of its index changes then rebuilds the indexes from the documents.
  std::optional<std::string> config_dir;
  if (!is_internal_path(path)) {
    if (const auto raise = store_hooks::get().raise_unsaved_marker) {
      auto deferred = raise(engine, path);
      if (!deferred) return fail(deferred.error());
      config_dir = std::move(*deferred);
    }
  }
  auto stored = store_and_commit(engine, ctx, path, content, content_type, compress, chunk_keys);
  // The file is in the tree even when its commit failed (a later one may make it durable): the
  // indexes follow the tree.
  const auto index_stored_file = store_hooks::get().index_stored_file;
  if (stored.written && !is_internal_path(path) && index_stored_file) {
    if (auto r = index_stored_file(engine, ctx, path, content, stored.written->content_type); !r)
      logger()->warn("Indexing pipeline failed for '{}': {}", stored.written->path, r.error().to_string());
  }
  if (config_dir) store_hooks::get().lower_unsaved_marker(engine, *config_dir);
  if (!stored.written) return stored.written;
  if (!stored.committed) return fail(stored.committed.error());
  return stored.written;
}

// --- Reading ---------------------------------------------------------------------------------

Result<FileStream> open_file_stream(StorageEngine& engine, std::string_view path) {
  const auto started = std::chrono::steady_clock::now();
  const std::string norm = path_utils::normalize_path(path);
  auto key = file_path_hash(norm, engine.hash_algorithm());
  if (!key) return fail(key.error());
  auto e = engine.get_entry_verified(*key);
  if (!e) return fail(e.error());
  if (!*e) return fail(EngineError::not_found(norm));
  auto rec = FileRecord::deserialize((*e)->value, tree_entry::hash_len(engine.hash_algorithm()),
                                     tree_entry::version(**e));
  if (!rec) return fail(rec.error());
  engine_counters::count_read(engine, rec->total_size);
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - started;
  metrics::observe("ymradb_file_read_duration_seconds", d.count());
  return FileStream(engine, std::move(rec->chunk_hashes));
}

Result<Bytes> read_file(StorageEngine& engine, std::string_view path) {
  auto stream = open_file_stream(engine, path);
  if (!stream) return fail(stream.error());
  return stream->read_to_end();
}

Result<std::optional<FileRecord>> get_file_record(StorageEngine& engine, std::string_view path) {
  const std::string norm = path_utils::normalize_path(path);
  auto key = file_path_hash(norm, engine.hash_algorithm());
  if (!key) return fail(key.error());
  auto e = engine.get_entry(*key);
  if (!e) return fail(e.error());
  if (!*e) return std::optional<FileRecord>();
  auto rec = FileRecord::deserialize((*e)->value, tree_entry::hash_len(engine.hash_algorithm()),
                                     tree_entry::version(**e));
  if (!rec) return fail(rec.error());
  return std::optional<FileRecord>(std::move(*rec));
}

Result<bool> exists(StorageEngine& engine, std::string_view path) {
  const std::string norm = path_utils::normalize_path(path);
  auto fkey = file_path_hash(norm, engine.hash_algorithm());
  if (!fkey) return fail(fkey.error());
  if (engine.has_entry(*fkey)) return true;
  auto dkey = directory_path_hash(norm, engine.hash_algorithm());
  if (!dkey) return fail(dkey.error());
  return engine.has_entry(*dkey);
}

// --- Listing ---------------------------------------------------------------------------------

namespace {
Result<std::optional<StoredEntry>> listing_entry(StorageEngine& engine, const std::string& norm, bool tree_locked);
Result<std::vector<ChildEntry>> list_directory_impl(StorageEngine& engine, std::string_view path, bool tree_locked);
}  // namespace

Result<std::vector<ChildEntry>> list_directory(StorageEngine& engine, std::string_view path) {
  return list_directory_impl(engine, path, false);
}

Result<std::vector<ChildEntry>> list_directory_locked(StorageEngine& engine, std::string_view path) {
  return list_directory_impl(engine, path, true);
}

Result<std::optional<StoredEntry>> directory_listing(StorageEngine& engine, std::string_view path) {
  return listing_entry(engine, path_utils::normalize_path(path), false);
}

namespace {
// The listing entry of the normalised directory path (nothing when there is none).
Result<std::optional<StoredEntry>> listing_entry(StorageEngine& engine, const std::string& norm, bool tree_locked) {
  const std::uint16_t alg = engine.hash_algorithm();
  auto key = directory_path_hash(norm, alg);
  if (!key) return fail(key.error());
  auto read = read_key_and_head(engine, *key);
  if (!read) return fail(read.error());
  auto& at_key = read->at_key;
  if (norm == "/" && at_key)
    logger()->debug("list_directory: root KV entry kv_type={}", kv_kind_of(at_key->header.entry_type));
  auto canonical = check_against_head(engine, norm, at_key, read->head);
  if (!canonical) return fail(canonical.error());
  Result<std::optional<StoredEntry>> entry = std::optional<StoredEntry>();
  if (*canonical) {
    if (tree_locked) {
      heal_path_keys(engine, norm);
    } else {
      std::lock_guard lock(engine_state::tree_lock(engine));
      heal_path_keys(engine, norm);
    }
    entry = std::move(*canonical);
  } else {
    entry = resolve_link(engine, std::move(at_key));
  }
  if (!entry) logger()->warn("Error reading directory '{}': {}", norm, entry.error().to_string());
  return entry;
}

Result<std::vector<ChildEntry>> list_directory_impl(StorageEngine& engine, std::string_view path, bool tree_locked) {
  const std::string norm = path_utils::normalize_path(path);
  const std::size_t hlen = tree_entry::hash_len(engine.hash_algorithm());
  auto entry = listing_entry(engine, norm, tree_locked);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(EngineError::not_found(norm));
  const Bytes& value = (*entry)->value;
  if (norm == "/") {
    logger()->debug("list_directory: root entry value_len={} is_btree={} first_bytes={}", value.size(),
                    !value.empty() && value[0] < 2,
                    value.empty() ? std::string("empty") : hex(ByteView(value).first(std::min<std::size_t>(16, value.size()))));
  }
  if (value.empty()) return std::vector<ChildEntry>();
  if (value[0] > 1) {
    auto children = ChildEntry::deserialize_list(value, hlen, tree_entry::version(**entry));
    if (!children) {
      // Damage is reported, never passed off as an empty directory: callers that walk the tree
      // (the index rebuild among them) would take its children for gone.
      logger()->warn("Corrupt directory index at '{}': {}", norm, children.error().to_string());
      return fail(children.error());
    }
    return read_directory_children(engine, norm, std::move(*children));
  }
  auto children = btree::list_entries(value, engine, hlen, false);
  if (!children) {
    logger()->warn("Corrupt B-tree directory index at '{}': {}", norm, children.error().to_string());
    return fail(children.error());
  }
  return read_directory_children(engine, norm, std::move(*children));
}
}  // namespace

Result<std::vector<ChildEntry>> read_directory_children(StorageEngine& engine, std::string_view dir,
                                                        std::vector<ChildEntry> children) {
  const std::uint16_t alg = engine.hash_algorithm();
  std::vector<ChildEntry> kept;
  kept.reserve(children.size());
  for (auto& c : children) {
    std::string cp = child_path(dir, c.name);
    if (c.entry_type < 1 || c.entry_type > 8) {
      logger()->warn("Skipping directory child with invalid entry type parent={} child={} entry_type={} error={}", dir,
                     c.name, c.entry_type, EngineError::invalid_entry_type(c.entry_type).to_string());
      continue;
    }
    if (c.entry_type == 2 || c.entry_type == 3 || c.entry_type == 8) {
      auto key = c.entry_type == 2   ? file_path_hash(cp, alg)
                 : c.entry_type == 3 ? directory_path_hash(cp, alg)
                                     : symlink_path_hash(cp, alg);
      if (!key) return fail(key.error());
      if (!engine.has_entry(*key)) {
        logger()->warn("Skipping stale directory child whose path key is not live parent={} child_path={} entry_type={}",
                       dir, cp, c.entry_type);
        continue;
      }
    }
    kept.push_back(std::move(c));
  }
  return kept;
}

// --- Upkeep ----------------------------------------------------------------------------------

Result<void> update_ancestors(StorageEngine& engine, std::string_view path, ChildEntry child) {
  std::lock_guard lock(engine_state::tree_lock(engine));
  return update_ancestors_locked(engine, std::string(path), std::move(child));
}

Result<void> remove_from_parent(StorageEngine& engine, std::string_view path) {
  std::lock_guard lock(engine_state::tree_lock(engine));
  return remove_from_parent_locked(engine, path);
}

Result<void> remove_from_parent_locked(StorageEngine& engine, std::string_view path) {
  auto parent = path_utils::parent_path(path);
  if (!parent) return {};
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t hlen = tree_entry::hash_len(alg);
  auto key = directory_path_hash(*parent, alg);
  if (!key) return fail(key.error());
  std::string name = path_utils::file_name(path).value_or("");
  auto listing = read_listing(engine, *parent, *key);
  if (!listing) return fail(listing.error());

  Bytes content_key;
  std::optional<Bytes> flat_bytes;
  std::uint64_t btree_root_size = 0;
  if (*listing && !(*listing)->value.empty() && (*listing)->value[0] <= 1) {
    auto root = BTreeNode::deserialize((*listing)->value, hlen, tree_entry::version(**listing));
    if (!root) return fail(root.error());
    auto root_hash = root->hash(hlen, alg);
    if (!root_hash) return fail(root_hash.error());
    auto removed = btree::remove(engine, *root_hash, name, hlen, alg);
    if (!removed) return fail(removed.error());
    if (!*removed) {
      flat_bytes.emplace();
    } else {
      auto e = engine.get_entry(**removed);
      if (!e) return fail(e.error());
      if (!*e) return fail(EngineError::not_found("B-tree root not found after delete"));
      engine.cache_insert(**removed, (*e)->value);
      btree_root_size = (*e)->value.size();
      content_key = std::move(**removed);
    }
  } else if (!*listing) {
    flat_bytes.emplace();
  } else {
    auto list = ChildEntry::deserialize_list((*listing)->value, hlen, tree_entry::version(**listing));
    if (!list) return fail(list.error());
    std::erase_if(*list, [&](const ChildEntry& c) { return c.name == name; });
    auto bytes = ChildEntry::serialize_list(*list, hlen);
    if (!bytes) return fail(bytes.error());
    flat_bytes = std::move(*bytes);
  }

  WriteBatch batch;
  std::uint64_t size = btree_root_size;
  if (flat_bytes) {
    auto ck = directory_content_hash(*flat_bytes, alg);
    if (!ck) return fail(ck.error());
    engine.cache_insert(*ck, *flat_bytes);
    size = flat_bytes->size();
    content_key = *ck;
    storage_engine::batch_push(batch, tree_entry::kDirectory, std::move(*ck), std::move(*flat_bytes));
  }
  storage_engine::batch_push(batch, tree_entry::kDirectory, *key, content_key);
  if (*parent == "/") {
    if (auto w = engine.write_batch_and_update_head(std::move(batch), content_key); !w) return fail(w.error());
    return {};
  }
  if (auto w = engine.write_batch(std::move(batch)); !w) return fail(w.error());
  ChildEntry self = directory_child(*parent, std::move(content_key), size, engine.clock().now_ms());
  return update_ancestors_locked(engine, *parent, std::move(self));
}

Result<std::optional<StoredEntry>> check_dir_key_against_head(StorageEngine& engine, std::string_view dir_path,
                                                              ByteView dir_key) {
  auto read = read_key_and_head(engine, dir_key);
  if (!read) return fail(read.error());
  return check_against_head(engine, dir_path, read->at_key, read->head);
}

Result<std::optional<StoredEntry>> resolve_hard_link(StorageEngine& engine, ByteView key) {
  auto e = engine.get_entry(key);
  if (!e) return fail(e.error());
  return resolve_link(engine, std::move(*e));
}

Result<void> ensure_root_directory(StorageEngine& engine) {
  const std::uint16_t alg = engine.hash_algorithm();
  auto key = directory_path_hash("/", alg);
  if (!key) return fail(key.error());
  if (engine.has_entry(*key)) {
    auto listing = list_directory(engine, "/");
    if (!listing)
      logger()->warn("Root directory exists but is unreadable ({}). Run 'ymradb verify --repair' to recover.",
                     listing.error().to_string());
    else if (listing->empty())
      logger()->warn("Root directory exists but appears empty. Run 'ymradb verify --repair' if data is missing.");
    return {};
  }
  auto empty_key = directory_content_hash(ByteView(), alg);
  if (!empty_key) return fail(empty_key.error());
  std::lock_guard lock(engine_state::tree_lock(engine));
  if (engine.has_entry(*key)) return {};  // another thread made it meanwhile
  if (auto s = engine.store_entry(tree_entry::kDirectory, *key, ByteView()); !s) return fail(s.error());
  if (auto s = engine.store_entry(tree_entry::kDirectory, *empty_key, ByteView()); !s) return fail(s.error());
  return engine.update_head(*empty_key);
}

}  // namespace directory_ops
}  // namespace ymradb::engine
