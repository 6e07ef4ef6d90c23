#include "ymradb/storage/storage_engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "ymradb/storage/append_writer.h"
#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/disk_kv_store.h"
#include "ymradb/storage/hot_tail.h"
#include "ymradb/storage/kv_expand.h"
#include "ymradb/storage/kv_stages.h"
#include "ymradb/storage/mapped_file.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {

// What the engine knows of its file's health: after a failed sync it no longer knows what reached
// the disk (the system may have dropped the pages it could not write), so it remembers the error.
struct SyncHealth {
  mutable std::mutex m;
  std::optional<EngineError> failed;
  std::atomic<std::uint64_t> syncs{0};
  // The largest ticket (its number in `syncs`) of a sync that completed: everything written before
  // a ticket was taken is on the disk once this reaches it.
  std::atomic<std::uint64_t> synced_through{0};
  void record(const EngineError& e);
  std::optional<EngineError> error() const;
};

namespace {

const std::shared_ptr<spdlog::logger>& selog() {
  static auto l = log::get("ymradb::engine::storage_engine");
  return l;
}

constexpr std::uint64_t kFirstKvOffset = 512;
constexpr std::uint64_t kFirstHotTail = 66048;
// Chunk entries from this size on are handed to the disk as they are written.
constexpr std::uint32_t kWritebackFrom = 64 * 1024;
// Chunks written into free space that no sync covers yet, in bytes at most. A power loss may keep
// their data pages and drop the pages holding their headers (or the pieces' headers behind them):
// a walk then meets at most this many loose bytes, plus the void piece after them (two breaks),
// well inside its 1 MiB resynchronisation window. A larger chunk never goes into free space.
constexpr std::uint32_t kUnsyncedFillBudget = 512 * 1024;

// Lower-case hex of at most the first 8 bytes (log fields).
std::string short_hex(ByteView hash) { return util::to_hex(hash.first(std::min<std::size_t>(8, hash.size()))); }

EngineOptions with_defaults(EngineOptions o) {
  if (!o.io) o.io = posix_file_io();
  if (!o.clock) o.clock = util::system_clock();
  return o;
}

// The engine's mapping of its file, or none (reads then go through the read handle).
std::unique_ptr<FileMapping> map_or_null(FileIo& io, const std::filesystem::path& path) {
  auto m = io.map(path);
  if (!m) {
    selog()->warn("Reading without a memory map: {}", m.error().to_string());
    return nullptr;
  }
  return std::move(*m);
}

// A header that leaves no index block to open or rebuild into.
EngineError needs_recovery(std::string what) { return EngineError::corrupt_entry(0, "Recovery required: " + what); }

// A slot names a whole, non-empty entry inside the log region [wal_start, wal_end).
bool inside_wal(const KVEntry& slot, std::uint64_t wal_start, std::uint64_t wal_end) {
  std::uint64_t end;
  return slot.offset >= wal_start && wal_end >= wal_start && slot.length != 0 &&
         !__builtin_add_overflow(slot.offset, std::uint64_t{slot.length}, &end) && end <= wal_end;
}

// The transactions a thread holds open, one record per engine it writes to.
struct CallerTransaction {
  std::uint64_t engine = 0;
  std::uint32_t depth = 0;
  std::uint64_t last_write = 0;  // the number of the caller's last write inside it
};
thread_local std::vector<CallerTransaction> t_transactions;

CallerTransaction* find_transaction(std::uint64_t engine) {
  for (auto& t : t_transactions)
    if (t.engine == engine) return &t;
  return nullptr;
}

std::atomic<std::uint64_t> g_next_engine_id{1};

// Every handle the engine opens goes through this wrapper, so that no failed sync goes unseen.
class HealthHandle final : public FileHandle {
 public:
  HealthHandle(std::unique_ptr<FileHandle> inner, std::shared_ptr<SyncHealth> health)
      : inner_(std::move(inner)), health_(std::move(health)) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return inner_->read_at(offset, buf);
  }
  Result<void> write_all_at(std::uint64_t offset, ByteView data) override { return inner_->write_all_at(offset, data); }
  Result<void> write_all_at_v(std::uint64_t offset, std::span<const ByteView> parts) override {
    return inner_->write_all_at_v(offset, parts);
  }
  Result<void> sync() override { return counted(&FileHandle::sync); }
  Result<void> sync_data() override { return counted(&FileHandle::sync_data); }
  void start_writeback(std::uint64_t offset, std::uint64_t length) override { inner_->start_writeback(offset, length); }
  Result<std::uint64_t> length() override { return inner_->length(); }
  Result<void> set_length(std::uint64_t len) override { return inner_->set_length(len); }
  Result<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

 private:
  Result<void> counted(Result<void> (FileHandle::*sync)()) {
    const std::uint64_t ticket = health_->syncs.fetch_add(1) + 1;
    auto r = ((*inner_).*sync)();
    if (!r) {
      health_->record(r.error());
      return r;
    }
    std::uint64_t seen = health_->synced_through.load();
    while (seen < ticket && !health_->synced_through.compare_exchange_weak(seen, ticket)) {
    }
    return r;
  }

  std::unique_ptr<FileHandle> inner_;
  std::shared_ptr<SyncHealth> health_;
};

class HealthIo final : public FileIo {
 public:
  HealthIo(std::shared_ptr<FileIo> inner, std::shared_ptr<SyncHealth> health)
      : inner_(std::move(inner)), health_(std::move(health)) {}
  Result<std::unique_ptr<FileHandle>> open(const std::filesystem::path& path, OpenMode mode) override {
    auto h = inner_->open(path, mode);
    if (!h) return h;
    return std::unique_ptr<FileHandle>(std::make_unique<HealthHandle>(std::move(*h), health_));
  }
  Result<std::unique_ptr<FileMapping>> map(const std::filesystem::path& path) override { return inner_->map(path); }
  Result<void> sync_folder(const std::filesystem::path& dir) override { return inner_->sync_folder(dir); }

 private:
  std::shared_ptr<FileIo> inner_;
  std::shared_ptr<SyncHealth> health_;
};

// The options an engine runs with: the defaults filled in, every file behind the health wrapper.
EngineOptions guarded(EngineOptions o, const std::shared_ptr<SyncHealth>& health) {
  o = with_defaults(std::move(o));
  o.io = std::make_shared<HealthIo>(std::move(o.io), health);
  return o;
}

}  // namespace

void SyncHealth::record(const EngineError& e) {
  std::lock_guard lock(m);
  if (!failed) {
    failed = e;
    selog()->error("A sync failed; the engine refuses writes until the database is opened again: {}", e.to_string());
  }
}

std::optional<EngineError> SyncHealth::error() const {
  std::lock_guard lock(m);
  return failed;
}

