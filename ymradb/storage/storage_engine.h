#pragma once
// StorageEngine: the handle of one open database file. Shared by reference count among threads;
// it does its own locking. Lock order everywhere: commit, then header, then writer, then KV, then
// log layout, then void registry, then released chunks. Index lookups take no lock: they read the
// published KV snapshot; entry reads take the log layout lock only, shared.
//
// What reaches the disk, and when:
//  1. store_entry and the batch writes never sync, but for one case: a chunk filling free space
//     syncs first once the fills no sync covers would pass 512 KiB (what a walk may have to pass
//     after a power loss stays inside its resync window). Their entries become durable with the
//     next commit, of their caller or of anyone else.
//  2. A commit writes the hot tail (every index slot not in the pages, and the voids) behind the
//     log, syncs the file, writes the header naming the in-memory HEAD and that tail into the
//     other header slot, and syncs its data again (the file's length is already durable). The
//     in-memory HEAD names only entries already written, so any caller's commit may make
//     everyone's writes durable (group commit); a caller whose writes a finished commit already
//     covered does not sync again. Commits overlap by one step: the next one's first sync may run
//     while this one's header is written and synced, but headers go out one at a time and in
//     order, and a caller returns only once a header covering its writes is synced.
//  3. A transaction belongs to its caller (the thread that began it). Inside it HEAD moves in
//     memory only; its outermost end commits what the caller wrote and returns only then. Another
//     caller's open transaction never holds back a commit.
//  4. A HEAD move outside a transaction commits before it returns.
//  5. After a failed sync the engine no longer knows what reached the disk: every later write and
//     commit fails with that error, and shutdown writes nothing. Opening the file again clears it.
//  6. Entry timestamps order the versions of a key at recovery. They strictly increase within a
//     file across restarts: an open that rebuilds the index leaves out every entry but chunks
//     stamped after the header's commit (no store or delete of them was acknowledged) and raises
//     the clock to the newest entry it scanned, and an open that trusts the index finds the file
//     ending at the hot tail that the header names (what a commit leaves; anything past it makes
//     the open rebuild).
//  7. Index pages are written in place. Wherever a header names (or a commit under way may name)
//     the hot tail a flush writes, the pages are synced before that tail drops their slots; and
//     from a chunk or void entry written inside the log until a header covers it, every flush is
//     synced before its pages and before its tail. An open that trusts a header therefore finds
//     the index of that header's commit, nothing of a half-done flush.
//  8. A name is durable only once its folder is synced: create syncs the folder after making the
//     data file (and the lock file), and an open that makes the lock file anew syncs it too.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/content_cache.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/storage/entry_scanner.h"
#include "ymradb/storage/file_header.h"
#include "ymradb/storage/file_io.h"
#include "ymradb/storage/kv_pages.h"
#include "ymradb/storage/rw_lock.h"
#include "ymradb/util/clock.h"

namespace ymradb::engine {

class AppendWriter;
class DiskKVStore;
struct SyncHealth;
struct KVEntry;
class VoidRegistry;
class SnapshotCell;
struct HotTail;
namespace storage_engine {
struct RebuiltSlots;
}

// Where the engine gets its files and its time; the defaults are the real ones.
struct EngineOptions {
  std::shared_ptr<FileIo> io;                // default: posix_file_io()
  std::shared_ptr<const util::Clock> clock;  // default: util::system_clock()
};

// One item of a write batch.
struct WriteBatchItem {
  Bytes key;
  Bytes value;
  EntryType entry_type;
  std::uint8_t kv_kind;
  std::uint8_t flags = 0;
};

// Entries written under one hold of the engine's locks, in order.
struct WriteBatch {
  std::vector<WriteBatchItem> items;
  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
};

namespace storage_engine {
// Appends an item whose KV kind follows from the entry type.
void batch_push(WriteBatch& batch, EntryType type, Bytes key, Bytes value);
}  // namespace storage_engine

// One entry read back: its header, key and value exactly as stored (not decompressed).
struct StoredEntry {
  EntryHeader header;
  Bytes key;
  Bytes value;
};

class StorageEngine : public std::enable_shared_from_this<StorageEngine> {
 public:
  using Ptr = std::shared_ptr<StorageEngine>;

