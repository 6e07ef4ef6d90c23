#include "ymradb/storage/recovery.h"

#include "ymradb/storage/gc_mem_profile.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include "ymradb/storage/record_readers.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/memory.h"
#include "ymradb/util/parallel.h"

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

// True when a deletion at (timestamp, offset) is newer than the slot.
bool deleted_by(const ScannedSlot& s, std::int64_t timestamp, std::uint64_t offset) {
  return s.timestamp < timestamp || (s.timestamp == timestamp && s.offset < offset);
}

std::uint64_t key_prefix(ByteView key) {
  std::uint8_t b[8] = {};
  if (!key.empty()) std::memcpy(b, key.data(), std::min<std::size_t>(8, key.size()));
  std::uint64_t x;
  std::memcpy(&x, b, 8);
  if constexpr (std::endian::native == std::endian::little) x = std::byteswap(x);
  return x;
}

// Byte order, then length: the order of keys within a bucket.
int compare_keys(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (const int c = n ? std::memcmp(a.data(), b.data(), n) : 0; c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// One key a deletion record covers.
struct DeletionKey {
  std::uint64_t bucket = 0;
  std::uint64_t prefix = 0;
  SlotHash key;
  std::int64_t timestamp = 0;
  std::uint64_t offset = 0;
};

// The four keys of one deletion, into `out`.
Result<void> keys_of(const DeletionReplay& d, std::uint16_t hash_algorithm, std::uint64_t bucket_count,
                     const BucketOf& bucket_of, DeletionKey* out) {
  auto put = [&](ByteView key) {
    *out++ = DeletionKey{std::min(bucket_of(key), bucket_count - 1), key_prefix(key), SlotHash(key), d.timestamp,
                         d.offset};
  };
  const auto path_keys = record_readers::get().path_keys;
  auto keys = path_keys(d.path, hash_algorithm);
  if (!keys) return fail(std::move(keys.error()));
  for (const Bytes& k : *keys) put(k);
  if (hash_algorithm != 1) return fail(EngineError::invalid_hash_algorithm(hash_algorithm));
  const util::Hash plain = util::blake3(d.path);
  put(ByteView(plain.data(), plain.size()));
  return {};
}

// Every deletion's keys, sorted by bucket. Made in parallel batches; the first deletion in log
// order whose keys cannot be made decides the error.
Result<std::vector<DeletionKey>> deletion_keys(const std::vector<DeletionReplay>& deletions,
                                               std::uint16_t hash_algorithm, std::uint64_t bucket_count,
                                               const BucketOf& bucket_of) {
  constexpr std::size_t kPerTask = 1024;
  std::vector<DeletionKey> out(deletions.size() * 4);
  const std::size_t tasks = (deletions.size() + kPerTask - 1) / kPerTask;
  std::vector<std::optional<EngineError>> errors(tasks);
  util::parallel_for(tasks, util::worker_count(), [&](std::size_t t) {
    for (std::size_t i = t * kPerTask; i < std::min(deletions.size(), (t + 1) * kPerTask); ++i) {
      if (auto r = keys_of(deletions[i], hash_algorithm, bucket_count, bucket_of, &out[4 * i]); !r) {
        errors[t] = std::move(r.error());
        return;
      }
    }
  });
  for (auto& e : errors) {
    if (e) return fail(std::move(*e));
  }
  std::sort(out.begin(), out.end(), [](const DeletionKey& a, const DeletionKey& b) { return a.bucket < b.bucket; });
  return out;
}

}  // namespace

Result<SlotPartition> partition_scanned_entries(const std::vector<ScannedSlot>& slots, std::uint16_t hash_algorithm,
                                                const std::vector<DeletionReplay>& deletions,
                                                std::uint64_t bucket_count, const BucketOf& bucket_of) {
  using Ranked = SlotPartition::Ranked;
  const std::size_t n = slots.size();
  if (n >= UINT32_MAX) return fail(EngineError::invalid_input("too many log entries to index"));
  if (bucket_count == 0 || bucket_count >= UINT32_MAX) {
    return fail(EngineError::invalid_input("bucket count out of range for a rebuild"));
  }
  auto dels = deletion_keys(deletions, hash_algorithm, bucket_count, bucket_of);
  if (!dels) return fail(std::move(dels.error()));

  SlotPartition p;
  p.ranked = std::make_unique_for_overwrite<Ranked[]>(n);
  util::advise_huge_pages(p.ranked.get(), n * sizeof(Ranked));
  p.first.assign(bucket_count + 1, 0);
  p.winners.assign(bucket_count, 0);
  p.state.assign(n, SlotPartition::kSuperseded);
  const unsigned threads = util::worker_count();

  // A stable counting sort by bucket. Each range of slots counts into its own table, so there are
  // only as many ranges as keep those tables smaller than the slot list.
  const std::size_t ranges = n < (1u << 16) ? 1 : std::clamp<std::size_t>(n / bucket_count, 1, threads);
  auto bounds = [&](std::size_t r) { return std::pair{n * r / ranges, n * (r + 1) / ranges}; };
  auto bucket = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  util::advise_huge_pages(bucket.get(), n * sizeof(std::uint32_t));
  std::vector<std::vector<std::uint32_t>> at(ranges);
  util::parallel_for(ranges, threads, [&](std::size_t r) {
    auto& count = at[r];
    count.assign(bucket_count, 0);
    for (auto [i, end] = bounds(r); i < end; ++i) {
      const auto b = static_cast<std::uint32_t>(std::min(bucket_of(slots[i].key.view()), bucket_count - 1));
      bucket[i] = b;
      ++count[b];
    }
  });
  std::uint32_t next = 0;
  for (std::uint64_t b = 0; b < bucket_count; ++b) {
    p.first[b] = next;
    for (auto& count : at) next += std::exchange(count[b], next);
  }
  p.first[bucket_count] = next;
  util::parallel_for(ranges, threads, [&](std::size_t r) {
    auto& place = at[r];
    for (auto [i, end] = bounds(r); i < end; ++i) {
      p.ranked[place[bucket[i]]++] = Ranked{key_prefix(slots[i].key.view()), static_cast<std::uint32_t>(i)};
    }
  });
  at = {};
  bucket.reset();

  // Per bucket: its slots sorted by key (then scan order), one winner per run of equal keys moved
  // to the front, then the bucket's deletion keys looked up among the winners.
  auto key_of = [&](const Ranked& r) { return slots[r.index].key.view(); };
  auto key_less = [&](const Ranked& a, std::uint64_t prefix, ByteView key) {
    if (a.prefix != prefix) return a.prefix < prefix;
    return compare_keys(key_of(a), key) < 0;
  };
  auto less = [&](const Ranked& a, const Ranked& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (const int c = compare_keys(key_of(a), key_of(b)); c != 0) return c < 0;
    return a.index < b.index;
  };
  auto same_key = [&](const Ranked& a, const Ranked& b) {
    return a.prefix == b.prefix && compare_keys(key_of(a), key_of(b)) == 0;
  };
  constexpr std::uint64_t kBucketsPerTask = 1024;
  const std::size_t tasks = (bucket_count + kBucketsPerTask - 1) / kBucketsPerTask;
  std::atomic<std::uint64_t> winners{0};
  util::parallel_for(tasks, threads, [&](std::size_t t) {
    const std::uint64_t b0 = t * kBucketsPerTask, b1 = std::min(bucket_count, b0 + kBucketsPerTask);
    auto del = std::lower_bound(dels->begin(), dels->end(), b0,
                                [](const DeletionKey& d, std::uint64_t b) { return d.bucket < b; });
    std::uint64_t found = 0;
    for (std::uint64_t b = b0; b < b1; ++b) {
      Ranked* const lo = p.ranked.get() + p.first[b];
      Ranked* const hi = p.ranked.get() + p.first[b + 1];
      if (hi - lo > 1) std::sort(lo, hi, less);
      Ranked* out = lo;
      for (Ranked* run = lo; run != hi;) {
        std::uint32_t w = run->index;
        Ranked* end = run + 1;
        for (; end != hi && same_key(*run, *end); ++end) {
          if (supersedes(slots[end->index], slots[w])) w = end->index;
        }
        *out++ = Ranked{run->prefix, w};
        p.state[w] = SlotPartition::kLive;
        run = end;
      }
      for (; del != dels->end() && del->bucket == b; ++del) {
        const ByteView key = del->key.view();
        const Ranked* r = std::partition_point(lo, out, [&](const Ranked& a) { return key_less(a, del->prefix, key); });
        if (r != out && r->prefix == del->prefix && compare_keys(key_of(*r), key) == 0 &&
            deleted_by(slots[r->index], del->timestamp, del->offset)) {
          p.state[r->index] = SlotPartition::kDeleted;
        }
      }
      p.winners[b] = static_cast<std::uint32_t>(out - lo);
      found += p.winners[b];
    }
    winners.fetch_add(found, std::memory_order_relaxed);
  });
  p.winner_count = winners.load();
  return p;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> live_ranges(const RebuiltSlots& rebuilt) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < rebuilt.slots.size(); ++i) {
    if (rebuilt.state[i] == SlotPartition::kLive) out.emplace_back(rebuilt.slots[i].offset, rebuilt.slots[i].length);
  }
  return out;
}

}  // namespace storage_engine

