#include "ymradb/index/index_store.h"
#include "ymradb/index/index_store_internal.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ymradb/index/engine_slots.h"
#include "ymradb/index/file_keys.h"
#include "ymradb/index/indexing_pipeline.h"
#include "ymradb/index/pipeline_config.h"
#include "ymradb/tree/btree.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/parallel.h"
#include "ymradb/util/zstd_bounded.h"
#include "ymradb/util/log.h"
#include "ymradb/util/memory.h"

namespace ymradb::index {

using engine::EngineError;
using engine::fail;
using engine::StorageEngine;
namespace dir_ops = engine::directory_ops;

namespace {

using index_store_internal::apply_value_delta;
using index_store_internal::is_value_delta;
using index_store_internal::value_delta;

auto logger() { return ymradb::log::get("ymradb::index::index_store"); }

constexpr std::string_view kMarker = "unsaved";
// Which files each index of the folder consists of, so that a lost one is noticed (see FileSet).
constexpr std::string_view kManifest = "manifest";

std::string with_slash(std::string_view dir) {
  std::string d(dir);
  if (!d.ends_with('/')) d += '/';
  return d;
}

// The identity of a stored file's content: its size and chunk keys.
Bytes content_key(const engine::FileRecord& r) {
  Bytes k;
  engine::append_u64(k, r.total_size);
  for (const auto& c : r.chunk_hashes) engine::append_bytes(k, c);
  return k;
}

std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Delta files name the index file they extend and the content they extend:
// "<field>.<type>.idx.<first 8 bytes of BLAKE3 of the base's content key, hex>.<sequence>".
std::string base_tag(ByteView key) {
  const auto h = util::blake3(key);
  return util::to_hex(ByteView(h.data(), 8));
}

struct DeltaFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;  // records it holds
  std::uint32_t seq = 0;
};

// A delta file's name split up: the index file it extends, the base tag and its sequence number.
struct DeltaName {
  std::string base;
  std::string tag;
  std::uint32_t seq = 0;
};
std::optional<DeltaName> parse_delta_name(std::string_view name) {
  const auto last = name.rfind('.');
  if (last == std::string_view::npos || last < 18 || name[last - 17] != '.') return std::nullopt;
  std::uint32_t seq = 0;
  const char* first = name.data() + last + 1;
  const char* end = name.data() + name.size();
  if (auto [at, ec] = std::from_chars(first, end, seq); ec != std::errc() || at != end || first == end)
    return std::nullopt;
  const std::string_view tag = name.substr(last - 16, 16);
  if (!std::all_of(tag.begin(), tag.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  const std::string_view base = name.substr(0, last - 17);
  if (!base.ends_with(".idx")) return std::nullopt;
  return DeltaName{std::string(base), std::string(tag), seq};
}
bool is_base_name(std::string_view name) { return name.size() > 4 && name.ends_with(".idx"); }

// The files one index consists of: the index file (named by the tag of its content) and the
// delta files over it, by sequence number. The folder's manifest lists them for every index as
// they were after the last complete save; a file it lists that is missing means the index lost
// changes, and it is rebuilt from the documents.
struct FileSet {
  std::string tag;
  std::vector<std::uint32_t> deltas;  // ascending
  bool operator==(const FileSet&) const = default;
};
using Manifest = std::map<std::string, FileSet>;  // by index file name

Bytes manifest_bytes(const Manifest& m) {
  nlohmann::ordered_json indexes = nlohmann::ordered_json::object();
  for (const auto& [name, set] : m) indexes[name] = {{"base", set.tag}, {"deltas", set.deltas}};
  const std::string text = nlohmann::ordered_json{{"indexes", indexes}}.dump();
  return Bytes(text.begin(), text.end());
}

std::optional<Manifest> parse_manifest(ByteView bytes) {
  try {
    const auto doc = nlohmann::json::parse(bytes.begin(), bytes.end());
    Manifest out;
    for (const auto& [name, set] : doc.at("indexes").items()) {
      FileSet f{set.at("base").get<std::string>(), set.at("deltas").get<std::vector<std::uint32_t>>()};
      std::sort(f.deltas.begin(), f.deltas.end());
      out.emplace(name, std::move(f));
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}


struct DirState;

struct Slot {
  std::mutex mu;
  std::shared_ptr<DirState> state;    // of its directory
  std::shared_ptr<FieldIndex> index;  // null: no file (when loaded)
  bool loaded = false;
  Bytes key;                          // content key of the index file (the base) as read or written
  std::uint64_t base_bytes = 0;
  std::uint64_t base_files = 0;       // files with values in the base
  std::vector<DeltaFile> deltas;      // applied over the base, oldest first
  std::uint32_t next_delta = 0;
  bool merging = false;               // a background merge writes the base: no delta meanwhile
  std::uint64_t whole_below = SavePolicy{}.whole_below;  // from the save policy
  bool dirty = false;
  bool rewrite = false;               // the next save writes the whole index (it was rebuilt)
  std::uint64_t generation = 0;       // counts rebuilds: a merge of an older index is stale
  std::optional<EngineError> broken;  // the index file with this content key cannot be read, nor rebuilt
  bool image_faulted = false;         // a part of the image could not be read: the next read reads it whole
  Bytes broken_key, failed_key;       // failed_key: the content key of the last failed read
  std::uint64_t pending = 0;          // files changed since the last save
  std::chrono::steady_clock::time_point first_pending{};
  std::string dir;                    // normalised directory
  std::string path;
};

struct DirState {
  // A change holds it shared from its marker check to its change; settling the marker and
  // rebuilding hold it alone, so neither runs between another thread's check and its change.
  std::shared_mutex gate;
  std::mutex mu;
  std::atomic<bool> checked{false};  // the index files were found whole (or rebuilt)
  bool marker_set = false;           // the marker says "1" on disk
  std::uint32_t deferred = 0;        // files stored and not yet indexed
  std::vector<std::string> names;    // the index folder's names when the directory was first used
  std::mutex found_mu;               // guards `found` (taken last, under any other lock)
  Manifest found;                    // the index files as found then (or as last listed)
  std::atomic<bool> files_changed{false};  // index files written or deleted since the manifest was
};

class Merger;

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
  std::unordered_map<std::string, std::shared_ptr<DirState>> dirs;
  SavePolicy policy;
  std::shared_ptr<Merger> merger;

  std::shared_ptr<Slot> slot(const std::string& path, const std::string& dir) {
    std::lock_guard lock(mu);
    auto& s = slots[path];
    if (!s) {
      s = std::make_shared<Slot>();
      s->path = path;
      s->dir = dir;
      s->state = dir_state_locked(dir);
      s->whole_below = policy.whole_below;
    }
    return s;
  }
  std::shared_ptr<DirState> dir_state(const std::string& dir) {
    std::lock_guard lock(mu);
    return dir_state_locked(dir);
  }
  std::shared_ptr<DirState> dir_state_locked(const std::string& dir) {
    auto& d = dirs[dir];
    if (!d) d = std::make_shared<DirState>();
    return d;
  }
  std::vector<std::shared_ptr<Slot>> all_slots() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Slot>> out;
    for (auto& [_, s] : slots) out.push_back(s);
    return out;
  }
};

void flush_at_shutdown(StorageEngine& engine);

std::mutex g_pause_mu;
std::function<void(index_store::Pause)> g_pause;

void pause_at(index_store::Pause at) {
  std::function<void(index_store::Pause)> f;
  {
    std::lock_guard lock(g_pause_mu);
    f = g_pause;
  }
  if (f) f(at);
}

std::shared_ptr<Cache> cache_of(StorageEngine& engine) {
  return engine_slot<Cache>(engine, [] {
    StorageEngine::set_before_shutdown(&flush_at_shutdown);
    return std::make_shared<Cache>();
  });
}

// The chunks of an index file's current version; none when there is none or it cannot be read
// (its space then stays in use).
std::vector<Bytes> chunks_of(StorageEngine& engine, const std::string& path) {
  auto rec = dir_ops::get_file_record(engine, path);
  if (!rec || !*rec) return {};
  return std::move((*rec)->chunk_hashes);
}

// Index files are replaced whole at every save and merge: once a store or delete has taken an
// old version out of the tree, its chunks go back to the free space (the engine keeps those that
// another file shares, and frees them only after a commit no longer names them).
engine::Result<engine::FileRecord> store_index_bytes(StorageEngine& engine, const std::string& path, const Bytes& bytes,
                                                     bool compress = false) {
  auto old = chunks_of(engine, path);
  auto r = dir_ops::store_file(engine, engine::RequestContext::system(), path, bytes,
                               std::string("application/octet-stream"), compress);
  if (r) engine.release_chunks(old);
  return r;
}

void delete_quietly(StorageEngine& engine, const std::string& path) {
  auto old = chunks_of(engine, path);
  auto r = dir_ops::delete_file(engine, engine::RequestContext::system(), path);
  if (r) engine.release_chunks(old);
  if (!r && !r.error().is(EngineError::Kind::NotFound))
    logger()->warn("could not delete {}: {}", path, r.error().to_string());
}

engine::Result<void> write_marker(StorageEngine& engine, const std::string& dir, bool set) {
  const std::string path = index_store::index_folder(dir) + "/" + std::string(kMarker);
  const std::string body = set ? "1" : "0";
  if (auto r = store_index_bytes(engine, path, Bytes(body.begin(), body.end())); !r) {
    logger()->warn("could not record the index state of {}: {}", dir, r.error().to_string());
    return fail(r.error());
  }
  return {};
}

// Raises the directory's marker unless it is up; the caller holds the state's lock.
engine::Result<void> raise_marker(StorageEngine& engine, DirState& state, const std::string& dir) {
  if (state.marker_set) return {};
  if (auto r = write_marker(engine, dir, true); !r) return r;
  state.marker_set = true;
  return {};
}

// A small file of the index folder; none when it does not exist.
engine::Result<std::optional<Bytes>> read_if_present(StorageEngine& engine, const std::string& path) {
  auto b = dir_ops::read_file(engine, path);
  if (b) return std::optional<Bytes>(std::move(*b));
  if (b.error().is(EngineError::Kind::NotFound)) return std::optional<Bytes>();
  return fail(b.error());
}

// Writes the whole index as its index file (and the image of a fan-out index beside it), and
// removes the delta files it covers. The caller holds the slot's lock.
engine::Result<void> write_base(StorageEngine& engine, Slot& s, const FieldIndex& index) {
  // One read from an image may not have read all of it yet.
  if (auto r = index.load_all(); !r) return r;
  // Compressed: most of an index file is its raw values, texts that zstd shrinks about threefold.
  auto rec = store_index_bytes(engine, s.path, index.serialize(index_store::hash_length(engine)), true);
  if (!rec) return fail(rec.error());
  const Bytes key = content_key(*rec);
  // Small indexes read fast enough from their file; a large fan-out one gets an image.
  if (index.fan_out() && rec->total_size >= s.whole_below) {
    if (auto img = store_index_bytes(engine, s.path + ".image", index.serialize_image(key), true); !img)
      logger()->warn("could not write the image of {}: {}", s.path, img.error().to_string());
  }
  s.state->files_changed = true;
  for (const auto& d : s.deltas) delete_quietly(engine, folder_of(s.path) + "/" + d.name);
  s.deltas.clear();
  s.key = key;
  s.base_bytes = rec->total_size;
  s.base_files = index.value_count();
  s.rewrite = false;
  return {};
}

class Merger;
void request_merge(StorageEngine& engine, Cache& cache, const std::shared_ptr<Slot>& slot);

// Saves a dirty slot: the changed files' entries and values as a delta file, or the whole index
// when it is small, when the delta would hold most of it, or when a file lost every value (a
// delta file cannot say so). The caller holds its lock. A slot being merged stays dirty: its
// changes are written once the merge has put down the new base.
engine::Result<void> save_slot(StorageEngine& engine, Slot& s) {
  if (!s.dirty || !s.index || s.merging) return {};
  std::vector<Bytes> changed = s.index->take_changed_files();
  bool whole = s.rewrite || s.base_bytes < s.whole_below || changed.size() * 2 > s.index->value_count();
  // Files whose entries their values cannot rebuild go out as entries, in the index file's format,
  // which cannot say that a file lost every value.
  const bool values_only =
      std::all_of(changed.begin(), changed.end(), [&](const Bytes& h) { return s.index->entries_follow_values(h); });
  if (!values_only)
    for (const auto& h : changed) whole = whole || !s.index->values_of(h);
  // A delta of values reads only the changed files' values, which their change put in memory;
  // anything else reads the whole index (one read from an image may not have read all of it yet).
  if (whole || !values_only) {
    if (auto r = s.index->load_all(); !r) {
      s.rewrite = true;
      return r;
    }
  }
  if (whole) {
    if (auto r = write_base(engine, s, *s.index); !r) {
      s.rewrite = true;
      return r;
    }
  } else if (!changed.empty()) {
    const std::uint32_t seq = s.next_delta++;
    const std::string name = file_name_of(s.path) + "." + base_tag(s.key) + "." + std::to_string(seq);
    const Bytes bytes = values_only ? value_delta(*s.index, changed)
                                    : s.index->subset(changed).serialize(index_store::hash_length(engine), false);
    if (auto rec = store_index_bytes(engine, folder_of(s.path) + "/" + name, bytes, values_only); !rec) {
      // The changed files were taken: the next save writes the whole index.
      s.rewrite = true;
      return fail(rec.error());
    }
    s.state->files_changed = true;
    s.deltas.push_back({name, bytes.size(), changed.size(), seq});
  }
  s.dirty = false;
  s.pending = 0;
  return {};
}

// A fresh handle inserts every file of the delta files again, so they are folded into the base once
// they hold as many files as it does.
bool merge_due(const Slot& s) {
  std::uint64_t files = 0;
  for (const auto& d : s.deltas) files += d.files;
  return !s.merging && !s.deltas.empty() && (files >= std::max<std::uint64_t>(s.base_files, 1) || s.deltas.size() >= 256);
}

// After saves: once none of the directory's indexes is pending, lists their files in the
// manifest (when they changed) and clears the marker. Nothing is settled before the directory's
// index files were found whole or rebuilt. The caller holds the state's gate alone and its lock.
void settle_locked(StorageEngine& engine, Cache& cache, DirState& state, const std::string& dir) {
  if (!state.checked || state.deferred > 0) return;
  if (!state.marker_set && !state.files_changed) return;
  Manifest files;
  {
    std::lock_guard fl(state.found_mu);
    files = state.found;
  }
  for (auto& s : cache.all_slots()) {
    if (s->dir != dir) continue;
    std::lock_guard sl(s->mu);
    if (s->dirty || s->merging) return;
    if (!s->loaded) continue;  // as found
    const std::string name = file_name_of(s->path);
    if (!s->index || s->key.empty()) {
      files.erase(name);
      continue;
    }
    FileSet set{base_tag(s->key), {}};
    for (const auto& d : s->deltas) set.deltas.push_back(d.seq);
    files[name] = std::move(set);
  }
  if (state.files_changed.exchange(false)) {
    const std::string path = index_store::index_folder(dir) + "/" + std::string(kManifest);
    if (auto r = store_index_bytes(engine, path, manifest_bytes(files)); !r) {
      state.files_changed = true;
      logger()->warn("could not list the index files of {}: {}", dir, r.error().to_string());
      return;
    }
    std::lock_guard fl(state.found_mu);
    state.found = std::move(files);
  }
  if (state.marker_set && write_marker(engine, dir, false)) state.marker_set = false;
}

void settle_marker(StorageEngine& engine, Cache& cache, const std::string& dir) {
  auto state = cache.dir_state(dir);
  std::unique_lock gate(state->gate);
  std::lock_guard lock(state->mu);
  settle_locked(engine, cache, *state, dir);
}

// Folds the delta files of a slot into a new base in the background, and runs other writes that
// need not hold up their caller. One thread per database, started at the first request and ended
// when idle; the database's shutdown stops it and waits for the work in progress.
class Merger : public std::enable_shared_from_this<Merger> {
 public:
  explicit Merger(std::weak_ptr<StorageEngine> engine) : engine_(std::move(engine)) {}

  void request(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (std::find(queue_.begin(), queue_.end(), slot) != queue_.end()) return;
    queue_.push_back(slot);
    start_locked();
  }
  void request(std::function<void(StorageEngine&)> task) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    start_locked();
  }

  // Stops taking work and waits for a merge in progress (unless called from the merge itself,
  // when the database is released by the merging thread).
  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    queue_.clear();
    tasks_.clear();
    cv_.notify_all();
    if (std::this_thread::get_id() == worker_) return;
    cv_.wait(lock, [&] { return !running_; });
  }

  // Waits until no merge is queued or running (tests and benchmarks).
  void wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && tasks_.empty() && !busy_; });
  }

 private:
  void start_locked() {
    if (!running_) {
      running_ = true;
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    }
    cv_.notify_all();
  }

  void work() {
    std::unique_lock lock(mu_);
    worker_ = std::this_thread::get_id();
    while (!stopping_) {
      if (queue_.empty() && tasks_.empty()) {
        // An idle thread ends; the next request starts another.
        if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopping_ || !queue_.empty() || !tasks_.empty(); }))
          break;
        continue;
      }
      std::shared_ptr<Slot> slot;
      std::function<void(StorageEngine&)> task;
      if (!queue_.empty()) {
        slot = queue_.front();
        queue_.pop_front();
      } else {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      busy_ = true;
      lock.unlock();
      // The database is used, not held: its shutdown waits in stop() for this merge to end. (Had
      // this thread let go of the last owner, the shutdown ran here and stopped the merger.)
      StorageEngine* engine = nullptr;
      if (auto alive = engine_.lock()) engine = alive.get();
      bool stopped;
      {
        std::lock_guard check(mu_);
        stopped = stopping_;
      }
      if (engine && !stopped) {
        if (slot) merge(*engine, *slot);
        else task(*engine);
      }
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
    running_ = false;
    worker_ = {};
    cv_.notify_all();
  }

  static void merge(StorageEngine& engine, Slot& s) {
    std::shared_ptr<FieldIndex> snapshot;
    std::vector<DeltaFile> covered;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(s.mu);
      if (!merge_due(s) || !s.index) return;
      // The index as it stands holds every delta; later changes wait for the new base.
      snapshot = s.index;
      covered = s.deltas;
      generation = s.generation;
      s.merging = true;
    }
    pause_at(index_store::Pause::BeforeMergeWrite);
    // The whole index (one read from an image may not have read all of it yet), read outside the
    // slot's lock: queries go on meanwhile.
    auto loaded = snapshot->load_all();
    auto rec = loaded ? store_index_bytes(engine, s.path, snapshot->serialize(index_store::hash_length(engine)), true)
                      : engine::Result<engine::FileRecord>(fail(loaded.error()));
    {
      std::lock_guard lock(s.mu);
      s.merging = false;
      if (!rec) {
        logger()->warn("merging the delta files of {} failed: {}", s.path, rec.error().to_string());
      } else if (s.generation != generation) {
        // Rebuilt meanwhile: the merged index is older than the rebuilt one, which is written whole.
        s.state->files_changed = true;
        s.key = content_key(*rec);
        s.base_bytes = rec->total_size;
        s.rewrite = true;
        if (!s.dirty) s.first_pending = std::chrono::steady_clock::now();
        s.dirty = true;
      } else {
        s.state->files_changed = true;
        s.key = content_key(*rec);
        s.base_bytes = rec->total_size;
        s.base_files = snapshot->value_count();
        if (snapshot->fan_out() && rec->total_size >= s.whole_below) {
          if (auto img = store_index_bytes(engine, s.path + ".image", snapshot->serialize_image(s.key), true); !img)
            logger()->warn("could not write the image of {}: {}", s.path, img.error().to_string());
        }
        for (const auto& d : covered) delete_quietly(engine, folder_of(s.path) + "/" + d.name);
        s.deltas.erase(s.deltas.begin(), s.deltas.begin() + static_cast<std::ptrdiff_t>(covered.size()));
      }
      // Changes made during the merge extend the new base.
      if (s.dirty) {
        if (auto r = save_slot(engine, s); !r) logger()->warn("index save failed for {}: {}", s.path, r.error().to_string());
      }
    }
    // The new files are listed (and the marker cleared) once nothing is pending.
    if (auto cache = find_engine_slot<Cache>(engine)) settle_marker(engine, *cache, s.dir);
  }

  std::weak_ptr<StorageEngine> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> queue_;
  std::deque<std::function<void(StorageEngine&)>> tasks_;
  bool running_ = false, busy_ = false, stopping_ = false;
  std::thread::id worker_{};
};