void storage_engine::batch_push(WriteBatch& batch, EntryType type, Bytes key, Bytes value) {
  batch.items.push_back(WriteBatchItem{std::move(key), std::move(value), type, kv_kind_of(type)});
}

StorageEngine::StorageEngine(Token, std::filesystem::path path, EngineOptions options)
    : path_(std::move(path)), options_(with_defaults(std::move(options))), id_(g_next_engine_id.fetch_add(1)) {}

StorageEngine::~StorageEngine() {
  if (!skip_shutdown_on_release_ && writer_ && kv_) shutdown();
}

// --- Creating and opening -----------------------------------------------------------------------

namespace {

EngineError held_elsewhere(const std::filesystem::path& db) {
  return EngineError::locked(fmt::format(
      "Database '{}' is locked by another process. Only one process can open a database at a time.", db.string()));
}

}  // namespace

Result<std::unique_ptr<FileHandle>> StorageEngine::acquire_lock_file(FileIo& io, const std::filesystem::path& db,
                                                                     bool* made) {
  std::filesystem::path lock_path = db;
  lock_path += ".lock";
  // Tried new first, so that the caller knows whether the folder must be synced.
  *made = true;
  auto h = io.open(lock_path, OpenMode::CreateNew);
  if (!h && h.error().io_kind() == IoErrorKind::AlreadyExists) {
    *made = false;
    h = io.open(lock_path, OpenMode::CreateOrOpen);
  }
  if (!h) {
    // The cause's kind and code go along: a caller tells a read-only disk from a passing failure.
    return fail(EngineError::io_error(h.error().io_kind(),
                                      fmt::format("Failed to create lock file '{}': {}", lock_path.string(), h.error().text()),
                                      h.error().os_code()));
  }
  if (auto r = (*h)->try_lock_exclusive(); !r) return fail(held_elsewhere(db));
  return std::move(*h);
}

Result<std::unique_ptr<FileHandle>> StorageEngine::lock_data_file(FileIo& io, const std::filesystem::path& db,
                                                                  OpenMode mode) {
  auto h = io.open(db, mode);
  if (!h) return h;
  if (auto r = (*h)->try_lock_exclusive(); !r) return fail(held_elsewhere(db));
  return h;
}

Result<StorageEngine::Ptr> StorageEngine::create(const std::filesystem::path& path, EngineOptions options) {
  auto health = std::make_shared<SyncHealth>();
  options = guarded(std::move(options), health);
  FileIo& io = *options.io;
  bool lock_made = false;  // one folder sync below covers it with the data file
  auto lock = acquire_lock_file(io, path, &lock_made);
  if (!lock) return fail(std::move(lock.error()));
  // Created exclusively and locked before its first byte: nobody reads a file half made.
  auto held = lock_data_file(io, path, OpenMode::CreateNew);
  if (!held) return fail(std::move(held.error()));
  auto writer = AppendWriter::create(io, path, *options.clock);
  if (!writer) return fail(std::move(writer.error()));

  auto kv_file = io.open(path, OpenMode::ReadWrite);
  if (!kv_file) return fail(std::move(kv_file.error()));
  auto kv = DiskKVStore::create(std::move(*kv_file), kHashBlake3, kFirstKvOffset, 0, kFirstHotTail);
  if (!kv) return fail(std::move(kv.error()));
  (*writer)->append_position = kFirstHotTail;

  {
    auto tail_file = io.open(path, OpenMode::ReadWrite);
    if (!tail_file) return fail(std::move(tail_file.error()));
    // Best effort: without it the next open finds no hot tail and rebuilds an empty index.
    (void)write_hot_tail(**tail_file, kFirstHotTail, HotTail{}, (*kv)->digest_len());
  }

  FileHeader h = (*writer)->header;
  h.kv_block_offset = kFirstKvOffset;
  h.kv_block_length = kv_stages::block_size(0);
  h.kv_block_stage = 0;
  h.hot_tail_offset = kFirstHotTail;
  if (auto r = (*writer)->write_header(h, false); !r) return fail(std::move(r.error()));
  // The new names (the data file, its lock file) last through a power cut only with the folder.
  if (auto r = io.sync_folder(path.parent_path()); !r) return fail(std::move(r.error()));

  auto engine = std::make_shared<StorageEngine>(Token{}, path, std::move(options));
  engine->lock_file_ = std::move(*lock);
  engine->data_lock_ = std::move(*held);
  engine->map_ = map_or_null(*engine->options_.io, path);
  engine->hash_algorithm_ = kHashBlake3;
  engine->health_ = std::move(health);
  engine->snapshot_ = (*kv)->snapshot_cell();
  engine->head_stamp_ = (*writer)->header.updated_at;
  engine->head_root_ = (*writer)->header.root_hash;
  engine->writer_ = std::move(*writer);
  engine->kv_ = std::move(*kv);
  engine->voids_ = std::make_unique<VoidRegistry>(engine->writer_->header_size());
  engine->publish_log_bounds();
  return engine;
}

