#include "ymradb/storage/recovery.h"

#include "ymradb/storage/gc_mem_profile.h"

#include <algorithm>
#include <string_view>
#include <cstring>

#include "ymradb/tree/path_keys.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine {

namespace storage_engine {

namespace {

// True when `n` (later in scan order) replaces `e` for the same key.
bool supersedes(const ScannedSlot& n, const ScannedSlot& e) {
  constexpr std::uint8_t kDirectory = 2;
  if (n.kind == kDirectory && e.kind == kDirectory) {
    const bool n_empty = n.value_length == 0, e_empty = e.value_length == 0;
    if (n_empty && !e_empty) return false;
    if (!n_empty && e_empty) return true;
  }
  return e.timestamp < n.timestamp || (e.timestamp == n.timestamp && e.offset < n.offset);
}

// Open addressing over indices into the slot list: no allocation per key, and keys (digests in
// practice) hash by their first eight bytes.
class KeyIndex {
 public:
  explicit KeyIndex(const std::vector<ScannedSlot>& slots) : slots_(slots) {
    std::size_t cap = 16;
    while (cap < slots.size() * 2) cap <<= 1;
    table_.assign(cap, kEmpty);
    mask_ = cap - 1;
  }
  // The slot index filed under `key`, or kEmpty.
  std::uint32_t find(ByteView key) const {
    for (std::size_t at = hash(key) & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t i = table_[at];
      if (i == kEmpty || slots_[i].key.equals(key)) return i;
    }
  }
  // Files slot i under its key; returns the index already there, or i when the key was new.
  std::uint32_t insert(std::uint32_t i) {
    const ByteView key = slots_[i].key.view();
    for (std::size_t at = hash(key) & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t j = table_[at];
      if (j == kEmpty) {
        table_[at] = i;
        return i;
      }
      if (slots_[j].key.equals(key)) return j;
    }
  }
  void replace(std::uint32_t old_index, std::uint32_t new_index) {
    const ByteView key = slots_[old_index].key.view();
    for (std::size_t at = hash(key) & mask_;; at = (at + 1) & mask_) {
      if (table_[at] == old_index) {
        table_[at] = new_index;
        return;
      }
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::uint32_t i : table_) {
      if (i != kEmpty) f(i);
    }
  }
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

 private:
  static std::size_t hash(ByteView key) {
    if (key.size() >= 8) {
      std::uint64_t x;
      std::memcpy(&x, key.data(), 8);
      return static_cast<std::size_t>(x ^ (x >> 29));
    }
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
  const std::vector<ScannedSlot>& slots_;
  std::vector<std::uint32_t> table_;
  std::size_t mask_ = 0;
};

}  // namespace

Result<std::vector<KVEntry>> collapse_scanned_entries(std::vector<ScannedSlot> slots, std::uint16_t hash_algorithm,
                                                      std::vector<DeletionReplay> deletions) {
  if (slots.size() >= KeyIndex::kEmpty) return fail(EngineError::invalid_input("too many log entries to index"));
  KeyIndex winner(slots);
  std::size_t distinct = 0;
  for (std::uint32_t i = 0; i < slots.size(); ++i) {
    const std::uint32_t e = winner.insert(i);
    if (e == i) {
      ++distinct;
    } else if (supersedes(slots[i], slots[e])) {
      winner.replace(e, i);
    }
  }

  std::vector<std::uint8_t> flags(slots.size(), 0);
  auto mark = [&](ByteView key, const DeletionReplay& d) {
    const std::uint32_t i = winner.find(key);
    if (i == KeyIndex::kEmpty) return;
    const ScannedSlot& s = slots[i];
    if (s.timestamp < d.timestamp || (s.timestamp == d.timestamp && s.offset < d.offset)) flags[i] = kDeletedFlag;
  };
  for (const DeletionReplay& d : deletions) {
    const std::string path = path_utils::normalize_path(d.path);
    auto file_key = directory_ops::file_path_hash(path, hash_algorithm);
    if (!file_key) return fail(std::move(file_key.error()));
    mark(*file_key, d);
    auto dir_key = directory_ops::directory_path_hash(path, hash_algorithm);
    if (!dir_key) return fail(std::move(dir_key.error()));
    mark(*dir_key, d);
    auto link_key = directory_ops::symlink_path_hash(path, hash_algorithm);
    if (!link_key) return fail(std::move(link_key.error()));
    mark(*link_key, d);
    if (hash_algorithm != 1) return fail(EngineError::invalid_hash_algorithm(hash_algorithm));
    const util::Hash plain = util::blake3(d.path);
    mark(ByteView(plain.data(), plain.size()), d);
  }

  std::vector<KVEntry> out;
  out.reserve(distinct);
  winner.for_each([&](std::uint32_t i) {
    const ScannedSlot& s = slots[i];
    KVEntry e;
    e.hash = s.key;
    e.kind = flags[i] ? std::uint8_t((s.kind & 0x0F) | kDeletedFlag) : s.kind;
    e.offset = s.offset;
    e.length = s.length;
    out.push_back(std::move(e));
  });
  return out;
}

}  // namespace storage_engine

namespace recovery {

GapScanResult gap_scan(std::vector<std::pair<std::uint64_t, std::uint32_t>> live_ranges, std::uint64_t wal_start,
                       std::uint64_t wal_end) {
  GapScanResult out;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> kept;
  kept.reserve(live_ranges.size());
  for (const auto& [offset, length] : live_ranges) {
    std::uint64_t end = 0;
    const bool ok = offset >= wal_start && length > 0 && wal_end >= wal_start &&
                    !__builtin_add_overflow(offset, std::uint64_t(length), &end) && end <= wal_end;
    if (ok) {
      kept.emplace_back(offset, length);
    } else {
      out.outside.emplace_back(offset, length);
    }
  }
  std::sort(kept.begin(), kept.end());
  std::uint64_t cursor = wal_start;
  for (const auto& [offset, length] : kept) {
    if (offset > cursor) {
      out.voids.push_back(Void{cursor, static_cast<std::uint32_t>(std::min<std::uint64_t>(offset - cursor, UINT32_MAX))});
    }
    cursor = std::max(cursor, saturating_add(offset, length));
  }
  return out;
}

}  // namespace recovery

}  // namespace ymradb::engine

