/*
 * Writes a file of entries laid end to end, along with its header and the void entries that let a
 * walk step over freed space. An append goes through encode_head, which checks, hashes and stamps
 * it, and then to the file in one write; append_position and the entry count move after that write
 * succeeds. Freed regions become chains of void pieces broken at multiples of kVoidPiece, so a
 * later fill can rewrite just the piece it cuts. Header writes alternate between two slots.
 * VoidRegistry tracks free regions in memory, by offset and by size, and never touches the file.
 */
#include "ymradb/storage/append_writer.h"

#include <algorithm>

#include <fmt/format.h>

namespace ymradb::engine {

// The read handle is opened after the initial header is written, so it finds an existing file with
// a header in it. The writer takes both handles last: an error on the way returns no half-built
// writer.
Result<std::unique_ptr<AppendWriter>> AppendWriter::create(FileIo& io, const std::filesystem::path& path,
                                                           const util::Clock& clock) {
  auto file = io.open(path, OpenMode::ReadWrite);
  if (!file) return fail(std::move(file.error()));
  auto w = std::make_unique<AppendWriter>();
  w->path = path;
  w->header = FileHeader::make_new(kHashBlake3, clock.now_ms());
  if (auto r = FileHeader::write_initial(**file, w->header); !r) return fail(std::move(r.error()));
  auto rd = io.open(path, OpenMode::Read);
  if (!rd) return fail(std::move(rd.error()));
  w->file = std::move(*file);
  w->read_file = std::move(*rd);
  w->header_slot = 0;
  w->append_position = 512;
  w->header_tail_bound = w->header.hot_tail_offset;
  return w;
}

Result<std::unique_ptr<AppendWriter>> AppendWriter::open(FileIo& io, const std::filesystem::path& path) {
  auto file = io.open(path, OpenMode::ReadWrite);
  if (!file) return fail(std::move(file.error()));
  auto hdr = FileHeader::read_from(**file);
  if (!hdr) return fail(std::move(hdr.error()));
  auto rd = io.open(path, OpenMode::Read);
  if (!rd) return fail(std::move(rd.error()));
  auto len = (*file)->length();
  if (!len) return fail(std::move(len.error()));
  auto w = std::make_unique<AppendWriter>();
  w->path = path;
  w->header = std::move(hdr->first);
  w->header_slot = hdr->second;
  w->file = std::move(*file);
  w->read_file = std::move(*rd);
  // Appends continue at the physical end of the file, not at the tail offset named by the header,
  // so bytes written after the last header update are not overwritten.
  w->append_position = *len;
  w->header_tail_bound = std::max(w->header.hot_tail_offset, *len);
  return w;
}

// A key or value of exactly kMaxKeyOrValue bytes passes; one byte more is refused.
Result<void> check_entry_sizes(ByteView key, ByteView value) {
  if (key.size() > kMaxKeyOrValue) {
    return fail(EngineError::invalid_input(
        fmt::format("key length {} exceeds maximum {} bytes", key.size(), kMaxKeyOrValue)));
  }
  if (value.size() > kMaxKeyOrValue) {
    return fail(EngineError::invalid_input(
        fmt::format("value length {} exceeds maximum {} bytes", value.size(), kMaxKeyOrValue)));
  }
  return {};
}

// Builds the serialized header of an entry and returns the entry's full length on disk. All checks
// come before next_stamp, so a refused entry leaves updated_at alone. A hash passed in is stored
// as given, without comparing it with the key and value.
Result<std::uint32_t> AppendWriter::encode_head(EntryType type, ByteView key, ByteView value, std::uint8_t flags,
                                                std::uint8_t compression, const util::Clock& clock, Bytes& out,
                                                std::uint32_t fill_to, const Bytes* entry_hash) {
  if (header.hash_algorithm != kHashBlake3) return fail(EngineError::invalid_hash_algorithm(header.hash_algorithm));
  if (auto r = check_entry_sizes(key, value); !r) return fail(std::move(r.error()));
  auto hash = entry_hash ? Result<Bytes>(*entry_hash) : compute_entry_hash(type, key, value, header.hash_algorithm);
  if (!hash) return fail(std::move(hash.error()));
  const std::size_t hs = header_size();
  // fill_to stretches an entry over a slot slightly larger than it needs. If header, key and value
  // take 300 bytes and fill_to is 340, the total is 340 and write_entry adds 40 zero bytes; with
  // fill_to 0 the total stays 300. The hash does not cover this padding.
  const std::uint32_t total = std::max(static_cast<std::uint32_t>(hs + key.size() + value.size()), fill_to);

  const std::int64_t ts = next_stamp(clock);

  EntryHeader eh;
  eh.entry_type = type;
  eh.flags = flags;
  eh.hash_algorithm = header.hash_algorithm;
  eh.compression = compression;
  eh.key_length = static_cast<std::uint32_t>(key.size());
  eh.value_length = static_cast<std::uint32_t>(value.size());
  eh.timestamp = ts;
  eh.total_length = total;
  eh.hash = std::move(*hash);
  out = eh.serialize();
  return total;
}

std::int64_t AppendWriter::next_stamp(const util::Clock& clock) {
  // Timestamps strictly increase within a file, whatever the clock does.
  std::int64_t ts = clock.now_ms();
  // With updated_at at 1000 and a clock reading 990, the stamp is 1001. At INT64_MAX it stays
  // there, because adding one would overflow.
  if (ts <= header.updated_at) ts = header.updated_at == INT64_MAX ? INT64_MAX : header.updated_at + 1;
  header.updated_at = ts;
  return ts;
}

// Writes one entry at the given offset and leaves append_position and entry_count to the caller.
// The stamp is taken before the write, so a failed write still leaves updated_at advanced.
Result<std::uint32_t> AppendWriter::write_entry(std::uint64_t offset, EntryType type, ByteView key, ByteView value,
                                                std::uint8_t flags, std::uint8_t compression,
                                                const util::Clock& clock, std::uint32_t fill_to,
                                                const Bytes* entry_hash) {
  Bytes head;
  auto total = encode_head(type, key, value, flags, compression, clock, head, fill_to, entry_hash);
  if (!total) return total;
  const Bytes padding(*total - head.size() - key.size() - value.size(), 0);
  const ByteView parts[] = {head, key, value, padding};
  if (auto r = file->write_all_at_v(offset, parts); !r) return fail(std::move(r.error()));
  return *total;
}

// Places a batch with a single write. With append_position 1000 and totals of 120 and 80, the
// result is (1000, 120) and (1120, 80), and the next append starts at 1200.
Result<std::vector<std::pair<std::uint64_t, std::uint32_t>>> AppendWriter::append_entries(
    std::span<const EntryToWrite> entries, const util::Clock& clock) {
  // Sized once and never grown, because parts keeps views into these buffers until the write is
  // done.
  std::vector<Bytes> heads(entries.size());
  std::vector<ByteView> parts;
  parts.reserve(entries.size() * 3);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> placed;
  placed.reserve(entries.size());
  // encode_head advances header.updated_at for each entry, so a failure part way through must put
  // the old header back. append_position needs no undo, since it moves after the write.
  const FileHeader before = header;
  std::uint64_t at = append_position;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryToWrite& e = entries[i];
    auto total = encode_head(e.type, e.key, e.value, e.flags, e.compression, clock, heads[i]);
    if (!total) {
      header = before;
      return fail(std::move(total.error()));
    }
    parts.insert(parts.end(), {ByteView(heads[i]), e.key, e.value});
    placed.emplace_back(at, *total);
    at += *total;
  }
  if (auto r = file->write_all_at_v(append_position, parts); !r) {
    header = before;
    return fail(std::move(r.error()));
  }
  append_position = at;
  header.entry_count += entries.size();
  return placed;
}

