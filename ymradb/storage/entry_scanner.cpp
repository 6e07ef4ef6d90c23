/*
 * Encodes, decodes and verifies log entries, and walks a byte range of the log from one entry to
 * the next by each header's total length. Single reads go through read_entry_at and parse_entry;
 * the scanner offers next_entry, one entry at a time, and walk, which reads large windows in
 * parallel and falls back to next_entry for whatever it can't take in bulk. Both move position_
 * towards end_ and share the recovery code: when a header is bad or a length leads nowhere,
 * next_verifying looks for a later entry whose digest matches. The digest covers type, key and
 * value only, so the lengths are checked separately before they are used.
 */
#include "ymradb/storage/entry_scanner.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ymradb/storage/file_header.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"
#include "ymradb/util/memory.h"
#include "ymradb/util/parallel.h"

namespace ymradb::engine {

namespace {
const auto& scan_log() {
  static auto l = log::get("ymradb::engine::entry_scanner");
  return l;
}
// How far past a bad entry the search for the next one looks. Only the start of the found entry
// must lie in this window; its body may run on up to end_.
constexpr std::uint64_t kResyncWindow = 1048576;
}  // namespace

std::uint8_t kv_kind_of(EntryType type) {
  // Index 0 is a filler, so the type byte can index directly. A byte outside 1 to 8 gives 0, the
  // same as type 1.
  static constexpr std::uint8_t kinds[9] = {0, 0, 1, 2, 3, 4, 5, 7, 9};
  const auto t = static_cast<std::uint8_t>(type);
  return t >= 1 && t <= 8 ? kinds[t] : 0;
}

Bytes EntryHeader::serialize() const {
  std::size_t h = digest_length(hash_algorithm);
  // An algorithm without a known digest length keeps the stored hash at its own size. With a known
  // length, a shorter hash is padded with zeros and a longer one is cut.
  if (h == 0) h = hash.size();
  Bytes b(kEntryFixedHeader + h, 0);
  std::uint8_t* p = b.data();
  put_u32(p, kEntryMagic);
  p[4] = entry_version;
  p[5] = static_cast<std::uint8_t>(entry_type);
  p[6] = flags;
  put_u16(p + 7, hash_algorithm);
  p[9] = compression;
  p[10] = reserved;
  put_u32(p + 11, key_length);
  put_u32(p + 15, value_length);
  put_u64(p + 19, static_cast<std::uint64_t>(timestamp));
  // Written as the field stands, not computed from the lengths, so the caller must have set it to
  // header, digest, key and value together.
  put_u32(p + 27, total_length);
  std::memcpy(p + kEntryFixedHeader, hash.data(), std::min(h, hash.size()));
  return b;
}

// Decodes the fixed part only: hash stays empty until read_at or read_from fills it. The version,
// flags and reserved bytes are taken over unchecked, and the lengths are not compared with each
// other; callers do that.
Result<EntryHeader> EntryHeader::decode_fixed(ByteView f) {
  if (f.size() < kEntryFixedHeader) return fail(EngineError::unexpected_eof());
  const std::uint8_t* p = f.data();
  if (get_u32(p) != kEntryMagic) return fail(EngineError::invalid_magic());
  if (p[5] < 1 || p[5] > 8) return fail(EngineError::invalid_entry_type(p[5]));
  const std::uint16_t alg = get_u16(p + 7);
  if (digest_length(alg) == 0) return fail(EngineError::invalid_hash_algorithm(alg));
  // The offset is 0 because this function sees only the bytes, not where they lie in the file.
  if (p[9] > 1) return fail(EngineError::corrupt_entry(0, fmt::format("Invalid compression algorithm: 0x{:02X}", p[9])));
  EntryHeader h;
  h.entry_version = p[4];
  h.entry_type = static_cast<EntryType>(p[5]);
  h.flags = p[6];
  h.hash_algorithm = alg;
  h.compression = p[9];
  h.reserved = p[10];
  h.key_length = get_u32(p + 11);
  h.value_length = get_u32(p + 15);
  h.timestamp = static_cast<std::int64_t>(get_u64(p + 19));
  h.total_length = get_u32(p + 27);
  return h;
}

Result<EntryHeader> EntryHeader::read_at(ByteView data, std::size_t& pos) {
  // subspan needs pos within the data. A pos equal to the size is allowed and ends as
  // UnexpectedEof in decode_fixed.
  if (pos > data.size()) return fail(EngineError::unexpected_eof());
  auto h = decode_fixed(data.subspan(pos));
  if (!h) return h;
  const std::size_t len = digest_length(h->hash_algorithm);
  if (data.size() - pos < kEntryFixedHeader + len) return fail(EngineError::unexpected_eof());
  const std::uint8_t* hp = data.data() + pos + kEntryFixedHeader;
  h->hash.assign(hp, hp + len);
  // pos moves only on success, so after an error the caller still holds the start of the entry.
  pos += kEntryFixedHeader + len;
  return h;
}

Result<EntryHeader> EntryHeader::read_from(FileHandle& file, std::uint64_t offset) {
  std::uint8_t fixed[kEntryFixedHeader];
  if (auto r = file.read_exact_at(offset, fixed); !r) return fail(std::move(r.error()));
  auto h = decode_fixed(ByteView(fixed, kEntryFixedHeader));
  if (!h) return h;
  // The digest takes a second read because its length is known only once the algorithm field is
  // decoded.
  h->hash.resize(digest_length(h->hash_algorithm));
  if (auto r = file.read_exact_at(offset + kEntryFixedHeader, h->hash); !r) return fail(std::move(r.error()));
  return h;
}

namespace {
util::Hash blake3_of_entry(EntryType type, ByteView key, ByteView value) {
  util::Blake3Hasher hasher;
  const std::uint8_t t = static_cast<std::uint8_t>(type);
  // Type byte, key and value are hashed back to back with no separator, which lets check_hashes
  // pass key and value as one span. A change here must be made there too, or walk and next_entry
  // would disagree.
  hasher.update(ByteView(&t, 1));
  hasher.update(key);
  hasher.update(value);
  return hasher.finalize();
}
}  // namespace

Result<Bytes> compute_entry_hash(EntryType type, ByteView key, ByteView value, std::uint16_t hash_algorithm) {
  if (hash_algorithm != kHashBlake3) return fail(EngineError::invalid_hash_algorithm(hash_algorithm));
  const auto d = blake3_of_entry(type, key, value);
  return Bytes(d.begin(), d.end());
}

bool verify_entry_hash(const EntryHeader& header, ByteView key, ByteView value) {
  // Every read checks this: no digest is allocated for it.
  if (header.hash_algorithm != kHashBlake3) return false;
  const auto d = blake3_of_entry(header.entry_type, key, value);
  // The four-iterator form also compares lengths, so a stored digest that is not as long as the
  // computed one fails instead of being read past its end.
  return std::equal(d.begin(), d.end(), header.hash.begin(), header.hash.end());
}

namespace {
// Reads the whole entry at `offset` into buf: header first unless the expected length already
// names the header's own total length.
Result<void> read_entry_bytes(FileHandle& file, std::uint64_t offset, std::uint32_t expected_length, Bytes& buf) {
  // With a length hint one read can fetch the whole entry. It counts only if all bytes came and
  // the header names the same length; a wrong hint costs an extra read but is no error. A hint of
  // 0 goes straight to the two-step way.
  if (expected_length >= kEntryFixedHeader) {
    buf.resize(expected_length);
    auto n = file.read_at(offset, buf);
    if (n && *n == expected_length && get_u32(buf.data() + 27) == expected_length) return {};
  }
  std::uint8_t fixed[kEntryFixedHeader];
  if (auto r = file.read_exact_at(offset, fixed); !r) return r;
  const std::uint16_t alg = get_u16(fixed + 7);
  const std::size_t hsize = digest_length(alg);
  if (hsize == 0) return fail(EngineError::invalid_hash_algorithm(alg));
  const std::size_t s = kEntryFixedHeader + hsize;
  const std::uint32_t total = get_u32(fixed + 27);
  if (total < s) {
    // Too short to hold its own header: report it here instead of reading a partial header.
    auto h = EntryHeader::decode_fixed(ByteView(fixed, kEntryFixedHeader));
    if (!h) return fail(std::move(h.error()));
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("total_length ({}) is smaller than the entry header ({})", total, s)));
  }
  buf.resize(total);
  return file.read_exact_at(offset, buf);
}
}  // namespace

