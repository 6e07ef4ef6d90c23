/*
 * Maps entry hashes to log positions through fixed-size bucket pages on disk, with recent slots
 * held in a hot buffer in memory. An insert goes into the hot buffer and into a copy-on-write
 * table of buckets, whose root each published snapshot shares with its readers. Flushes merge the
 * hot slots into their pages and leave what did not fit in the hot tail at hot_tail_offset_. A
 * full page moves the block to the next stage, in place or through finalize_expansion. While the
 * table's size differs from bucket_count_ the store is mid-growth, and the table must not be taken
 * for the pages.
 */
#include "ymradb/storage/disk_kv_store.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "ymradb/storage/file_header.h"
#include "ymradb/storage/kv_stages.h"
#include "ymradb/util/log.h"
#include "ymradb/util/metrics.h"
#include "ymradb/util/parallel.h"

namespace ymradb::engine {

namespace {

const std::shared_ptr<spdlog::logger>& kvlog() {
  static auto l = log::get("ymradb::engine::disk_kv_store");
  return l;
}

// One shared object stands for an empty page, so open and rebuild_table can recognise an untouched
// bucket by comparing pointers.
const std::shared_ptr<const PageSlots>& empty_page() {
  static const auto p = std::make_shared<const PageSlots>();
  return p;
}

const std::shared_ptr<const BucketNode>& empty_node() {
  static const auto n = std::make_shared<const BucketNode>(BucketNode{empty_page(), {}});
  return n;
}

// The slot for `hash` in a bucket node's hot list, or null.
const KVEntry* find_hot(const BucketNode& node, ByteView hash) {
  for (const auto& e : node.hot) {
    if (e.hash.equals(hash)) return &e;
  }
  return nullptr;
}

// Zeros are written in pieces of this size, so clearing a large block does not need a buffer as
// large as the block.
constexpr std::uint64_t kZeroChunk = 65536;

}  // namespace

// --- BucketTable --------------------------------------------------------------------------------

BucketTable::BucketTable(std::uint64_t n) : n_(n), depth_(1) {
  while (depth_ < 16 && (std::uint64_t{1} << (kBits * depth_)) < n) ++depth_;
  // Every bucket shares one empty node, and each level shares one all-empty inner node.
  std::shared_ptr<const void> level = empty_node();
  // Built from the leaves up, with all kids of a level pointing at the same node below, so a new
  // table costs depth_ inner nodes however many buckets it has.
  for (unsigned d = 0; d < depth_; ++d) {
    auto inner = std::make_shared<Inner>();
    inner->kids.fill(level);
    level = std::move(inner);
  }
  root_ = std::move(level);
}

// Walks from the root, taking kBits of the bucket number per level, highest first. With a depth of
// 2 the root is indexed by b >> kBits and the next node by the low bits. Only the level tells
// whether a pointer leads to an inner node or a bucket node, so depth_ must match the tree. The
// range is not checked here: callers keep b below size().
const BucketNode& BucketTable::at(std::uint64_t b) const {
  const void* p = root_.get();
  for (unsigned level = depth_; level-- > 0;) {
    const auto* inner = static_cast<const Inner*>(p);
    p = inner->kids[(b >> (kBits * level)) & (kFan - 1)].get();
  }
  return *static_cast<const BucketNode*>(p);
}

// Copies the inner nodes on the path to one bucket and shares the rest. Nodes already reachable
// are not modified, so a snapshot holding the old root goes on seeing the old buckets.
std::shared_ptr<const void> BucketTable::set_rec(const std::shared_ptr<const void>& at, unsigned level,
                                                 std::uint64_t b, std::shared_ptr<const BucketNode> node) const {
  auto copy = std::make_shared<Inner>(*static_cast<const Inner*>(at.get()));
  auto& kid = copy->kids[(b >> (kBits * level)) & (kFan - 1)];
  if (level == 0) {
    kid = std::move(node);
  } else {
    kid = set_rec(kid, level - 1, b, std::move(node));
  }
  return copy;
}

// Groups neighbouring updates that share a digit and descends once per group. With updates in
// bucket order each touched inner node is copied once, however many buckets change below it; out
// of order the result is the same, but nodes are copied again.
std::shared_ptr<const void> BucketTable::set_many_rec(const std::shared_ptr<const void>& at, unsigned level,
                                                      Update* first, Update* last) const {
  auto copy = std::make_shared<Inner>(*static_cast<const Inner*>(at.get()));
  const auto digit = [&](const Update* u) { return (u->first >> (kBits * level)) & (kFan - 1); };
  for (Update* it = first; it != last;) {
    const std::uint64_t idx = digit(it);
    Update* end = it;
    while (end != last && digit(end) == idx) ++end;
    if (level == 0) {
      // When a bucket occurs more than once in the group, its last update wins.
      copy->kids[idx] = std::move((end - 1)->second);
    } else {
      copy->kids[idx] = set_many_rec(copy->kids[idx], level - 1, it, end);
    }
    it = end;
  }
  return copy;
}

void BucketTable::set_many(std::vector<Update> updates) {
  // Lookups mask each digit, so a bucket number beyond the tree's reach would land on another
  // bucket; such updates are dropped first.
  std::erase_if(updates, [&](const Update& u) { return u.first >= n_; });
  if (updates.empty()) return;
  root_ = set_many_rec(root_, depth_ - 1, updates.data(), updates.data() + updates.size());
}

void BucketTable::set(std::uint64_t b, std::shared_ptr<const BucketNode> node) {
  if (b >= n_) return;
  root_ = set_rec(root_, depth_ - 1, b, std::move(node));
}

// --- KVSnapshot ---------------------------------------------------------------------------------

std::uint64_t KVSnapshot::bucket_of(ByteView hash) const { return kv_pages::bucket_of(hash, bucket_count); }

// Visits the live slots bucket by bucket, page slots before hot ones. Bit k of `wanted` asks for
// kind k: kinds 1 and 3 make 0b1010, or 10. A hot slot hides the page slot of the same hash even
// when the hot one is marked deleted or is of another kind, so an entry deleted since the last
// page write is not reported.
template <typename F>
void KVSnapshot::for_each_live(std::uint16_t wanted, F&& f) const {
  auto asked = [wanted](const KVEntry& e) { return !e.deleted() && (wanted >> e.kv_kind() & 1) != 0; };
  table.for_each([&](std::uint64_t, const BucketNode& node) {
    const auto& slots = node.page->slots;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const KVEntry& e = slots[i];
      if (!asked(e)) continue;
      if (find_hot(node, e.hash.view())) continue;  // the hot buffer overrides the page
      bool later = false;                            // a later slot of the same hash wins
      for (std::size_t j = i + 1; j < slots.size() && !later; ++j) later = slots[j].hash == e.hash;
      if (!later) f(e);
    }
    for (const auto& e : node.hot)
      if (asked(e)) f(e);
  });
}