std::shared_ptr<Merger> merger_of(StorageEngine& engine, Cache& cache) {
  std::lock_guard lock(cache.mu);
  auto owner = engine.weak_from_this();
  if (owner.expired()) return nullptr;  // an engine not held by a shared pointer merges at its next save
  if (!cache.merger) cache.merger = std::make_shared<Merger>(owner);
  return cache.merger;
}

void request_merge(StorageEngine& engine, Cache& cache, const std::shared_ptr<Slot>& slot) {
  if (auto merger = merger_of(engine, cache)) merger->request(slot);
}

// Runs the task in the background; an engine not held by a shared pointer runs none (such work
// only saves time later).
void request_task(StorageEngine& engine, Cache& cache, std::function<void(StorageEngine&)> task) {
  if (auto merger = merger_of(engine, cache)) merger->request(std::move(task));
}

// Rebuilds the directory's indexes from its documents: each rebuilt index replaces the one in
// memory at once and is written whole (its delta files deleted); one that cannot be written now
// stays pending, so the marker stays up until it is. An index the configuration defines but no
// document fills is written empty only where it has a file. The caller holds the state's gate
// alone and its lock.
engine::Result<void> rebuild_locked(StorageEngine& engine, Cache& cache, DirState& state, const std::string& dir) {
  // Up first: a crash during the rebuild rebuilds again.
  (void)raise_marker(engine, state, dir);
  auto rebuilt = indexing_pipeline::rebuild_indexes(engine, dir);
  if (!rebuilt) return fail(rebuilt.error());
  const auto now = std::chrono::steady_clock::now();
  for (auto& [path, index] : *rebuilt) {
    const std::string name = file_name_of(path);
    auto s = cache.slot(path, dir);
    std::lock_guard sl(s->mu);
    bool has_file = false;
    {
      std::lock_guard fl(state.found_mu);
      has_file = state.found.contains(name);
    }
    if (index.value_count() == 0 && !s->index && !has_file) continue;
    ++s->generation;
    auto fresh = std::make_shared<FieldIndex>(std::move(index));
    fresh->take_changed_files();
    if (!fresh->fan_out()) fresh->rebuild_nvt();
    s->index = std::move(fresh);
    s->loaded = true;
    s->broken.reset();
    s->dirty = true;
    s->rewrite = true;
    s->pending = 1;
    s->first_pending = now;
    // Every delta file of the index goes once the new index file is written, whatever it extends.
    s->deltas.clear();
    for (const auto& n : state.names)
      if (auto d = parse_delta_name(n); d && d->base == name) s->deltas.push_back({n, 0, 0, d->seq});
    if (auto r = save_slot(engine, *s); !r)
      logger()->warn("could not write the rebuilt index {} (kept in memory, written later): {}", path,
                     r.error().to_string());
  }
  return {};
}