Result<ReadEntry> read_entry_at(FileHandle& file, std::uint64_t offset, bool verify, std::uint32_t expected_length) {
  Bytes buf;
  if (auto r = read_entry_bytes(file, offset, expected_length, buf); !r) return fail(std::move(r.error()));
  return parse_entry(buf, offset, verify);
}

Result<ReadEntry> parse_entry(ByteView buf, std::uint64_t offset, bool verify) {
  if (buf.size() < kEntryFixedHeader) return fail(EngineError::unexpected_eof());
  const std::uint16_t alg = get_u16(buf.data() + 7);
  const std::size_t hsize = digest_length(alg);
  if (hsize == 0) return fail(EngineError::invalid_hash_algorithm(alg));
  const std::size_t s = kEntryFixedHeader + hsize;
  // The size of the buffer counts as the entry's length, not the header's own field, so callers
  // should pass exactly one entry. Bytes after the value are ignored.
  const std::uint64_t total = buf.size();
  if (total < s) {
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("total_length ({}) is smaller than the entry header ({})", total, s)));
  }
  std::size_t pos = 0;
  auto h = EntryHeader::read_at(buf, pos);
  if (!h) return fail(std::move(h.error()));
  const std::uint64_t room = total - s;
  // The sum is made in 64 bits: in 32 bits, lengths of 4294967295 and 2 would wrap to 1 and pass.
  // With a room of 100, lengths 60 and 40 fit and 60 and 41 do not.
  if (room < std::uint64_t(h->key_length) + h->value_length) {
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("key_length ({}) + value_length ({}) exceeds total_length ({}) minus header ({})",
                            h->key_length, h->value_length, total, s)));
  }
  ReadEntry e;
  const std::uint8_t* k = buf.data() + s;
  e.key.assign(k, k + h->key_length);
  e.value.assign(k + h->key_length, k + h->key_length + h->value_length);
  if (verify && !verify_entry_hash(*h, e.key, e.value)) {
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("Hash verification failed for entry at offset {}. Data may be corrupt.", offset)));
  }
  e.header = std::move(*h);
  return e;
}