// ---------------------------------------------------------------------------------------------
// Engine side: rebuilding the index, the gap scan, handing the voids to the store.

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "ymradb/storage/append_writer.h"
#include "ymradb/tree/deletion_record.h"
#include "ymradb/storage/disk_kv_store.h"
#include "ymradb/storage/entry_scanner.h"
#include "ymradb/storage/kv_stages.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/util/log.h"
#include "ymradb/util/memory.h"

namespace ymradb::engine {

namespace {

const auto& engine_log() {
  static auto l = log::get("ymradb::engine::storage_engine");
  return l;
}

// Serves the scanner's small positioned reads from a large read-ahead window, so a full log scan
// costs a few large reads instead of three system calls per entry. Read-only.
class ReadAheadHandle final : public FileHandle {
 public:
  static constexpr std::size_t kWindow = 8u << 20;
  explicit ReadAheadHandle(std::unique_ptr<FileHandle> inner) : inner_(std::move(inner)) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (buf.empty()) return std::size_t{0};
    if (offset >= start_ && offset < start_ + filled_) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), start_ + filled_ - offset));
      std::memcpy(buf.data(), window_.data() + (offset - start_), n);
      return n;
    }
    if (buf.size() >= kWindow) return inner_->read_at(offset, buf);
    window_.resize(kWindow);
    std::size_t got = 0;
    while (got < kWindow) {
      auto r = inner_->read_at(offset + got, std::span<std::uint8_t>(window_.data() + got, kWindow - got));
      if (!r) {
        if (got == 0) {
          filled_ = 0;
          return fail(std::move(r.error()));
        }
        break;
      }
      if (*r == 0) break;
      got += *r;
    }
    start_ = offset;
    filled_ = got;
    if (got == 0) return std::size_t{0};
    return read_at(offset, buf);
  }
  Result<void> write_all_at(std::uint64_t, ByteView) override { return fail(EngineError::io_other("read-only handle")); }
  Result<void> sync() override { return {}; }
  Result<std::uint64_t> length() override { return inner_->length(); }
  Result<void> set_length(std::uint64_t) override { return fail(EngineError::io_other("read-only handle")); }
  Result<void> try_lock_exclusive() override { return fail(EngineError::io_other("read-only handle")); }

 private:
  std::unique_ptr<FileHandle> inner_;
  Bytes window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

const std::shared_ptr<spdlog::logger>& kvlog_rebuild() {
  static auto l = log::get("ymradb::engine::disk_kv_store");
  return l;
}

