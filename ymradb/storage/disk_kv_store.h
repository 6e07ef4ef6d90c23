#pragma once
// DiskKVStore: the hash index from an entry's key to its place in the log. Bucket pages on disk,
// recent writes in the hot buffer (persisted as the hot tail), and an immutable KVSnapshot
// published after every change for lock-free readers.
//
// Snapshots are persistent: a radix table over the buckets whose nodes are shared between
// snapshots, so publishing after one insert copies one bucket node and one path of the table,
// not the index.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ymradb/storage/file_io.h"
#include "ymradb/storage/hot_tail.h"
#include "ymradb/storage/kv_pages.h"

namespace ymradb::engine {

struct ScannedSlot;
namespace storage_engine {
struct SlotPartition;
}

// The slots of one cached bucket page as last read or written; `ok` false when it failed to parse.
// They are the page's own, or lie in a block that a rebuild made for all its pages at once (one
// huge-page allocation, not one per page), which the owner of the page's pointer keeps alive.
struct PageSlots {
  PageSlots() = default;
  PageSlots(bool ok, std::vector<KVEntry> own) : ok(ok), own_(std::move(own)), slots(own_) {}
  // A moved vector keeps its buffer, so the view stays on it; a copy would not.
  PageSlots(PageSlots&&) = default;
  PageSlots(const PageSlots&) = delete;
  PageSlots& operator=(const PageSlots&) = delete;

  bool ok = true;

 private:
  std::vector<KVEntry> own_;

 public:
  std::span<const KVEntry> slots;
};

// One bucket as readers see it: its page and the hot-buffer slots that fall into it.
struct BucketNode {
  std::shared_ptr<const PageSlots> page;
  std::vector<KVEntry> hot;  // one slot per hash
};

// A persistent array of bucket nodes (fan-out 16). Copies share structure; set() copies one path.
class BucketTable {
 public:
  BucketTable() = default;
  explicit BucketTable(std::uint64_t n);

  std::uint64_t size() const { return n_; }
  const BucketNode& at(std::uint64_t b) const;
  void set(std::uint64_t b, std::shared_ptr<const BucketNode> node);
  // Many buckets at once, copying each touched inner node once. `updates` ascend by bucket.
  using Update = std::pair<std::uint64_t, std::shared_ptr<const BucketNode>>;
  void set_many(std::vector<Update> updates);

  template <class F>
  void for_each(F&& f) const {
    if (root_) visit(root_, depth_ - 1, 0, f);
  }

 private:
  static constexpr unsigned kBits = 4;
  static constexpr std::uint64_t kFan = 1u << kBits;
  struct Inner {
    std::array<std::shared_ptr<const void>, kFan> kids;
  };
  std::shared_ptr<const void> set_many_rec(const std::shared_ptr<const void>& at, unsigned level, Update* first,
                                           Update* last) const;
  std::shared_ptr<const void> set_rec(const std::shared_ptr<const void>& at, unsigned level, std::uint64_t b,
                                      std::shared_ptr<const BucketNode> node) const;
  template <class F>
  void visit(const std::shared_ptr<const void>& p, unsigned level, std::uint64_t base, F& f) const {
    const auto* inner = static_cast<const Inner*>(p.get());
    for (std::uint64_t i = 0; i < kFan; ++i) {
      const std::uint64_t b = base | (i << (kBits * level));
      if (b >= n_) return;
      if (level == 0) {
        f(b, *static_cast<const BucketNode*>(inner->kids[i].get()));
      } else {
        visit(inner->kids[i], level - 1, b, f);
      }
    }
  }

  std::uint64_t n_ = 0;
  unsigned depth_ = 0;
  std::shared_ptr<const void> root_;
};

// The read view published after every change; never modified after publication.
struct KVSnapshot {
  BucketTable table;
  std::uint64_t bucket_count = 0;
  std::uint64_t entry_count = 0;
  std::uint16_t hash_algorithm = 1;
  std::uint64_t hot_count = 0;

  std::uint64_t bucket_of(ByteView hash) const;
  // Every live slot of one KV kind (pages overlaid with the hot buffer); order carries no meaning.
  std::vector<KVEntry> entries_of_kind(std::uint8_t kv_kind) const;
  // The number of those slots for each of the kinds asked (0-15), in one pass; other kinds 0.
  std::array<std::uint64_t, 16> live_counts(std::initializer_list<std::uint8_t> kv_kinds) const;