std::vector<KVEntry> KVSnapshot::entries_of_kind(std::uint8_t kv_kind) const {
  std::vector<KVEntry> out;
  for_each_live(static_cast<std::uint16_t>(1u << (kv_kind & 0x0F)), [&](const KVEntry& e) { out.push_back(e); });
  return out;
}

// Counts the kinds in a single pass over the table. The mask has sixteen bits, so a kind of 16 or
// more is ignored, and the count of a kind that was not asked for stays 0. entries_of_kind instead
// keeps the low four bits of its argument, so 0x12 there means kind 2.
std::array<std::uint64_t, 16> KVSnapshot::live_counts(std::initializer_list<std::uint8_t> kv_kinds) const {
  std::uint16_t wanted = 0;
  for (const std::uint8_t k : kv_kinds)
    if (k < 16) wanted |= static_cast<std::uint16_t>(1u << k);
  std::array<std::uint64_t, 16> out{};
  for_each_live(wanted, [&](const KVEntry& e) { ++out[e.kv_kind()]; });
  return out;
}

// --- Construction -------------------------------------------------------------------------------

DiskKVStore::DiskKVStore(std::unique_ptr<FileHandle> file, std::uint16_t hash_algorithm,
                         std::uint64_t kv_block_offset, std::uint64_t stage)
    : file_(std::move(file)),
      hash_algorithm_(hash_algorithm),
      h_(digest_length(hash_algorithm)),
      p_(page_size(digest_length(hash_algorithm))),
      kv_block_offset_(kv_block_offset),
      cell_(std::make_shared<SnapshotCell>()) {
  // The stage is clamped to the maximum and set first, because the block length, the published
  // bucket count and the size of the table below all follow from it.
  set_stage(std::min<std::uint64_t>(stage, kv_stages::kMaxStage));
  kv_block_length_ = kv_stages::block_size(stage_);
  published_bucket_count_ = bucket_count_;
  table_ = BucketTable(bucket_count_);
}

// Changes the bucket count but leaves the table alone. Until the table is rebuilt the two sizes
// differ, and that difference is what other methods test to detect a growth under way.
void DiskKVStore::set_stage(std::uint64_t stage) {
  stage_ = stage;
  bucket_count_ = kv_stages::stage_params(stage, p_).bucket_count;
}

Result<std::unique_ptr<DiskKVStore>> DiskKVStore::create(std::unique_ptr<FileHandle> file, std::uint16_t hash_algorithm,
                                                         std::uint64_t kv_block_offset, std::uint64_t stage,
                                                         std::uint64_t hot_tail_offset) {
  std::unique_ptr<DiskKVStore> s(new DiskKVStore(std::move(file), hash_algorithm, kv_block_offset, stage));
  s->hot_tail_offset_ = hot_tail_offset;
  kvlog()->debug(
      "DiskKVStore::create kv_block_offset={} kv_block_length={} hot_tail_offset={} stage={} bucket_count={} psize={} "
      "pages_bytes={} max_entries={}",
      kv_block_offset, s->kv_block_length_, hot_tail_offset, s->stage_, s->bucket_count_, s->p_,
      s->bucket_count_ * s->p_, s->bucket_count_ * kSlotsPerPage);
  // The pages are on disk and synced before the first snapshot is published. Neither a hot tail
  // nor a file header is written here.
  if (auto r = s->write_zero_pages(s->bucket_count_, 0); !r) return fail(std::move(r.error()));
  s->publish_snapshot();
  return s;
}

// Zeroes the block from its start, in chunks of 64 KiB or one page if that is larger, then syncs
// once. With pages below 64 KiB, a total of 100000 bytes goes out as writes of 65536 and 34464.
Result<void> DiskKVStore::write_zero_pages(std::uint64_t count, std::uint64_t extra_zero_bytes) {
  const std::uint64_t total = count * p_ + extra_zero_bytes;
  const Bytes zeros(std::min(total, std::max<std::uint64_t>(kZeroChunk, p_)), 0);
  for (std::uint64_t done = 0; done < total;) {
    const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), total - done);
    if (auto r = file_->write_all_at(kv_block_offset_ + done, ByteView(zeros.data(), n)); !r) return r;
    done += n;
  }
  return file_->sync();
}