  // Creates a new database file (it must not exist); takes "<path>.lock" and a lock on the file
  // itself, and syncs the folder so that both names last. Another holder of either lock: Locked.
  static Result<Ptr> create(const std::filesystem::path& path, EngineOptions options = {});
  // Opens an existing database; refuses a patch export. Takes the locks as create does.
  static Result<Ptr> open(const std::filesystem::path& path, EngineOptions options = {});
  // The opening sequence without the patch-export check, and without taking over the chunks the
  // last close left releasable (open does). A pending KV expansion is carried out
  // first; a missing or damaged hot tail, a damaged bucket page, a grown block or an interrupted
  // expansion rebuild the index from the log. A header without a valid KV block is refused with
  // CorruptEntry "Recovery required: ...", leaving the file untouched.
  static Result<Ptr> open_internal(const std::filesystem::path& path, EngineOptions options = {});

  // Runs shutdown once more.
  ~StorageEngine();
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // --- Reading ---------------------------------------------------------------------------
  // Nothing when the index holds no live slot for the hash. Every read verifies the entry hash: a
  // bit flipped on the disk is CorruptEntry, never a value. (The _verified names say so too.)
  Result<std::optional<StoredEntry>> get_entry(ByteView hash) const;
  Result<std::optional<StoredEntry>> get_entry_verified(ByteView hash) const;
  // The same, finding entries whose slot is marked deleted as well.
  Result<std::optional<StoredEntry>> get_entry_including_deleted(ByteView hash) const;
  Result<std::optional<StoredEntry>> get_entry_verified_including_deleted(ByteView hash) const;
  // Hands the value of the live entry under the hash, its entry hash verified, to `use` as it
  // lies in the mapped log (valid during the call only); `use` returns whether it took it. False
  // when it did not, or the entry is absent or not in the mapped log: read it with
  // get_entry_verified, which also reports damage. A file assembled from many chunks is so read
  // without a buffer per chunk.
  Result<bool> read_value_with(ByteView hash, const std::function<bool(const EntryHeader&, ByteView)>& use) const;
  // The index holds a slot for the hash that is not marked deleted (no log read, never fails).
  bool has_entry(ByteView hash) const;
  // The index holds a slot for the hash and it is marked deleted.
  bool is_deleted(ByteView hash) const;
  // (hash, value) of every live entry of one KV kind, verified; damaged entries are skipped with a
  // WARN.
  Result<std::vector<std::pair<Bytes, Bytes>>> entries_by_type(std::uint8_t kv_kind) const;
  // The number of live slots of each KV kind asked (0-15) in the published snapshot, in one pass
  // (no log read); the kinds not asked count 0.
  std::array<std::uint64_t, 16> live_counts(std::initializer_list<std::uint8_t> kv_kinds) const;
  // HEAD: the root hash in the in-memory header.
  Result<Bytes> head_hash() const;

  // --- Writing ---------------------------------------------------------------------------
  // Stores one entry (content chunks up to 512 KiB may fill a void); returns its offset. Syncs
  // only before a fill, as sync rule 1 says; the entry is durable with the next commit. A chunk
  // stored `releasable` may go back to the free space later (release_chunks) unless another file
  // came to share it first (take_chunk) or a snapshot was written after it. `entry_hash`, when
  // given, is compute_entry_hash of the entry, made by the caller.
  Result<std::uint64_t> store_entry(EntryType type, ByteView key, ByteView value, std::uint8_t flags = 0,
                                    std::uint8_t compression = 0, bool releasable = false,
                                    const Bytes* entry_hash = nullptr);
  // Whether a live chunk is stored under the key; when one is, the caller now shares it and it is
  // never released. What a store calls instead of has_entry before it leaves a chunk out.
  bool take_chunk(ByteView key);
  // The file version that stored these chunks is no longer named by HEAD in memory. Those still
  // releasable lose their slot now, and their regions become voids once a commit covering this
  // call is durable: from then on no header that recovery may start from names them.
  void release_chunks(const std::vector<Bytes>& keys);
  // Writes every item under one hold of the locks; offsets in item order. Never syncs.
  Result<std::vector<std::uint64_t>> write_batch(WriteBatch batch);
  // Moves HEAD; outside the caller's transaction it commits before returning.
  Result<void> update_head(ByteView root_hash);
  // A batch and a HEAD move together: readers never see the new HEAD before the batch's slots.
  // Commits like update_head.
  Result<std::vector<std::uint64_t>> write_batch_and_update_head(WriteBatch batch, ByteView root_hash);
  // Marks (flags 0x20) or changes the flag nibble of a live slot; false when there is none.
  Result<bool> set_entry_flags(ByteView hash, std::uint8_t flags);
  // A deletion record and the mark of the slot it hides (`hides`), under one hold of the locks:
  // a hot tail written between the two (a commit, a KV growth) would keep the slot live beside a
  // record that a later rebuild replays. False when `hides` has no live slot (the record stays).
  Result<bool> store_deletion(ByteView key, ByteView value, std::uint8_t flags, ByteView hides);