namespace recovery {

bool GapScan::inside(std::uint64_t offset, std::uint32_t length) const {
  std::uint64_t end = 0;
  return offset >= wal_start_ && length > 0 && wal_end_ >= wal_start_ &&
         !__builtin_add_overflow(offset, std::uint64_t(length), &end) && end <= wal_end_;
}

bool GapScan::add(std::uint64_t offset, std::uint32_t length) {
  if (!inside(offset, length)) {
    out_.outside.emplace_back(offset, length);
    return true;
  }
  if (offset < last_) return false;
  last_ = offset;
  if (offset > cursor_) {
    out_.voids.push_back(Void{cursor_, static_cast<std::uint32_t>(std::min<std::uint64_t>(offset - cursor_, UINT32_MAX))});
  }
  cursor_ = std::max(cursor_, saturating_add(offset, length));
  return true;
}

GapScanResult gap_scan(std::vector<std::pair<std::uint64_t, std::uint32_t>> live_ranges, std::uint64_t wal_start,
                       std::uint64_t wal_end) {
  GapScan scan(wal_start, wal_end);
  // Ranges outside the region are recorded in the order given; the others are sorted first.
  auto kept_end = live_ranges.begin();
  for (const auto& range : live_ranges) {
    if (scan.inside(range.first, range.second)) {
      *kept_end++ = range;
    } else {
      scan.add(range.first, range.second);
    }
  }
  live_ranges.erase(kept_end, live_ranges.end());
  if (!std::is_sorted(live_ranges.begin(), live_ranges.end())) std::sort(live_ranges.begin(), live_ranges.end());
  for (const auto& [offset, length] : live_ranges) scan.add(offset, length);
  return std::move(scan).finish();
}

GapScanResult gap_scan(const storage_engine::RebuiltSlots& rebuilt, std::uint64_t wal_start, std::uint64_t wal_end) {
  GapScan scan(wal_start, wal_end);
  for (std::size_t i = 0; i < rebuilt.slots.size(); ++i) {
    if (rebuilt.state[i] != storage_engine::SlotPartition::kLive) continue;
    if (!scan.add(rebuilt.slots[i].offset, rebuilt.slots[i].length)) {
      return gap_scan(storage_engine::live_ranges(rebuilt), wal_start, wal_end);
    }
  }
  return std::move(scan).finish();
}

}  // namespace recovery

}  // namespace ymradb::engine