// Loads the hot slots, then the pages, checks both against the end of the log and the free
// regions, and builds the table last, once the masks are known. With load_pages false the pages
// are not looked at and the table takes each for empty, so reload_pages has to run before lookups
// or merges rely on it.
Result<std::unique_ptr<DiskKVStore>> DiskKVStore::open(std::unique_ptr<FileHandle> file, std::uint16_t hash_algorithm,
                                                       std::uint64_t kv_block_offset, std::uint64_t stage,
                                                       std::uint64_t hot_tail_offset, std::vector<KVEntry> hot_writes,
                                                       std::vector<Void> voids, std::uint8_t kv_format_version,
                                                       bool load_pages) {
  if (kv_format_version != 1) return fail(EngineError::invalid_entry_version(kv_format_version));
  std::unique_ptr<DiskKVStore> s(new DiskKVStore(std::move(file), hash_algorithm, kv_block_offset, stage));
  s->hot_tail_offset_ = hot_tail_offset;
  kvlog()->debug(
      "DiskKVStore::open kv_block_offset={} kv_block_length={} hot_tail_offset={} stage={} bucket_count={} "
      "hot_entry_count={}",
      kv_block_offset, s->kv_block_length_, hot_tail_offset, s->stage_, s->bucket_count_, hot_writes.size());

  // Load every page, counting the slots their headers announce: runs of pages on the workers, each
  // run's outcome taken in bucket order (its first failed read ends the open).
  for (auto& w : hot_writes) s->hot_buffer_[w.hash] = w;
  // Taken before the masks below join the hot buffer: they hide slots and must not be counted as
  // entries.
  const std::uint64_t w_count = s->hot_buffer_.size();
  // The sum saturates, so an offset and length that overflow count as past the end instead of
  // wrapping round to a small number.
  const auto past_end = [&](const KVEntry& e) { return saturating_add(e.offset, e.length) > hot_tail_offset; };
  std::vector<std::shared_ptr<const PageSlots>> pages;
  if (load_pages) pages.assign(s->bucket_count_, empty_page());
  std::uint64_t announced = 0;
  bool beyond = std::any_of(s->hot_buffer_.begin(), s->hot_buffer_.end(), [&](const auto& kv) { return past_end(kv.second); });
  const std::uint64_t per_read = std::max<std::uint64_t>(1, (4u << 20) / s->p_);
  struct Run {
    std::optional<EngineError> error;
    std::vector<std::pair<std::uint64_t, std::string>> bad_pages;
    std::uint64_t announced = 0;
    bool beyond = false;
  };
  // Rounded up so that a short last run is included: 10 buckets read 4 at a time give 3 runs, the
  // last of 2 pages.
  std::vector<Run> runs(load_pages ? (s->bucket_count_ + per_read - 1) / per_read : 0);
  const unsigned workers = util::worker_count();
  std::vector<Bytes> buffers(workers);
  // A worker touches only the outcome of its own run, the pages of that run and its own buffer, so
  // no lock is needed. Logging and dirty_ wait for the loop after it, which runs on the calling
  // thread.
  util::parallel_for(runs.size(), workers, [&](std::size_t r, unsigned worker) {
    const std::uint64_t b = r * per_read, n = std::min(per_read, s->bucket_count_ - b);
    Bytes& buf = buffers[worker];
    buf.resize(n * s->p_);
    Run& run = runs[r];
    if (auto read = s->file_->read_exact_at(s->page_offset(b), buf); !read) {
      run.error = std::move(read.error());
      return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      ByteView page(buf.data() + i * s->p_, s->p_);
      // Counted from the page header before the page is parsed, so a page that fails to parse but
      // still has its magic adds its announced slots to the entry count.
      if (get_u32(page.data()) == kPageMagic) run.announced += get_u16(page.data() + 8);
      auto parsed = KVPage::parse(page, s->h_);
      if (!parsed) {
        run.bad_pages.emplace_back(b + i, parsed.error().to_string());
        // Marked as not ok instead of empty: lookups find nothing in it, and the next merge into
        // this bucket goes back to the file.
        pages[b + i] = std::make_shared<const PageSlots>(PageSlots{false, {}});
      } else if (parsed->empty()) {
        pages[b + i] = empty_page();
      } else {
        run.beyond = run.beyond || std::any_of(parsed->begin(), parsed->end(), past_end);
        pages[b + i] = std::make_shared<const PageSlots>(PageSlots{true, std::move(*parsed)});
      }
    }
  });
  for (Run& run : runs) {
    for (const auto& [bucket, error] : run.bad_pages) {
      kvlog()->warn("KV bucket page failed CRC on open — triggering dirty startup bucket={} error={}", bucket, error);
      s->dirty_ = true;
    }
    if (run.error) return fail(std::move(*run.error));
    announced += run.announced;
    beyond = beyond || run.beyond;
  }

  // A slot naming bytes past the log's end was written after the header: the pages reached the
  // disk, the entries they name perhaps not. Only a rebuild from the log can tell.
  if (beyond && hot_tail_offset != 0) {
    kvlog()->warn("KV index names entries past the end of the log — triggering dirty startup hot_tail_offset={}",
                  hot_tail_offset);
    s->dirty_ = true;
  }

  // Slots whose log region overlaps a free region are stale: mask them as deleted. The overlaps
  // are found on the workers; the masks are filed in page order.
  std::uint64_t masked = 0;
  if (!voids.empty() && !pages.empty()) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const auto& v : voids) spans.emplace_back(v.offset, saturating_add(v.offset, v.size));
    std::sort(spans.begin(), spans.end());
    // The largest end among the voids up to each one, in order of their start. With voids [100,
    // 200) and [120, 130) and a slot at [150, 160), the nearest void to the left ends at 130 and
    // misses the slot, but the running maximum of 200 shows that an earlier one covers it.
    std::vector<std::uint64_t> max_end(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) max_end[i] = std::max(i ? max_end[i - 1] : 0, spans[i].second);
    std::vector<std::vector<const KVEntry*>> stale(runs.size());
    util::parallel_for(runs.size(), workers, [&](std::size_t r) {
      const std::uint64_t b0 = r * per_read, b1 = std::min(s->bucket_count_, b0 + per_read);
      for (std::uint64_t b = b0; b < b1; ++b) {
        if (!pages[b]->ok) continue;
        for (const auto& e : pages[b]->slots) {
          const std::uint64_t start = e.offset, end = saturating_add(e.offset, e.length);
          // Voids starting before the slot's end overlap it when any of them ends after its start.
          auto it = std::lower_bound(spans.begin(), spans.end(), std::pair{end, std::uint64_t{0}});
          // The number of voids that start before the slot's end. The pair with 0 sorts ahead of a
          // void starting exactly there, so a void that merely touches the end of the slot does
          // not count.
          const std::size_t k = static_cast<std::size_t>(it - spans.begin());
          if (k > 0 && max_end[k - 1] > start) stale[r].push_back(&e);
        }
      }
    });
    for (const auto& run : stale) {
      for (const KVEntry* e : run) {
        // A hot slot already overrides the page's and may name a newer place in the log, so it
        // must not be replaced by a mask. The test also keeps a hash from being masked twice.
        if (s->hot_buffer_.contains(e->hash)) continue;
        KVEntry m = *e;
        m.kind |= kDeletedFlag;
        s->hot_buffer_[m.hash] = m;
        ++masked;
      }
    }
  }
  // With 100 slots announced, 3 masked and 5 hot the count is 102. The announced number comes from
  // page headers, so the subtraction stops at 0 instead of wrapping.
  s->entry_count_ = (announced > masked ? announced - masked : 0) + w_count;
  s->pending_voids_ = std::move(voids);

  // Build the read view: pages plus the hot slots of each bucket, filed into the table in one pass
  // (without pages, only the buckets of hot slots).
  std::vector<std::pair<std::uint64_t, KVEntry>> hot;
  hot.reserve(s->hot_buffer_.size());
  for (const auto& [hash, e] : s->hot_buffer_) hot.emplace_back(s->bucket_of(hash.view()), e);
  std::stable_sort(hot.begin(), hot.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BucketTable::Update> updates;
  std::size_t k = 0;
  // Takes the hot slots of one bucket from the sorted list and moves the cursor k past them. This
  // works only when buckets are filed in ascending order, as both loops below do. A bucket with
  // nothing in it is skipped, since the new table already points it at the empty node.
  auto file_bucket = [&](std::uint64_t b) {
    std::vector<KVEntry> hot_here;
    for (; k < hot.size() && hot[k].first == b; ++k) hot_here.push_back(std::move(hot[k].second));
    const auto& page = pages.empty() ? empty_page() : pages[b];
    if (page == empty_page() && hot_here.empty()) return;
    updates.emplace_back(b, std::make_shared<const BucketNode>(BucketNode{page, std::move(hot_here)}));
  };
  if (pages.empty()) {
    while (k < hot.size()) file_bucket(hot[k].first);
  } else {
    for (std::uint64_t b = 0; b < s->bucket_count_; ++b) file_bucket(b);
  }
  s->table_.set_many(std::move(updates));
  s->publish_snapshot();
  return s;
}

DiskKVStore::~DiskKVStore() {
  // Slots still in memory, including masks that open filed, go to their pages now. A destructor
  // cannot return an error, so a failure is only logged.
  if (hot_buffer_.empty()) return;
  if (auto r = flush(); !r) kvlog()->error("DiskKVStore: failed to flush on drop: {}", r.error().to_string());
}

// --- Lookups ------------------------------------------------------------------------------------

std::optional<KVEntry> DiskKVStore::lookup_in_page(const KVSnapshot& snap, ByteView hash, bool include_deleted) {
  const std::uint64_t b = snap.bucket_of(hash);
  // The table does no range check of its own, so the bucket is checked here. Below, a deleted slot
  // does not end the search unless deleted ones were asked for; the scan goes on to the rest of
  // the page.
  if (b >= snap.bucket_count || b >= snap.table.size()) return std::nullopt;
  const PageSlots& page = *snap.table.at(b).page;
  if (!page.ok) return std::nullopt;
  for (const auto& e : page.slots) {
    if (!e.hash.equals(hash)) continue;
    if (include_deleted || !e.deleted()) return e;
  }
  return std::nullopt;
}