// Tells whether a whole, matching entry lies at pos and ends by end. The header tests come before
// the body read, so a chance magic with a huge length is turned down without a buffer being sized
// for it.
bool entry_verifies_at(FileHandle& file, std::uint64_t pos, std::uint64_t end) {
  if (pos >= end) return false;
  auto h = EntryHeader::read_from(file, pos);
  if (!h) return false;
  const std::uint64_t s = kEntryFixedHeader + digest_length(h->hash_algorithm);
  const std::uint64_t total = h->total_length;
  if (total < s || total - s < std::uint64_t(h->key_length) + h->value_length) return false;
  // pos is below end here, so the subtraction can't wrap, while pos + total might.
  if (total > end - pos) return false;
  return read_entry_at(file, pos, true, h->total_length).has_value();
}

// --- Scanner ----------------------------------------------------------------------------------

Result<EntryScanner> EntryScanner::create(std::unique_ptr<FileHandle> file, bool report_errors, bool to_end_of_file) {
  auto hdr = FileHeader::read_from(*file);
  if (!hdr) return fail(std::move(hdr.error()));
  auto len = file->length();
  if (!len) return fail(std::move(len.error()));
  const auto& h = hdr->first;
  const std::uint64_t o = h.kv_block_offset, l = h.kv_block_length, t = h.hot_tail_offset, f = *len;
  std::uint64_t start, end;
  // With no block recorded the scan starts at 512 and stops at the hot tail offset, or at the end
  // of the file when that is 0 or to_end_of_file is set.
  if (o == 0 || l == 0) {
    start = 512;
    end = to_end_of_file ? f : (t == 0 ? f : t);
  } else if (o != 512) {
    start = 512;
    // The range ends where the block begins, whatever to_end_of_file says.
    end = o;
  } else {
    // The block sits at 512, so the scan starts behind it. With l = 4096, t = 10000 and f = 12000
    // it covers 4608 to 10000; with t = 4608 or less no room is left before the tail, and it runs
    // to 12000.
    start = saturating_add(512, l);
    end = to_end_of_file ? f : (start >= t ? f : t);
  }
  return EntryScanner(std::move(file), start, end, report_errors);
}