  // The content cache of listing bytes by content key (a bounded LRU: entries are immutable).
  void cache_insert(ByteView key, ByteView value);
  std::optional<Bytes> cache_get(ByteView key) const;

  // --- Transactions: per caller (thread), nested by count. The outermost end commits what the
  // caller wrote and fails when that commit does (its writes may then be lost).
  void begin_transaction();
  [[nodiscard]] Result<void> end_transaction();

  // HEAD and the newest entry timestamp it is known to cover: every entry stamped at or before it
  // was written before HEAD last moved (at open: before the header was written).
  struct Head {
    Bytes root;
    std::int64_t stamp = 0;
  };
  Head head() const;

  // Flushes the index and commits. Never fails (failures are logged); safe to repeat. Writes
  // nothing after a failed sync. From its start every other caller's write fails with Closed, and
  // once it returned every write does (reads go on).
  void shutdown();
  // Work of a layer above that must reach the file before shutdown (the field indexes' pending
  // saves); runs first in every shutdown. One hook per process.
  using BeforeShutdown = void (*)(StorageEngine&);
  static void set_before_shutdown(BeforeShutdown hook);

  // --- Facts --------------------------------------------------------------------------------
  const std::filesystem::path& path() const { return path_; }
  std::uint16_t hash_algorithm() const { return hash_algorithm_; }
  // The time of the last automatic snapshot (file tree), 0 in a new handle.
  std::atomic<std::int64_t>& last_auto_snapshot_ms() { return last_auto_snapshot_ms_; }
  const util::Clock& clock() const { return *options_.clock; }

  // Test and tool aids: a copy of the in-memory header, the append position, the number of
  // entries in the KV store's hot buffer, the registered voids.
  struct Stats {
    std::uint64_t append_position = 0;
    std::uint64_t hot_buffer_len = 0;
    std::uint64_t pending_tail_writes = 0;
    std::uint64_t kv_entry_count = 0;
    std::uint64_t kv_stage = 0;
    std::uint64_t hot_tail_offset = 0;
    std::uint32_t transaction_depth = 0;  // the calling thread's
    bool kv_dirty = false;
    std::uint64_t syncs = 0;    // since open
    std::uint64_t commits = 0;  // header writes of commits since open
  };
  Result<Stats> stats() const;
  Result<FileHeader> header() const;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> voids() const;
  void register_void(std::uint64_t offset, std::uint32_t size);
  // Released chunk regions waiting for a durable commit before they become voids.
  std::size_t released_pending() const;

 private:
  struct Token {};

 public:
  StorageEngine(Token, std::filesystem::path path, EngineOptions options);

  // Grows the KV block to `stage` while open: copies the log bytes the grown block will cover
  // behind the end of the log and re-files their slots. Called after a write that overflowed.
  Result<void> expand_kv_online(std::uint64_t stage);