Result<std::pair<std::uint64_t, std::uint32_t>> AppendWriter::append_entry(EntryType type, ByteView key,
                                                                           ByteView value, std::uint8_t flags,
                                                                           std::uint8_t compression,
                                                                           const util::Clock& clock,
                                                                           const Bytes* entry_hash) {
  const std::uint64_t at = append_position;
  auto total = write_entry(at, type, key, value, flags, compression, clock, 0, entry_hash);
  if (!total) return fail(std::move(total.error()));
  append_position += *total;
  header.entry_count += 1;
  return std::pair{at, *total};
}

// Overwrites a place inside the file. Neither append_position nor entry_count changes, so a caller
// that turns free space into a live entry has to account for it.
Result<std::uint32_t> AppendWriter::append_entry_at(std::uint64_t offset, EntryType type, ByteView key,
                                                    ByteView value, std::uint8_t flags, std::uint8_t compression,
                                                    const util::Clock& clock, std::uint32_t fill_to,
                                                    const Bytes* entry_hash) {
  return write_entry(offset, type, key, value, flags, compression, clock, fill_to, entry_hash);
}

namespace {

// Void fillers: no piece is longer than a break and two headers.
ByteView zeros(std::size_t n) {
  static const Bytes z(2 * kVoidPiece, 0);
  return ByteView(z.data(), n);
}

// Bytes gathered for one write while a chain is laid.
constexpr std::size_t kLayBatch = 4u << 20;

}  // namespace