// Reads no file header, so the caller vouches for both bounds. A start at or past the end gives an
// empty scan.
EntryScanner EntryScanner::over_range(std::unique_ptr<FileHandle> file, std::uint64_t start, std::uint64_t end,
                                      bool report_errors) {
  return EntryScanner(std::move(file), start, end, report_errors);
}

// Called for ranges lost to a bad header or a failed read. Entries stepped over for a failed hash
// or for lengths that don't fit are not recorded.
void EntryScanner::skip(std::uint64_t offset, std::uint64_t length) {
  last_skipped_ = std::pair{offset, length};
  skipped_.emplace_back(offset, length);
}

std::optional<std::uint64_t> EntryScanner::next_verifying(std::uint64_t p) {
  // Starting one byte on keeps the search from finding the bad entry again, so the position always
  // moves forward.
  const std::uint64_t from = p + 1;
  const std::uint64_t to = std::min(end_, saturating_add(from, kResyncWindow));
  if (to > from && to - from > 3) {
    Bytes window(to - from);
    std::size_t got = 0;
    // Near the end of the file the full read can fail; a plain read then takes what is there, and
    // got limits the search to those bytes.
    if (file_->read_exact_at(from, window)) {
      got = window.size();
    } else if (auto n = file_->read_at(from, window); n) {
      got = *n;
    }
    for (std::size_t k = 0; k + 4 <= got; ++k) {
      if (get_u32(window.data() + k) != kEntryMagic) continue;
      const std::uint64_t q = from + k;
      // The magic can also occur inside a key or value, so a hit counts only when the whole entry
      // verifies. For p = 1000 a hit at k = 99 is tried at offset 1100.
      if (entry_verifies_at(*file_, q, end_)) return q;
    }
  }
  return std::nullopt;
}

std::uint64_t EntryScanner::after_unverified(std::uint64_t p, std::uint64_t total) {
  const std::uint64_t next = saturating_add(p, total);
  // A failed hash does not say whether the length is wrong. It is believed if it leads exactly to
  // the end or to a decodable header. Otherwise the search decides: for p = 1000 and total 500
  // with no header at 1500, a valid entry at 1200 is where the walk goes on.
  if (next == end_ || (next < end_ && EntryHeader::read_from(*file_, next))) return next;
  if (auto q = next_verifying(p); q && *q != next) {
    scan_log()->warn("Entry at offset {} names a length that lands on no entry; going on at the next valid entry at {}",
                     p, *q);
    return *q;
  }
  return next;
}

// Needs p below end_. Found or not, it records the lost range and moves position_, so the caller
// can return an error at once and the next call won't meet the same bytes.
bool EntryScanner::resync(std::uint64_t p, const EngineError& e) {
  scan_log()->warn("Corrupt entry header at offset {}: {}. Scanning for next valid entry...", p, e.to_string());
  if (auto q = next_verifying(p)) {
    scan_log()->warn("Found next valid entry at offset {} (skipped {} bytes from {})", *q, *q - p, p);
    skip(p, *q - p);
    position_ = *q;
    return true;
  }
  scan_log()->warn("No valid entry found after offset {}. Stopping scan.", p);
  skip(p, end_ - p);
  position_ = end_;
  return false;
}