 private:
  // Calls f(entry) for each live slot whose kind `wanted` marks (bit per kind).
  template <typename F>
  void for_each_live(std::uint16_t wanted, F&& f) const;
};

// The swappable cell the store publishes into and readers load from. Its own mutex guards only a
// pointer copy (readers never wait for an engine lock or a writer's work); std::atomic<shared_ptr>
// of this libstdc++ is a spin lock too, and its load releases that lock with relaxed ordering.
class SnapshotCell {
 public:
  std::shared_ptr<const KVSnapshot> load() const {
    std::lock_guard lk(m_);
    return p_;
  }
  void store(std::shared_ptr<const KVSnapshot> s) {
    {
      std::lock_guard lk(m_);
      p_.swap(s);
    }
    // The previous view is released here, outside the lock.
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const KVSnapshot> p_;
};

class DiskKVStore {
 public:
  // Index writes between two rewrites of the hot tail, and the fewest the hot buffer gathers
  // before a flush moves them into the pages.
  static constexpr std::size_t kHotLimit = 512;
  // The most the hot buffer gathers: its hot tail is rewritten whole every kHotLimit writes.
  static constexpr std::size_t kHotLimitMax = 8192;
  // A commit leaves fewer slots than this in the hot tail. Every commit rewrites it whole, h + 14
  // bytes per slot, while a slot moved into its page costs that page once: with a few slots per
  // store, a tail of hundreds of slots made it the largest write of a small durable store.
  static constexpr std::size_t kCommitHotLimit = 64;

  // Lays out an empty block of the stage's pages at kv_block_offset and syncs.
  static Result<std::unique_ptr<DiskKVStore>> create(std::unique_ptr<FileHandle> file, std::uint16_t hash_algorithm,
                                                     std::uint64_t kv_block_offset, std::uint64_t stage,
                                                     std::uint64_t hot_tail_offset);
  // Loads the pages and the hot tail's writes; a page failing its check sets dirty(). Without
  // `load_pages` (the index is about to be rebuilt from the log anyway) the pages are not read.
  static Result<std::unique_ptr<DiskKVStore>> open(std::unique_ptr<FileHandle> file, std::uint16_t hash_algorithm,
                                                   std::uint64_t kv_block_offset, std::uint64_t stage,
                                                   std::uint64_t hot_tail_offset, std::vector<KVEntry> hot_writes,
                                                   std::vector<Void> voids, std::uint8_t kv_format_version,
                                                   bool load_pages = true);
  // Flushes a non-empty hot buffer (a failure is logged).
  ~DiskKVStore();
  DiskKVStore(const DiskKVStore&) = delete;
  DiskKVStore& operator=(const DiskKVStore&) = delete;

  // --- Lookups on a published snapshot (no lock) ---------------------------------------------
  static std::optional<KVEntry> get(const KVSnapshot& snap, ByteView hash);
  static std::optional<KVEntry> get_including_deleted(const KVSnapshot& snap, ByteView hash);
  static std::optional<KVEntry> lookup_in_page(const KVSnapshot& snap, ByteView hash, bool include_deleted);

  // --- Changes (under the engine's KV lock) ------------------------------------------------
  Result<void> insert(const KVEntry& e);
  void bulk_insert(const std::vector<KVEntry>& entries);
  bool set_entry_flags(ByteView hash, std::uint8_t flags);
  bool slot_exists(ByteView hash) const;
  std::optional<KVEntry> get_live(ByteView hash) const;