// Returns where the piece starting at `at` ends: a multiple of kVoidPiece or `end`. Take P for
// kVoidPiece and a header longer than 10 bytes. From P-10 the break at P would leave a 10-byte
// piece, too short for a header, so the piece runs to 2P. If `end` is 2P+5, the 5 bytes left over
// could not hold an entry either, and the piece takes them too. Breaks depend on absolute offsets
// and `end`, not on where the chain began, and prepare_fill relies on that.
std::uint64_t void_piece_end(std::uint64_t at, std::uint64_t end, std::size_t header_size) {
  std::uint64_t next = (at / kVoidPiece + 1) * kVoidPiece;
  if (next - at < header_size) next += kVoidPiece;
  if (next >= end || end - next < header_size) return end;
  return next;
}

// Builds the header of one void piece. The length must be at least header_size(), or the unsigned
// subtraction below wraps.
Result<Bytes> AppendWriter::void_head(std::int64_t ts, std::uint32_t length) {
  const std::size_t hs = header_size();
  const ByteView filler = zeros(length - hs);
  Result<Bytes> hash;
  // Full pieces share one hash: their filler is the same run of zeros and the timestamp is not
  // part of the hashed input. Caching it saves hashing the filler again for each full piece of a
  // large region.
  if (length == kVoidPiece) {
    if (full_piece_hash_.empty()) {
      auto h = compute_entry_hash(EntryType::Void, {}, filler, header.hash_algorithm);
      if (!h) return h;
      full_piece_hash_ = std::move(*h);
    }
    hash = full_piece_hash_;
  } else {
    hash = compute_entry_hash(EntryType::Void, {}, filler, header.hash_algorithm);
    if (!hash) return hash;
  }
  EntryHeader eh;
  eh.entry_type = EntryType::Void;
  eh.hash_algorithm = header.hash_algorithm;
  eh.value_length = static_cast<std::uint32_t>(filler.size());
  eh.timestamp = ts;
  eh.total_length = length;
  eh.hash = std::move(*hash);
  return eh.serialize();
}

// Tells whether the piece expected at `at` is already there, by its fixed header alone; neither
// the filler nor the hash is checked. A read error counts as not laid. The value_length test also
// rejects a cover left by an interrupted lay_free_regions, since a cover has an empty value.
bool AppendWriter::void_laid_at(std::uint64_t at, std::uint64_t end) {
  const std::size_t hs = header_size();
  if (at >= end || end - at < hs) return false;
  std::uint8_t fixed[kEntryFixedHeader];
  if (!read_file->read_exact_at(at, fixed)) return false;
  auto h = EntryHeader::decode_fixed(ByteView(fixed, kEntryFixedHeader));
  const std::uint64_t length = void_piece_end(at, end, hs) - at;
  return h && h->entry_type == EntryType::Void && h->hash_algorithm == header.hash_algorithm &&
         h->key_length == 0 && h->total_length == length && h->value_length == length - hs;
}