void DiskKVStore::buffer_insert(const KVEntry& e) {
  // The read view is built when the store is adopted (create_rebuilt), not per slot.
  auto [it, inserted] = hot_buffer_.insert_or_assign(e.hash, e);
  (void)it;
  if (inserted) ++entry_count_;
}

Result<std::unique_ptr<DiskKVStore>> DiskKVStore::create_rebuilt(std::unique_ptr<FileHandle> file,
                                                                 std::uint16_t hash_algorithm,
                                                                 std::uint64_t kv_block_offset, std::uint64_t stage,
                                                                 std::uint64_t hot_tail_offset,
                                                                 std::vector<KVEntry> slots) {
  std::unique_ptr<DiskKVStore> s(new DiskKVStore(std::move(file), hash_algorithm, kv_block_offset, stage));
  s->hot_tail_offset_ = hot_tail_offset;
  kvlog_rebuild()->debug(
      "DiskKVStore::create kv_block_offset={} kv_block_length={} hot_tail_offset={} stage={} bucket_count={} psize={} "
      "pages_bytes={} max_entries={}",
      kv_block_offset, s->kv_block_length_, hot_tail_offset, s->stage_, s->bucket_count_, s->p_,
      s->bucket_count_ * s->p_, s->bucket_count_ * kSlotsPerPage);

  std::vector<std::vector<KVEntry>> pages(s->bucket_count_);
  for (auto& e : slots) {
    auto& page = pages[s->bucket_of(e.hash.view())];
    if (page.size() < kSlotsPerPage) {
      page.push_back(std::move(e));
    } else {
      s->buffer_insert(e);
    }
  }
  s->entry_count_ = slots.size();
  slots.clear();

  // Pages in bucket order, a few MiB per write, empty buckets as zero pages; one sync at the end.
  const std::uint64_t per_write = std::max<std::uint64_t>(1, (4u << 20) / s->p_);
  Bytes buf;
  for (std::uint64_t b = 0; b < s->bucket_count_; b += per_write) {
    const std::uint64_t n = std::min(per_write, s->bucket_count_ - b);
    buf.assign(n * s->p_, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (pages[b + i].empty()) continue;
      const Bytes page = KVPage::serialize(pages[b + i], s->h_);
      std::memcpy(buf.data() + i * s->p_, page.data(), page.size());
    }
    if (auto r = s->file_->write_all_at(s->page_offset(b), buf); !r) return fail(std::move(r.error()));
  }
  if (auto r = s->file_->sync(); !r) return fail(std::move(r.error()));

  // The read view straight from the pages just written.
  s->table_ = BucketTable(s->bucket_count_);
  for (std::uint64_t b = 0; b < s->bucket_count_; ++b) {
    if (pages[b].empty()) continue;
    auto page = std::make_shared<const PageSlots>(PageSlots{true, std::move(pages[b])});
    s->table_.set(b, std::make_shared<const BucketNode>(BucketNode{std::move(page), {}}));
  }
  for (const auto& [hash, e] : s->hot_buffer_) {
    const std::uint64_t b = s->bucket_of(hash.view());
    auto node = std::make_shared<BucketNode>(s->table_.at(b));
    node->hot.push_back(e);
    s->table_.set(b, std::move(node));
  }
  return s;
}

void DiskKVStore::adopt_read_view(std::shared_ptr<SnapshotCell> cell) {
  cell_ = std::move(cell);
  publish_snapshot();
}