// Rebuilds a directory's indexes from its documents now (an index of it cannot be read).
engine::Result<void> rebuild_directory(StorageEngine& engine, Cache& cache, const std::string& dir,
                                       const std::string& reason) {
  auto state = cache.dir_state(dir);
  std::unique_lock gate(state->gate);
  std::lock_guard lock(state->mu);
  logger()->warn("an index of {} cannot be read ({}); rebuilding its indexes from the documents", dir, reason);
  if (auto r = rebuild_locked(engine, cache, *state, dir); !r) {
    logger()->error("rebuilding the indexes of {} failed: {}", dir, r.error().to_string());
    return r;
  }
  settle_locked(engine, cache, *state, dir);
  return {};
}

// Before a directory's indexes are first used: finds the files each index consists of and checks
// them against the manifest; rebuilds the indexes from the documents when the marker says the last
// run ended with unsaved changes, or when a listed file is missing; deletes
// delta files that extend no index file there (left by a crash during a merge). Until this
// succeeds, every use of the directory's indexes tries again, and fails while it fails.
engine::Result<void> check_directory(StorageEngine& engine, Cache& cache, const std::string& dir) {
  auto state = cache.dir_state(dir);
  if (state->checked.load(std::memory_order_acquire)) return {};
  std::unique_lock gate(state->gate);
  std::lock_guard lock(state->mu);
  if (state->checked) return {};
  const std::string folder = index_store::index_folder(dir);
  std::vector<std::string> names;
  if (auto listing = dir_ops::list_directory(engine, folder)) {
    for (const auto& c : *listing) names.push_back(c.name);
  } else if (!listing.error().is(EngineError::Kind::NotFound)) {
    return fail(listing.error());
  }
  std::vector<std::string> problems;
  // A file of the folder damaged on the disk tells nothing for sure: the indexes are rebuilt.
  auto damaged = [&](const std::string& name, const EngineError& e) {
    if (!e.is_damage()) return false;
    problems.push_back(name + " cannot be read (" + e.to_string() + ")");
    return true;
  };
  auto marker = read_if_present(engine, folder + "/" + std::string(kMarker));
  if (!marker && !damaged(std::string(kMarker), marker.error())) return fail(marker.error());
  auto listed_bytes = read_if_present(engine, folder + "/" + std::string(kManifest));
  if (!listed_bytes && !damaged(std::string(kManifest), listed_bytes.error())) return fail(listed_bytes.error());

  const bool marker_up = marker && *marker && **marker == Bytes{'1'};
  if (marker_up) problems.push_back("unsaved changes from an earlier run");
  std::optional<Manifest> listed;
  if (listed_bytes && *listed_bytes) {
    listed = parse_manifest(**listed_bytes);
    if (!listed) problems.push_back("the manifest is damaged");
  }
  Manifest found;
  for (const auto& name : names) {
    if (!is_base_name(name)) continue;
    auto rec = dir_ops::get_file_record(engine, folder + "/" + name);
    if (!rec && damaged(name, rec.error())) continue;
    if (!rec) return fail(rec.error());
    if (*rec) found[name].tag = base_tag(content_key(**rec));
  }
  std::vector<std::string> stale;
  for (const auto& name : names) {
    auto d = parse_delta_name(name);
    if (!d) continue;
    auto it = found.find(d->base);
    if (it == found.end() || it->second.tag != d->tag) stale.push_back(name);
    else it->second.deltas.push_back(d->seq);
  }
  for (auto& [_, set] : found) std::sort(set.deltas.begin(), set.deltas.end());
  if (listed) {
    for (const auto& [name, set] : *listed) {
      auto it = found.find(name);
      if (it == found.end()) {
        problems.push_back(name + " is missing");
        continue;
      }
      // An index file of other content was written by other means: the listed delta files no
      // longer apply to it.
      if (it->second.tag != set.tag) continue;
      auto& have = it->second.deltas;
      for (auto seq : set.deltas)
        if (!std::binary_search(have.begin(), have.end(), seq))
          problems.push_back(name + "'s delta file " + std::to_string(seq) + " is missing");
      // Still expected: an index that no rebuild replaces fails to read rather than answer short.
      std::vector<std::uint32_t> both;
      std::set_union(have.begin(), have.end(), set.deltas.begin(), set.deltas.end(), std::back_inserter(both));
      have = std::move(both);
    }
  }
  // Written at the next settling when it does not list what is there (or nothing lists it yet).
  state->files_changed = listed ? *listed != found : !found.empty();
  state->names = std::move(names);
  {
    std::lock_guard fl(state->found_mu);
    state->found = std::move(found);
  }
  state->marker_set = marker_up;
  if (!problems.empty()) {
    std::string why;
    for (const auto& p : problems) why += (why.empty() ? "" : "; ") + p;
    logger()->warn("indexes of {} must be rebuilt ({}); rebuilding them from the documents", dir, why);
    if (auto r = rebuild_locked(engine, cache, *state, dir); !r) {
      logger()->error("rebuilding the indexes of {} failed: {}", dir, r.error().to_string());
      return r;
    }
  }
  for (const auto& name : stale) {
    delete_quietly(engine, folder + "/" + name);
    state->names.erase(std::find(state->names.begin(), state->names.end(), name));
  }
  state->checked = true;
  // Lists what was found when nothing listed it yet (or no longer what is there).
  settle_locked(engine, cache, *state, dir);
  return {};
}