EntryScanner::Item EntryScanner::next_entry() {
  for (;;) {
    if (position_ >= end_) return End{};
    const std::uint64_t p = position_;
    auto h = EntryHeader::read_from(*file_, p);
    // Only an early end of file stops the walk here; a read that failed otherwise is handled by
    // resync like a bad header.
    if (!h && h.error().is(EngineError::Kind::UnexpectedEof)) {
      position_ = end_;  // a torn last entry ends the walk
      return End{};
    }
    const std::size_t s = h ? kEntryFixedHeader + digest_length(h->hash_algorithm) : 0;
    // This must come before total - s below, which would wrap for a smaller total. Turning it into
    // an error sends it down the same resync path as an undecodable header.
    if (h && h->total_length < s) {
      // A header that claims less than itself cannot be stepped over by its length.
      h = std::unexpected(EngineError::corrupt_entry(
          p, fmt::format("total_length ({}) is smaller than the entry header ({})", h->total_length, s)));
    }
    if (!h) {
      EngineError e = std::move(h.error());
      const bool found = resync(p, e);
      // The error is returned even if nothing valid follows; position_ is then end_, and the next
      // call returns End.
      if (report_errors_) return EngineError::corrupt_entry(p, "Corrupt header: " + e.to_string());
      if (!found) return End{};
      continue;
    }
    const std::uint64_t total = h->total_length;
    const std::uint64_t room = total - s;
    if (room < std::uint64_t(h->key_length) + h->value_length) {
      scan_log()->warn(
          "Corrupt entry at offset {}: key_length ({}) + value_length ({}) exceeds total_length ({}) minus header ({}). "
          "Skipping.",
          p, h->key_length, h->value_length, total, s);
      // The stated length is still used for the step. It is at least s, so the walk can't stand
      // still.
      position_ = p + total;
      if (report_errors_) {
        return EngineError::corrupt_entry(
            p, fmt::format("Corrupt header: key_length ({}) + value_length ({}) exceeds total_length ({})",
                           h->key_length, h->value_length, total));
      }
      continue;
    }
    ScannedEntry e;
    e.key.resize(h->key_length);
    if (auto r = file_->read_exact_at(p + s, e.key); !r) {
      scan_log()->warn("IO error reading key at offset {}: {}. Skipping entry.", p, r.error().to_string());
      skip(p, total);
      position_ = p + total;
      if (report_errors_) return EngineError::corrupt_entry(p, "IO error reading key: " + r.error().to_string());
      continue;
    }
    e.value.resize(h->value_length);
    if (auto r = file_->read_exact_at(p + s + h->key_length, e.value); !r) {
      scan_log()->warn("IO error reading value at offset {}: {}. Skipping entry.", p, r.error().to_string());
      skip(p, total);
      position_ = p + total;
      if (report_errors_) return EngineError::corrupt_entry(p, "IO error reading value: " + r.error().to_string());
      continue;
    }
    position_ = p + total;
    if (!verify_entry_hash(*h, e.key, e.value)) {
      scan_log()->warn("Hash verification failed for entry at offset {}. Skipping.", p);
      // Set before the error is returned, so a caller that keeps going resumes at the chosen
      // place.
      position_ = after_unverified(p, total);
      if (report_errors_) return EngineError::corrupt_entry(p, "Hash verification failed");
      continue;
    }
    e.header = std::move(*h);
    e.offset = p;
    return e;
  }
}

namespace {

// An entry inside the walk's window whose header and lengths are sound; its hash is not checked yet.
struct Pending {
  std::size_t at;  // position in the window
  std::uint32_t key_length;
  std::uint32_t value_length;
};

// A window of the log and the sound entries found in it.
struct Window {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint64_t start = 0;
  // Bytes valid from the front without a gap; what lies behind them may be left from an earlier
  // fill.
  std::size_t len = 0;
  std::vector<Pending> batch;
  // Bytes rather than vector<bool>, whose packed bits would make threads that write neighbouring
  // results race.
  std::vector<std::uint8_t> ok;  // ok[i]: batch[i]'s stored digest matches its type, key and value
};

// Hashes are checked in blocks of entries, so a thread is never woken for a handful of them.
constexpr std::size_t kHashBlock = 512;

void check_hashes(Window& w, std::size_t block) {
  // The last block may be short: with 1200 entries, block 2 starts at 1024 and holds 176. Each
  // block writes only its own part of ok, so blocks can run at the same time without a lock.
  const std::size_t first = block * kHashBlock, n = std::min(w.batch.size(), first + kHashBlock) - first;
  std::array<std::uint8_t, kHashBlock> types{};
  std::array<ByteView, kHashBlock> bodies;
  std::array<util::Hash, kHashBlock> digests;
  for (std::size_t i = 0; i < n; ++i) {
    const Pending& e = w.batch[first + i];
    const std::uint8_t* d = w.data.get() + e.at;
    types[i] = d[5];
    // The 32 is the BLAKE3 digest length; collect lets no other algorithm into a batch.
    bodies[i] = ByteView(d + kEntryFixedHeader + 32, std::size_t{e.key_length} + e.value_length);
  }
  util::blake3_prefixed_many(types.data(), bodies.data(), n, digests.data());
  for (std::size_t i = 0; i < n; ++i)
    w.ok[first + i] = std::memcmp(digests[i].data(), w.data.get() + w.batch[first + i].at + kEntryFixedHeader, 32) == 0;
}

}  // namespace