Result<StorageEngine::Ptr> StorageEngine::open_internal(const std::filesystem::path& path, EngineOptions options) {
  auto health = std::make_shared<SyncHealth>();
  options = guarded(std::move(options), health);
  FileIo& io = *options.io;
  bool lock_made = false;
  auto lock = acquire_lock_file(io, path, &lock_made);
  if (!lock) return fail(std::move(lock.error()));
  if (lock_made)
    if (auto r = io.sync_folder(path.parent_path()); !r) return fail(std::move(r.error()));
  auto held = lock_data_file(io, path, OpenMode::ReadWrite);
  if (!held) return fail(std::move(held.error()));
  auto writer_r = AppendWriter::open(io, path);
  if (!writer_r) return fail(std::move(writer_r.error()));
  auto& writer = *writer_r;
  auto expanded = kv_expand::expand_pending_at_open(io, path, writer);
  if (!expanded) return fail(std::move(expanded.error()));
  const FileHeader& hdr = writer->header;

  const bool kv_block_valid = hdr.kv_block_offset != 0 && hdr.kv_block_offset < hdr.hot_tail_offset;
  const std::uint64_t file_length = writer->append_position;
  if (hdr.hot_tail_offset != 0) writer->append_position = hdr.hot_tail_offset;
  selog()->debug(
      "open_internal: file header loaded kv_block_offset={} kv_block_length={} kv_block_stage={} hot_tail_offset={} "
      "kv_block_valid={} entry_count={} writer_offset={}",
      hdr.kv_block_offset, hdr.kv_block_length, hdr.kv_block_stage, hdr.hot_tail_offset, kv_block_valid,
      hdr.entry_count, writer->append_position);

  const std::size_t h = digest_length(hdr.hash_algorithm);
  HotTail tail;
  bool tail_bad = false;
  if (hdr.hot_tail_offset != 0) {
    auto f = io.open(path, OpenMode::Read);
    if (!f) return fail(std::move(f.error()));
    std::uint64_t tail_end = 0;
    auto loaded = load_hot_tail(**f, hdr.hot_tail_offset, h, &tail_end);
    if (!loaded) {
      selog()->warn("Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup) hot_tail_offset={}",
                    hdr.hot_tail_offset);
      tail_bad = true;
    } else if (tail_end != file_length) {
      // A commit leaves the file ending at its hot tail. Bytes behind it are writes of a run that
      // stopped before its next commit, and their entries may outrank the ones the index names.
      selog()->warn(
          "Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup): the file goes on behind it "
          "hot_tail_offset={} tail_end={} file_length={}",
          hdr.hot_tail_offset, tail_end, file_length);
      tail_bad = true;
    } else {
      selog()->debug("open_internal: hot tail loaded hot_writes_loaded={} hot_voids_loaded={}",
                     loaded->writes.size(), loaded->voids.size());
      tail = std::move(*loaded);
    }
  }

  // Keep only voids inside the live log.
  const std::uint64_t wal_start = writer->wal_start(), wal_end = writer->append_position;
  std::vector<Void> kept;
  std::size_t dropped = 0;
  for (const auto& v : tail.voids) {
    std::uint64_t end;
    if (v.size != 0 && wal_end >= wal_start && v.offset >= wal_start &&
        !__builtin_add_overflow(v.offset, std::uint64_t{v.size}, &end) && end <= wal_end) {
      kept.push_back(v);
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    selog()->warn(
        "Dropped invalid void records outside the current WAL region context=startup hot-tail load dropped={} "
        "wal_start={} wal_end={}",
        dropped, wal_start, wal_end);
  }
  auto registry = std::make_unique<VoidRegistry>(writer->header_size());
  registry->replace(kept);

  if (!kv_block_valid) return fail(needs_recovery("the file header names no valid KV block"));
  auto kv_file = io.open(path, OpenMode::ReadWrite);
  if (!kv_file) return fail(std::move(kv_file.error()));
  auto kv = DiskKVStore::open(std::move(*kv_file), hdr.hash_algorithm, hdr.kv_block_offset, hdr.kv_block_stage,
                              hdr.hot_tail_offset, std::move(tail.writes), std::move(kept), hdr.kv_format_version,
                              /*load_pages=*/!tail_bad && !*expanded && hdr.kv_expansion_in_progress == 0);
  if (!kv) return fail(std::move(kv.error()));

  auto engine = std::make_shared<StorageEngine>(Token{}, path, std::move(options));
  engine->lock_file_ = std::move(*lock);
  engine->data_lock_ = std::move(*held);
  engine->map_ = map_or_null(*engine->options_.io, path);
  engine->hash_algorithm_ = hdr.hash_algorithm;
  engine->health_ = std::move(health);
  engine->snapshot_ = (*kv)->snapshot_cell();
  // Every entry stamped up to the header's time was written before the header, and so before the
  // HEAD it names; a rebuild raises the entry clock past the log, not this.
  engine->head_stamp_ = hdr.updated_at;
  engine->head_root_ = hdr.root_hash;
  engine->writer_ = std::move(writer);
  engine->kv_ = std::move(*kv);
  engine->voids_ = std::move(registry);
  engine->publish_log_bounds();

  if (auto r = engine->recover_at_open(*expanded, tail_bad, hdr.kv_expansion_in_progress != 0); !r) {
    // Until a rebuild has succeeded the recorded hot-tail offset may lie inside the log: a
    // shutdown would write a hot tail over entries. Leave the file as found.
    engine->skip_shutdown_on_release_ = true;
    engine->kv_->abandon();
    return fail(std::move(r.error()));
  }
  engine->publish_log_bounds();
  return engine;
}

Result<StorageEngine::Ptr> StorageEngine::open(const std::filesystem::path& path, EngineOptions options) {
  auto engine = open_internal(path, std::move(options));
  if (!engine) return engine;
  FileHeader h;
  {
    std::shared_lock lk((*engine)->writer_mutex_);
    h = (*engine)->writer_->header;
  }
  if (h.export_kind < 2) {
    (*engine)->load_releasable();
    return engine;
  }
  engine->reset();  // released the ordinary way before the refusal
  return fail(EngineError::patch_database(fmt::format(
      "This is a patch export and cannot be used as a standalone database.\n\nBase version:   {}\nTarget version: "
      "{}\n\nTo apply this patch, import it into a database at the base version:\nymradb import --database "
      "<your.ymradb> --file {}",
      util::to_hex(h.patch_base_hash), util::to_hex(h.patch_target_hash), path.string())));
}

// --- Reading ------------------------------------------------------------------------------------

Result<std::optional<StoredEntry>> StorageEngine::read_slot(ByteView hash, bool include_deleted,
                                                            const char* label) const {
  auto snap = snapshot_->load();
  for (int attempt = 0;; ++attempt) {
    auto slot = include_deleted ? DiskKVStore::get_including_deleted(*snap, hash) : DiskKVStore::get(*snap, hash);
    if (!slot) return std::nullopt;

    std::shared_lock lk(layout_mutex_);
    const std::uint64_t wal_start = log_start_.load(), wal_end = log_end_.load();
    if (!inside_wal(*slot, wal_start, wal_end)) {
      // A view loaded before an index growth may name offsets that moved: retry once on the new one.
      if (attempt == 0) {
        auto fresh = snapshot_->load();
        if (fresh != snap) {
          snap = std::move(fresh);
          continue;
        }
      }
      selog()->warn(
          "KV entry points outside current WAL region context={} offset={} total_length={} hash={} wal_start={} "
          "wal_end={}",
          label, slot->offset, slot->length, short_hex(hash), wal_start, wal_end);
      return fail(EngineError::corrupt_entry(
          slot->offset, fmt::format("KV entry points outside current WAL region {}..{} for hash {}", wal_start,
                                    wal_end, util::to_hex(hash))));
    }
    auto entry = read_at_slot(*slot, true);
    if (!entry) {
      selog()->debug("{}: read failed at KV offset offset={} hash={} type_flags={} kv_block_end={}", label,
                     slot->offset, short_hex(hash), slot->kind, wal_start);
      return fail(std::move(entry.error()));
    }
    // A slot must lead to the entry stored under that very key.
    if (entry->key.size() != hash.size() || !std::equal(hash.begin(), hash.end(), entry->key.begin())) {
      return fail(EngineError::corrupt_entry(
          slot->offset, fmt::format("KV entry for hash {} leads to an entry with another key", util::to_hex(hash))));
    }
    return StoredEntry{std::move(entry->header), std::move(entry->key), std::move(entry->value)};
  }
}

Result<bool> StorageEngine::read_value_with(ByteView hash, const std::function<bool(const EntryHeader&, ByteView)>& use) const {
  auto snap = snapshot_->load();
  for (int attempt = 0;; ++attempt) {
    auto slot = DiskKVStore::get(*snap, hash);
    if (!slot) return false;
    std::shared_lock lk(layout_mutex_);
    const std::uint64_t wal_start = log_start_.load(), wal_end = log_end_.load();
    if (!inside_wal(*slot, wal_start, wal_end)) {
      if (attempt == 0) {
        auto fresh = snapshot_->load();
        if (fresh != snap) {
          snap = std::move(fresh);
          continue;
        }
      }
      return false;  // the ordinary read reports it
    }
    // Anything unusual about the entry is left to the ordinary read, which reports it.
    if (!map_ || slot->length < kEntryFixedHeader) return false;
    auto mapped = map_->bytes(slot->offset, slot->length);
    if (!mapped) return fail(std::move(mapped.error()));
    const auto& bytes = *mapped;
    if (!bytes || get_u32(bytes->data() + 27) != slot->length) return false;
    std::size_t pos = 0;
    auto h = EntryHeader::read_at(*bytes, pos);
    if (!h || h->key_length != hash.size()) return false;
    if (bytes->size() - pos < std::uint64_t(h->key_length) + h->value_length) return false;
    const ByteView key = bytes->subspan(pos, h->key_length);
    const ByteView value = bytes->subspan(pos + h->key_length, h->value_length);
    if (!std::equal(hash.begin(), hash.end(), key.begin())) return false;
    if (!verify_entry_hash(*h, key, value)) {
      return fail(EngineError::corrupt_entry(
          slot->offset,
          fmt::format("Hash verification failed for entry at offset {}. Data may be corrupt.", slot->offset)));
    }
    return use(*h, value);
  }
}

Result<ReadEntry> StorageEngine::read_at_slot(const KVEntry& slot, bool verify) const {
  // The slot lies inside the log, which the held layout lock keeps inside the file (the file is
  // only cut behind the log's end): a mapped read of it cannot reach bytes a cut removes.
  if (map_ && slot.length >= kEntryFixedHeader) {
    auto bytes = map_->bytes(slot.offset, slot.length);
    if (!bytes) return fail(std::move(bytes.error()));
    if (*bytes && get_u32((*bytes)->data() + 27) == slot.length) return parse_entry(**bytes, slot.offset, verify);
  }
  return read_entry_at(*writer_->read_file, slot.offset, verify, slot.length);
}

Result<std::optional<StoredEntry>> StorageEngine::get_entry(ByteView hash) const {
  return read_slot(hash, false, "get_entry");
}
Result<std::optional<StoredEntry>> StorageEngine::get_entry_verified(ByteView hash) const {
  return read_slot(hash, false, "get_entry_verified");
}
Result<std::optional<StoredEntry>> StorageEngine::get_entry_including_deleted(ByteView hash) const {
  return read_slot(hash, true, "get_entry_including_deleted");
}
Result<std::optional<StoredEntry>> StorageEngine::get_entry_verified_including_deleted(ByteView hash) const {
  return read_slot(hash, true, "get_entry_verified_including_deleted");
}

bool StorageEngine::has_entry(ByteView hash) const {
  auto snap = snapshot_->load();
  return DiskKVStore::get(*snap, hash).has_value();
}

bool StorageEngine::is_deleted(ByteView hash) const {
  auto snap = snapshot_->load();
  auto slot = DiskKVStore::get_including_deleted(*snap, hash);
  return slot && slot->deleted();
}

Result<std::vector<std::pair<Bytes, Bytes>>> StorageEngine::entries_by_type(std::uint8_t kv_kind) const {
  std::vector<KVEntry> slots = snapshot_->load()->entries_of_kind(kv_kind);
  std::vector<std::pair<Bytes, Bytes>> out;
  out.reserve(slots.size());
  std::shared_lock lk(layout_mutex_);
  const std::uint64_t wal_start = log_start_.load(), wal_end = log_end_.load();
  for (const auto& slot : slots) {
    std::uint64_t end;
    const bool inside = slot.offset >= wal_start && wal_end >= wal_start && slot.length != 0 &&
                        !__builtin_add_overflow(slot.offset, std::uint64_t{slot.length}, &end) && end <= wal_end;
    const ByteView hash = slot.hash.view();
    if (!inside) {
      selog()->warn(
          "KV entry points outside current WAL region context=entries_by_type offset={} total_length={} hash={} "
          "wal_start={} wal_end={}",
          slot.offset, slot.length, short_hex(hash), wal_start, wal_end);
      const auto e = EngineError::corrupt_entry(
          slot.offset,
          fmt::format("KV entry points outside current WAL region {}..{} for hash {}", wal_start, wal_end,
                      util::to_hex(hash)));
      selog()->warn("Skipping corrupt KV entry during entries_by_type: {}", e.to_string());
      continue;
    }
    auto entry = read_at_slot(slot, true);
    if (entry && !std::ranges::equal(entry->key, hash)) {
      entry = std::unexpected(EngineError::corrupt_entry(
          slot.offset, fmt::format("KV entry for hash {} leads to an entry with another key", util::to_hex(hash))));
    }
    if (!entry) {
      selog()->warn("Skipping corrupt entry at offset {} during entries_by_type: {}", slot.offset,
                    entry.error().to_string());
      continue;
    }
    out.emplace_back(slot.hash.to_bytes(), std::move(entry->value));
  }
  return out;
}

std::array<std::uint64_t, 16> StorageEngine::live_counts(std::initializer_list<std::uint8_t> kv_kinds) const {
  return snapshot_->load()->live_counts(kv_kinds);
}

Result<Bytes> StorageEngine::head_hash() const {
  std::lock_guard lk(head_mutex_);
  return head_root_;
}

StorageEngine::Head StorageEngine::head() const {
  std::lock_guard lk(head_mutex_);
  return Head{head_root_, head_stamp_};
}

// --- Writing ------------------------------------------------------------------------------------

Result<void> StorageEngine::check_health() const {
  if (const Phase phase = phase_.load(); phase != Phase::Open) {
    if (phase == Phase::Closed || closer_.load() != std::this_thread::get_id()) return fail(EngineError::closed());
  }
  if (auto e = health_->error()) return fail(std::move(*e));
  return {};
}

void StorageEngine::publish_log_bounds() {
  log_start_.store(writer_->wal_start());
  log_end_.store(writer_->append_position);
}

void StorageEngine::bound_index_writes() {
  kv_->set_header_bounds(writer_->header_tail_bound, void_fills_ != void_fills_durable_);
}

std::uint64_t StorageEngine::note_write() {
  const std::uint64_t n = ++write_number_;
  if (auto* t = find_transaction(id_); t && t->depth > 0) t->last_write = n;
  return n;
}

Result<std::uint64_t> StorageEngine::store_entry(EntryType type, ByteView key, ByteView value, std::uint8_t flags,
                                                 std::uint8_t compression, bool releasable, const Bytes* given_hash) {
  if (auto r = check_entry_sizes(key, value); !r) return fail(std::move(r.error()));
  // An entry's hash covers its whole value: it is made before the writer's lock is taken, so that
  // stores of large files side by side do not wait for each other's hashing.
  auto entry_hash = given_hash ? Result<Bytes>(*given_hash) : compute_entry_hash(type, key, value, hash_algorithm_);
  if (!entry_hash) return fail(std::move(entry_hash.error()));
  std::optional<std::uint64_t> expansion;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  {
    std::unique_lock wl(writer_mutex_);
    std::lock_guard kl(kv_mutex_);
    AppendWriter& w = *writer_;
    if (auto r = check_health(); !r) return fail(std::move(r.error()));
    const std::uint64_t wal_start = w.wal_start(), wal_end = w.append_position;
    std::optional<Void> usable;
    std::uint32_t needed = 0;
    bool took_any = false;
    if (type == EntryType::Chunk) {
      needed = static_cast<std::uint32_t>(key.size() + value.size() + w.header_size());
    }
    if (type == EntryType::Chunk && needed <= kUnsyncedFillBudget) {
      std::unique_lock vl(void_mutex_);
      while (auto v = voids_->take_best_fit(needed)) {
        took_any = true;
        std::uint64_t end;
        if (v->offset >= wal_start && wal_end >= wal_start && v->size != 0 &&
            !__builtin_add_overflow(v->offset, std::uint64_t{v->size}, &end) && end <= wal_end) {
          usable = v;
          break;
        }
        selog()->warn(
            "Discarding invalid void outside current WAL region before reuse void_offset={} void_size={} "
            "wal_start={} wal_end={}",
            v->offset, v->size, wal_start, wal_end);
      }
    }
    note_write();
    if (usable) {
      // The chunk goes inside the log: no reader may be reading there meanwhile.
      std::unique_lock ll(layout_mutex_);
      ++void_fills_;
      // The chunk fills the void; a remainder too small for a void entry of its own becomes the
      // chunk's padding. A larger one keeps its chain: the piece under the chunk's end is laid
      // anew before the chunk goes in, so a crash between the two writes (or a loss of either)
      // leaves a header for a walk within reach wherever the chunk ends.
      const std::uint32_t rest = usable->size - needed;
      const bool pad = rest < w.header_size();
      if (auto v = make_room_for_fill(pad ? usable->size : needed); !v) return fail(std::move(v.error()));
      if (!pad) {
        const std::uint64_t start = usable->offset;
        if (auto v = w.prepare_fill(start, start + needed, start + usable->size, clock()); !v) {
          return fail(std::move(v.error()));
        }
      }
      auto r = w.append_entry_at(usable->offset, type, key, value, flags, compression, clock(), pad ? usable->size : 0,
                                 &*entry_hash);
      if (!r) return fail(std::move(r.error()));
      count_fill(*r);
      offset = usable->offset;
      length = *r;
    } else {
      auto r = w.append_entry(type, key, value, flags, compression, clock(), &*entry_hash);
      if (!r) return fail(std::move(r.error()));
      offset = r->first;
      length = r->second;
      publish_log_bounds();
    }
    kv_->raise_hot_tail_offset(w.append_position);
    bound_index_writes();
    if (auto r = kv_->insert(KVEntry{SlotHash(key), kv_kind_of(type), offset, length}); !r) {
      return fail(std::move(r.error()));
    }
    if (took_any) {
      std::shared_lock vl(void_mutex_);
      kv_->set_pending_voids(voids_->list());
    }
    if (type == EntryType::Chunk && releasable) {
      std::lock_guard cl(chunk_mutex_);
      releasable_.insert(SlotHash(key));
    } else if (type == EntryType::Snapshot) {
      // A snapshot keeps HEAD's whole tree reachable, every chunk written so far included.
      std::lock_guard cl(chunk_mutex_);
      releasable_.clear();
    }
    expansion = kv_->take_pending_expansion();
  }
  // A large chunk starts on its way to the disk while the caller writes on: the commit's sync
  // waits for less. Only that sync makes it durable.
  if (type == EntryType::Chunk && length >= kWritebackFrom) writer_->file->start_writeback(offset, length);
  run_expansion(expansion);
  return offset;
}

Result<void> StorageEngine::make_room_for_fill(std::uint32_t bytes) {
  // A sync whose ticket came after the last fill covers every fill before it.
  if (health_->synced_through.load() > unsynced_fill_ticket_) unsynced_fill_bytes_ = 0;
  if (unsynced_fill_bytes_ + bytes <= kUnsyncedFillBudget) return {};
  if (auto r = writer_->sync(); !r) return r;
  unsynced_fill_bytes_ = 0;
  return {};
}

void StorageEngine::count_fill(std::uint32_t bytes) {
  unsynced_fill_bytes_ += bytes;
  unsynced_fill_ticket_ = health_->syncs.load();
}

bool StorageEngine::take_chunk(ByteView key) {
  // Under the lock a release takes too: either the release came first, and the slot is gone
  // (the caller stores the chunk again), or the chunk is shared from here on.
  std::lock_guard cl(chunk_mutex_);
  if (!has_entry(key)) return false;
  releasable_.erase(SlotHash(key));
  return true;
}

void StorageEngine::release_chunks(const std::vector<Bytes>& keys) {
  std::unique_lock wl(writer_mutex_);
  std::lock_guard kl(kv_mutex_);
  std::lock_guard cl(chunk_mutex_);
  std::uint64_t write = 0;
  for (const Bytes& key : keys) {
    if (releasable_.erase(SlotHash(key)) == 0) continue;
    auto slot = kv_->get_live(key);
    if (!slot || slot->kv_kind() != kv_kind_of(EntryType::Chunk)) continue;
    // The slot goes now, so that no store leaves this chunk out any more; the commit that makes
    // the release durable carries the deletion in its hot tail.
    if (!kv_->set_entry_flags(key, kDeletedFlag)) continue;
    if (write == 0) write = note_write();
    released_.push_back(Released{slot->offset, slot->length, write, key});
  }
}

namespace {

constexpr std::string_view kReleasableMagic = "YMRAREL1";

// Under the `releasable:` domain no chunk's content key can equal it.
Bytes releasable_key() {
  util::Blake3Hasher h;
  h.update(std::string_view("releasable:"));
  const auto d = h.finalize();
  return Bytes(d.begin(), d.end());
}

}  // namespace

void StorageEngine::save_releasable() {
  if (hash_algorithm_ != kHashBlake3) return;
  const Bytes key = releasable_key();
  // The record an open found is named by nothing else: its region goes back like a chunk's.
  release_chunks({key});
  std::optional<std::uint64_t> expansion;
  {
    std::unique_lock wl(writer_mutex_);
    std::lock_guard kl(kv_mutex_);
    // Without a hot tail the close commits nothing (see shutdown).
    if (kv_->hot_tail_offset() == 0) return;
    std::vector<Bytes> keys;
    {
      std::lock_guard cl(chunk_mutex_);
      for (const SlotHash& h : releasable_) {
        auto slot = kv_->get_live(h.view());
        if (!slot || slot->kv_kind() != kv_kind_of(EntryType::Chunk) || h.equals(key)) continue;
        keys.emplace_back(h.view().begin(), h.view().end());
      }
    }
    if (keys.empty()) return;
    const AppendWriter& w = *writer_;
    Bytes value(kReleasableMagic.begin(), kReleasableMagic.end());
    // Appended, never put into a void: an open trusts it only where it was written, last.
    append_u64(value, w.append_position);
    value.insert(value.end(), w.header.root_hash.begin(), w.header.root_hash.end());
    append_u32(value, static_cast<std::uint32_t>(keys.size()));
    for (const Bytes& k : keys) value.insert(value.end(), k.begin(), k.end());
    WriteBatch batch;
    storage_engine::batch_push(batch, EntryType::Chunk, key, std::move(value));
    if (auto r = write_batch_locked(batch); !r) {
      selog()->warn("Could not record the releasable chunks at close: {}", r.error().to_string());
      return;
    }
    expansion = kv_->take_pending_expansion();
  }
  run_expansion(expansion);
}

void StorageEngine::load_releasable() {
  if (hash_algorithm_ != kHashBlake3) return;
  const Bytes key = releasable_key();
  auto entry = get_entry_verified(key);
  if (!entry || !*entry || (*entry)->header.entry_type != EntryType::Chunk) return;
  const ByteView v = (*entry)->value;
  const std::size_t h = digest_length(hash_algorithm_);
  std::unique_lock wl(writer_mutex_);
  std::lock_guard kl(kv_mutex_);
  std::lock_guard cl(chunk_mutex_);
  releasable_.insert(SlotHash(key));
  auto slot = kv_->get_live(key);
  const std::size_t head = kReleasableMagic.size() + 8 + h + 4;
  if (!slot || v.size() < head || !std::equal(kReleasableMagic.begin(), kReleasableMagic.end(), v.begin())) return;
  const std::uint64_t count = get_u32(v.data() + head - 4);
  if (v.size() != head + count * h) return;
  // Anything appended after it, or another HEAD, may share or name what it lists.
  const ByteView root = v.subspan(kReleasableMagic.size() + 8, h);
  if (get_u64(v.data() + kReleasableMagic.size()) != slot->offset || slot->offset + slot->length != writer_->append_position ||
      !std::ranges::equal(root, writer_->header.root_hash)) {
    selog()->info("The releasable chunks recorded at the last close are out of date; their space stays in use");
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const ByteView k = v.subspan(head + i * h, h);
    auto c = kv_->get_live(k);
    if (c && c->kv_kind() == kv_kind_of(EntryType::Chunk)) releasable_.insert(SlotHash(k));
  }
}

std::size_t StorageEngine::released_pending() const {
  std::lock_guard cl(chunk_mutex_);
  return released_.size();
}

void StorageEngine::free_released(std::uint64_t covered) {
  std::vector<Released> due;
  {
    std::lock_guard cl(chunk_mutex_);
    auto keep = std::stable_partition(released_.begin(), released_.end(),
                                      [&](const Released& r) { return r.write > covered; });
    due.assign(std::make_move_iterator(keep), std::make_move_iterator(released_.end()));
    released_.erase(keep, released_.end());
  }
  if (due.empty()) return;
  std::unique_lock wl(writer_mutex_);
  std::lock_guard kl(kv_mutex_);
  // Void entries go over entries a reader holding an older view may still be reading.
  std::unique_lock ll(layout_mutex_);
  AppendWriter& w = *writer_;
  const std::uint64_t wal_start = w.wal_start(), wal_end = w.append_position;
  std::size_t freed = 0;
  for (const Released& r : due) {
    // The region must still hold the released entry: a void entry laid anywhere else could hide
    // live entries from a scan.
    if (r.offset < wal_start || r.offset + r.length > wal_end || r.length < w.header_size()) continue;
    // Unverified: only where the entry lies is checked, and its bytes are about to be overwritten;
    // a chunk damaged on disk is freed as readily as a whole one.
    auto entry = read_at_slot(KVEntry{SlotHash(r.key), kv_kind_of(EntryType::Chunk), r.offset, r.length}, false);
    if (!entry || entry->key != r.key || entry->header.total_length != r.length) {
      selog()->warn("Released chunk not found where it was; its region stays in use offset={} length={}", r.offset,
                    r.length);
      continue;
    }
    if (auto v = w.write_void(r.offset, r.length, clock()); !v) {
      selog()->warn("Could not free a released chunk's region offset={}: {}", r.offset, v.error().to_string());
      continue;
    }
    std::unique_lock vl(void_mutex_);
    voids_->insert(r.offset, r.length);
    ++freed;
  }
  if (freed > 0) {
    // Void entries went inside the log: index writes that name them keep their ordered syncs
    // until a header covers them, as after a chunk filled a void.
    ++void_fills_;
    bound_index_writes();
    std::shared_lock vl(void_mutex_);
    kv_->set_pending_voids(voids_->list());
  }
}

void StorageEngine::move_released(std::uint64_t old_kv_end, std::uint64_t reloc_end, std::uint64_t new_kv_end,
                                  std::uint64_t delta) {
  std::lock_guard cl(chunk_mutex_);
  std::erase_if(released_, [&](Released& r) {
    if (r.offset >= old_kv_end && r.offset + r.length <= reloc_end) {
      r.offset += delta;
      return false;
    }
    return r.offset < new_kv_end;
  });
}

Result<std::vector<std::uint64_t>> StorageEngine::write_batch_locked(WriteBatch& batch) {
  if (auto r = check_health(); !r) return fail(std::move(r.error()));
  AppendWriter& w = *writer_;
  std::vector<AppendWriter::EntryToWrite> entries;
  entries.reserve(batch.items.size());
  for (const auto& item : batch.items) entries.push_back({item.entry_type, item.key, item.value, item.flags});
  note_write();
  auto written = w.append_entries(entries, clock());
  if (!written) return fail(std::move(written.error()));
  publish_log_bounds();
  kv_->raise_hot_tail_offset(w.append_position);
  bound_index_writes();
  const auto& placed = *written;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(placed.size());
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    const auto& item = batch.items[i];
    if (auto r = kv_->insert(KVEntry{SlotHash(item.key), item.kv_kind, placed[i].first, placed[i].second}); !r) {
      return fail(std::move(r.error()));
    }
    if (item.entry_type == EntryType::Snapshot) {
      // A snapshot keeps HEAD's whole tree reachable, every chunk written so far included.
      std::lock_guard cl(chunk_mutex_);
      releasable_.clear();
    }
    offsets.push_back(placed[i].first);
  }
  return offsets;
}