void flush_at_shutdown(StorageEngine& engine) {
  auto cache = find_engine_slot<Cache>(engine);
  if (!cache) return;
  std::shared_ptr<Merger> merger;
  {
    std::lock_guard lock(cache->mu);
    merger = cache->merger;
  }
  if (merger) merger->stop();
  std::set<std::string> dirs;
  for (auto& s : cache->all_slots()) {
    std::lock_guard sl(s->mu);
    if (!s->dirty) continue;
    if (auto r = save_slot(engine, *s); !r)
      logger()->error("index save failed at shutdown for {}: {}", s->path, r.error().to_string());
    dirs.insert(s->dir);
  }
  for (const auto& d : dirs) settle_marker(engine, *cache, d);
}

std::chrono::milliseconds delay_bound(const SavePolicy& p, const Slot& s) {
  const auto files = static_cast<std::int64_t>(s.index ? s.index->value_count() : 0);
  return std::min(p.max_delay, p.min_delay + p.delay_per_file * files);
}

bool policy_says_save(const SavePolicy& p, const Slot& s, std::chrono::steady_clock::time_point now) {
  if (p.min_changes == 0) return true;
  const auto files = static_cast<double>(s.index ? s.index->value_count() : 0);
  const auto threshold = std::max<double>(static_cast<double>(p.min_changes), files * p.fraction);
  if (static_cast<double>(s.pending) >= threshold) return true;
  return now - s.first_pending >= delay_bound(p, s);
}