  Result<void> flush();
  Result<void> rewrite_pages();
  Result<void> flush_hot_buffer();
  // Before a commit writes the hot tail: moves the hot buffer into the pages once it holds
  // kCommitHotLimit slots or more (the pages' writes keep the order of any flush's).
  Result<void> flush_before_commit();
  // The same flush in three steps, so that its page writes need none of the engine's locks and
  // stores go on meanwhile (the caller holds the engine's commit lock throughout, which keeps out
  // growth and every other commit). start_page_flush (under the KV lock) takes the hot buffer's
  // slots as they are; nothing when no flush is due or it cannot go this way (a slot that needs an
  // ordered sync, a page not mirrored): flush_before_commit then does it. Until finish, no other
  // flush writes pages. write_page_flush (no lock) merges and writes the pages; a full page leaves
  // them unwritten. finish_page_flush (under the KV lock) drops the slots the pages took that no
  // write has changed since, or, when the pages went unwritten, leaves them to
  // flush_before_commit; the caller writes the hot tail next, under the same hold.
  using PageUpdate = std::pair<std::uint64_t, std::shared_ptr<const PageSlots>>;
  struct PageFlush {
    // The hot buffer's slots by bucket (ascending), with each bucket's page as it was.
    struct Bucket {
      std::uint64_t b = 0;
      std::shared_ptr<const PageSlots> page;
      std::vector<KVEntry> fresh;
    };
    std::vector<Bucket> buckets;
    std::vector<PageUpdate> written;  // empty until the pages are written
  };
  std::unique_ptr<PageFlush> start_page_flush();
  Result<void> write_page_flush(PageFlush& flush) const;
  void finish_page_flush(const PageFlush& flush);
  // Rewrites the hot tail and cuts the file behind it. Without `sync` the caller's next sync
  // covers it (one sync for the log and the tail together).
  Result<void> force_hot_tail_flush(bool sync = true);
  void set_pending_voids(std::vector<Void> voids);
  // What the file's headers allow: none names a hot tail at or past `header_tail_bound`, and
  // `inside_log` tells whether an entry went inside the log since the last synced header. While
  // the hot tail lies past that bound and nothing went inside the log, an open would never trust
  // the pages and hot tail written since (the hot tail it would read is gone or no longer ends the
  // file, or a page names an entry past it: it rebuilds from the log), so their writes need no
  // sync of their own; the next commit syncs them.
  void set_header_bounds(std::uint64_t header_tail_bound, bool inside_log) {
    header_tail_bound_ = header_tail_bound;
    inside_log_ = inside_log;
  }
  void drop_invalid_pending_voids(std::string_view context);

  void publish_snapshot();
  void reload_pages();
  void rebuild_snapshot();
  Result<std::vector<KVEntry>> collect_all_entries();
  Result<void> resize_if_needed();
  Result<void> finalize_expansion(std::uint64_t target_stage, std::uint64_t moved_start, std::uint64_t moved_end,
                                  std::uint64_t delta, std::uint64_t new_hot_tail_offset, std::vector<Void> new_voids);
  // Recovery only (recovery.cpp): a new store to rebuild the index into, with nothing written yet;
  // its block built in one pass from the partitioned scan (slots whose page is full wait in the
  // hot buffer for flush(), which grows the block or keeps them), the pages that differ from the
  // file's written and synced; taking over the engine's snapshot cell.
  static std::unique_ptr<DiskKVStore> create_rebuilt(std::unique_ptr<FileHandle> file, std::uint16_t hash_algorithm,
                                                     std::uint64_t kv_block_offset, std::uint64_t stage,
                                                     std::uint64_t hot_tail_offset);
  Result<void> lay_out_rebuilt(const std::vector<ScannedSlot>& slots, const storage_engine::SlotPartition& partition);
  void adopt_read_view(std::shared_ptr<SnapshotCell> cell);
  // Forgets the in-memory index writes so that releasing the store writes nothing (a refused open
  // leaves the file as it found it).
  void abandon() {
    hot_buffer_.clear();
    pending_tail_writes_.clear();
  }
  // Reads and clears the growth request.
  std::optional<std::uint64_t> take_pending_expansion() { return std::exchange(pending_expansion_, std::nullopt); }

  // --- State ---------------------------------------------------------------------------------
  const std::shared_ptr<SnapshotCell>& snapshot_cell() const { return cell_; }
  FileHandle& file() { return *file_; }
  std::uint64_t hot_tail_offset() const { return hot_tail_offset_; }
  void set_hot_tail_offset(std::uint64_t v) { hot_tail_offset_ = v; }
  void raise_hot_tail_offset(std::uint64_t v) { hot_tail_offset_ = std::max(hot_tail_offset_, v); }
  std::uint64_t entry_count() const { return entry_count_; }
  std::uint64_t stage() const { return stage_; }
  std::uint64_t bucket_count() const { return bucket_count_; }
  std::uint64_t bucket_of(ByteView hash) const { return kv_pages::bucket_of(hash, bucket_count_); }
  std::uint64_t kv_block_offset() const { return kv_block_offset_; }
  std::uint64_t kv_block_length() const { return kv_block_length_; }
  bool dirty() const { return dirty_; }
  std::size_t hot_buffer_len() const { return hot_buffer_.size(); }
  std::size_t pending_tail_writes_len() const { return pending_tail_writes_.size(); }
  const std::vector<Void>& pending_voids() const { return pending_voids_; }
  std::optional<std::uint64_t> pending_expansion() const { return pending_expansion_; }
  std::size_t digest_len() const { return h_; }
  // Slots the hot buffer gathers before a flush: one for every eighth page, within
  // [kHotLimit, kHotLimitMax]. Keys spread evenly over the pages, so a flush of fewer touches
  // nearly one page per slot, one write each; of that many, the touched pages lie a few apart
  // and go out together in a few long writes.
  std::size_t flush_limit() const {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(bucket_count_ / 8, kHotLimit, kHotLimitMax));
  }