// Reads nothing but the snapshot, so changes made after it was published are not seen. The hot
// slot decides alone: when it is marked deleted the answer is none, even though the page may still
// hold a live slot for the hash.
std::optional<KVEntry> DiskKVStore::get(const KVSnapshot& snap, ByteView hash) {
  const std::uint64_t b = snap.bucket_of(hash);
  if (b < snap.table.size()) {
    if (const KVEntry* e = find_hot(snap.table.at(b), hash)) {
      if (e->deleted()) return std::nullopt;
      return *e;
    }
  }
  return lookup_in_page(snap, hash, false);
}

std::optional<KVEntry> DiskKVStore::get_including_deleted(const KVSnapshot& snap, ByteView hash) {
  const std::uint64_t b = snap.bucket_of(hash);
  if (b < snap.table.size()) {
    if (const KVEntry* e = find_hot(snap.table.at(b), hash)) return *e;
  }
  return lookup_in_page(snap, hash, true);
}

// Deleted slots count as existing, so inserting a deleted hash again does not raise entry_count_:
// its slot is reused. During a growth only the hot buffer is searched.
bool DiskKVStore::slot_exists(ByteView hash) const {
  if (hot_buffer_.contains(SlotHash(hash))) return true;
  if (table_.size() != bucket_count_) return false;  // mid-growth: the table is rebuilt afterwards
  const BucketNode& node = table_.at(bucket_of(hash));
  if (find_hot(node, hash)) return true;
  for (const auto& e : node.page->slots) {
    if (e.hash.equals(hash)) return true;
  }
  return false;
}

// Looks at the writer's own state, not at a snapshot, so it also sees slots that are not published
// yet. During a growth the table cannot stand in for the pages and the one page is read from the
// file; if it cannot be read or parsed, the hash counts as not found.
std::optional<KVEntry> DiskKVStore::get_live(ByteView hash) const {
  if (auto it = hot_buffer_.find(SlotHash(hash)); it != hot_buffer_.end()) {
    if (it->second.deleted()) return std::nullopt;
    return it->second;
  }
  const std::uint64_t b = bucket_of(hash);
  std::vector<KVEntry> slots;
  if (table_.size() == bucket_count_) {
    // The table mirrors the pages as last read or written.
    const auto& mirror = table_.at(b).page->slots;
    slots.assign(mirror.begin(), mirror.end());
  } else {
    Bytes page(p_, 0);
    if (!file_->read_exact_at(page_offset(b), page)) return std::nullopt;
    auto parsed = KVPage::parse(page, h_);
    if (!parsed) return std::nullopt;
    slots = std::move(*parsed);
  }
  for (const auto& e : slots) {
    if (e.hash.equals(hash) && !e.deleted()) return e;
  }
  return std::nullopt;
}

// --- Hot buffer and table upkeep ----------------------------------------------------------------

void DiskKVStore::refile_buckets(const std::vector<PageUpdate>& pages) {
  if (table_.size() != bucket_count_) return;
  std::vector<BucketTable::Update> updates;
  updates.reserve(pages.size());
  for (const auto& [b, page] : pages) {
    std::vector<KVEntry> hot;
    // A node's hot slot survives only if its hash is still in hot_buffer_, and then in the
    // buffer's version. Callers must therefore update hot_buffer_ first; refiled earlier, slots
    // already merged into the page would stay listed as hot.
    for (const auto& e : table_.at(b).hot) {
      if (auto it = hot_buffer_.find(e.hash); it != hot_buffer_.end()) hot.push_back(it->second);
    }
    if (page->ok && page->slots.empty() && hot.empty()) {
      updates.emplace_back(b, empty_node());
    } else {
      updates.emplace_back(b, std::make_shared<const BucketNode>(BucketNode{page, std::move(hot)}));
    }
  }
  table_.set_many(std::move(updates));
}

// Keeps the hot buffer and the table in step. The bucket node is copied before the change because
// published snapshots may share the old one. During a growth only the buffer is updated, and
// rebuild_table later files its slots in the new table.
void DiskKVStore::hot_put(const KVEntry& e) {
  hot_buffer_.insert_or_assign(e.hash, e);
  if (table_.size() != bucket_count_) return;
  const std::uint64_t b = bucket_of(e.hash.view());
  const BucketNode& old = table_.at(b);
  auto node = std::make_shared<BucketNode>(old);
  bool replaced = false;
  for (auto& x : node->hot) {
    if (x.hash == e.hash) {
      x = e;
      replaced = true;
      break;
    }
  }
  if (!replaced) node->hot.push_back(e);
  table_.set(b, std::move(node));
}

// Usually this only copies the table's root and a few counts. When the bucket count has changed
// since the last snapshot, the table is first rebuilt from the file, so that readers do not get a
// table laid out for another number of buckets.
void DiskKVStore::publish_snapshot() {
  if (table_.size() != bucket_count_ || published_bucket_count_ != bucket_count_) {
    published_bucket_count_ = bucket_count_;
    rebuild_table(true);
  }
  auto snap = std::make_shared<KVSnapshot>();
  snap->table = table_;
  snap->bucket_count = bucket_count_;
  snap->entry_count = entry_count_;
  snap->hash_algorithm = hash_algorithm_;
  snap->hot_count = hot_buffer_.size();
  cell_->store(std::move(snap));
}

void DiskKVStore::rebuild_table(bool from_file) {
  table_ = BucketTable(bucket_count_);
  // The hot slots are grouped by bucket beforehand, so the buffer is walked once and not once per
  // bucket. Without from_file the new table holds these slots alone.
  std::vector<std::vector<KVEntry>> hot_by_bucket(bucket_count_);
  for (const auto& [hash, e] : hot_buffer_) hot_by_bucket[bucket_of(hash.view())].push_back(e);
  Bytes page(p_);
  for (std::uint64_t b = 0; b < bucket_count_; ++b) {
    std::shared_ptr<const PageSlots> slots = empty_page();
    if (from_file) {
      std::fill(page.begin(), page.end(), 0);
      if (file_->read_exact_at(page_offset(b), page)) {
        auto parsed = KVPage::parse(page, h_);
        if (!parsed) {
          slots = std::make_shared<const PageSlots>(PageSlots{false, {}});
        } else if (!parsed->empty()) {
          slots = std::make_shared<const PageSlots>(PageSlots{true, std::move(*parsed)});
        }
      }
    }
    if (slots == empty_page() && hot_by_bucket[b].empty()) continue;
    table_.set(b, std::make_shared<const BucketNode>(BucketNode{slots, std::move(hot_by_bucket[b])}));
  }
}

void DiskKVStore::reload_pages() {
  rebuild_table(true);
  publish_snapshot();
}