// Saves the pending indexes whose oldest change is older than the policy's bound.
void save_overdue(StorageEngine& engine, Cache& cache) {
  const auto now = std::chrono::steady_clock::now();
  SavePolicy policy;
  {
    std::lock_guard lock(cache.mu);
    policy = cache.policy;
  }
  std::set<std::string> dirs;
  for (auto& s : cache.all_slots()) {
    std::unique_lock sl(s->mu, std::try_to_lock);
    if (!sl.owns_lock() || !s->dirty || now - s->first_pending < delay_bound(policy, *s)) continue;
    if (auto r = save_slot(engine, *s); !r) logger()->warn("index save failed for {}: {}", s->path, r.error().to_string());
    const bool merge = merge_due(*s);
    sl.unlock();
    if (merge) request_merge(engine, cache, s);
    dirs.insert(s->dir);
  }
  for (const auto& d : dirs) settle_marker(engine, cache, d);
}

// A whole file's bytes.
struct Whole {
  Bytes owned;
  std::unique_ptr<std::uint8_t[]> raw;  // not cleared before it is filled
  std::size_t size = 0;
  ByteView view() const { return raw ? ByteView(raw.get(), size) : ByteView(owned); }
};

// Reads chunk i of a file whose chunks are of the writer's size into its place in `out` (the
// file's `size` bytes): straight from the log where it can, else the ordinary way. False when
// the chunk is of another size.
engine::Result<bool> read_chunk_into(StorageEngine& engine, const std::vector<Bytes>& chunks, std::size_t i,
                                     std::uint8_t* out, std::size_t size) {
  const std::size_t at = i * dir_ops::kChunkSize;
  if (at >= size) return false;
  const std::size_t want = i + 1 < chunks.size() ? dir_ops::kChunkSize : size - at;
  if (want > size - at) return false;
  const std::span<std::uint8_t> dst(out + at, want);
  auto direct = engine.read_value_with(chunks[i], [&](const engine::EntryHeader& h, ByteView value) {
    if (h.compression == 0) {
      if (value.size() != dst.size()) return false;
      std::memcpy(dst.data(), value.data(), value.size());
      return true;
    }
    return util::zstd_decompress_exact(value, dst);
  });
  if (!direct) return fail(direct.error());
  if (*direct) return true;
  engine::FileStream one(engine, {chunks[i]});
  auto c = one.next_chunk();
  if (!c) return fail(c.error());
  if (!*c || (*c)->size() != want) return false;
  std::memcpy(dst.data(), (*c)->data(), want);
  return true;
}

// A whole file, its chunks read (and checked) on several threads straight into one buffer.
engine::Result<Whole> read_whole(StorageEngine& engine, const std::string& path) {
  auto in_order = [&]() -> engine::Result<Whole> {
    auto b = dir_ops::read_file(engine, path);
    if (!b) return fail(b.error());
    Whole w;
    w.owned = std::move(*b);
    return w;
  };
  auto rec = dir_ops::get_file_record(engine, path);
  if (!rec) return fail(rec.error());
  if (!*rec) return fail(EngineError::not_found(engine::path_utils::normalize_path(path)));
  const auto& chunks = (*rec)->chunk_hashes;
  if (chunks.size() < 4) return in_order();
  Whole out;
  out.size = (*rec)->total_size;
  out.raw.reset(new std::uint8_t[out.size]);
  util::advise_huge_pages(out.raw.get(), out.size);
  std::vector<std::optional<EngineError>> errors(chunks.size());
  std::atomic<bool> misfit{false};
  util::parallel_for(chunks.size(), std::min(8u, util::worker_count()), [&](std::size_t i) {
    auto r = read_chunk_into(engine, chunks, i, out.raw.get(), out.size);
    if (!r) errors[i] = r.error();
    else if (!*r) misfit = true;
  });
  for (auto& e : errors)
    if (e) return fail(std::move(*e));
  // Chunks of another size than the writer's: read them in order instead.
  if (misfit) return in_order();
  return out;
}

// A stored image read chunk by chunk as an index needs its parts, each chunk once, into its place
// in one buffer (whose untouched pages cost no memory). Reads need the database open: an image
// that outlives it reads nothing more.
class StoredImage final : public ImageBytes {
 public:
  // None when the file is missing or its chunks are not all of the writer's size.
  static engine::Result<std::shared_ptr<StoredImage>> open(StorageEngine& engine, const std::string& path) {
    auto rec = dir_ops::get_file_record(engine, path);
    if (!rec) return fail(rec.error());
    if (!*rec) return std::shared_ptr<StoredImage>();
    const std::size_t size = (*rec)->total_size;
    const auto& chunks = (*rec)->chunk_hashes;
    if (size == 0 || chunks.size() != (size + dir_ops::kChunkSize - 1) / dir_ops::kChunkSize)
      return std::shared_ptr<StoredImage>();
    auto image = std::shared_ptr<StoredImage>(new StoredImage(engine.weak_from_this(), chunks, size));
    // A database not held by a shared pointer cannot be reached later: read it all now.
    const std::pair<std::size_t, std::size_t> whole{0, size};
    if (image->engine_.expired())
      if (auto r = image->load_from(engine, {&whole, 1}); !r) return fail(r.error());
    return image;
  }

  ByteView bytes() const override { return {buf_.get(), size_}; }
  bool complete() const override { return complete_.load(std::memory_order_acquire); }
  engine::Result<void> load(std::size_t offset, std::size_t length) const override {
    if (length == 0 || complete() || loaded(offset, length)) return {};
    const std::pair range{offset, length};
    return load_ranges({&range, 1});
  }
  engine::Result<void> load_ranges(std::span<const std::pair<std::size_t, std::size_t>> ranges) const override {
    if (complete()) return {};
    auto engine = engine_.lock();
    if (!engine) return fail(EngineError::io_other("index image: the database is closed"));
    return load_from(*engine, ranges);
  }

 private:
  StoredImage(std::weak_ptr<StorageEngine> engine, std::vector<Bytes> chunks, std::size_t size)
      : engine_(std::move(engine)), chunks_(std::move(chunks)), buf_(new std::uint8_t[size]), size_(size),
        loaded_(std::make_unique<std::atomic<bool>[]>(chunks_.size())), missing_(chunks_.size()) {}

  bool loaded(std::size_t offset, std::size_t length) const {
    if (offset > size_ || length > size_ - offset) return false;
    for (std::size_t i = offset / dir_ops::kChunkSize, last = (offset + length - 1) / dir_ops::kChunkSize; i <= last; ++i)
      if (!loaded_[i].load(std::memory_order_acquire)) return false;
    return true;
  }

  engine::Result<void> load_from(StorageEngine& engine,
                                 std::span<const std::pair<std::size_t, std::size_t>> ranges) const {
    std::vector<std::size_t> chunks;
    for (const auto& [offset, length] : ranges) {
      if (offset > size_ || length > size_ - offset)
        return fail(EngineError::corrupt_entry(0, "index image: a part beyond its end"));
      for (std::size_t i = offset / dir_ops::kChunkSize, last = (offset + length - 1) / dir_ops::kChunkSize;
           length > 0 && i <= last; ++i)
        chunks.push_back(i);
    }
    std::sort(chunks.begin(), chunks.end());
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    std::lock_guard lock(mu_);
    return load_chunks(engine, chunks);
  }