Result<void> StorageEngine::rebuild_kv() {
  auto profile = GcMemProfile::start("rebuild_kv");
  engine_log()->info("Rebuilding KV index from append log...");
  const auto started = options_.clock->monotonic();

  std::vector<ScannedSlot> slots;
  std::vector<DeletionReplay> deletions;
  {
    std::shared_lock w(writer_mutex_);
    engine_log()->debug("rebuild_kv: scanning WAL to EOF (dirty recovery) writer_offset={} file_path={}",
                        writer_->append_position, path_.string());
    auto file = options_.io->open(path_, OpenMode::Read);
    if (!file) return fail(std::move(file.error()));
    auto scanner = EntryScanner::create(std::make_unique<ReadAheadHandle>(std::move(*file)), true, true);
    if (!scanner) return fail(std::move(scanner.error()));
    // The header's count of entries, with room for what was appended since it was written, is a
    // good guess of what the scan returns (growing a million slots would copy them all); a log
    // holds no more than one entry per minimum entry size. Untouched capacity costs no memory.
    const std::uint64_t room = (scanner->end() - std::min(scanner->end(), scanner->position())) / writer_->header_size();
    const std::uint64_t guess = writer_->header.entry_count + writer_->header.entry_count / 4 + 1024;
    util::reserve_huge(slots, static_cast<std::size_t>(std::min(guess, room + 1)));
    scanner->walk(
        [&](const EntryRef& e) {
          if (e.type == EntryType::Deletion) {
            if (auto rec = DeletionRecord::deserialize(e.value, e.version); rec) {
              deletions.push_back(DeletionReplay{std::move(rec->path), e.timestamp, e.offset});
            }
          }
          slots.push_back(
              ScannedSlot{SlotHash(e.key), e.offset, e.timestamp, e.value_length, e.total_length, kv_kind_of(e.type)});
        },
        [&](const EngineError& err) {
          engine_log()->warn("Skipping corrupt entry during KV rebuild: {}", err.to_string());
        });
  }
  const std::uint64_t n = slots.size();
  engine_log()->debug("rebuild_kv: WAL scan complete scanned_entries={}", n);

  std::uint64_t header_kv_offset = 0, header_stage = 0, append_position = 0;
  {
    std::shared_lock w(writer_mutex_);
    header_kv_offset = writer_->header.kv_block_offset;
    header_stage = writer_->header.kv_block_stage;
    append_position = writer_->append_position;
  }
  std::uint64_t entries_end = 0;
  for (const auto& s : slots) entries_end = std::max(entries_end, saturating_add(s.offset, s.length));
  const std::uint64_t wal_end = std::max(append_position, entries_end);

  // A file without a KV block has its log right behind the header slots. A block placed behind
  // that log would leave later appends where no scan looks for them, and one placed at the log's
  // start would overwrite it: refuse rather than lose entries.
  if (header_kv_offset == 0) {
    return fail(EngineError::corrupt_entry(
        0, "file header records no KV block; the index cannot be rebuilt without overwriting the log"));
  }
  const std::uint64_t kv_offset = header_kv_offset;
  const std::uint64_t stage = std::min<std::uint64_t>(header_stage, kv_stages::kMaxStage);
  const std::uint64_t block_size = kv_stages::block_size(stage);
  const std::uint64_t hot_offset = wal_end;
  engine_log()->debug(
      "rebuild_kv: creating new KV store kv_offset={} block_size={} hot_offset={} rebuild_stage={} wal_end={} "
      "kv_block_offset_from_header={}",
      kv_offset, block_size, hot_offset, stage, wal_end, header_kv_offset);

  const std::size_t deletion_count = deletions.size();
  auto collapsed = storage_engine::collapse_scanned_entries(std::move(slots), hash_algorithm_, std::move(deletions));
  if (!collapsed) return fail(std::move(collapsed.error()));
  const std::uint64_t m = collapsed->size();

  auto rw = options_.io->open(path_, OpenMode::ReadWrite);
  if (!rw) return fail(std::move(rw.error()));
  auto created =
      DiskKVStore::create_rebuilt(std::move(*rw), hash_algorithm_, kv_offset, stage, hot_offset, std::move(*collapsed));
  if (!created) return fail(std::move(created.error()));
  std::unique_ptr<DiskKVStore> fresh = std::move(*created);
  engine_log()->debug(
      "rebuild_kv: all entries inserted, replaying deletions and flushing inserted={} write_buffer_len={} "
      "deletion_records={}",
      m, fresh->hot_buffer_len(), deletion_count);
  // Slots of full pages: the flush grows the block in place or keeps them for the online growth.
  if (auto r = fresh->flush(); !r) return fail(std::move(r.error()));
  // An empty hot tail at the end of the log, so that the next open starts clean (a flush that
  // kept slots has written them there already). The file is not cut behind it: bytes past the
  // scan's end may still hold entries a later rebuild can find.
  if (fresh->hot_buffer_len() == 0) {
    if (auto r = write_hot_tail(fresh->file(), hot_offset, HotTail{}, fresh->digest_len()); !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = fresh->file().sync(); !r) return fail(std::move(r.error()));
  }
  fresh->adopt_read_view(snapshot_);
  engine_log()->debug("rebuild_kv: flush complete write_buffer_after_flush={}", fresh->hot_buffer_len());

  std::lock_guard k(kv_mutex_);
  if (kv_) {
    // The old store shares the block's offsets: releasing it must write nothing there.
    kv_->abandon();
  }
  const std::uint64_t new_stage = fresh->stage();
  kv_ = std::move(fresh);
  {
    std::unique_lock w(writer_mutex_, std::defer_lock);
    // Lock order is writer before KV everywhere else; this thread owns the engine alone here
    // (open has not returned it), so taking the writer lock under the KV lock cannot deadlock.
    w.lock();
    FileHeader h = writer_->header;
    h.kv_block_offset = kv_offset;
    h.kv_block_length = kv_stages::block_size(new_stage);
    h.entry_count = n;
    h.hot_tail_offset = wal_end;
    h.kv_block_stage = static_cast<std::uint8_t>(new_stage);
    // The block is whole again: an expansion that was under way has nothing left to finish.
    h.kv_expansion_in_progress = 0;
    writer_->append_position = wal_end;
    engine_log()->debug(
        "rebuild_kv: updating file header kv_block_offset={} kv_block_length={} hot_tail_offset={} kv_block_stage={} "
        "entry_count={}",
        h.kv_block_offset, h.kv_block_length, h.hot_tail_offset, h.kv_block_stage, h.entry_count);
    if (auto r = writer_->write_header(h, false); !r) return fail(std::move(r.error()));
  }
  const auto elapsed = std::chrono::duration<double>(options_.clock->monotonic() - started).count();
  engine_log()->info("KV rebuild complete: {} entries indexed in {:.2f}s", m, elapsed);
  return {};
}