void DiskKVStore::rebuild_snapshot() {
  // Set before the reload: otherwise publish_snapshot would still see a changed bucket count and
  // read all the pages a second time.
  published_bucket_count_ = bucket_count_;
  reload_pages();
}

// --- Inserting ----------------------------------------------------------------------------------

Result<void> DiskKVStore::insert(const KVEntry& e) {
  // The existence test has to come before hot_put, after which the hash would always be found and
  // the count would never rise.
  if (!slot_exists(e.hash.view())) ++entry_count_;
  hot_put(e);
  pending_tail_writes_.push_back(e);
  // At kHotLimit pending writes the hot tail is written again, with the whole hot buffer and not
  // just the pending slots.
  if (pending_tail_writes_.size() >= kHotLimit) {
    if (auto r = flush_hot_buffer(); !r) return r;
  }
  // While a commit writes pages without the lock, its own flush keeps them in order.
  if (!page_flush_busy_ && hot_buffer_.size() >= flush_limit() + stuck_in_hot_) return flush();
  publish_snapshot();
  return {};
}

// Adds many entries without writing the hot tail, growing the block or publishing a snapshot, so
// the caller has to publish before readers see them. If a page rewrite fails, its slots are still
// in the hot buffer and a later one tries again.
void DiskKVStore::bulk_insert(const std::vector<KVEntry>& entries) {
  for (const auto& e : entries) {
    if (!slot_exists(e.hash.view())) ++entry_count_;
    hot_put(e);
    // Slots stuck behind full pages raise the limit. If the limit were 1000 and 20 slots were
    // stuck, the next rewrite would come at 1020; without the addition the stuck slots would bring
    // rewrites on too early.
    if (hot_buffer_.size() >= flush_limit() + stuck_in_hot_) {
      if (auto r = rewrite_pages(); !r) kvlog()->warn("Flush failed during bulk_insert: {}", r.error().to_string());
    }
  }
}

bool DiskKVStore::set_entry_flags(ByteView hash, std::uint8_t flags) {
  auto live = get_live(hash);
  if (!live) return false;
  // The high four bits are flags and the low four the kind, which is kept: flags 0x83 on an entry
  // of kind 0x02 give 0x82. The changed slot goes to the hot buffer only and reaches the disk with
  // the next hot tail or page write.
  live->kind = static_cast<std::uint8_t>((flags & 0xF0) | (live->kind & 0x0F));
  hot_put(*live);
  publish_snapshot();
  return true;
}

// --- Flushing -----------------------------------------------------------------------------------

Result<std::vector<DiskKVStore::PageUpdate>> DiskKVStore::merge_hot_into_pages(std::vector<KVEntry>* overflow,
                                                                               bool warn_on_reset) {
  // An ordered map, because write_pages needs its pages in ascending bucket order. The groups
  // point into hot_buffer_, so the buffer must not change before the merge is done.
  std::map<std::uint64_t, std::vector<const KVEntry*>> groups;
  for (const auto& [hash, e] : hot_buffer_) groups[bucket_of(hash.view())].push_back(&e);
  std::vector<PageUpdate> modified;
  modified.reserve(groups.size());
  // The table mirrors every page as last read or written, so pages are read from the file only
  // mid-growth or when the mirror holds one that failed to parse.
  const bool mirrored = table_.size() == bucket_count_;
  Bytes page(p_);
  for (const auto& [b, fresh] : groups) {
    const std::uint64_t at = page_offset(b);
    std::vector<KVEntry> slots;
    const PageSlots* known = mirrored ? table_.at(b).page.get() : nullptr;
    if (known && known->ok) {
      slots.assign(known->slots.begin(), known->slots.end());
    } else {
      if (auto r = file_->read_exact_at(at, page); !r) return fail(std::move(r.error()));
      if (auto parsed = KVPage::parse(page, h_); parsed) {
        slots = std::move(*parsed);
      } else {
        if (warn_on_reset) kvlog()->warn("Corrupt KV page at bucket {}: {}. Resetting.", b, parsed.error().to_string());
        if (auto r = file_->write_all_at(at, Bytes(p_, 0)); !r) return fail(std::move(r.error()));
        // The slots this page held are gone from the index. The bucket starts again with just the
        // hot slots merged below, and dirty_ records the loss as it does in open.
        dirty_ = true;
      }
    }
    merge_slots(slots, fresh, overflow);
    modified.emplace_back(b, slots.empty() ? empty_page()
                                           : std::make_shared<const PageSlots>(PageSlots{true, std::move(slots)}));
  }
  // The pages are written but not synced, and the hot buffer is untouched. Syncing and clearing
  // are left to the caller, so after an error here the slots are all still in memory.
  if (auto r = write_pages(modified); !r) return fail(std::move(r.error()));
  return modified;
}

// A fresh slot whose hash is in the page overwrites it in place, flags included, so even a full
// page accepts updates and deletions. Only a new hash can overflow. With a full page and two fresh
// slots, one known and one new, the first is updated and the second goes to `overflow`. Deleted
// slots keep their room until a growth drops them.
void DiskKVStore::merge_slots(std::vector<KVEntry>& slots, std::span<const KVEntry* const> fresh,
                              std::vector<KVEntry>* overflow) {
  for (const KVEntry* e : fresh) {
    auto same = std::find_if(slots.begin(), slots.end(), [&](const KVEntry& s) { return s.hash == e->hash; });
    if (same != slots.end()) {
      same->kind = e->kind;
      same->offset = e->offset;
      same->length = e->length;
    } else if (slots.size() >= kSlotsPerPage) {
      overflow->push_back(*e);
    } else {
      slots.push_back(*e);
    }
  }
}

// First of three steps that let a commit write pages without holding the lock: this one copies the
// hot slots and pins their pages, write_page_flush does the merging and writing, and
// finish_page_flush takes the result over. Null means there is nothing to do yet or the case is
// left to flush_before_commit.
std::unique_ptr<DiskKVStore::PageFlush> DiskKVStore::start_page_flush() {
  if (pending_expansion_ || page_flush_busy_ || hot_buffer_.size() < kCommitHotLimit + stuck_in_hot_) return nullptr;
  // Ordered syncs and pages to read from the file stay with flush_before_commit.
  if (writes_need_order() || table_.size() != bucket_count_) return nullptr;
  std::map<std::uint64_t, std::vector<KVEntry>> groups;
  for (const auto& [hash, e] : hot_buffer_) groups[bucket_of(hash.view())].push_back(e);
  auto flush = std::make_unique<PageFlush>();
  flush->buckets.reserve(groups.size());
  for (auto& [b, fresh] : groups) {
    const auto& page = table_.at(b).page;
    if (!page->ok) return nullptr;
    flush->buckets.push_back({b, page, std::move(fresh)});
  }
  // Set only once no null return can follow. From here the flag holds back other page flushes, so
  // a flush handed out must reach finish_page_flush even when its writing failed.
  page_flush_busy_ = true;
  return flush;
}