Result<std::vector<std::uint64_t>> StorageEngine::write_batch(WriteBatch batch) {
  if (batch.empty()) return std::vector<std::uint64_t>{};
  std::optional<std::uint64_t> expansion;
  Result<std::vector<std::uint64_t>> offsets;
  {
    std::unique_lock wl(writer_mutex_);
    std::lock_guard kl(kv_mutex_);
    offsets = write_batch_locked(batch);
    if (!offsets) return offsets;
    expansion = kv_->take_pending_expansion();
  }
  run_expansion(expansion);
  return offsets;
}

std::uint64_t StorageEngine::move_head_locked(ByteView root_hash) {
  AppendWriter& w = *writer_;
  w.header.root_hash.assign(root_hash.begin(), root_hash.end());
  w.header.updated_at = std::max(clock().now_ms(), w.header.updated_at);
  w.header.hot_tail_offset = w.append_position;
  {
    // Every entry written so far, the batch that moved HEAD included, is stamped at or before this.
    std::lock_guard hl(head_mutex_);
    head_root_ = w.header.root_hash;
    head_stamp_ = w.header.updated_at;
  }
  return note_write();
}

Result<void> StorageEngine::update_head(ByteView root_hash) {
  std::uint64_t moved;
  {
    std::unique_lock wl(writer_mutex_);
    if (auto r = check_health(); !r) return r;
    moved = move_head_locked(root_hash);
  }
  if (auto* t = find_transaction(id_); t && t->depth > 0) return {};
  return commit(moved);
}

