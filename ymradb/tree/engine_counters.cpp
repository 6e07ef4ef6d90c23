#include "ymradb/tree/engine_counters.h"

#include <cstdlib>
#include <unordered_map>

#include "ymradb/tree/btree.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/tree_entry.h"
#include "ymradb/tree/tree_records.h"
#include "ymradb/util/log.h"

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
  std::shared_ptr<EngineCounters> counters;
};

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

std::shared_ptr<EngineCounters> counters(StorageEngine& engine) {
  auto x = extras_of(engine);
  std::lock_guard lock(x->init_mu);
  if (!x->counters) x->counters = init_counters(engine);
  return x->counters;
}

void install(StorageEngine& engine, std::shared_ptr<EngineCounters> record) {
  auto x = extras_of(engine);
  std::lock_guard lock(x->init_mu);
  x->counters = std::move(record);
}

std::shared_ptr<EngineCounters> init_counters(StorageEngine& engine) {
  auto c = std::make_shared<EngineCounters>();
  const bool full = env_set("YMRADB_INIT_COUNTERS_FULL");
  const std::size_t hlen = tree_entry::hash_len(engine.hash_algorithm());
  // The default count reads only the published index; the full one reads every chunk and record.
  c->chunks_stored = engine.live_count_of_kind(0);
  if (full) {
    if (auto chunks = engine.entries_by_type(0))
      for (const auto& [hash, value] : *chunks) c->chunk_bytes += value.size();
    if (auto files = engine.entries_by_type(1))
      for (const auto& [hash, value] : *files)
        if (auto rec = FileRecord::deserialize(value, hlen, 0)) c->logical_bytes += rec->total_size;
  }
  c->snapshots = engine.live_count_of_kind(4);
  c->type7_entries = engine.live_count_of_kind(7);
  c->symlinks = engine.live_count_of_kind(9);

  if (auto tree = count_live_tree(engine)) {
    c->live_files = tree->first;
    c->live_directories = tree->second;
  } else {
    log::get("ymradb::engine::engine_counters")
        ->warn("count_live_tree failed at startup; live file/dir counts default to 0 error={}",
               tree.error().to_string());
  }
  // The registry as open left it: what open hands to the KV store for the next hot tail.
  auto voids = engine.voids();
  std::uint64_t void_bytes = 0;
  for (const auto& v : voids) void_bytes += v.second;
  c->total_void_bytes = void_bytes;
  c->void_count = voids.size();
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

Result<void> count_live_tree_walk(StorageEngine& engine, ByteView value, std::size_t hlen, std::uint64_t& files,
                                  std::uint64_t& directories) {
  if (value.empty()) return {};
  auto children = value[0] >= 2 ? ChildEntry::deserialize_list(value, hlen, 0)
                                : btree::list_entries(value, engine, hlen, false);
  if (!children) return fail(children.error());
  for (const auto& child : *children) {
    if (child.entry_type < 1 || child.entry_type > 8) return fail(EngineError::invalid_entry_type(child.entry_type));
    if (child.entry_type == 2) {
      ++files;
    } else if (child.entry_type == 3) {
      ++directories;
      auto e = engine.get_entry(child.hash);
      if (!e) return fail(e.error());
      if (!*e || (*e)->value.empty()) continue;
      if (auto r = count_live_tree_walk(engine, (*e)->value, hlen, files, directories); !r) return r;
    }
  }
  return {};
}

}  // namespace engine_counters
}  // namespace ymradb::engine