  // Reads the chunks of these (ascending) not read yet, side by side; the caller holds mu_.
  engine::Result<void> load_chunks(StorageEngine& engine, const std::vector<std::size_t>& chunks) const {
    std::vector<std::size_t> missing;
    for (std::size_t i : chunks)
      if (!loaded_[i].load(std::memory_order_relaxed)) missing.push_back(i);
    // Huge pages only where a read fills them: a query's read of a list or a text touches a few
    // pages of one chunk, and a huge page is cleared whole at its first touch.
    for (std::size_t run = 0, end = 0; run < missing.size(); run = end) {
      for (end = run + 1; end < missing.size() && missing[end] == missing[end - 1] + 1;) ++end;
      const std::size_t from = missing[run] * dir_ops::kChunkSize;
      util::advise_huge_pages(buf_.get() + from, std::min(size_, missing[end - 1] * dir_ops::kChunkSize + dir_ops::kChunkSize) - from);
    }
    std::vector<std::optional<EngineError>> errors(missing.size());
    const unsigned threads = missing.size() < 4 ? 1 : std::min(8u, util::worker_count());
    util::parallel_for(missing.size(), threads, [&](std::size_t m) {
      auto r = read_chunk_into(engine, chunks_, missing[m], buf_.get(), size_);
      // A chunk gone is damage here, not an absent index.
      if (!r) errors[m] = r.error().is(EngineError::Kind::NotFound)
                              ? EngineError::corrupt_entry(0, "index image: a chunk is missing")
                              : r.error();
      else if (!*r) errors[m] = EngineError::corrupt_entry(0, "index image: a chunk of the wrong size");
      else loaded_[missing[m]].store(true, std::memory_order_release);
    });
    for (std::size_t m = 0; m < missing.size(); ++m)
      if (!errors[m]) --missing_;
    if (missing_ == 0) complete_.store(true, std::memory_order_release);
    for (auto& e : errors)
      if (e) return fail(std::move(*e));
    return {};
  }

  std::weak_ptr<StorageEngine> engine_;
  std::vector<Bytes> chunks_;
  std::unique_ptr<std::uint8_t[]> buf_;  // not cleared: a part is read before it is used
  std::size_t size_ = 0;
  std::unique_ptr<std::atomic<bool>[]> loaded_;
  mutable std::mutex mu_;
  mutable std::size_t missing_ = 0;
  mutable std::atomic<bool> complete_{false};
};

// The slot's index as stored now (the caller holds its lock): the base read from its image (when
// the image stands for the index file as it is) or from the index file, then the delta files
// made over that base, in order.
engine::Result<void> read_slot(StorageEngine& engine, Slot& s, const engine::FileRecord& rec, Bytes key);

engine::Result<void> refresh_slot(StorageEngine& engine, Cache&, Slot& s) {
  if (s.dirty || s.merging) return {};
  auto rec = dir_ops::get_file_record(engine, s.path);
  if (!rec) return fail(rec.error());
  if (!*rec) {
    s.index.reset();
    s.key.clear();
    s.deltas.clear();
    s.loaded = true;
    return {};
  }
  Bytes key = content_key(**rec);
  // An index a part of whose image could not be read is read again.
  if (s.index && s.index->read_error()) s.image_faulted = true;
  if (s.loaded && s.index && key == s.key && !s.image_faulted) return {};
  if (s.broken && key == s.broken_key) {
    s.failed_key = std::move(key);
    return fail(*s.broken);
  }
  if (auto r = read_slot(engine, s, **rec, key); !r) {
    s.failed_key = std::move(key);
    return r;
  }
  return {};
}

// An image of the older layout is read whole at every start: it is written again in the current
// layout, in the background, from itself (as long as the index file it stands for is unchanged).
void rewrite_image(StorageEngine& engine, const Slot& s, const Bytes& key) {
  request_task(engine, *cache_of(engine), [path = s.path, dir = s.dir, key](StorageEngine& e) {
    auto image = StoredImage::open(e, path + ".image");
    if (!image || !*image || !(*image)->load(0, (*image)->bytes().size())) return;
    auto parsed = FieldIndex::open_image(*image, key);
    if (!parsed) return;
    const Bytes bytes = parsed->serialize_image(key);
    parsed.reset();
    image->reset();
    auto s = cache_of(e)->slot(path, dir);
    std::lock_guard lock(s->mu);
    if (s->key != key || s->merging) return;
    if (auto r = store_index_bytes(e, path + ".image", bytes, true); !r)
      logger()->warn("could not write the image of {} again: {}", path, r.error().to_string());
  });
}

// Reads the slot's index from its files (see refresh_slot).
engine::Result<void> read_slot(StorageEngine& engine, Slot& s, const engine::FileRecord& rec, Bytes key) {
  std::optional<FieldIndex> parsed;
  // The image's tables are read now, its lists and texts as queries use them. After a part of it
  // could not be read, it is read whole (and checked) first, or passed over for the index file.
  if (auto image = StoredImage::open(engine, s.path + ".image"); image && *image) {
    if (auto from_image = FieldIndex::open_image(*image, key)) {
      if (!s.image_faulted || from_image->load_all()) parsed.emplace(std::move(*from_image));
      if (parsed && FieldIndex::image_layout_is_older((*image)->bytes())) rewrite_image(engine, s, key);
    }
  }
  s.image_faulted = false;
  if (!parsed) {
    auto bytes = read_whole(engine, s.path);
    if (!bytes) {
      if (bytes.error().is(EngineError::Kind::NotFound)) {
        s.index.reset();
        s.loaded = true;
        return {};
      }
      return fail(bytes.error());
    }
    // The index answers from the bytes it was read from until a use needs its full form.
    auto held = std::make_shared<const Whole>(std::move(*bytes));
    auto p = FieldIndex::deserialize(held->view(), index_store::hash_length(engine), held);
    if (!p) return fail(p.error());
    parsed.emplace(std::move(*p));
  }
  const std::uint64_t base_files = parsed->value_count();
  // The delta files over this base, as found when the directory was first used (the files of an
  // index change only through its slot), applied in their order.
  const std::string tag = base_tag(key);
  std::vector<std::uint32_t> seqs;
  {
    std::lock_guard lock(s.state->found_mu);
    if (auto it = s.state->found.find(file_name_of(s.path)); it != s.state->found.end() && it->second.tag == tag)
      seqs = it->second.deltas;
  }
  s.deltas.clear();
  s.next_delta = 0;
  for (const auto seq : seqs) {
    const std::string name = file_name_of(s.path) + "." + tag + "." + std::to_string(seq);
    auto bytes = dir_ops::read_file(engine, folder_of(s.path) + "/" + name);
    if (!bytes) {
      // A missing one too: the index lost changes (and is no index that is merely absent).
      if (bytes.error().is(EngineError::Kind::NotFound))
        return fail(EngineError::corrupt_entry(0, "index delta file " + name + " is missing"));
      return fail(bytes.error());
    }
    std::uint64_t files = 0;
    if (is_value_delta(*bytes)) {
      auto applied = apply_value_delta(*parsed, *bytes, name);
      if (!applied) return fail(applied.error());
      files = *applied;
    } else {
      auto delta = FieldIndex::deserialize(*bytes, index_store::hash_length(engine));
      if (!delta) return fail(delta.error());
      parsed->overlay(*delta);
      files = delta->value_count();
    }
    s.deltas.push_back({name, bytes->size(), files, seq});
    s.next_delta = seq + 1;
  }
  parsed->take_changed_files();
  s.index = std::make_shared<FieldIndex>(std::move(*parsed));
  s.key = std::move(key);
  s.base_bytes = rec.total_size;
  s.base_files = base_files;
  s.loaded = true;
  return {};
}