Result<std::vector<std::uint64_t>> StorageEngine::write_batch_and_update_head(WriteBatch batch, ByteView root_hash) {
  if (batch.empty()) {
    if (auto r = update_head(root_hash); !r) return fail(std::move(r.error()));
    return std::vector<std::uint64_t>{};
  }
  std::optional<std::uint64_t> expansion;
  Result<std::vector<std::uint64_t>> offsets;
  std::uint64_t moved;
  {
    std::unique_lock wl(writer_mutex_);
    std::lock_guard kl(kv_mutex_);
    offsets = write_batch_locked(batch);
    if (!offsets) return offsets;
    moved = move_head_locked(root_hash);
    expansion = kv_->take_pending_expansion();
  }
  run_expansion(expansion);
  if (auto* t = find_transaction(id_); !t || t->depth == 0) {
    if (auto r = commit(moved); !r) return fail(std::move(r.error()));
  }
  return offsets;
}

Result<bool> StorageEngine::set_entry_flags(ByteView hash, std::uint8_t flags) {
  std::unique_lock wl(writer_mutex_);
  std::lock_guard kl(kv_mutex_);
  if (auto r = check_health(); !r) return fail(std::move(r.error()));
  note_write();
  return kv_->set_entry_flags(hash, flags);
}

Result<bool> StorageEngine::store_deletion(ByteView key, ByteView value, std::uint8_t flags, ByteView hides) {
  WriteBatch batch;
  batch.items.push_back(WriteBatchItem{Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()),
                                       EntryType::Deletion, kv_kind_of(EntryType::Deletion), flags});
  std::optional<std::uint64_t> expansion;
  bool hidden = false;
  {
    std::unique_lock wl(writer_mutex_);
    std::lock_guard kl(kv_mutex_);
    if (auto r = write_batch_locked(batch); !r) return fail(std::move(r.error()));
    hidden = kv_->set_entry_flags(hides, kDeletedFlag);
    // The growth writes a hot tail and a header: it comes after the mark.
    expansion = kv_->take_pending_expansion();
  }
  run_expansion(expansion);
  return hidden;
}