// Merges into copies, so neither the table nor the hot buffer changes here. `written` is filled in
// only after the pages are written; on an overflow or an error it stays empty, and
// finish_page_flush then leaves the slots hot.
Result<void> DiskKVStore::write_page_flush(PageFlush& flush) const {
  std::vector<PageUpdate> modified;
  modified.reserve(flush.buckets.size());
  std::vector<KVEntry> overflow;
  std::vector<const KVEntry*> fresh;
  for (const auto& bucket : flush.buckets) {
    std::vector<KVEntry> slots(bucket.page->slots.begin(), bucket.page->slots.end());
    fresh.clear();
    for (const KVEntry& e : bucket.fresh) fresh.push_back(&e);
    merge_slots(slots, fresh, &overflow);
    // A full page makes the block grow: flush_before_commit does that under the lock.
    if (!overflow.empty()) return {};
    modified.emplace_back(bucket.b, slots.empty() ? empty_page()
                                                  : std::make_shared<const PageSlots>(PageSlots{true, std::move(slots)}));
  }
  if (auto r = write_pages(modified); !r) return r;
  flush.written = std::move(modified);
  return {};
}

void DiskKVStore::finish_page_flush(const PageFlush& flush) {
  page_flush_busy_ = false;
  if (flush.written.empty()) return;
  // A slot written again meanwhile stays hot: lookups and the hot tail take it over the page's.
  for (const auto& bucket : flush.buckets) {
    for (const KVEntry& e : bucket.fresh) {
      if (auto it = hot_buffer_.find(e.hash); it != hot_buffer_.end() && it->second == e) hot_buffer_.erase(it);
    }
  }
  // write_page_flush gives up on the first overflow, so a flush that did write found room for all
  // the slots it took.
  stuck_in_hot_ = 0;
  pending_tail_writes_.clear();
  refile_buckets(flush.written);
  publish_snapshot();
}

Result<void> DiskKVStore::write_pages(const std::vector<PageUpdate>& pages) const {
  // A write costs far more than the bytes it carries, so pages a few apart go out in one write
  // with the untouched pages between them: read from the file and written back unchanged. But
  // every byte written is one the next commit's sync takes to the disk: a run carries at most
  // kBridgedPerPage untouched pages per page it changes, or a sparse flush (a large index gathers
  // one slot per eight pages) would rewrite its whole block.
  Bytes run;
  for (std::size_t i = 0; i < pages.size();) {
    const std::uint64_t first = pages[i].first;
    std::size_t j = i + 1;
    std::uint64_t carried = 0;
    while (j < pages.size()) {
      // The number of untouched pages between two changed ones: buckets 10, 12 and 13 give gaps of
      // 1 and 0. The subtraction is unsigned and relies on ascending buckets without repeats.
      const std::uint64_t gap = pages[j].first - pages[j - 1].first - 1;
      if (gap > kBridgedPages || (pages[j].first - first + 1) * p_ > kLongestPageWrite ||
          carried + gap > kBridgedPerPage * (j - i + 1)) {
        break;
      }
      carried += gap;
      ++j;
    }
    const std::uint64_t span = pages[j - 1].first - first + 1;
    run.assign(span * p_, 0);
    // Only a run with gaps is read first. Buckets 10, 12 and 13 span 4 pages with 3 changed, so
    // page 11 has to come from the file; a run without gaps is overwritten completely.
    if (span > j - i) {
      if (auto r = file_->read_exact_at(page_offset(first), run); !r) return r;
    }
    for (std::size_t k = i; k < j; ++k) {
      auto at = std::span<std::uint8_t>(run).subspan((pages[k].first - first) * p_, p_);
      std::fill(at.begin(), at.end(), 0);
      KVPage::serialize_into(at, pages[k].second->slots, h_);
    }
    if (auto r = file_->write_all_at(page_offset(first), run); !r) return r;
    i = j;
  }
  return {};
}