// Reads the slot's index as stored now (the caller holds none of its directory's locks). An index
// that cannot be read is rebuilt, with the rest of its directory, from the documents; one that
// no rebuild yields (no configuration defines it) keeps failing, without another rebuild until its
// file changes.
engine::Result<void> load_or_rebuild(StorageEngine& engine, Cache& cache, const std::shared_ptr<Slot>& s) {
  EngineError error = EngineError::not_found("");
  {
    std::lock_guard lock(s->mu);
    auto r = refresh_slot(engine, cache, *s);
    if (r || (s->broken && s->failed_key == s->broken_key)) return r;
    error = r.error();
  }
  const auto rebuilt = rebuild_directory(engine, cache, s->dir, s->path + ": " + error.to_string());
  std::lock_guard lock(s->mu);
  auto r = refresh_slot(engine, cache, *s);
  if (!r && rebuilt) {
    s->broken = r.error();
    s->broken_key = s->failed_key;
  }
  return r;
}

engine::Result<IndexPtr> load_path(StorageEngine& engine, std::string_view dir, const std::string& path) {
  auto cache = cache_of(engine);
  const std::string ndir = engine::path_utils::normalize_path(dir);
  if (auto r = check_directory(engine, *cache, ndir); !r) return fail(r.error());
  save_overdue(engine, *cache);
  auto s = cache->slot(engine::path_utils::normalize_path(path), ndir);
  if (auto r = load_or_rebuild(engine, *cache, s); !r) return fail(r.error());
  std::lock_guard lock(s->mu);
  return IndexPtr(s->index);
}

}  // namespace