void StorageEngine::run_expansion(std::optional<std::uint64_t> stage) {
  if (!stage) return;
  if (auto r = expand_kv_online(*stage); !r) {
    selog()->error("Online KV expansion failed: {}. Will retry on next overflow.", r.error().to_string());
  }
}

void StorageEngine::cache_insert(ByteView key, ByteView value) { content_cache_.insert(key, value); }

std::optional<Bytes> StorageEngine::cache_get(ByteView key) const { return content_cache_.get(key); }

// --- Transactions and commits -------------------------------------------------------------------

void StorageEngine::begin_transaction() {
  if (auto* t = find_transaction(id_)) {
    t->depth += 1;
    return;
  }
  t_transactions.push_back(CallerTransaction{id_, 1, 0});
}

Result<void> StorageEngine::end_transaction() {
  auto* t = find_transaction(id_);
  if (t == nullptr || t->depth == 0) {
    // An end without a begin commits whatever is written.
    std::uint64_t upto;
    {
      std::shared_lock wl(writer_mutex_);
      upto = write_number_;
    }
    return commit(upto);
  }
  if (--t->depth > 0) return {};
  const std::uint64_t upto = t->last_write;
  std::erase_if(t_transactions, [&](const CallerTransaction& x) { return x.engine == id_; });
  if (upto == 0) return {};  // nothing written: nothing to make durable
  return commit(upto);
}