// Moves the hot slots into their pages, then rewrites the hot tail with what is left, growing the
// block when a page overflowed. The hot buffer is cleared only after the pages are written, and
// synced where order matters, so an error before that leaves the slots in memory.
Result<void> DiskKVStore::flush() {
  if (hot_buffer_.empty()) return {};
  const auto started = std::chrono::steady_clock::now();
  kvlog()->debug("flush: starting write_buffer_len={} bucket_count={} stage={} kv_block_offset={} kv_block_length={}",
                 hot_buffer_.size(), bucket_count_, stage_, kv_block_offset_, kv_block_length_);
  // A page may reach the disk before the entries it names, and a slot past the log's end makes an
  // open rebuild; one inside the log does not, so entries written there go first.
  if (inside_log_) {
    if (auto r = file_->sync(); !r) return r;
  }
  std::vector<KVEntry> overflow;
  auto modified = merge_hot_into_pages(&overflow, true);
  if (!modified) return fail(std::move(modified.error()));
  // The pages reach the disk before the hot tail that no longer holds their slots.
  if (writes_need_order()) {
    if (auto r = file_->sync(); !r) return r;
  }

  // Every slot is now in its page, except the overflow, which stays in the hot buffer.
  hot_buffer_.clear();
  stuck_in_hot_ = 0;
  for (const auto& e : overflow) hot_buffer_.insert_or_assign(e.hash, e);
  refile_buckets(*modified);
  kvlog()->debug("flush: pages written overflow_count={} modified_buckets={}", overflow.size(), modified->size());

  if (overflow.empty()) {
    kvlog()->debug("flush: all entries fit in pages, clearing hot tail hot_tail_offset={}", hot_tail_offset_);
    // The hot buffer is empty by now, so this writes a tail without slots and clears the pending
    // list. It does nothing when no write was pending, which is why the empty tail is also written
    // directly below.
    if (auto r = flush_hot_buffer(); !r) return r;
    drop_invalid_pending_voids("kv flush page-hot-tail update");
    HotTail tail{{}, pending_voids_};
    if (auto r = write_hot_tail(*file_, hot_tail_offset_, tail, h_); !r) {
      publish_snapshot();
      return fail(EngineError::io_other("Failed to write hot tail after page flush: " + r.error().to_string()));
    }
    publish_snapshot();
    metrics::observe("ymradb_kv_flush_duration_seconds",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return {};
  }

  publish_snapshot();
  const std::uint64_t old_stage = stage_;
  if (auto r = resize_if_needed(); !r) {
    // The block cannot grow (maximum stage or an I/O error): the overflow slots stay in the hot
    // buffer and are persisted in the hot tail, so they remain findable.
    if (auto t = write_tail_of_hot_buffer("resize-blocked hot-tail flush"); !t) {
      kvlog()->error("Failed to persist overflow slots in the hot tail: {}", t.error().to_string());
    }
    publish_snapshot();
    return r;
  }
  // The block grew in place, and only slots that still found no room are hot. Flushing again
  // merges those or grows once more; the recursion ends because the stage rises each time and has
  // a maximum.
  if (stage_ > old_stage) return flush();
  kvlog()->debug("flush: writing overflow entries to hot tail (resize blocked) overflow_count={} hot_tail_offset={}",
                 overflow.size(), hot_tail_offset_);
  // The next stage needs a larger block than the file has, so pending_expansion_ is set and the
  // stage is unchanged. Until finalize_expansion runs, the overflow slots are kept on disk by this
  // tail.
  auto r = write_tail_of_hot_buffer("resize-blocked hot-tail flush");
  publish_snapshot();
  return r;
}

// The page half of a flush, for bulk loading: it writes no hot tail and does not grow the block.
// The sync comes before the hot buffer is cleared because afterwards the merged slots exist only
// in their pages.
Result<void> DiskKVStore::rewrite_pages() {
  if (hot_buffer_.empty()) return {};
  std::vector<KVEntry> kept;
  auto modified = merge_hot_into_pages(&kept, false);
  if (!modified) return fail(std::move(modified.error()));
  if (auto r = file_->sync(); !r) return r;
  hot_buffer_.clear();
  // A slot whose page is full stays in the hot buffer until a flush can grow the block.
  for (const auto& e : kept) hot_buffer_.insert_or_assign(e.hash, e);
  stuck_in_hot_ = kept.size();
  if (!kept.empty()) {
    kvlog()->warn("KV pages full during page rewrite: {} slots kept in the hot buffer until the block grows",
                  kept.size());
  }
  refile_buckets(*modified);
  return {};
}

// Writes the complete hot buffer and the pending voids, not a difference, over the tail at
// hot_tail_offset_. With sync false the tail is written but not yet durable, and a later sync has
// to make it so.
Result<void> DiskKVStore::write_tail_of_hot_buffer(std::string_view context, bool sync) {
  // A hot tail written where a header's may lie is trusted as soon as it lands: the entries it
  // names inside the log go first.
  if (inside_log_ && hot_tail_offset_ <= header_tail_bound_) {
    if (auto r = file_->sync(); !r) return r;
  }
  drop_invalid_pending_voids(context);
  HotTail tail;
  tail.writes.reserve(hot_buffer_.size());
  for (const auto& [hash, e] : hot_buffer_) tail.writes.push_back(e);
  tail.voids = pending_voids_;
  auto end = write_hot_tail(*file_, hot_tail_offset_, tail, h_);
  if (!end) return fail(std::move(end.error()));
  // The file ends with the tail. Most often the write itself made it so: a cut to the length it
  // has would still change the inode, and wait behind any sync of the file under way.
  if (auto length = file_->length(); !length || *length != *end) {
    // Cuts off what an earlier, longer tail left behind the new one. A length that could not be
    // read is treated as different, so the cut is made then too.
    if (auto r = file_->set_length(*end); !r) return r;
  }
  if (!sync) return {};
  return file_->sync();
}

Result<void> DiskKVStore::flush_hot_buffer() {
  if (pending_tail_writes_.empty()) return {};
  if (auto r = write_tail_of_hot_buffer("hot-buffer flush", writes_need_order()); !r) return r;
  // Cleared only after the tail is written, so a failed write is tried again by the next call.
  pending_tail_writes_.clear();
  return {};
}

Result<void> DiskKVStore::flush_before_commit() {
  // Slots waiting for the block to grow stay where they are until it has.
  if (pending_expansion_ || page_flush_busy_ || hot_buffer_.size() < kCommitHotLimit + stuck_in_hot_) return {};
  return flush();
}

Result<void> DiskKVStore::force_hot_tail_flush(bool sync) {
  return write_tail_of_hot_buffer("force hot-tail flush", sync);
}

void DiskKVStore::set_pending_voids(std::vector<Void> voids) {
  pending_voids_ = std::move(voids);
  drop_invalid_pending_voids("set pending voids");
}

// Keeps only voids that lie wholly between the end of the block and the hot tail. With a block at
// 256 of length 1000 and a tail at 5000, a void at 1200 is dropped because it starts inside the
// block; one at 4990 is kept with size 10 and dropped with size 11. Empty and overflowing voids go
// as well.
void DiskKVStore::drop_invalid_pending_voids(std::string_view context) {
  const std::uint64_t wal_start = saturating_add(kv_block_offset_, kv_block_length_);
  const std::size_t before = pending_voids_.size();
  std::erase_if(pending_voids_, [&](const Void& v) {
    std::uint64_t end;
    if (v.size == 0 || __builtin_add_overflow(v.offset, std::uint64_t{v.size}, &end)) return true;
    return v.offset < wal_start || end > hot_tail_offset_;
  });
  if (const std::size_t dropped = before - pending_voids_.size(); dropped > 0) {
    kvlog()->warn(
        "Dropped invalid pending void records before hot-tail persistence context={} dropped={} wal_start={} "
        "hot_tail_offset={}",
        context, dropped, wal_start, hot_tail_offset_);
  }
}

// --- Growth -------------------------------------------------------------------------------------

Result<std::vector<KVEntry>> DiskKVStore::collect_all_entries() {
  // Gathers the live slots from the pages in the file, then lays the hot slots over them so that
  // the newest version of each hash wins. It walks the pages by the current bucket count and block
  // offset, so it must run before a growth changes either.
  std::unordered_map<SlotHash, KVEntry, SlotHashHasher> all;
  // Pages are read many at a time: one read per page made a growth cost a read per page.
  const std::uint64_t per_read = std::max<std::uint64_t>(1, kLongestPageWrite / p_);
  Bytes pages;
  for (std::uint64_t first = 0; first < bucket_count_; first += per_read) {
    const std::uint64_t n = std::min(per_read, bucket_count_ - first);
    pages.resize(n * p_);
    if (!file_->read_exact_at(page_offset(first), pages)) {
      // Short of the whole run, page by page: a page that cannot be read is skipped.
      pages.resize(p_);
      for (std::uint64_t b = first; b < first + n; ++b) {
        if (!file_->read_exact_at(page_offset(b), pages)) continue;
        auto parsed = KVPage::parse(pages, h_);
        if (!parsed) continue;
        for (auto& e : *parsed) all.insert_or_assign(e.hash, e);
      }
      continue;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      auto parsed = KVPage::parse(ByteView(pages).subspan(i * p_, p_), h_);
      if (!parsed) continue;
      for (auto& e : *parsed) all.insert_or_assign(e.hash, e);
    }
  }
  for (const auto& [hash, e] : hot_buffer_) all.insert_or_assign(hash, e);
  std::vector<KVEntry> out;
  out.reserve(all.size());
  for (auto& [hash, e] : all) {
    // Deleted slots are dropped only here, after the overlay: a deleted hot slot first has to
    // replace the live one from its page, or the entry would come back.
    if (!e.deleted()) out.push_back(std::move(e));
  }
  return out;
}

Result<void> DiskKVStore::resize_if_needed() {
  // The clamp makes `next` equal to the current stage only at the maximum, which the line below
  // reports as an error.
  const std::uint64_t next = std::min<std::uint64_t>(stage_ + 1, kv_stages::kMaxStage);
  if (next == stage_) return fail(EngineError::io_other("KV store at maximum stage — cannot resize further"));
  const std::uint64_t c = kv_stages::stage_params(next, p_).bucket_count;
  const std::uint64_t required = c * p_;
  if (kv_block_length_ < required) {
    kvlog()->info("KV block expansion needed: stage {} requires {}B, current block is {}B", next, required,
                  kv_block_length_);
    // Only the wish to grow is recorded. Room has to be made in the file first, after which
    // finalize_expansion does the work; the stage and the pages stay as they are until then.
    pending_expansion_ = next;
    return {};
  }
  // The block on disk already has room for the next stage: rebuild the pages in place.
  auto entries = collect_all_entries();
  if (!entries) return fail(std::move(entries.error()));
  // The entries were collected under the old bucket count. From here on bucket_of spreads them
  // over the new one, and the hot buffer can be emptied because `entries` already includes its
  // live slots.
  set_stage(next);
  entry_count_ = 0;
  hot_buffer_.clear();
  stuck_in_hot_ = 0;
  if (auto r = lay_out_block(*entries, 0); !r) return r;
  entry_count_ = entries->size();
  rebuild_snapshot();
  return {};
}

// Writes the block from its start for the current bucket_count_, so the caller sets the new stage
// and empties the hot buffer first. Entries that find their page full are put into the hot buffer
// and counted as stuck.
Result<void> DiskKVStore::lay_out_block(const std::vector<KVEntry>& entries, std::uint64_t extra_zero_bytes) {
  // Every page is written once, in order, and synced once: a growth costs one pass over the block.
  std::vector<std::vector<const KVEntry*>> by_bucket(bucket_count_);
  for (const auto& e : entries) by_bucket[bucket_of(e.hash.view())].push_back(&e);
  constexpr std::uint64_t kChunk = 4u << 20;
  Bytes buf;
  // The buffer is written out once it reaches kChunk, so it runs over by less than one page and
  // does not have to be reallocated.
  buf.reserve(kChunk + p_);
  std::uint64_t at = kv_block_offset_;
  std::size_t kept = 0;
  std::vector<KVEntry> slots;
  for (std::uint64_t b = 0; b < bucket_count_; ++b) {
    const auto& group = by_bucket[b];
    if (group.empty()) {
      buf.resize(buf.size() + p_, 0);
    } else {
      slots.clear();
      for (const KVEntry* e : group) {
        if (slots.size() < kSlotsPerPage) {
          slots.push_back(*e);
        } else {
          // No room in this page: the slot waits in the hot buffer for the next growth.
          hot_buffer_.insert_or_assign(e->hash, *e);
          ++kept;
        }
      }
      const Bytes page = KVPage::serialize(slots, h_);
      buf.insert(buf.end(), page.begin(), page.end());
    }
    // The second condition writes the last, usually shorter chunk after the final bucket.
    if (buf.size() >= kChunk || b + 1 == bucket_count_) {
      if (auto r = file_->write_all_at(at, buf); !r) return r;
      at += buf.size();
      buf.clear();
    }
  }
  if (extra_zero_bytes > 0) {
    // By now `at` stands at the end of the last page; these zeros fill the rest of the block,
    // which is too short for another page.
    const Bytes zeros(std::min<std::uint64_t>(extra_zero_bytes, kZeroChunk), 0);
    for (std::uint64_t done = 0; done < extra_zero_bytes;) {
      const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), extra_zero_bytes - done);
      if (auto r = file_->write_all_at(at + done, ByteView(zeros.data(), n)); !r) return r;
      done += n;
    }
  }
  stuck_in_hot_ = kept;
  if (kept > 0) kvlog()->warn("KV pages full while laying out the block: {} slots kept in the hot buffer", kept);
  return file_->sync();
}

