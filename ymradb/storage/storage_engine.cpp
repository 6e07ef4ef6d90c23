#include "ymradb/storage/storage_engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "ymradb/storage/append_writer.h"
#include "ymradb/storage/disk_kv_store.h"
#include "ymradb/storage/hot_tail.h"
#include "ymradb/storage/kv_expand.h"
#include "ymradb/storage/kv_stages.h"
#include "ymradb/storage/mapped_file.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {

namespace {

const std::shared_ptr<spdlog::logger>& selog() {
  static auto l = log::get("ymradb::engine::storage_engine");
  return l;
}

constexpr std::uint64_t kFirstKvOffset = 512;
constexpr std::uint64_t kFirstHotTail = 66048;

// Lower-case hex of at most the first 8 bytes (log fields).
std::string short_hex(ByteView hash) { return util::to_hex(hash.first(std::min<std::size_t>(8, hash.size()))); }

EngineOptions with_defaults(EngineOptions o) {
  if (!o.io) o.io = posix_file_io();
  if (!o.clock) o.clock = util::system_clock();
  return o;
}

// A header that leaves no index block to open or rebuild into.
EngineError needs_recovery(std::string what) { return EngineError::corrupt_entry(0, "Recovery required: " + what); }

// A slot names a whole, non-empty entry inside the log region [wal_start, wal_end).
bool inside_wal(const KVEntry& slot, std::uint64_t wal_start, std::uint64_t wal_end) {
  std::uint64_t end;
  return slot.offset >= wal_start && wal_end >= wal_start && slot.length != 0 &&
         !__builtin_add_overflow(slot.offset, std::uint64_t{slot.length}, &end) && end <= wal_end;
}

}  // namespace

void storage_engine::batch_push(WriteBatch& batch, EntryType type, Bytes key, Bytes value) {
  batch.items.push_back(WriteBatchItem{std::move(key), std::move(value), type, kv_kind_of(type)});
}

StorageEngine::StorageEngine(Token, std::filesystem::path path, EngineOptions options)
    : path_(std::move(path)), options_(with_defaults(std::move(options))) {}

StorageEngine::~StorageEngine() {
  if (!skip_shutdown_on_release_ && writer_ && kv_) shutdown();
}

// --- Creating and opening -----------------------------------------------------------------------

Result<std::unique_ptr<FileHandle>> StorageEngine::acquire_lock_file(FileIo& io, const std::filesystem::path& db) {
  std::filesystem::path lock_path = db;
  lock_path += ".lock";
  auto h = io.open(lock_path, OpenMode::CreateOrOpen);
  if (!h) {
    // The cause's kind and code go along: a caller tells a read-only disk from a passing failure.
    return fail(EngineError::io_error(h.error().io_kind(),
                                      fmt::format("Failed to create lock file '{}': {}", lock_path.string(), h.error().text()),
                                      h.error().os_code()));
  }
  if (auto r = (*h)->try_lock_exclusive(); !r) {
    return fail(EngineError::io_other(fmt::format(
        "Database '{}' is locked by another process. Only one process can open a database at a time.", db.string())));
  }
  return std::move(*h);
}

Result<StorageEngine::Ptr> StorageEngine::create(const std::filesystem::path& path, EngineOptions options) {
  options = with_defaults(std::move(options));
  FileIo& io = *options.io;
  auto lock = acquire_lock_file(io, path);
  if (!lock) return fail(std::move(lock.error()));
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

  auto engine = std::make_shared<StorageEngine>(Token{}, path, std::move(options));
  engine->lock_file_ = std::move(*lock);
  engine->map_ = engine->options_.io == posix_file_io() ? MappedFile::open(path) : nullptr;
  engine->hash_algorithm_ = kHashBlake3;
  engine->snapshot_ = (*kv)->snapshot_cell();
  engine->writer_ = std::move(*writer);
  engine->kv_ = std::move(*kv);
  engine->voids_ = std::make_unique<VoidRegistry>(engine->writer_->header_size());
  return engine;
}