 private:
  // "<path>.lock", locked; `made` says whether it was made now (its folder then wants a sync).
  static Result<std::unique_ptr<FileHandle>> acquire_lock_file(FileIo& io, const std::filesystem::path& db_path,
                                                               bool* made);
  // A handle of the data file (opened in `mode`) holding a lock on it: the lock file alone can be
  // removed, and made again by a second process, while a handle holds it.
  static Result<std::unique_ptr<FileHandle>> lock_data_file(FileIo& io, const std::filesystem::path& db_path,
                                                           OpenMode mode);
  Result<std::optional<StoredEntry>> read_slot(ByteView hash, bool include_deleted, const char* label) const;
  // The entry a slot inside the log leads to (the caller holds the log layout lock).
  Result<ReadEntry> read_at_slot(const KVEntry& slot, bool verify) const;
  // Appends the items and files their slots; the caller holds the writer and KV locks.
  Result<std::vector<std::uint64_t>> write_batch_locked(WriteBatch& batch);
  // Moves HEAD in memory (the caller holds the writer lock); the write number of the move.
  std::uint64_t move_head_locked(ByteView root_hash);
  // A write's number (the caller holds the writer lock); the caller's transaction remembers it.
  std::uint64_t note_write();
  // Tells the KV store what the headers allow before it may write pages or a hot tail: how far
  // they name hot tails, and whether changes inside the log wait for one (writer and KV locks).
  void bound_index_writes();
  // Hands the log's bounds to entry readers (the caller holds the writer lock, and the log layout
  // lock when entries moved).
  void publish_log_bounds();
  // Fails with Closed once shutdown began (but for shutdown's own writes), or with the error of a
  // failed sync once there was one.
  Result<void> check_health() const;
  // Makes every write up to number `upto` durable, unless a commit already did.
  Result<void> commit(std::uint64_t upto);
  // One commit of everything written so far (the caller holds the commit and header locks).
  Result<void> commit_locked();
  // A commit's first half (under the commit lock): the hot tail written and the file synced; the
  // header image naming it.
  struct PreparedCommit {
    std::uint64_t covered = 0;
    std::uint64_t fills = 0;
    FileHeader image;
  };
  Result<PreparedCommit> prepare_commit();
  // Its second half (under the header lock): the header written and synced.
  Result<void> finish_commit(const PreparedCommit& p);
  void run_expansion(std::optional<std::uint64_t> stage);
  // After a commit that covered write `covered` reached the disk: the regions released up to it
  // become void entries and registered voids (the caller holds the header lock).
  void free_released(std::uint64_t covered);
  // Before a chunk of `bytes` goes into a free region (under the writer lock): syncs first when
  // the fills no sync covers would pass the budget with it.
  Result<void> make_room_for_fill(std::uint32_t bytes);
  // After it: counts its bytes.
  void count_fill(std::uint32_t bytes);
  // Regions of released chunks follow an online growth of the KV block as the voids do (the
  // caller holds the writer lock).
  void move_released(std::uint64_t old_kv_end, std::uint64_t reloc_end, std::uint64_t new_kv_end,
                     std::uint64_t delta);

  // The releasable chunks outlive a close: shutdown appends their keys as the log's last entry
  // (with HEAD and its own offset), and an open that finds that entry still last, under the same
  // HEAD, takes them as releasable again. Anything written after it (a store, a snapshot, by any
  // build) leaves it untrusted, so a chunk shared or named since is never released.
  void save_releasable();
  void load_releasable();

  // Recovery at open (recovery.cpp): the index rebuilt from a full log scan (returning the
  // scanned slots with their states), the free regions found again between the live entries
  // (those of the rebuild, or of the read view when none is given), and the registry's voids
  // handed to the KV store.
  Result<storage_engine::RebuiltSlots> rebuild_kv();
  Result<void> recover_voids_gap_scan(const storage_engine::RebuiltSlots* rebuilt = nullptr);
  void restore_pending_voids();
  // The open's recovery decision: rebuild when the block was expanded, the hot tail was bad, a
  // page failed its check or an expansion was interrupted; then the voids go to the store.
  Result<void> recover_at_open(bool expanded, bool hot_tail_bad, bool expansion_interrupted);