// ---------------------------------------------------------------------------------------------
// Engine side: rebuilding the index, the gap scan, handing the voids to the store.

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "ymradb/storage/append_writer.h"
#include "ymradb/storage/deletion_record.h"
#include "ymradb/storage/disk_kv_store.h"
#include "ymradb/storage/entry_scanner.h"
#include "ymradb/storage/kv_stages.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/util/log.h"
#include "ymradb/util/memory.h"

namespace ymradb::engine {

using storage_engine::SlotPartition;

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
  // Reads this large gain nothing from the window: they pass straight through, and may come from
  // several threads at once.
  static constexpr std::size_t kStraight = 1u << 20;
  explicit ReadAheadHandle(std::unique_ptr<FileHandle> inner) : inner_(std::move(inner)) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (buf.empty()) return std::size_t{0};
    if (buf.size() >= kStraight) return inner_->read_at(offset, buf);
    if (offset >= start_ && offset < start_ + filled_) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), start_ + filled_ - offset));
      std::memcpy(buf.data(), window_.data() + (offset - start_), n);
      return n;
    }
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

// The page slots of a rebuilt index, made in place by the workers that fill them: one allocation
// hinted to huge pages rather than one per page, whose first touches cost a fault per 4 KiB.
struct RebuiltPages {
  RebuiltPages(std::size_t n, std::uint64_t buckets)
      : count(n),
        align(std::align_val_t{n * sizeof(KVEntry) >= kHugeAlignFrom ? kHugePage : alignof(KVEntry)}),
        slots(static_cast<KVEntry*>(::operator new(std::max<std::size_t>(1, n) * sizeof(KVEntry), align))),
        pages(new PageSlots[buckets]) {
    util::advise_huge_pages(slots, count * sizeof(KVEntry));
  }
  RebuiltPages(const RebuiltPages&) = delete;
  RebuiltPages& operator=(const RebuiltPages&) = delete;
  ~RebuiltPages() {
    std::destroy_n(slots, count);
    ::operator delete(slots, align);
  }

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kHugeAlignFrom = 2 * kHugePage;  // smaller blocks are not advised
  const std::size_t count;
  const std::align_val_t align;
  KVEntry* const slots;
  const std::unique_ptr<PageSlots[]> pages;
};

}  // namespace