Result<StorageEngine::Ptr> StorageEngine::open_internal(const std::filesystem::path& path, EngineOptions options) {
  options = with_defaults(std::move(options));
  FileIo& io = *options.io;
  auto lock = acquire_lock_file(io, path);
  if (!lock) return fail(std::move(lock.error()));
  auto writer_r = AppendWriter::open(io, path);
  if (!writer_r) return fail(std::move(writer_r.error()));
  auto& writer = *writer_r;
  auto expanded = kv_expand::expand_pending_at_open(io, path, writer);
  if (!expanded) return fail(std::move(expanded.error()));
  const FileHeader& hdr = writer->header;

  const bool kv_block_valid = hdr.kv_block_offset != 0 && hdr.kv_block_offset < hdr.hot_tail_offset;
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
    auto loaded = load_hot_tail(**f, hdr.hot_tail_offset, h);
    if (!loaded) {
      selog()->warn("Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup) hot_tail_offset={}",
                    hdr.hot_tail_offset);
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
  for (const auto& v : kept) registry->insert(v.offset, v.size);

  if (!kv_block_valid) return fail(needs_recovery("the file header names no valid KV block"));
  auto kv_file = io.open(path, OpenMode::ReadWrite);
  if (!kv_file) return fail(std::move(kv_file.error()));
  auto kv = DiskKVStore::open(std::move(*kv_file), hdr.hash_algorithm, hdr.kv_block_offset, hdr.kv_block_stage,
                              hdr.hot_tail_offset, std::move(tail.writes), std::move(kept), hdr.kv_format_version,
                              /*load_pages=*/!tail_bad && !*expanded && hdr.kv_expansion_in_progress == 0);
  if (!kv) return fail(std::move(kv.error()));

  auto engine = std::make_shared<StorageEngine>(Token{}, path, std::move(options));
  engine->lock_file_ = std::move(*lock);
  engine->map_ = engine->options_.io == posix_file_io() ? MappedFile::open(path) : nullptr;
  engine->hash_algorithm_ = hdr.hash_algorithm;
  engine->snapshot_ = (*kv)->snapshot_cell();
  engine->writer_ = std::move(writer);
  engine->kv_ = std::move(*kv);
  engine->voids_ = std::move(registry);

  if (auto r = engine->recover_at_open(*expanded, tail_bad, hdr.kv_expansion_in_progress != 0); !r) {
    // Until a rebuild has succeeded the recorded hot-tail offset may lie inside the log: a
    // shutdown would write a hot tail over entries. Leave the file as found.
    engine->skip_shutdown_on_release_ = true;
    engine->kv_->abandon();
    return fail(std::move(r.error()));
  }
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
  if (h.export_kind < 2) return engine;
  engine->reset();  // released the ordinary way before the refusal
  return fail(EngineError::patch_database(fmt::format(
      "This is a patch export and cannot be used as a standalone database.\n\nBase version:   {}\nTarget version: "
      "{}\n\nTo apply this patch, import it into a database at the base version:\nymradb import --database "
      "<your.ymradb> --file {}",
      util::to_hex(h.patch_base_hash), util::to_hex(h.patch_target_hash), path.string())));
}

// --- Reading ------------------------------------------------------------------------------------

Result<std::optional<StoredEntry>> StorageEngine::read_slot(ByteView hash, bool include_deleted, bool verify,
                                                            const char* label) const {
  auto snap = snapshot_->load();
  for (int attempt = 0;; ++attempt) {
    auto slot = include_deleted ? DiskKVStore::get_including_deleted(*snap, hash) : DiskKVStore::get(*snap, hash);
    if (!slot) return std::nullopt;

    std::shared_lock lk(writer_mutex_);
    const std::uint64_t wal_start = writer_->wal_start(), wal_end = writer_->append_position;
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
    auto entry = read_at_slot(*slot, verify);
    if (!entry) {
      if (!include_deleted && !verify) {
        selog()->debug("get_entry: read failed at KV offset offset={} hash={} type_flags={} kv_block_end={}",
                       slot->offset, short_hex(hash), slot->kind, wal_start);
      }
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
    std::shared_lock lk(writer_mutex_);
    const std::uint64_t wal_start = writer_->wal_start(), wal_end = writer_->append_position;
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
    auto bytes = map_->view(slot->offset, slot->length);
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
  // The slot lies inside the log, which the held writer lock keeps inside the file: a mapped read
  // of it cannot reach bytes a cut of the file removes.
  if (map_ && slot.length >= kEntryFixedHeader) {
    if (auto bytes = map_->view(slot.offset, slot.length); bytes && get_u32(bytes->data() + 27) == slot.length)
      return parse_entry(*bytes, slot.offset, verify);
  }
  return read_entry_at(*writer_->read_file, slot.offset, verify, slot.length);
}

Result<std::optional<StoredEntry>> StorageEngine::get_entry(ByteView hash) const {
  return read_slot(hash, false, false, "get_entry");
}
Result<std::optional<StoredEntry>> StorageEngine::get_entry_verified(ByteView hash) const {
  return read_slot(hash, false, true, "get_entry_verified");
}
Result<std::optional<StoredEntry>> StorageEngine::get_entry_including_deleted(ByteView hash) const {
  return read_slot(hash, true, false, "get_entry_including_deleted");
}
Result<std::optional<StoredEntry>> StorageEngine::get_entry_verified_including_deleted(ByteView hash) const {
  return read_slot(hash, true, true, "get_entry_verified_including_deleted");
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
  std::shared_lock lk(writer_mutex_);
  const std::uint64_t wal_start = writer_->wal_start(), wal_end = writer_->append_position;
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
    auto entry = read_at_slot(slot, false);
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

std::uint64_t StorageEngine::live_count_of_kind(std::uint8_t kv_kind) const {
  return snapshot_->load()->entries_of_kind(kv_kind).size();
}

Result<Bytes> StorageEngine::head_hash() const {
  std::shared_lock lk(writer_mutex_);
  return writer_->header.root_hash;
}

// --- Writing ------------------------------------------------------------------------------------

Result<std::uint64_t> StorageEngine::store_entry(EntryType type, ByteView key, ByteView value, std::uint8_t flags,
                                                 std::uint8_t compression) {
  std::optional<std::uint64_t> expansion;
  std::uint64_t offset = 0;
  {
    std::unique_lock wl(writer_mutex_);
    std::lock_guard kl(kv_mutex_);
    AppendWriter& w = *writer_;
    if (auto r = check_entry_sizes(key, value); !r) return fail(std::move(r.error()));
    const std::uint64_t wal_start = w.wal_start(), wal_end = w.append_position;
    std::optional<Void> usable;
    bool took_any = false;
    if (type == EntryType::Chunk) {
      const auto needed = static_cast<std::uint32_t>(key.size() + value.size() + w.header_size());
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
    std::uint32_t length;
    if (usable) {
      auto r = w.append_entry_at(usable->offset, type, key, value, flags, compression, clock());
      if (!r) return fail(std::move(r.error()));
      offset = usable->offset;
      length = *r;
    } else {
      auto r = w.append_entry(type, key, value, flags, compression, clock());
      if (!r) return fail(std::move(r.error()));
      offset = r->first;
      length = r->second;
    }
    kv_->raise_hot_tail_offset(w.append_position);
    if (auto r = kv_->insert(KVEntry{SlotHash(key), kv_kind_of(type), offset, length}); !r) {
      return fail(std::move(r.error()));
    }
    if (took_any) {
      std::shared_lock vl(void_mutex_);
      kv_->set_pending_voids(voids_->list());
    }
    expansion = kv_->take_pending_expansion();
  }
  run_expansion(expansion);
  return offset;
}

Result<std::vector<std::uint64_t>> StorageEngine::write_batch_locked(WriteBatch& batch) {
  AppendWriter& w = *writer_;
  std::vector<AppendWriter::EntryToWrite> entries;
  entries.reserve(batch.items.size());
  for (const auto& item : batch.items) entries.push_back({item.entry_type, item.key, item.value, item.flags});
  auto written = w.append_entries(entries, clock());
  if (!written) return fail(std::move(written.error()));
  kv_->raise_hot_tail_offset(w.append_position);
  const auto& placed = *written;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(placed.size());
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    const auto& item = batch.items[i];
    if (auto r = kv_->insert(KVEntry{SlotHash(item.key), item.kv_kind, placed[i].first, placed[i].second}); !r) {
      return fail(std::move(r.error()));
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

Result<void> StorageEngine::move_head_locked(ByteView root_hash, std::uint32_t depth) {
  AppendWriter& w = *writer_;
  FileHeader copy = w.header;
  copy.root_hash.assign(root_hash.begin(), root_hash.end());
  copy.updated_at = clock().now_ms();
  copy.hot_tail_offset = w.append_position;
  if (depth > 0) {
    copy.updated_at = std::max(copy.updated_at, w.header.updated_at);
    w.header = std::move(copy);
    return {};
  }
  return w.write_header(copy, true);
}

Result<void> StorageEngine::update_head(ByteView root_hash) {
  std::unique_lock wl(writer_mutex_);
  std::uint32_t depth;
  {
    std::lock_guard kl(kv_mutex_);
    depth = kv_->transaction_depth();
  }
  return move_head_locked(root_hash, depth);
}

Result<std::vector<std::uint64_t>> StorageEngine::write_batch_and_update_head(WriteBatch batch, ByteView root_hash) {
  if (batch.empty()) {
    if (auto r = update_head(root_hash); !r) return fail(std::move(r.error()));
    return std::vector<std::uint64_t>{};
  }
  std::optional<std::uint64_t> expansion;
  Result<std::vector<std::uint64_t>> offsets;
  {
    std::unique_lock wl(writer_mutex_);
    std::lock_guard kl(kv_mutex_);
    offsets = write_batch_locked(batch);
    if (!offsets) return offsets;
    if (auto r = move_head_locked(root_hash, kv_->transaction_depth()); !r) return fail(std::move(r.error()));
    expansion = kv_->take_pending_expansion();
  }
  run_expansion(expansion);
  return offsets;
}

Result<bool> StorageEngine::set_entry_flags(ByteView hash, std::uint8_t flags) {
  std::lock_guard kl(kv_mutex_);
  return kv_->set_entry_flags(hash, flags);
}

void StorageEngine::run_expansion(std::optional<std::uint64_t> stage) {
  if (!stage) return;
  if (auto r = expand_kv_online(*stage); !r) {
    selog()->error("Online KV expansion failed: {}. Will retry on next overflow.", r.error().to_string());
  }
}

void StorageEngine::cache_insert(ByteView key, ByteView value) { content_cache_.insert(key, value); }

std::optional<Bytes> StorageEngine::cache_get(ByteView key) const { return content_cache_.get(key); }

// --- Transactions -------------------------------------------------------------------------------

void StorageEngine::begin_transaction() {
  std::lock_guard kl(kv_mutex_);
  kv_->transaction_depth() += 1;
}

void StorageEngine::end_transaction() {
  std::uint32_t before;
  {
    std::lock_guard kl(kv_mutex_);
    auto& depth = kv_->transaction_depth();
    before = depth;
    if (depth > 0) depth -= 1;
  }
  if (before >= 2) return;
  // The log and the hot tail are made durable by one sync, which the header write below does
  // before it writes the header that names them (and it syncs the header after).
  std::unique_lock wl(writer_mutex_);
  std::uint64_t hot_tail_offset, entry_count;
  {
    std::lock_guard kl(kv_mutex_);
    if (kv_->transaction_depth() != 0) return;  // a new transaction's end does the work
    if (auto r = kv_->force_hot_tail_flush(false); !r) {
      selog()->warn("Failed to flush hot buffer after transaction: {}", r.error().to_string());
      if (auto s = writer_->sync(); !s) selog()->warn("Transaction WAL sync failed: {}", s.error().to_string());
      return;
    }
    hot_tail_offset = kv_->hot_tail_offset();
    entry_count = kv_->entry_count();
  }
  FileHeader copy = writer_->header;
  copy.entry_count = entry_count;
  copy.hot_tail_offset = hot_tail_offset;
  if (auto r = writer_->write_header(copy, false); !r) {
    selog()->warn("Failed to update header after transaction hot-tail flush: {}", r.error().to_string());
  }
}

// --- Shutdown -----------------------------------------------------------------------------------

namespace {
std::atomic<StorageEngine::BeforeShutdown> g_before_shutdown{nullptr};
}

void StorageEngine::set_before_shutdown(BeforeShutdown hook) { g_before_shutdown.store(hook); }

void StorageEngine::shutdown() {
  if (auto hook = g_before_shutdown.load()) hook(*this);
  selog()->info("Shutting down storage engine...");
  {
    std::lock_guard kl(kv_mutex_);
    if (auto r = kv_->flush(); !r) selog()->error("KV flush failed during shutdown: {}", r.error().to_string());
    if (auto r = kv_->flush_hot_buffer(); !r) {
      selog()->error("Hot file flush failed during shutdown: {}", r.error().to_string());
    }
  }
  // Without the store's hot-tail offset the header is not rewritten: a header naming offset 0
  // would make the next open lay a fresh block over the log.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> kv_state;
  {
    std::lock_guard kl(kv_mutex_);
    if (kv_->hot_tail_offset() != 0) kv_state = std::pair{kv_->hot_tail_offset(), kv_->entry_count()};
  }
  {
    std::unique_lock wl(writer_mutex_);
    if (kv_state) {
      FileHeader copy = writer_->header;
      copy.hot_tail_offset = kv_state->first;
      copy.entry_count = kv_state->second;
      if (auto r = writer_->write_header(copy, false); !r) {
        selog()->error("Header update failed during shutdown: {}", r.error().to_string());
      }
    }
    if (auto r = writer_->sync(); !r) selog()->error("WAL sync failed during shutdown: {}", r.error().to_string());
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
  s.transaction_depth = kv_->transaction_depth();
  s.kv_dirty = kv_->dirty();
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