// Lays the chain in batches, each written as one contiguous run. With hold_first_head the first
// piece's header is left out and whatever stands at `offset` stays, which keeps the cover of
// lay_free_regions in force.
Result<void> AppendWriter::write_chain(std::uint64_t offset, std::uint64_t size, std::int64_t ts,
                                       bool hold_first_head) {
  const std::size_t hs = header_size();
  const std::uint64_t end = offset + size;
  // A batch of pieces goes in one write, the fillers straight from the zero buffer.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  std::vector<Bytes> heads;
  std::vector<ByteView> parts;
  auto flush = [&]() -> Result<void> {
    if (pieces.empty()) return {};
    heads.clear();
    parts.clear();
    for (const auto& [a, b] : pieces) {
      auto head = void_head(ts, static_cast<std::uint32_t>(b - a));
      if (!head) return fail(std::move(head.error()));
      heads.push_back(std::move(*head));
    }
    std::uint64_t write_at = pieces.front().first;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Only the first piece of the first batch can match, so skipping its header moves the start
      // of the write and leaves no gap in the middle.
      if (hold_first_head && pieces[i].first == offset) {
        write_at += hs;
      } else {
        parts.push_back(heads[i]);
      }
      parts.push_back(zeros(pieces[i].second - pieces[i].first - hs));
    }
    pieces.clear();
    return file->write_all_at_v(write_at, parts);
  };
  for (std::uint64_t at = offset; at < end;) {
    const std::uint64_t next = void_piece_end(at, end, hs);
    pieces.emplace_back(at, next);
    at = next;
    if (pieces.size() >= kLayBatch / kVoidPiece) {
      if (auto r = flush(); !r) return r;
    }
  }
  return flush();
}

Result<void> AppendWriter::write_void(std::uint64_t offset, std::uint32_t size, const util::Clock& clock,
                                      bool sync_after) {
  const std::size_t hs = header_size();
  if (header.hash_algorithm != kHashBlake3) return fail(EngineError::invalid_hash_algorithm(header.hash_algorithm));
  if (size < hs) {
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("Void size {} is smaller than minimum entry size {}", size, hs)));
  }
  // One time for the whole chain: a large region does not run the entry clock ahead.
  if (auto r = write_chain(offset, size, next_stamp(clock), false); !r) return r;
  if (sync_after) return sync();
  return {};
}

// Unlike write_void, this makes one entry of the whole size with no breaks, and allocates and
// hashes a filler of that size.
Result<void> AppendWriter::write_void_entry(std::uint64_t offset, std::uint32_t size, const util::Clock& clock,
                                            bool sync_after) {
  const std::size_t hs = header_size();
  if (size < hs) {
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("Void size {} is smaller than minimum entry size {}", size, hs)));
  }
  const Bytes filler(size - hs, 0);
  if (auto r = append_entry_at(offset, EntryType::Void, {}, filler, 0, 0, clock); !r) return fail(std::move(r.error()));
  if (sync_after) return sync();
  return {};
}