void EntryScanner::walk(const std::function<void(const EntryRef&)>& on_entry,
                        const std::function<void(const EngineError&)>& on_error) {
  // Read in pieces on the workers, as one thread copies from the page cache at a fraction of what
  // several do; a piece is large enough to pass the read-ahead layer straight.
  constexpr std::size_t kWindow = 16u << 20;
  constexpr std::size_t kPiece = 2u << 20;
  constexpr std::size_t kPieces = kWindow / kPiece;
  // Two buffers, so that one can be filled while the entries of the other are hashed. The views
  // given to on_entry point into them and hold only during the call.
  Window windows[2];
  for (auto& w : windows) {
    w.data.reset(new std::uint8_t[kWindow]);
    util::advise_huge_pages(w.data.get(), kWindow);
  }

  // Reads `next` from `at` while the same workers check the hashes of `checked`'s entries: the
  // next window's copy and the last one's hashes take the workers together.
  auto read_and_check = [&](Window* next, std::uint64_t at, Window* checked) {
    const std::size_t pieces = next ? kPieces : 0;
    // Rounded up, so a remainder gets a block: 1200 entries make 3.
    const std::size_t blocks = checked ? (checked->batch.size() + kHashBlock - 1) / kHashBlock : 0;
    // Sized before the workers start, as they write into it by index and must not cause it to
    // move.
    if (checked) checked->ok.assign(checked->batch.size(), 0);
    std::array<std::size_t, kPieces> got{};
    util::parallel_for(pieces + blocks, util::worker_count(), [&](std::size_t task) {
      // Tasks below pieces read and the rest hash: with 8 pieces, task 9 checks block 1.
      if (task >= pieces) return check_hashes(*checked, task - pieces);
      std::uint8_t* to = next->data.get() + task * kPiece;
      const std::uint64_t from = at + task * kPiece;
      std::size_t& n = got[task];
      while (n < kPiece) {
        auto r = file_->read_at(from + n, std::span<std::uint8_t>(to + n, kPiece - n));
        // A read error is not reported here. It only shortens the window, and the plain walk meets
        // it again at the entry concerned.
        if (!r || *r == 0) break;
        n += *r;
      }
    });
    if (!next) return;
    next->start = at;
    next->len = 0;
    for (const std::size_t n : got) {  // the window ends at the first piece that came short
      // Pieces behind a gap can't be used: if the first brings 2 MiB and the second 1 MiB, len is
      // 3 MiB even if later ones are full.
      next->len += n;
      if (n < kPiece) break;
    }
  };

  // End means p has reached end_, Refill that a new window must start at p, and Plain that
  // next_entry has to take the entry at p.
  enum class Stop { End, Refill, Plain };
  // Takes the sound BLAKE3 entries of `w` from p on into its batch; p is left at the first entry
  // not taken. The plain walk decides everything else with its own words.
  auto collect = [&](Window& w, std::uint64_t& p) {
    w.batch.clear();
    constexpr std::uint32_t s = kEntryFixedHeader + 32;
    while (p < end_) {
      const std::size_t at = static_cast<std::size_t>(p - w.start);
      // A window that starts at p and still can't hold the fixed header would come back just as
      // short, so asking for a refill would loop forever.
      if (at + kEntryFixedHeader > w.len) return at == 0 ? Stop::Plain : Stop::Refill;
      const std::size_t avail = w.len - at;
      const std::uint8_t* d = w.data.get() + at;
      const std::uint32_t total = get_u32(d + 27), key_length = get_u32(d + 11), value_length = get_u32(d + 15);
      // The same tests as decode_fixed and next_entry, made on the raw bytes. Entries with another
      // algorithm go the plain way, since the fixed 32 places their key wrongly.
      const bool sound = get_u32(d) == kEntryMagic && d[5] >= 1 && d[5] <= 8 && get_u16(d + 7) == kHashBlake3 &&
                         d[9] <= 1 && total >= s && std::uint64_t{total} - s >= std::uint64_t{key_length} + value_length;
      if (!sound) return Stop::Plain;
      if (total > avail) {
        // The file ends inside it, or it is too large for a window: read it the plain way.
        if (w.len < kWindow || total > kWindow / 2) return Stop::Plain;
        // Progress is certain: the entry is at most 8 MiB, so a 16 MiB window that starts at it
        // holds it whole.
        return Stop::Refill;
      }
      w.batch.push_back(Pending{at, key_length, value_length});
      // This step relies on a length whose entry isn't verified yet; deliver corrects the course
      // if the digest doesn't match.
      p += total;
    }
    return Stop::End;
  };

  // Hands over a checked batch. When an entry fails its hash and its length leads nowhere, the
  // entries placed behind it by that length are dropped: the position the walk goes on from.
  auto deliver = [&](const Window& w) -> std::optional<std::uint64_t> {
    for (std::size_t i = 0; i < w.batch.size(); ++i) {
      const std::uint8_t* d = w.data.get() + w.batch[i].at;
      const std::uint64_t offset = w.start + w.batch[i].at;
      if (!w.ok[i]) {
        scan_log()->warn("Hash verification failed for entry at offset {}. Skipping.", offset);
        if (report_errors_) on_error(EngineError::corrupt_entry(offset, "Hash verification failed"));
        const std::uint32_t total = get_u32(d + 27);
        const std::uint64_t next = after_unverified(offset, total);
        // Later entries in the batch were placed by this length, so none of them may be delivered.
        // If next agrees with the length, they stand and the loop goes on.
        if (next != offset + total) return next;
        continue;
      }
      EntryRef e;
      e.offset = offset;
      e.type = static_cast<EntryType>(d[5]);
      e.version = d[4];
      e.timestamp = static_cast<std::int64_t>(get_u64(d + 19));
      e.value_length = w.batch[i].value_length;
      e.total_length = get_u32(d + 27);
      e.key = ByteView(d + kEntryFixedHeader + 32, w.batch[i].key_length);
      e.value = ByteView(d + kEntryFixedHeader + 32 + w.batch[i].key_length, w.batch[i].value_length);
      on_entry(e);
    }
    return std::nullopt;
  };

  std::uint64_t p = position_;
  Stop stop = p < end_ ? Stop::Refill : Stop::End;
  Window* collected = nullptr;  // entries found, hashes not checked yet
  for (;;) {
    Window* next = nullptr;
    // Takes the buffer that doesn't hold the unchecked batch, whose bytes are still needed for
    // hashing and delivery.
    if (stop == Stop::Refill) next = collected == &windows[0] ? &windows[1] : &windows[0];
    read_and_check(next, p, collected);
    if (collected) {
      const auto back = deliver(*collected);
      collected = nullptr;
      // The window just read started behind the dropped entries, so it is thrown away and reading
      // begins again at the corrected position.
      if (back) {
        p = *back;
        stop = p < end_ ? Stop::Refill : Stop::End;
        continue;
      }
    }
    if (next) {
      // Collecting waits until the previous batch is delivered, because only then is p known to be
      // right.
      stop = collect(*next, p);
      collected = next;
      // Goes round again even on End or Plain: the new batch has to be checked and delivered
      // before the walk stops or hands over, or entries would be lost or come out of order.
      continue;
    }
    if (stop == Stop::End) break;
    // One step of the plain walk.
    position_ = p;
    // next_entry works on position_, which the window path leaves behind, so p is copied in before
    // the call and read back after it.
    Item item = next_entry();
    if (std::holds_alternative<End>(item)) break;
    if (auto* err = std::get_if<EngineError>(&item)) {
      on_error(*err);
    } else {
      auto& e = std::get<ScannedEntry>(item);
      on_entry(EntryRef{e.offset, e.header.entry_type, e.header.entry_version, e.header.timestamp,
                        e.header.value_length, e.header.total_length, e.key, e.value});
    }
    p = position_;
    // One plain step is enough to get past the odd entry; the fast path is then tried again.
    stop = p < end_ ? Stop::Refill : Stop::End;
  }
  // After a windowed finish p is ahead; after a torn last entry position_ is, as next_entry set it
  // to end_. Taking the larger keeps a later next_entry from returning entries again.
  position_ = std::max(position_, p);
}

}  // namespace ymradb::engine