const std::shared_ptr<spdlog::logger>& kvlog_rebuild() {
  static auto l = log::get("ymradb::engine::disk_kv_store");
  return l;
}

std::unique_ptr<DiskKVStore> DiskKVStore::create_rebuilt(std::unique_ptr<FileHandle> file, std::uint16_t hash_algorithm,
                                                         std::uint64_t kv_block_offset, std::uint64_t stage,
                                                         std::uint64_t hot_tail_offset) {
  std::unique_ptr<DiskKVStore> s(new DiskKVStore(std::move(file), hash_algorithm, kv_block_offset, stage));
  s->hot_tail_offset_ = hot_tail_offset;
  kvlog_rebuild()->debug(
      "DiskKVStore::create kv_block_offset={} kv_block_length={} hot_tail_offset={} stage={} bucket_count={} psize={} "
      "pages_bytes={} max_entries={}",
      kv_block_offset, s->kv_block_length_, hot_tail_offset, s->stage_, s->bucket_count_, s->p_,
      s->bucket_count_ * s->p_, s->bucket_count_ * kSlotsPerPage);
  return s;
}

Result<void> DiskKVStore::lay_out_rebuilt(const std::vector<ScannedSlot>& slots,
                                          const storage_engine::SlotPartition& partition) {
  if (partition.bucket_count() != bucket_count_) {
    return fail(EngineError::invalid_input("rebuilt slots were partitioned for another bucket count"));
  }
  // Runs of buckets of about 2 MiB of pages, each built in the buffer of whichever worker takes it
  // and written from there; empty buckets are zero pages. The first failure stops the rest.
  const std::uint64_t per_task = std::max<std::uint64_t>(1, (2u << 20) / p_);
  const std::size_t tasks = (bucket_count_ + per_task - 1) / per_task;
  std::vector<std::vector<BucketTable::Update>> nodes(tasks);
  std::vector<std::vector<KVEntry>> overflow(tasks);
  std::mutex error_mutex;
  std::optional<EngineError> error;
  std::atomic<bool> failed{false};
  const unsigned workers = util::worker_count();
  std::vector<Bytes> buffers(workers), current(workers);
  std::atomic<bool> wrote{false};
  // Bucket b's page slots start at at[b] in one block for all of them.
  std::vector<std::uint64_t> at(bucket_count_ + 1, 0);
  for (std::uint64_t b = 0; b < bucket_count_; ++b) {
    at[b + 1] = at[b] + std::min<std::uint64_t>(partition.winners[b], kSlotsPerPage);
  }
  const auto block = std::make_shared<RebuiltPages>(at.back(), bucket_count_);
  util::parallel_for(tasks, workers, [&](std::size_t t, unsigned worker) {
    const std::uint64_t b0 = t * per_task, b1 = std::min(bucket_count_, b0 + per_task);
    // The pages of a task share one count on the block, so the workers do not all take turns at
    // the block's own.
    const auto keep = std::make_shared<std::shared_ptr<RebuiltPages>>(block);
    Bytes& buf = buffers[worker];
    buf.assign((b1 - b0) * p_, 0);
    nodes[t].reserve(b1 - b0);
    // Every task makes its buckets' slots, even after another failed: the block ends them all.
    for (std::uint64_t b = b0; b < b1; ++b) {
      const std::uint32_t count = partition.winners[b];
      if (count == 0) continue;
      const SlotPartition::Ranked* ranked = partition.ranked.get() + partition.first[b];
      const std::size_t in_page = std::min<std::size_t>(count, kSlotsPerPage);
      KVEntry* out = block->slots + at[b];
      auto node = std::make_shared<BucketNode>();
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t i = ranked[k].index;
        if (k < in_page) {
          std::construct_at(out + k, partition.entry(slots[i], i));
        } else {
          node->hot.push_back(partition.entry(slots[i], i));
          overflow[t].push_back(node->hot.back());
        }
      }
      PageSlots& page = block->pages[b];
      page.slots = std::span<const KVEntry>(out, in_page);
      KVPage::serialize_into(std::span(buf.data() + (b - b0) * p_, p_), page.slots, h_);
      node->page = std::shared_ptr<const PageSlots>(keep, &page);
      nodes[t].emplace_back(b, std::move(node));
    }
    if (failed.load(std::memory_order_relaxed)) return;
    // Most pages after a crash are the ones on disk already: only the runs that differ are
    // written, so the block is neither copied into the cache nor sent to the disk again.
    Bytes& have = current[worker];
    have.resize(buf.size());
    const bool read = file_->read_exact_at(page_offset(b0), have).has_value();
    for (std::uint64_t first = 0; first < b1 - b0;) {
      auto same = [&](std::uint64_t b) {
        return read && std::memcmp(buf.data() + b * p_, have.data() + b * p_, p_) == 0;
      };
      if (same(first)) {
        ++first;
        continue;
      }
      std::uint64_t last = first + 1;
      while (last < b1 - b0 && !same(last)) ++last;
      const ByteView run(buf.data() + first * p_, (last - first) * p_);
      if (auto r = file_->write_all_at(page_offset(b0 + first), run); !r) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::move(r.error());
        failed = true;
        return;
      }
      // The disk starts on this run while the others are built; the sync below waits for less.
      file_->start_writeback(page_offset(b0 + first), run.size());
      wrote = true;
      first = last;
    }
  });
  if (error) return fail(std::move(*error));
  if (wrote) {
    if (auto r = file_->sync(); !r) return fail(std::move(r.error()));
  }

  // The read view straight from the pages just written, and the slots they could not take.
  std::vector<BucketTable::Update> updates;
  updates.reserve(std::accumulate(nodes.begin(), nodes.end(), std::size_t{0},
                                  [](std::size_t n, const auto& v) { return n + v.size(); }));
  for (auto& v : nodes) std::move(v.begin(), v.end(), std::back_inserter(updates));
  nodes = {};
  table_ = BucketTable(bucket_count_);
  table_.set_many(std::move(updates));
  for (const auto& v : overflow) {
    for (const KVEntry& e : v) hot_buffer_.insert_or_assign(e.hash, e);
  }
  entry_count_ = partition.winner_count;
  return {};
}