Result<void> StorageEngine::recover_voids_gap_scan() {
  std::uint64_t wal_start = 0, wal_end = 0;
  {
    std::shared_lock w(writer_mutex_);
    wal_start = writer_->wal_start();
    wal_end = writer_->append_position;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> live;
  auto snap = snapshot_->load();
  // Every live slot of the read view in one pass: hot slots override page slots of their hash,
  // and within a page the later slot of a hash wins.
  live.reserve(snap->entry_count);
  snap->table.for_each([&](std::uint64_t, const BucketNode& node) {
    auto in_hot = [&](const SlotHash& h) {
      return std::any_of(node.hot.begin(), node.hot.end(), [&](const KVEntry& x) { return x.hash == h; });
    };
    const auto& slots = node.page->slots;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const KVEntry& e = slots[i];
      if (e.deleted() || in_hot(e.hash)) continue;
      bool later = false;
      for (std::size_t j = i + 1; j < slots.size() && !later; ++j) later = slots[j].hash == e.hash;
      if (!later) live.emplace_back(e.offset, e.length);
    }
    for (const auto& e : node.hot) {
      if (!e.deleted()) live.emplace_back(e.offset, e.length);
    }
  });
  auto found = recovery::gap_scan(std::move(live), wal_start, wal_end);
  for (const auto& [offset, length] : found.outside) {
    engine_log()->warn(
        "Skipping live KV entry outside current WAL region during void gap-scan offset={} total_length={} "
        "wal_start={} wal_end={}",
        offset, length, wal_start, wal_end);
  }
  std::unique_lock v(void_mutex_);
  voids_->replace(found.voids);
  engine_log()->info("Recovered voids via gap-scan after dirty startup void_count={} total_void_bytes={} wal_start={}",
                     voids_->size(), voids_->total_size(), wal_start);
  return {};
}

void StorageEngine::restore_pending_voids() {
  std::vector<Void> list;
  {
    std::shared_lock v(void_mutex_);
    list = voids_->list();
  }
  std::lock_guard k(kv_mutex_);
  kv_->set_pending_voids(std::move(list));
}

Result<void> StorageEngine::recover_at_open(bool expanded, bool hot_tail_bad, bool expansion_interrupted) {
  const bool dirty = kv_->dirty();
  if (expanded || hot_tail_bad || dirty || expansion_interrupted) {
    if (expanded) engine_log()->info("Rebuilding KV index after block expansion...");
    if (hot_tail_bad) engine_log()->warn("Dirty startup: rebuilding KV index from full WAL scan...");
    if (expansion_interrupted && !expanded) {
      engine_log()->warn("Interrupted KV block expansion detected — rebuilding KV index from full WAL scan...");
    }
    if (auto r = rebuild_kv(); !r) return r;
    if (auto r = recover_voids_gap_scan(); !r) return r;
  }
  restore_pending_voids();
  return {};
}

}  // namespace ymradb::engine