// Lays chains so that a crash at any step leaves each region walkable. For a region from P to 3P,
// where P is kVoidPiece, a cover of length 2P is synced first. The pieces are then written beneath
// it from P plus one header onward, and synced. Last, the cover is replaced by the real first
// header of length P, which leads a walk to 2P. Without the syncs between, the disk could hold a
// first header pointing at pieces that never arrived.
Result<void> AppendWriter::lay_free_regions(std::span<const Void> regions, const util::Clock& clock) {
  if (header.hash_algorithm != kHashBlake3) return fail(EngineError::invalid_hash_algorithm(header.hash_algorithm));
  const std::size_t hs = header_size();
  std::vector<Void> todo;
  for (const Void& v : regions) {
    if (v.size < hs) continue;
    const std::uint64_t end = v.offset + v.size;
    for (std::uint64_t at = v.offset; at < end; at = void_piece_end(at, end, hs)) {
      if (!void_laid_at(at, end)) {
        todo.push_back(v);
        break;
      }
    }
  }
  // Returning before next_stamp means that a repeat over regions already laid costs reads only and
  // does not advance updated_at.
  if (todo.empty()) return {};
  const std::int64_t ts = next_stamp(clock);
  // The cover is an empty void entry padded to the region's length: a walk steps over it by its
  // length whatever lies under it, without reading what it covers.
  auto empty_hash = compute_entry_hash(EntryType::Void, {}, {}, header.hash_algorithm);
  if (!empty_hash) return fail(std::move(empty_hash.error()));
  for (const Void& v : todo) {
    EntryHeader cover;
    cover.entry_type = EntryType::Void;
    cover.hash_algorithm = header.hash_algorithm;
    cover.timestamp = ts;
    cover.total_length = v.size;
    cover.hash = *empty_hash;
    if (auto r = file->write_all_at(v.offset, cover.serialize()); !r) return r;
  }
  if (auto r = sync(); !r) return r;
  for (const Void& v : todo) {
    if (auto r = write_chain(v.offset, v.size, ts, /*hold_first_head=*/true); !r) return r;
  }
  if (auto r = sync(); !r) return r;
  for (const Void& v : todo) {
    auto head = void_head(ts, static_cast<std::uint32_t>(void_piece_end(v.offset, v.offset + v.size, hs) - v.offset));
    if (!head) return fail(std::move(head.error()));
    if (auto r = file->write_all_at(v.offset, *head); !r) return r;
  }
  return sync();
}

// Readies the free region from `start` to `end` for an entry that will occupy it up to `rest`.
// With P for kVoidPiece, start P, rest P+100 and end 4P, the pieces at 2P and 3P are checked, then
// a single void from P+100 to 2P joins the chain at its break. The part after `rest` must hold at
// least a header, or write_void refuses it, and the region's length must fit in 32 bits.
Result<void> AppendWriter::prepare_fill(std::uint64_t start, std::uint64_t rest, std::uint64_t end,
                                        const util::Clock& clock) {
  // Farther than a chunk a fill wrote here before a crash reaches.
  constexpr std::uint64_t kCheckedAhead = 5 * kVoidPiece;
  const std::size_t hs = header_size();
  const std::uint64_t first_end = void_piece_end(rest, end, hs);
  bool laid = true;
  for (std::uint64_t at = first_end; laid && at < end && at - rest < kCheckedAhead; at = void_piece_end(at, end, hs)) {
    laid = void_laid_at(at, end);
  }
  if (!laid) {
    const Void whole{start, static_cast<std::uint32_t>(end - start)};
    if (auto r = lay_free_regions(std::span(&whole, 1), clock); !r) return r;
  }
  return write_void(rest, static_cast<std::uint32_t>(first_end - rest), clock);
}

// Copies upward in chunks: 100 MiB goes as 64 and then 36. Each chunk is read whole before it is
// written, so an overlapping move to a lower offset works. For a range longer than one chunk, `d`
// must not lie inside the source, or later reads would see bytes already overwritten.
Result<void> AppendWriter::copy_range(std::uint64_t s, std::uint64_t d, std::uint64_t n) {
  constexpr std::uint64_t kChunk = 67108864;
  Bytes buf(std::min(n, kChunk));
  while (n > 0) {
    const std::uint64_t c = std::min(n, kChunk);
    std::span<std::uint8_t> part(buf.data(), c);
    std::fill(part.begin(), part.end(), 0);
    if (auto r = file->read_exact_at(s, part); !r) return r;
    if (auto r = file->write_all_at(d, part); !r) return r;
    s += c;
    d += c;
    n -= c;
  }
  return {};
}