void DiskKVStore::adopt_read_view(std::shared_ptr<SnapshotCell> cell) {
  cell_ = std::move(cell);
  publish_snapshot();
}

Result<storage_engine::RebuiltSlots> StorageEngine::rebuild_kv() {
  auto profile = GcMemProfile::start("rebuild_kv");
  engine_log()->info("Rebuilding KV index from append log...");
  const auto started = options_.clock->monotonic();

  std::vector<ScannedSlot> slots;
  std::vector<DeletionReplay> deletions;
  std::int64_t newest = INT64_MIN;
  // The tree is what the header recovery starts from names: its HEAD, and every entry stamped up
  // to its time. Entries stamped later were written after that commit began, so nothing of them
  // was acknowledged; a store or deletion cut anywhere on its way to HEAD is left out whole
  // (records, path keys, deletions), never half served. Chunks stay: a chunk is named by its
  // bytes and hides nothing.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> left_out;
  std::uint64_t scanned_end = 0;
  {
    std::shared_lock w(writer_mutex_);
    const std::int64_t committed = writer_->header.updated_at;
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
    // The list's pages are faulted in beside the scan, not by the thread that fills it. Should the
    // list outgrow its room, the populate runs over freed memory, whose bytes it does not change.
    std::jthread populating([at = slots.data(), bytes = slots.capacity() * sizeof(ScannedSlot)] {
      util::populate(at, bytes);
    });
    scanner->walk(
        [&](const EntryRef& e) {
          newest = std::max(newest, e.timestamp);
          scanned_end = std::max(scanned_end, saturating_add(e.offset, e.total_length));
          if (e.timestamp > committed && e.type != EntryType::Chunk && e.type != EntryType::Void) {
            left_out.emplace_back(e.offset, e.total_length);
            return;
          }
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
  if (!left_out.empty()) {
    engine_log()->warn("Leaving out {} entries written after the last commit: the stores and deletions they belong "
                       "to were never acknowledged",
                       left_out.size());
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
  // Entries left out stay inside the log (void entries go over them below): the new hot tail goes
  // behind every entry scanned.
  const std::uint64_t wal_end = std::max(append_position, scanned_end);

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
  auto rw = options_.io->open(path_, OpenMode::ReadWrite);
  if (!rw) return fail(std::move(rw.error()));
  std::unique_ptr<DiskKVStore> fresh =
      DiskKVStore::create_rebuilt(std::move(*rw), hash_algorithm_, kv_offset, stage, hot_offset);
  auto partition = storage_engine::partition_scanned_entries(
      slots, hash_algorithm_, deletions, fresh->bucket_count(),
      [&store = *fresh](ByteView key) { return store.bucket_of(key); });
  if (!partition) return fail(std::move(partition.error()));
  deletions = std::vector<DeletionReplay>();
  const std::uint64_t m = partition->winner_count;
  if (auto r = fresh->lay_out_rebuilt(slots, *partition); !r) return fail(std::move(r.error()));
  storage_engine::RebuiltSlots rebuilt{std::move(slots), std::move(partition->state)};
  *partition = SlotPartition{};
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
    // Entries written after the header last reached the disk carry later times than it: the next
    // entry must be stamped after every one of them, or it would lose to them at the next rebuild.
    if (newest > h.updated_at) {
      engine_log()->info("Entry clock raised from {} to {}, the newest entry in the log", h.updated_at, newest);
      h.updated_at = newest;
    }
    writer_->append_position = wal_end;
    engine_log()->debug(
        "rebuild_kv: updating file header kv_block_offset={} kv_block_length={} hot_tail_offset={} kv_block_stage={} "
        "entry_count={}",
        h.kv_block_offset, h.kv_block_length, h.hot_tail_offset, h.kv_block_stage, h.entry_count);
    // The entries left out become void entries before the header: once it raises the entry clock
    // past them, the next rebuild would no longer know them for unacknowledged.
    for (const auto& [offset, length] : left_out) {
      if (auto r = writer_->write_void(offset, length, *options_.clock); !r) return fail(std::move(r.error()));
    }
    if (auto r = writer_->write_header(h, false); !r) return fail(std::move(r.error()));
    publish_log_bounds();
  }
  const auto elapsed = std::chrono::duration<double>(options_.clock->monotonic() - started).count();
  engine_log()->info("KV rebuild complete: {} entries indexed in {:.2f}s", m, elapsed);
  return rebuilt;
}

Result<void> StorageEngine::recover_voids_gap_scan(const storage_engine::RebuiltSlots* rebuilt) {
  std::uint64_t wal_start = 0, wal_end = 0;
  {
    std::shared_lock w(writer_mutex_);
    wal_start = writer_->wal_start();
    wal_end = writer_->append_position;
  }
  recovery::GapScanResult found;
  if (rebuilt) {
    found = recovery::gap_scan(*rebuilt, wal_start, wal_end);
  } else {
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
    found = recovery::gap_scan(std::move(live), wal_start, wal_end);
  }
  for (const auto& [offset, length] : found.outside) {
    engine_log()->warn(
        "Skipping live KV entry outside current WAL region during void gap-scan offset={} total_length={} "
        "wal_start={} wal_end={}",
        offset, length, wal_start, wal_end);
  }
  // The gaps hold stale entries of any size, not void entries: they are laid as chains before
  // they are handed out, or a fill would leave a walk facing the stale bytes behind its chunk.
  // A gap the scan found laid already (a void entry at each piece of its chain) is not read again.
  std::vector<Void> laid, to_lay;
  {
    std::unique_lock w(writer_mutex_);
    const std::size_t hs = writer_->header_size();
    std::size_t next = 0;  // into the rebuild's slots, which come in log order
    const bool ordered = rebuilt && std::is_sorted(rebuilt->slots.begin(), rebuilt->slots.end(),
                                                   [](const ScannedSlot& a, const ScannedSlot& b) { return a.offset < b.offset; });
    auto chain_scanned = [&](const Void& gap) {
      if (!ordered) return false;
      const auto& slots = rebuilt->slots;
      const std::uint64_t end = gap.offset + gap.size;
      while (next < slots.size() && slots[next].offset < gap.offset) ++next;
      for (std::uint64_t at = gap.offset; at < end;) {
        const std::uint64_t piece = void_piece_end(at, end, hs) - at;
        if (next >= slots.size() || slots[next].offset != at || slots[next].length != piece ||
            slots[next].value_length != piece - hs || slots[next].kind != kv_kind_of(EntryType::Void) ||
            slots[next].key.size() != 0)
          return false;
        at += piece;
        ++next;
      }
      return true;
    };
    for (const Void& gap : found.voids) {
      if (gap.size < hs) continue;
      laid.push_back(gap);
      if (!chain_scanned(gap)) to_lay.push_back(gap);
    }
    if (auto r = writer_->lay_free_regions(to_lay, *options_.clock); !r) {
      engine_log()->warn("Could not lay the gaps as free space; none is reused: {}", r.error().to_string());
      laid.clear();
    }
  }
  std::unique_lock v(void_mutex_);
  voids_->replace(laid);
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
    auto rebuilt = rebuild_kv();
    if (!rebuilt) return fail(std::move(rebuilt.error()));
    if (auto r = recover_voids_gap_scan(&*rebuilt); !r) return r;
  }
  restore_pending_voids();
  return {};
}

}  // namespace ymradb::engine