 private:
  DiskKVStore(std::unique_ptr<FileHandle> file, std::uint16_t hash_algorithm, std::uint64_t kv_block_offset,
              std::uint64_t stage);
  void set_stage(std::uint64_t stage);
  std::uint64_t page_offset(std::uint64_t b) const { return kv_block_offset_ + b * p_; }
  void hot_put(const KVEntry& e);
  // Reads, merges and writes the pages of the hot buffer's buckets; slots that find their page
  // full go to `overflow`. Returns each modified bucket with its new page.
  Result<std::vector<PageUpdate>> merge_hot_into_pages(std::vector<KVEntry>* overflow, bool warn_on_reset);
  // Writes the pages (ascending by bucket); neighbours up to kBridgedPages apart share a write,
  // as long as it carries at most kBridgedPerPage untouched pages per page it changes.
  Result<void> write_pages(const std::vector<PageUpdate>& pages) const;
  static constexpr std::uint64_t kBridgedPages = 16;
  static constexpr std::uint64_t kBridgedPerPage = 2;
  static constexpr std::uint64_t kLongestPageWrite = 4u << 20;
  // Files the slots of `fresh` into a page's `slots`; those that find it full go to `overflow`.
  static void merge_slots(std::vector<KVEntry>& slots, std::span<const KVEntry* const> fresh,
                          std::vector<KVEntry>* overflow);
  // After the hot buffer changed: files the new pages, keeping only hot slots still buffered.
  void refile_buckets(const std::vector<PageUpdate>& pages);
  Result<void> write_tail_of_hot_buffer(std::string_view context, bool sync = true);
  Result<void> write_zero_pages(std::uint64_t count, std::uint64_t extra_zero_bytes);
  // Writes the whole block from `entries` under the current bucket count (pages, then zeros).
  Result<void> lay_out_block(const std::vector<KVEntry>& entries, std::uint64_t extra_zero_bytes);
  // Parses all pages of the block from the file into a fresh table.
  void rebuild_table(bool from_file);

  std::unique_ptr<FileHandle> file_;
  std::uint16_t hash_algorithm_;
  std::size_t h_;
  std::uint64_t p_;

  std::optional<std::uint64_t> pending_expansion_;
  // The bucket count the table was last laid out for by a publish.
  std::uint64_t published_bucket_count_ = 0;
  std::vector<KVEntry> pending_tail_writes_;
  std::vector<Void> pending_voids_;
  std::unordered_map<SlotHash, KVEntry, SlotHashHasher> hot_buffer_;
  // Whether pages must be synced before the hot tail that drops their slots, and the hot tail
  // synced at all (see set_header_bounds; until it is called, always).
  bool writes_need_order() const { return inside_log_ || hot_tail_offset_ <= header_tail_bound_; }
  std::uint64_t header_tail_bound_ = UINT64_MAX;
  bool inside_log_ = true;
  // Hot slots a page could not take in rewrite_pages: kept until a flush can grow the block.
  std::size_t stuck_in_hot_ = 0;
  // A commit's pages are being written outside the lock (start_page_flush to finish_page_flush).
  bool page_flush_busy_ = false;

  std::uint64_t kv_block_offset_;
  std::uint64_t kv_block_length_ = 0;
  std::uint64_t hot_tail_offset_ = 0;
  std::uint64_t stage_ = 0;
  std::uint64_t entry_count_ = 0;
  std::uint64_t bucket_count_ = 0;
  bool dirty_ = false;

  // The working read view: pages as last read or written, overlaid with the hot buffer.
  BucketTable table_;
  std::shared_ptr<SnapshotCell> cell_;
};

}  // namespace ymradb::engine