Result<void> StorageEngine::commit(std::uint64_t upto) {
  for (;;) {
    std::unique_lock cl(commit_mutex_);
    // A commit that began after this caller's last write has made it durable already.
    if (durable_through_.load() >= upto) return {};
    // Unless an earlier commit's first sync covered these writes, this caller commits them.
    if (data_synced_through_.load() < upto) {
      auto p = prepare_commit();
      if (!p) return fail(std::move(p.error()));
      // The next commit's first half may start while this header goes out.
      std::lock_guard hl(header_mutex_);
      cl.unlock();
      return finish_commit(*p);
    }
    // The commit that synced these writes is on its header: wait for it without holding back the
    // next commit's first half.
    cl.unlock();
    std::lock_guard hl(header_mutex_);
    if (durable_through_.load() >= upto) return {};
    if (auto r = check_health(); !r) return r;
    // Its header write failed: commit anew.
  }
}

Result<void> StorageEngine::commit_locked() {
  auto p = prepare_commit();
  if (!p) return fail(std::move(p.error()));
  return finish_commit(*p);
}

Result<StorageEngine::PreparedCommit> StorageEngine::prepare_commit() {
  if (auto r = check_health(); !r) return fail(std::move(r.error()));
  // The pages of a due flush are merged and written first, without the writer and KV locks: the
  // stores' writes need both, and a page flush takes several hundred microseconds.
  std::unique_ptr<DiskKVStore::PageFlush> pages;
  {
    std::shared_lock wl(writer_mutex_);
    std::lock_guard kl(kv_mutex_);
    bound_index_writes();
    pages = kv_->start_page_flush();
  }
  Result<void> paged;
  if (pages) paged = kv_->write_page_flush(*pages);
  PreparedCommit p;
  {
    std::unique_lock wl(writer_mutex_);
    std::lock_guard kl(kv_mutex_);
    if (pages) kv_->finish_page_flush(*pages);
    if (!paged) return fail(std::move(paged.error()));
    p.covered = write_number_;
    p.fills = void_fills_;
    bound_index_writes();
    // The hot tail goes right behind the log, and the file ends with it; a large one goes into the
    // pages first, or every commit would rewrite it whole.
    if (auto r = kv_->flush_before_commit(); !r) return fail(std::move(r.error()));
    if (auto r = kv_->force_hot_tail_flush(false); !r) return fail(std::move(r.error()));
    p.image = writer_->header;
    p.image.entry_count = kv_->entry_count();
    p.image.hot_tail_offset = kv_->hot_tail_offset();
    // A header naming this tail may reach the disk from the sync below on, before its own write
    // returns: from now on the pages go to the disk before any hot tail here that drops slots.
    writer_->header_tail_bound = std::max(writer_->header_tail_bound, p.image.hot_tail_offset);
    bound_index_writes();
  }
  // Writers go on meanwhile: what they add lies behind what this header names, and their own
  // commit covers it. An append over this hot tail makes an open after a crash rebuild the index.
  if (auto r = writer_->sync(); !r) return fail(std::move(r.error()));
  data_synced_through_.store(p.covered);
  return p;
}