// Completes a growth for which the block's new room already exists. It takes over stage t, the hot
// tail offset h and the new voids, shifts slots that name log offsets in [a, b) by d, and writes
// the pages, then the hot tail, then the header.
Result<void> DiskKVStore::finalize_expansion(std::uint64_t t, std::uint64_t a, std::uint64_t b, std::uint64_t d,
                                             std::uint64_t h, std::vector<Void> new_voids) {
  const std::uint64_t block = kv_stages::block_size(t);
  // Rounded down: a block of 10000 bytes with 3000-byte pages has 3 buckets, and lay_out_block
  // zeroes the remaining 1000 bytes.
  const std::uint64_t c = block / p_;
  auto entries = collect_all_entries();
  if (!entries) return fail(std::move(entries.error()));

  kv_block_length_ = block;
  stage_ = t;
  bucket_count_ = c;
  hot_tail_offset_ = h;
  entry_count_ = 0;
  pending_voids_ = std::move(new_voids);
  hot_buffer_.clear();
  pending_tail_writes_.clear();
  stuck_in_hot_ = 0;

  for (auto& e : *entries) {
    // With a = 1000, b = 1500 and d = 8000, a slot at 1200 moves to 9200, while one at 1500 stays
    // because the range excludes its end.
    if (e.offset >= a && e.offset < b) e.offset += d;
  }
  if (auto r = lay_out_block(*entries, block - c * p_); !r) {
    // The pages are half written: keep every slot in the hot buffer so that none is lost.
    for (const auto& e : *entries) hot_buffer_.insert_or_assign(e.hash, e);
    // Counting all slots as stuck raises the flush limits by as much, so the next insert does not
    // start a page flush at once.
    stuck_in_hot_ = hot_buffer_.size();
    entry_count_ = entries->size();
    rebuild_snapshot();
    return r;
  }
  entry_count_ = entries->size();

  // From here the pages hold the grown layout: whatever fails below, readers must see it.
  auto finish = [&]() -> Result<void> {
    // Slots a full page could not take are kept in the hot buffer and so in this hot tail.
    if (auto r = write_tail_of_hot_buffer("finalize expansion hot-tail clear"); !r) return r;
    // The tail must be durable before the header that names its offset and clears the expansion
    // mark. In the other order a crash could leave a header pointing at a tail that never reached
    // the disk.
    if (auto r = file_->sync(); !r) return r;
    // The header is read back and only the fields of the growth are changed, so the others keep
    // their stored values.
    auto hdr = FileHeader::read_from(*file_);
    if (!hdr) return fail(std::move(hdr.error()));
    auto& [header, slot] = *hdr;
    header.kv_block_length = block;
    header.kv_block_stage = static_cast<std::uint8_t>(t);
    header.kv_pending_stage = 0;
    header.hot_tail_offset = h;
    header.kv_expansion_in_progress = 0;
    if (auto r = FileHeader::write_to(*file_, header, slot); !r) return r;
    return file_->sync();
  };
  auto done = finish();
  rebuild_snapshot();
  if (!done) return done;
  // Reset only when the header is written and synced; after an error the request to grow remains.
  pending_expansion_.reset();
  kvlog()->info("KV block expansion finalized target_stage={} new_bucket_count={} new_block_size={} new_pages_size={}",
                t, c, block, c * p_);
  return {};
}

}  // namespace ymradb::engine