  // Declared first so that they are released last: the locks outlive every other handle. Older
  // builds lock only the lock file; this build locks the data file too.
  std::unique_ptr<FileHandle> lock_file_;
  std::unique_ptr<FileHandle> data_lock_;
  std::filesystem::path path_;
  EngineOptions options_;
  std::uint16_t hash_algorithm_ = 1;
  // A handle whose open was refused is released without writing anything.
  bool skip_shutdown_on_release_ = false;

  std::shared_ptr<SnapshotCell> snapshot_;
  // Identifies the engine in its callers' transaction records.
  const std::uint64_t id_;
  // The sticky error of a failed sync and the count of syncs, kept by the engine's I/O wrapper.
  std::shared_ptr<SyncHealth> health_;
  // One shutdown at a time (taken before the commit lock), the thread running it, and how far the
  // close got: while closing only that thread's writes are taken (the releasable record stays last
  // under the final HEAD), once closed none.
  enum class Phase : std::uint8_t { Open, Closing, Closed };
  std::mutex close_mutex_;
  std::atomic<Phase> phase_{Phase::Open};
  std::atomic<std::thread::id> closer_{};

  // Serialises the first halves of commits, shutdown and online growth; taken before the writer
  // lock. The header lock serialises header writes; a commit takes it before it lets the commit
  // lock go, so headers go out in the order of their first halves.
  std::mutex commit_mutex_;
  std::mutex header_mutex_;
  // Under the header lock: the last write number a synced header covers, and the commits made.
  std::atomic<std::uint64_t> durable_through_{0};
  // The last write number a commit's first sync covered (its header may not be out yet).
  std::atomic<std::uint64_t> data_synced_through_{0};
  std::atomic<std::uint64_t> commits_{0};

  mutable RwLock writer_mutex_;
  // Under the writer lock: the number of the last write (every append and HEAD move).
  std::uint64_t write_number_ = 0;
  // HEAD and the entry timestamp it is known to cover, for head(): set under the writer lock and
  // this one, read under this one alone, so that a look at HEAD never waits behind a write that
  // waits on the file.
  mutable std::mutex head_mutex_;
  Bytes head_root_;
  std::int64_t head_stamp_ = 0;
  // Entry reads take this shared, not the writer lock: an append only adds behind the log, so a
  // reader need not wait for one, even one whose write waits on the file behind a sync. Whatever
  // moves entries or writes over a region inside the log (an online growth, freeing released
  // chunks, a chunk filling free space) takes it exclusively. The log's bounds as readers check a
  // slot against them, set after each append (before its slots are published).
  mutable RwLock layout_mutex_;
  std::atomic<std::uint64_t> log_start_{0};
  std::atomic<std::uint64_t> log_end_{0};
  // Under the writer lock: chunks written into voids (inside the log), and how many of them the
  // last synced header covers. The index writes of a flush are ordered while they differ.
  std::uint64_t void_fills_ = 0;
  std::uint64_t void_fills_durable_ = 0;
  // Under the writer lock: bytes of chunks written into free regions that no completed sync
  // covers yet, and the sync ticket taken just after the last of them (see make_room_for_fill).
  std::uint64_t unsynced_fill_bytes_ = 0;
  std::uint64_t unsynced_fill_ticket_ = 0;
  std::unique_ptr<AppendWriter> writer_;
  // Entry reads inside the log come from here when the I/O hands out a mapping.
  std::unique_ptr<FileMapping> map_;

  mutable std::mutex kv_mutex_;
  std::unique_ptr<DiskKVStore> kv_;

  mutable std::shared_mutex void_mutex_;
  std::unique_ptr<VoidRegistry> voids_;

  // Chunks a releasable store wrote fresh in this handle and no store has shared since, keyed by
  // their slot hash; and the regions of released ones with the write number of their release.
  // Under their own lock, taken last. Carried over a clean close (save_releasable).
  struct Released {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint64_t write = 0;
    Bytes key;
  };
  mutable std::mutex chunk_mutex_;
  std::unordered_set<SlotHash, SlotHashHasher> releasable_;
  std::vector<Released> released_;

  // Bounded LRU with its own lock (values are immutable and content-addressed).
  mutable ContentCache content_cache_;

  std::atomic<std::int64_t> last_auto_snapshot_ms_{0};
};

}  // namespace ymradb::engine