Result<void> StorageEngine::finish_commit(const PreparedCommit& p) {
  auto done = [&]() -> Result<void> {
    AppendWriter::HeaderImage image;
    {
      std::unique_lock wl(writer_mutex_);
      image = writer_->next_header_image(p.image);
    }
    // Written without the writer's lock: the write may wait behind a sync of the file under way,
    // and the stores need not wait with it. The header lock keeps header writes one at a time.
    if (auto r = writer_->file->write_all_at(image.offset, image.bytes); !r) return r;
    {
      std::unique_lock wl(writer_mutex_);
      writer_->header_image_written();
    }
    // The header lies inside the length the first sync made durable: its bytes alone need the disk.
    return writer_->sync_data();
  }();
  if (!done) {
    // Callers this commit's first sync covered commit anew.
    data_synced_through_.store(durable_through_.load());
    return done;
  }
  {
    std::unique_lock wl(writer_mutex_);
    void_fills_durable_ = p.fills;
  }
  durable_through_.store(p.covered);
  commits_.fetch_add(1, std::memory_order_relaxed);
  free_released(p.covered);
  return {};
}

// --- Shutdown -----------------------------------------------------------------------------------

namespace {
std::atomic<StorageEngine::BeforeShutdown> g_before_shutdown{nullptr};
}

void StorageEngine::set_before_shutdown(BeforeShutdown hook) { g_before_shutdown.store(hook); }

void StorageEngine::shutdown() {
  std::lock_guard close(close_mutex_);
  closer_.store(std::this_thread::get_id());
  if (phase_.load() != Phase::Open) phase_.store(Phase::Closing);  // a repeat: only its own writes
  struct MarkClosed {
    std::atomic<Phase>& phase;
    ~MarkClosed() { phase.store(Phase::Closed); }
  } mark_closed{phase_};
  if (auto hook = g_before_shutdown.load()) hook(*this);
  // Nothing another caller writes from here on may land behind the releasable record.
  phase_.store(Phase::Closing);
  selog()->info("Shutting down storage engine...");
  // Before the commit's locks: the record's append may grow the KV block, which takes them.
  if (!health_->error()) save_releasable();
  std::lock_guard cl(commit_mutex_);
  std::lock_guard hl(header_mutex_);
  if (auto e = health_->error()) {
    selog()->error("Shutdown writes nothing after a failed sync: {}", e->to_string());
    return;
  }
  bool has_tail;
  {
    std::unique_lock wl(writer_mutex_);
    std::lock_guard kl(kv_mutex_);
    // The flush rewrites pages in place and, with nothing appended since the last commit, the hot
    // tail where that commit's header names it: the pages must reach the disk first.
    bound_index_writes();
    if (auto r = kv_->flush(); !r) selog()->error("KV flush failed during shutdown: {}", r.error().to_string());
    // Without the store's hot-tail offset the header is not rewritten: a header naming offset 0
    // would make the next open lay a fresh block over the log.
    has_tail = kv_->hot_tail_offset() != 0;
  }
  if (!has_tail) return;
  const std::size_t voids_before = voids().size();
  if (auto r = commit_locked(); !r) selog()->error("Header update failed during shutdown: {}", r.error().to_string());
  // Regions that commit freed are named by the next hot tail only.
  if (voids().size() != voids_before) {
    if (auto r = commit_locked(); !r) selog()->error("Header update failed during shutdown: {}", r.error().to_string());
  }
  selog()->info("Storage engine shutdown complete");
}

// --- Online KV expansion: kv_expand.cpp ----------------------------------------------------

// --- Facts --------------------------------------------------------------------------------------

Result<StorageEngine::Stats> StorageEngine::stats() const {
  Stats s;
  std::shared_lock wl(writer_mutex_);
  std::lock_guard kl(kv_mutex_);
  s.append_position = writer_->append_position;
  s.hot_buffer_len = kv_->hot_buffer_len();
  s.pending_tail_writes = kv_->pending_tail_writes_len();
  s.kv_entry_count = kv_->entry_count();
  s.kv_stage = kv_->stage();
  s.hot_tail_offset = kv_->hot_tail_offset();
  const auto* t = find_transaction(id_);
  s.transaction_depth = t ? t->depth : 0;
  s.kv_dirty = kv_->dirty();
  s.syncs = health_->syncs.load();
  s.commits = commits_.load();
  return s;
}

Result<FileHeader> StorageEngine::header() const {
  std::shared_lock wl(writer_mutex_);
  return writer_->header;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> StorageEngine::voids() const {
  std::shared_lock vl(void_mutex_);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  for (const auto& v : voids_->list()) out.emplace_back(v.offset, v.size);
  return out;
}

void StorageEngine::register_void(std::uint64_t offset, std::uint32_t size) {
  std::unique_lock wl(writer_mutex_);
  std::lock_guard kl(kv_mutex_);
  {
    std::unique_lock vl(void_mutex_);
    voids_->insert(offset, size);
  }
  std::shared_lock vl(void_mutex_);
  kv_->set_pending_voids(voids_->list());
}

}  // namespace ymradb::engine