namespace index_store {

std::size_t hash_length(const StorageEngine& engine) {
  const auto a = engine.hash_algorithm();
  return (a == 3 || a == 5) ? 64 : 32;
}

std::string index_folder(std::string_view dir) { return with_slash(dir) + ".ymradb-indexes"; }

std::string index_file_path(std::string_view dir, std::string_view field, std::string_view type) {
  return with_slash(dir) + ".ymradb-indexes/" + std::string(field) + "." + std::string(type) + ".idx";
}

std::string legacy_index_file_path(std::string_view dir, std::string_view field) {
  return with_slash(dir) + ".ymradb-indexes/" + std::string(field) + ".idx";
}

engine::Result<std::vector<std::string>> list_index_files(StorageEngine& engine, std::string_view dir) {
  // A lost index file is noticed (and rebuilt) before the listing would leave its field out.
  if (auto r = check_directory(engine, *cache_of(engine), engine::path_utils::normalize_path(dir)); !r)
    return fail(r.error());
  auto children = dir_ops::list_directory(engine, index_folder(dir));
  if (!children) {
    if (children.error().is(EngineError::Kind::NotFound)) return std::vector<std::string>{};
    return fail(children.error());
  }
  std::vector<std::string> out;
  for (const auto& c : *children) {
    if (c.name.size() < 4 || !c.name.ends_with(".idx")) continue;
    std::string name = c.name;
    while (name.ends_with(".idx")) name.resize(name.size() - 4);
    out.push_back(std::move(name));
  }
  return out;
}

engine::Result<void> save_index(StorageEngine& engine, std::string_view dir, const FieldIndex& index) {
  const std::string path = index_file_path(dir, index.field_name(), index.converter().index_type_name());
  auto cache = cache_of(engine);
  // Found (or rebuilt) first, so that the file written here is the one listed afterwards.
  (void)check_directory(engine, *cache, engine::path_utils::normalize_path(dir));
  auto s = cache->slot(engine::path_utils::normalize_path(path), engine::path_utils::normalize_path(dir));
  {
    std::lock_guard lock(s->mu);
    auto copy = std::make_shared<FieldIndex>(index);
    copy->take_changed_files();
    if (!copy->fan_out()) copy->rebuild_nvt();
    if (auto r = write_base(engine, *s, *copy); !r) return fail(r.error());
    ++s->generation;
    s->index = std::move(copy);
    s->loaded = true;
    s->broken.reset();
    s->dirty = false;
    s->pending = 0;
  }
  settle_marker(engine, *cache, s->dir);
  return {};
}

engine::Result<FieldIndex> create_index(StorageEngine& engine, std::string_view dir, std::string_view field,
                                        std::unique_ptr<ScalarConverter> converter) {
  FieldIndex index{std::string(field), std::move(converter)};
  if (auto r = save_index(engine, dir, index); !r) return fail(r.error());
  return index;
}

engine::Result<IndexPtr> load_index(StorageEngine& engine, std::string_view dir, std::string_view field,
                                    std::string_view type) {
  return load_path(engine, dir, index_file_path(dir, field, type));
}

engine::Result<IndexPtr> load_index_for_field(StorageEngine& engine, std::string_view dir, std::string_view field) {
  auto legacy = load_path(engine, dir, legacy_index_file_path(dir, field));
  if (!legacy) return fail(legacy.error());
  if (*legacy) return legacy;
  auto names = list_index_files(engine, dir);
  if (!names) return fail(names.error());
  const std::string prefix = std::string(field) + ".";
  for (const auto& name : *names) {
    if (!name.starts_with(prefix)) continue;
    return load_index(engine, dir, field, name.substr(name.find('.') + 1));
  }
  return IndexPtr();
}

engine::Result<std::vector<IndexPtr>> load_field_index(StorageEngine& engine, std::string_view dir,
                                                       std::string_view field) {
  auto names = list_index_files(engine, dir);
  if (!names) return fail(names.error());
  std::vector<IndexPtr> out;
  const std::string prefix = std::string(field) + ".";
  for (const auto& name : *names) {
    if (name != field && !name.starts_with(prefix)) continue;
    const auto dot = name.find('.');
    const std::string type = dot == std::string::npos ? "string" : name.substr(dot + 1);
    auto r = load_index(engine, dir, field, type);
    if (!r) return fail(r.error());
    if (*r) {
      out.push_back(*r);
    } else if (type == "string") {
      auto f = load_index_for_field(engine, dir, field);
      if (!f) return fail(f.error());
      if (*f) out.push_back(*f);
    }
  }
  return out;
}

engine::Result<void> update_index(StorageEngine& engine, std::string_view dir, std::string_view field,
                                  std::string_view type,
                                  const std::function<engine::Result<std::unique_ptr<ScalarConverter>>()>& make,
                                  const std::function<bool(FieldIndex&)>& change) {
  auto cache = cache_of(engine);
  const std::string ndir = engine::path_utils::normalize_path(dir);
  if (auto r = check_directory(engine, *cache, ndir); !r) return r;
  const std::string path = engine::path_utils::normalize_path(index_file_path(dir, field, type));
  auto s = cache->slot(path, ndir);
  if (auto r = load_or_rebuild(engine, *cache, s); !r) return r;
  SavePolicy policy;
  {
    std::lock_guard cl(cache->mu);
    policy = cache->policy;
  }
  DirState& state = *s->state;
  bool wrote = false, merge = false;
  std::optional<EngineError> failed;
  {
    // The marker may not be settled between its check here and the change.
    std::shared_lock gate(state.gate);
    // The marker goes up before a change may stay unsaved, so a crash never hides one; where it
    // cannot, the change is saved at once.
    bool marked = false;
    if (policy.min_changes != 0) {
      std::lock_guard lock(state.mu);
      marked = raise_marker(engine, state, ndir).has_value();
    }
    pause_at(index_store::Pause::BeforeChange);
    bool pending = false;
    {
      std::lock_guard lock(s->mu);
      if (auto r = refresh_slot(engine, *cache, *s); !r) return r;
      if (!s->index) {
        auto converter = make();
        if (!converter) return fail(converter.error());
        auto fresh = std::make_shared<FieldIndex>(std::string(field), std::move(*converter));
        // Without its file the index still takes the change; it is written whole later.
        if (auto r = write_base(engine, *s, *fresh); r) {
          wrote = true;
        } else {
          failed = r.error();
          s->rewrite = true;
        }
        s->index = std::move(fresh);
        s->loaded = true;
      }
      // Queries may hold the published index: change a copy then.
      if (s->index.use_count() > 1) s->index = std::make_shared<FieldIndex>(*s->index);
      if (change(*s->index)) {
        // Published indexes never rebuild their table in a lookup; fan-out lookups need none.
        if (!s->index->fan_out()) s->index->rebuild_nvt();
        const auto now = std::chrono::steady_clock::now();
        if (!s->dirty) s->first_pending = now;
        s->dirty = true;
        ++s->pending;
        if (!marked || policy_says_save(policy, *s, now)) {
          if (auto r = save_slot(engine, *s); !r) failed = r.error();
          else wrote = true;
          merge = merge_due(*s);
        }
      }
      pending = s->dirty;
    }
    // A change still unsaved (a merge is writing the index file, or the save failed) is covered by
    // the marker before the caller hears of it.
    if (pending) {
      std::lock_guard lock(state.mu);
      if (auto r = raise_marker(engine, state, ndir); !r && !failed) failed = r.error();
    }
  }
  if (merge) request_merge(engine, *cache, s);
  if (wrote) settle_marker(engine, *cache, ndir);
  save_overdue(engine, *cache);
  if (failed) {
    logger()->warn("the index {} holds a change it could not save: {}", path, failed->to_string());
    return fail(std::move(*failed));
  }
  return {};
}

engine::Result<void> mark_values_outdated(StorageEngine& engine, std::string_view dir, std::string_view field,
                                          std::string_view type, engine::ByteView file_key) {
  auto cache = cache_of(engine);
  const std::string ndir = engine::path_utils::normalize_path(dir);
  if (auto r = check_directory(engine, *cache, ndir); !r) return r;
  auto s = cache->slot(engine::path_utils::normalize_path(index_file_path(dir, field, type)), ndir);
  if (auto r = load_or_rebuild(engine, *cache, s); !r) return r;
  std::lock_guard lock(s->mu);
  if (auto r = refresh_slot(engine, *cache, *s); !r) return r;
  if (!s->index || !s->index->values_of(file_key) || !s->index->values_current(file_key)) return {};
  if (s->index.use_count() > 1) s->index = std::make_shared<FieldIndex>(*s->index);
  s->index->mark_values_outdated(file_key);
  return {};
}

engine::Result<void> flush(StorageEngine& engine) {
  auto cache = cache_of(engine);
  std::set<std::string> dirs;
  for (auto& s : cache->all_slots()) {
    bool merge = false;
    {
      std::lock_guard sl(s->mu);
      if (!s->dirty) continue;
      if (auto r = save_slot(engine, *s); !r) return r;
      merge = merge_due(*s);
    }
    if (merge) request_merge(engine, *cache, s);
    dirs.insert(s->dir);
  }
  for (const auto& d : dirs) settle_marker(engine, *cache, d);
  return {};
}

engine::Result<void> begin_deferred(StorageEngine& engine, std::string_view dir) {
  auto cache = cache_of(engine);
  const std::string ndir = engine::path_utils::normalize_path(dir);
  if (auto r = check_directory(engine, *cache, ndir); !r) return r;
  auto state = cache->dir_state(ndir);
  std::lock_guard lock(state->mu);
  if (auto r = raise_marker(engine, *state, ndir); !r) return r;
  ++state->deferred;
  return {};
}

void end_deferred(StorageEngine& engine, std::string_view dir) {
  auto cache = cache_of(engine);
  const std::string ndir = engine::path_utils::normalize_path(dir);
  {
    auto state = cache->dir_state(ndir);
    std::lock_guard lock(state->mu);
    if (state->deferred > 0) --state->deferred;
  }
  settle_marker(engine, *cache, ndir);
}

void wait_for_merges(StorageEngine& engine) {
  auto cache = cache_of(engine);
  std::shared_ptr<Merger> merger;
  {
    std::lock_guard lock(cache->mu);
    merger = cache->merger;
  }
  if (merger) merger->wait_idle();
}

void set_save_policy(StorageEngine& engine, SavePolicy policy) {
  auto cache = cache_of(engine);
  for (auto& s : cache->all_slots()) {
    std::lock_guard sl(s->mu);
    s->whole_below = policy.whole_below;
  }
  std::lock_guard lock(cache->mu);
  cache->policy = policy;
}

std::size_t pending_count(StorageEngine& engine) {
  std::size_t n = 0;
  for (auto& s : cache_of(engine)->all_slots()) {
    std::lock_guard sl(s->mu);
    n += s->dirty ? 1 : 0;
  }
  return n;
}

engine::Result<void> rebuild(StorageEngine& engine, std::string_view dir) {
  auto cache = cache_of(engine);
  const std::string ndir = engine::path_utils::normalize_path(dir);
  if (auto r = check_directory(engine, *cache, ndir); !r) return r;
  return rebuild_directory(engine, *cache, ndir, "a rebuild was asked for");
}

engine::Result<std::vector<std::string>> differences_from_rebuild(StorageEngine& engine, std::string_view dir) {
  const std::string ndir = engine::path_utils::normalize_path(dir);
  auto fresh = indexing_pipeline::rebuild_indexes(engine, ndir);
  if (!fresh) return fail(fresh.error());
  std::vector<std::string> out;
  auto text = [](std::optional<ValueList> v) {
    std::string t = "[";
    if (v)
      for (std::size_t i = 0; i < v->size(); ++i)
        t += (i ? ", " : "") + util::to_hex((*v)[i]);
    return t + "]";
  };
  for (const auto& [path, want] : *fresh) {
    auto have = load_path(engine, ndir, path);
    if (!have) {
      out.push_back(path + ": " + have.error().to_string());
      continue;
    }
    want.for_each_value([&](ByteView file, ValueList values) {
      const auto held = *have ? (*have)->values_of(file) : std::nullopt;
      const bool same = held && held->size() == values.size() && [&] {
        for (std::size_t i = 0; i < values.size(); ++i)
          if (!std::ranges::equal((*held)[i], values[i])) return false;
        return true;
      }();
      if (!same)
        out.push_back(path + ": file " + util::to_hex(file) + " holds " + text(held) + ", its document gives " +
                      text(values));
    });
    if (auto e = *have ? (*have)->read_error() : std::nullopt) return fail(std::move(*e));
  }
  return out;
}

void set_pause(std::function<void(Pause)> pause) {
  std::lock_guard lock(g_pause_mu);
  g_pause = std::move(pause);
}

}  // namespace index_store

namespace index_store_internal {

void run_in_background(StorageEngine& engine, std::function<void(StorageEngine&)> task) {
  request_task(engine, *cache_of(engine), std::move(task));
}

}  // namespace index_store_internal
}  // namespace ymradb::index

namespace ymradb::index::index_store {

engine::Result<std::optional<engine::FileRecord>> read_record(StorageEngine& engine, engine::ByteView hash) {
  auto entry = engine.get_entry(hash);
  if (!entry) return fail(entry.error());
  if (!*entry) return std::optional<engine::FileRecord>();
  auto rec = engine::FileRecord::deserialize((*entry)->value, hash_length(engine), (*entry)->header.entry_version);
  if (!rec) return fail(rec.error());
  return std::optional<engine::FileRecord>(std::move(*rec));
}

}  // namespace ymradb::index::index_store
