#include "ymradb/tree/engine_counters.h"

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>
#include <unordered_map>

#include "ymradb/tree/btree.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/tree_entry.h"
#include "ymradb/tree/tree_records.h"
#include "ymradb/util/log.h"
#include "ymradb/util/parallel.h"

namespace ymradb::engine {

void EngineCounters::sub_saturating(std::atomic<std::uint64_t>& c, std::uint64_t n) {
  std::uint64_t cur = c.load();
  while (!c.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

void EngineCounters::add_signed_saturating(std::atomic<std::uint64_t>& c, std::int64_t delta) {
  if (delta >= 0)
    c.fetch_add(static_cast<std::uint64_t>(delta));
  else
    sub_saturating(c, static_cast<std::uint64_t>(-(delta + 1)) + 1);
}

namespace {

// State the file tree keeps per engine, beside the engine rather than in it.
struct Extras {
  std::weak_ptr<StorageEngine> owner;
  bool managed = false;  // held by a shared_ptr, so its release can be seen
  std::mutex tree_lock;
  std::mutex init_mu;
  std::mutex count_mu;  // one count of the index at a time, taken outside init_mu
  std::shared_ptr<EngineCounters> counters;
  // Whether the record's live files and directories are counted; set under tree_lock.
  std::atomic<bool> tree_counted{false};
  // Reads counted before the counters were computed (under init_mu).
  std::uint64_t early_reads = 0, early_bytes_read = 0;
};

// Adds the reads counted before the record existed (the caller holds init_mu).
void take_early_reads(Extras& x) {
  x.counters->read_ops.fetch_add(std::exchange(x.early_reads, 0));
  x.counters->bytes_read.fetch_add(std::exchange(x.early_bytes_read, 0));
}

std::mutex g_extras_mu;
std::unordered_map<const StorageEngine*, std::shared_ptr<Extras>> g_extras;

std::shared_ptr<Extras> extras_of(StorageEngine& engine) {
  std::lock_guard lock(g_extras_mu);
  auto it = g_extras.find(&engine);
  // An entry whose engine was released belongs to an old engine at the same address.
  if (it != g_extras.end() && (!it->second->managed || !it->second->owner.expired())) return it->second;
  for (auto i = g_extras.begin(); i != g_extras.end();) {
    if (i->second->managed && i->second->owner.expired())
      i = g_extras.erase(i);
    else
      ++i;
  }
  auto x = std::make_shared<Extras>();
  x->owner = engine.weak_from_this();
  x->managed = !x->owner.expired();
  g_extras[&engine] = x;
  return x;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

namespace engine_state {
std::mutex& tree_lock(StorageEngine& engine) { return extras_of(engine)->tree_lock; }
}  // namespace engine_state

namespace engine_counters {

namespace {

// Everything but the live tree: what the published index and the voids say.
std::shared_ptr<EngineCounters> count_index(StorageEngine& engine) {
  auto c = std::make_shared<EngineCounters>();
  const bool full = env_set("YMRADB_INIT_COUNTERS_FULL");
  const std::size_t hlen = tree_entry::hash_len(engine.hash_algorithm());
  // The default count reads only the published index; the full one reads every chunk and record.
  const auto live = engine.live_counts({0, 4, 7, 9});
  c->chunks_stored = live[0];
  if (full) {
    if (auto chunks = engine.entries_by_type(0))
      for (const auto& [hash, value] : *chunks) c->chunk_bytes += value.size();
    if (auto files = engine.entries_by_type(1))
      for (const auto& [hash, value] : *files)
        if (auto rec = FileRecord::deserialize(value, hlen, 0)) c->logical_bytes += rec->total_size;
  }
  c->snapshots = live[4];
  c->type7_entries = live[7];
  c->symlinks = live[9];
  // The registry as open left it: what open hands to the KV store for the next hot tail.
  auto voids = engine.voids();
  std::uint64_t void_bytes = 0;
  for (const auto& v : voids) void_bytes += v.second;
  c->total_void_bytes = void_bytes;
  c->void_count = voids.size();
  return c;
}

void count_tree_into(StorageEngine& engine, EngineCounters& c) {
  if (auto tree = count_live_tree(engine)) {
    c.live_files = tree->first;
    c.live_directories = tree->second;
  } else {
    log::get("ymradb::engine::engine_counters")
        ->warn("count_live_tree failed; live file/dir counts default to 0 error={}", tree.error().to_string());
  }
}

}  // namespace

std::shared_ptr<EngineCounters> record(StorageEngine& engine) {
  auto x = extras_of(engine);
  auto current = [&] {
    std::lock_guard lock(x->init_mu);
    return x->counters;
  };
  if (auto c = current()) return c;
  // The index is counted outside init_mu: the reads meanwhile are counted as early reads rather
  // than waiting for the count (the first store of a handle counts it, beside its first search).
  std::lock_guard count(x->count_mu);
  if (auto c = current()) return c;
  auto counted = count_index(engine);
  std::lock_guard lock(x->init_mu);
  if (!x->counters) {
    x->counters = std::move(counted);
    take_early_reads(*x);
  }
  return x->counters;
}

std::shared_ptr<EngineCounters> counters(StorageEngine& engine) {
  auto x = extras_of(engine);
  if (x->tree_counted.load(std::memory_order_acquire)) return record(engine);
  // Under the tree lock no listing changes while it is counted (see note_live).
  std::lock_guard tree(x->tree_lock);
  if (!x->tree_counted.load(std::memory_order_relaxed)) {
    count_tree_into(engine, *record(engine));
    x->tree_counted.store(true, std::memory_order_release);
  }
  return record(engine);
}

void note_live(StorageEngine& engine, std::int64_t files, std::int64_t directories) {
  auto x = extras_of(engine);
  // Not counted yet: the count, when taken, finds the tree with this change in it.
  if (!x->tree_counted.load(std::memory_order_acquire)) return;
  auto c = record(engine);
  EngineCounters::add_signed_saturating(c->live_files, files);
  EngineCounters::add_signed_saturating(c->live_directories, directories);
}

void install(StorageEngine& engine, std::shared_ptr<EngineCounters> record) {
  auto x = extras_of(engine);
  std::lock_guard lock(x->init_mu);
  x->counters = std::move(record);
  if (x->counters) take_early_reads(*x);
  x->tree_counted.store(x->counters != nullptr, std::memory_order_release);
}

void count_read(StorageEngine& engine, std::uint64_t bytes) {
  auto x = extras_of(engine);
  std::lock_guard lock(x->init_mu);
  if (!x->counters) {
    ++x->early_reads;
    x->early_bytes_read += bytes;
    return;
  }
  x->counters->read_ops.fetch_add(1);
  x->counters->bytes_read.fetch_add(bytes);
}

std::shared_ptr<EngineCounters> init_counters(StorageEngine& engine) {
  auto c = count_index(engine);
  count_tree_into(engine, *c);
  return c;
}

Result<std::pair<std::uint64_t, std::uint64_t>> count_live_tree(StorageEngine& engine) {
  const std::size_t hlen = tree_entry::hash_len(engine.hash_algorithm());
  auto key = directory_ops::directory_path_hash("/", engine.hash_algorithm());
  if (!key) return fail(key.error());
  auto root = directory_ops::resolve_hard_link(engine, *key);
  if (!root) return fail(root.error());
  std::uint64_t files = 0, dirs = 0;
  if (!*root || (*root)->value.empty()) return std::pair{files, dirs};
  if (auto r = count_live_tree_walk(engine, (*root)->value, hlen, files, dirs); !r) return fail(r.error());
  return std::pair{files, dirs};
}

// Level by level, a level's directories read on several threads (a database of many sessions
// has as many directories); the error returned is the one a depth-first walk meets first: the
// one at the smallest position (the child numbers on the way down).
Result<void> count_live_tree_walk(StorageEngine& engine, ByteView value, std::size_t hlen, std::uint64_t& files,
                                  std::uint64_t& directories) {
  using Position = std::vector<std::uint32_t>;
  struct Dir {
    Position at;
    Bytes hash;  // of its listing; empty for the top, whose listing is `value`
  };
  struct Seen {
    std::uint64_t files = 0, directories = 0;
    std::vector<Dir> below;
    std::optional<std::pair<Position, EngineError>> error;
  };
  auto visit = [&](const Dir& d, ByteView listing, Seen& out) {
    if (listing.empty()) return;
    auto children = listing[0] >= 2 ? ChildEntry::deserialize_list(listing, hlen, 0)
                                    : btree::list_entries(listing, engine, hlen, false);
    if (!children) {
      out.error.emplace(d.at, children.error());
      return;
    }
    for (std::uint32_t k = 0; k < children->size(); ++k) {
      auto& child = (*children)[k];
      Position at = d.at;
      at.push_back(k);
      if (child.entry_type < 1 || child.entry_type > 8) {
        out.error.emplace(std::move(at), EngineError::invalid_entry_type(child.entry_type));
        return;
      }
      if (child.entry_type == 2) {
        ++out.files;
      } else if (child.entry_type == 3) {
        ++out.directories;
        out.below.push_back({std::move(at), std::move(child.hash)});
      }
    }
  };
  auto read = [&](const Dir& d, Seen& out) {
    auto e = engine.get_entry(d.hash);
    if (!e) {
      out.error.emplace(d.at, e.error());
      return;
    }
    if (*e) visit(d, (*e)->value, out);
  };
  std::vector<Seen> level(1);
  visit(Dir{}, value, level[0]);
  std::optional<std::pair<Position, EngineError>> first;
  while (!level.empty()) {
    std::vector<Dir> next;
    for (auto& seen : level) {
      files += seen.files;
      directories += seen.directories;
      if (seen.error && (!first || seen.error->first < first->first)) first = std::move(seen.error);
      for (auto& d : seen.below) next.push_back(std::move(d));
    }
    level.assign(next.size(), Seen{});
    const unsigned threads = next.size() < 64 ? 1 : std::min(8u, util::worker_count());
    util::parallel_for(next.size(), threads, [&](std::size_t i) { read(next[i], level[i]); });
  }
  if (first) return fail(std::move(first->second));
  return {};
}

}  // namespace engine_counters
}  // namespace ymradb::engine