Result<void> AppendWriter::write_header(const FileHeader& h, bool sync_after) {
  FileHeader copy = h;
  // The writer's own sequence replaces the caller's, and updated_at never goes back, so a header
  // built from an older copy cannot upset slot order or entry stamps.
  copy.header_sequence = header.header_sequence;
  copy.updated_at = std::max(h.updated_at, header.updated_at);
  // write_to syncs before the header (what it names) and after it, so `sync_after` costs nothing
  // more: a second sync would find nothing written since.
  (void)sync_after;
  header_tail_bound = std::max(header_tail_bound, copy.hot_tail_offset);
  if (auto r = FileHeader::write_to(*file, copy, header_slot); !r) return r;
  header = std::move(copy);
  header_slot = header_slot == 0 ? 1 : 0;
  return {};
}

// Prepares a header for the caller to write: at slot 0 with sequence 7, it returns an image with
// sequence 8 for offset kHeaderSlotSize. Slot and sequence stay put until header_image_written,
// which must be called once, after the image is in the file; calling it early would aim the next
// image at the slot still in use.
AppendWriter::HeaderImage AppendWriter::next_header_image(const FileHeader& h) {
  FileHeader image = h;
  image.header_sequence = header.header_sequence + 1;
  header_tail_bound = std::max(header_tail_bound, image.hot_tail_offset);
  return HeaderImage{header_slot == 0 ? kHeaderSlotSize : 0, image.serialize()};
}

void AppendWriter::header_image_written() {
  header.header_sequence += 1;
  header_slot = header_slot == 0 ? 1 : 0;
}

// --- VoidRegistry -------------------------------------------------------------------------------

void VoidRegistry::remove(std::uint64_t offset) {
  auto it = by_offset_.find(offset);
  if (it == by_offset_.end()) return;
  auto s = by_size_.find(it->second);
  if (s != by_size_.end()) {
    s->second.erase(offset);
    // Empty sets must go, because take_best_fit dereferences the first offset of whichever size it
    // finds.
    if (s->second.empty()) by_size_.erase(s);
  }
  by_offset_.erase(it);
}

// A second insert at the same offset replaces the size. Neighbouring or overlapping voids are not
// merged or detected.
void VoidRegistry::insert(std::uint64_t offset, std::uint32_t size) {
  if (size == 0) return;
  if (auto it = by_offset_.find(offset); it != by_offset_.end()) {
    if (it->second == size) return;
    remove(offset);
  }
  by_offset_[offset] = size;
  by_size_[size].insert(offset);
}

// Picks the smallest void that fits and, among equals, the lowest offset. The returned size is
// that of the whole void, even when its tail goes back. With min_entry_size_ 100, taking 200 from
// a void of 500 at 4000 registers 300 at 4200 and returns {4000, 500}. Taking 450 leaves 50, too
// small to register, so the caller has to cover those bytes itself.
std::optional<Void> VoidRegistry::take_best_fit(std::uint32_t needed) {
  auto s = by_size_.lower_bound(needed);
  if (s == by_size_.end()) return std::nullopt;
  const std::uint32_t size = s->first;
  const std::uint64_t offset = *s->second.begin();
  remove(offset);
  if (size - needed >= min_entry_size_) insert(offset + needed, size - needed);
  return Void{offset, size};
}

std::vector<Void> VoidRegistry::list() const {
  std::vector<Void> out;
  out.reserve(by_offset_.size());
  for (const auto& [o, z] : by_offset_) out.push_back(Void{o, z});
  return out;
}

std::uint64_t VoidRegistry::total_size() const {
  std::uint64_t t = 0;
  for (const auto& [o, z] : by_offset_) t += z;
  return t;
}

void VoidRegistry::replace(const std::vector<Void>& voids) {
  by_offset_.clear();
  by_size_.clear();
  for (const auto& v : voids) {
    // A gap scan's list ascends by offset: each void goes at the end of its map and of its set.
    if (v.size == 0 || (!by_offset_.empty() && v.offset <= by_offset_.rbegin()->first)) {
      insert(v.offset, v.size);
      continue;
    }
    by_offset_.emplace_hint(by_offset_.end(), v.offset, v.size);
    auto& offsets = by_size_[v.size];
    offsets.emplace_hint(offsets.end(), v.offset);
  }
}

}  // namespace ymradb::engine
