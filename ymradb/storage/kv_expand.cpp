#include "ymradb/storage/kv_expand.h"

#include <algorithm>

#include <fmt/format.h>

#include "ymradb/storage/kv_stages.h"
#include "ymradb/util/log.h"

namespace ymradb::engine::kv_expand {

namespace {

const auto& expand_log() {
  static auto l = log::get("ymradb::engine::kv_expand");
  return l;
}

}  // namespace

std::optional<MoveProgress> move_in_progress(const FileHeader& header) {
  if (header.reserved1[0] == 0) return std::nullopt;
  return MoveProgress{header.reserved1[0], header.reserved1[1]};
}

void set_move_progress(FileHeader& header, const MoveProgress& progress) {
  header.reserved1[0] = progress.log_end;
  header.reserved1[1] = progress.remaining;
}

void clear_move_progress(FileHeader& header) {
  header.reserved1[0] = 0;
  header.reserved1[1] = 0;
}

Result<ExpandResult> expand_block(FileIo& io, const std::filesystem::path& path, std::uint8_t target_stage) {
  const std::uint64_t target = kv_stages::block_size(target_stage);

  auto opened = io.open(path, OpenMode::ReadWrite);
  if (!opened) return fail(std::move(opened.error()));
  FileHandle& file = **opened;
  auto read = FileHeader::read_from(file);
  if (!read) return fail(std::move(read.error()));
  auto [header, slot] = std::move(*read);

  const std::uint64_t o = header.kv_block_offset;
  const std::uint64_t l = header.kv_block_length;
  const std::uint64_t e = header.hot_tail_offset;
  const std::uint64_t s = saturating_add(o, l);

  if (target <= l) {
    expand_log()->info("KV block already large enough ({} >= {})", l, target);
    return ExpandResult{l, header.kv_block_stage, 0};
  }
  const std::uint64_t delta = target - l;

  // The log to move runs from its start to the end of the file, not only to the recorded hot-tail
  // offset: entries appended after the last header write lie behind that offset, and moving only
  // the recorded part would overwrite them.
  MoveProgress progress;
  auto resumed = move_in_progress(header);
  if (resumed && resumed->log_end >= s && resumed->remaining <= resumed->log_end - s) {
    // The move under way is the one for the pending stage; its distance is fixed by that stage.
    if (target_stage != header.kv_pending_stage) {
      return fail(EngineError::io_other(fmt::format(
          "an interrupted KV block expansion to stage {} must be finished first", header.kv_pending_stage)));
    }
    progress = *resumed;
    expand_log()->info("Resuming interrupted KV block expansion remaining={} log_end={}", progress.remaining,
                       progress.log_end);
  } else {
    auto len = file.length();
    if (!len) return fail(std::move(len.error()));
    const std::uint64_t end = std::max({*len, e, s});
    progress = MoveProgress{end, end - s};
    expand_log()->info(
        "Expanding KV block: relocating {} bytes of WAL data forward by {} bytes old_kv_length={} new_block_size={} "
        "delta={} wal_size={}",
        progress.remaining, delta, l, target, delta, progress.remaining);
    if (progress.remaining > 0) {
      // Record the move before its first byte is written.
      set_move_progress(header, progress);
      if (auto w = FileHeader::write_to(file, header, slot); !w) return fail(std::move(w.error()));
      slot ^= 1;
    }
  }

  // Backwards, a piece at a time. A piece is never larger than the growth, so its destination
  // never overlaps its own source: re-running an interrupted piece reads intact bytes.
  const std::uint64_t piece_cap = std::min(kMaxMovePiece, delta);
  Bytes buf(static_cast<std::size_t>(std::min(progress.remaining, piece_cap)));
  while (progress.remaining > 0) {
    const std::uint64_t n = std::min(progress.remaining, piece_cap);
    const std::uint64_t from = s + progress.remaining - n;
    std::span<std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
    // Bytes past the end of the file (a header that recorded more than was written) read as zero.
    std::fill(chunk.begin(), chunk.end(), std::uint8_t{0});
    std::size_t got = 0;
    while (got < n) {
      auto r = file.read_at(from + got, chunk.subspan(got));
      if (!r) return fail(std::move(r.error()));
      if (*r == 0) break;
      got += *r;
    }
    if (auto w = file.write_all_at(from + delta, chunk); !w) return fail(std::move(w.error()));
    progress.remaining -= n;
    set_move_progress(header, progress);
    // write_to syncs the moved bytes before the header that records them.
    if (auto w = FileHeader::write_to(file, header, slot); !w) return fail(std::move(w.error()));
    slot ^= 1;
  }

  // Zero the grown block: no old page survives, and the log bytes it now covers are gone.
  Bytes zeros(static_cast<std::size_t>(std::min(target, kZeroPiece)), 0);
  for (std::uint64_t done = 0; done < target;) {
    const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), target - done);
    if (auto w = file.write_all_at(o + done, ByteView(zeros.data(), static_cast<std::size_t>(n))); !w) {
      return fail(std::move(w.error()));
    }
    done += n;
  }
  if (auto w = file.sync(); !w) return fail(std::move(w.error()));

  const std::uint64_t new_hot = e == 0 ? 0 : saturating_add(e, delta);
  header.kv_block_length = target;
  header.kv_block_stage = target_stage;
  header.kv_pending_stage = 0;
  header.hot_tail_offset = new_hot;
  // The block is empty and the hot tail, moved with the log, names old offsets: until the index
  // has been rebuilt, every open must rebuild it. The rebuild clears the mark.
  header.kv_expansion_in_progress = 1;
  clear_move_progress(header);
  if (auto w = FileHeader::write_to(file, header, slot); !w) return fail(std::move(w.error()));

  expand_log()->info("KV block expansion complete new_block_size={} new_hot_tail={} target_stage={}", target, new_hot,
                     target_stage);
  return ExpandResult{target, target_stage, delta};
}

}  // namespace ymradb::engine::kv_expand

// ---------------------------------------------------------------------------------------------
// Online expansion: the engine is open; the entries the grown block will cover are copied behind
// the end of the log and every reference to them moves.

#include <mutex>
#include <shared_mutex>

#include "ymradb/storage/append_writer.h"
#include "ymradb/storage/disk_kv_store.h"
#include "ymradb/storage/entry_scanner.h"
#include "ymradb/storage/storage_engine.h"

namespace ymradb::engine {

namespace kv_expand {

const std::shared_ptr<spdlog::logger>& storage_log() {
  static auto l = log::get("ymradb::engine::storage_engine");
  return l;
}

namespace {

// The walk reads the log through one window of 1 MiB at a time, not two small reads per entry.
class WalkWindow {
 public:
  WalkWindow(FileHandle& file, std::uint64_t log_end) : file_(file), log_end_(log_end) {}

  // An entry starts at `pos` by the walk's test: the header decodes and its lengths fit, inside
  // the log. The bytes of stored content are never consulted, so content full of entry magic
  // cannot pass for a boundary the walk did not reach by lengths.
  std::optional<std::uint64_t> entry_length_at(std::uint64_t pos, std::size_t header_size) {
    if (pos >= log_end_ || log_end_ - pos < header_size) return std::nullopt;
    // Room for the longest entry header, as far as the log goes.
    const std::uint64_t need = std::min<std::uint64_t>(kEntryFixedHeader + 64, log_end_ - pos);
    if (pos < base_ || pos + need > base_ + buf_.size()) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, log_end_ - pos));
      buf_.resize(want);
      if (!file_.read_exact_at(pos, buf_)) {
        buf_.clear();
        return std::nullopt;
      }
      base_ = pos;
    }
    std::size_t at = static_cast<std::size_t>(pos - base_);
    auto h = EntryHeader::read_at(buf_, at);
    if (!h) return std::nullopt;
    const std::uint64_t total = h->total_length;
    if (total < header_size || total - header_size < std::uint64_t(h->key_length) + h->value_length) return std::nullopt;
    if (total > log_end_ - pos) return std::nullopt;
    return total;
  }

 private:
  static constexpr std::size_t kWindow = 1u << 20;
  FileHandle& file_;
  std::uint64_t log_end_;
  std::uint64_t base_ = 0;
  Bytes buf_;
};

// The next place at or after `from` where a whole entry verifies (header, lengths and hash), or
// `log_end` when there is none: the scanner's full test, used where the walk lost its step.
std::uint64_t resync_verified(FileHandle& file, std::uint64_t from, std::uint64_t log_end) {
  constexpr std::size_t kWindow = 1u << 20;
  Bytes buf;
  for (std::uint64_t base = from; base < log_end;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, log_end - base));
    buf.resize(want);
    if (!file.read_exact_at(base, buf)) return log_end;
    for (std::size_t k = 0; k + 4 <= want; ++k) {
      if (get_u32(buf.data() + k) != kEntryMagic) continue;
      const std::uint64_t q = base + k;
      if (entry_verifies_at(file, q, log_end)) return q;
    }
    if (want < 4) break;
    base += want - 3;  // keep a magic that straddles two windows
  }
  return log_end;
}

}  // namespace

std::uint64_t find_relocation_end(FileHandle& file, std::uint64_t old_kv_end, std::uint64_t new_kv_end,
                                  std::uint64_t log_end, const std::vector<Void>& voids, std::size_t header_size) {
  std::uint64_t pos = old_kv_end;
  WalkWindow window(file, log_end);
  // Past the new block end, a remainder too short for a void entry would be left as loose bytes
  // at the start of the log: walk one entry further instead.
  auto more = [&] { return pos < new_kv_end || (pos > new_kv_end && pos - new_kv_end < header_size); };
  while (more() && pos < log_end) {
    // A registered free region is stepped over whole: its bytes need not start an entry.
    auto v = std::upper_bound(voids.begin(), voids.end(), pos,
                              [](std::uint64_t p, const Void& x) { return p < x.offset; });
    if (v != voids.begin()) {
      const Void& cand = *std::prev(v);
      const std::uint64_t end = saturating_add(cand.offset, cand.size);
      if (cand.size > 0 && pos < end) {
        pos = std::min(end, log_end);
        continue;
      }
    }
    if (auto len = window.entry_length_at(pos, header_size)) {
      pos += *len;
      continue;
    }
    pos = resync_verified(file, pos + 1, log_end);
  }
  return std::min(pos, log_end);
}

Result<bool> expand_pending_at_open(FileIo& io, const std::filesystem::path& path,
                                    std::unique_ptr<AppendWriter>& writer) {
  const FileHeader& h = writer->header;
  if (h.kv_block_stage >= h.kv_pending_stage) return false;
  const std::uint8_t target = h.kv_pending_stage;
  const auto& engine_log = storage_log;
  engine_log()->info("Pending KV block expansion detected — expanding before opening current_stage={} resize_target={}",
                     h.kv_block_stage, target);
  writer.reset();
  auto done = expand_block(io, path, target);
  if (done) {
    engine_log()->info("KV block expanded successfully — will rebuild KV index new_length={} new_stage={} delta={}",
                       done->block_size, done->stage, done->delta);
  } else {
    engine_log()->error("KV block expansion failed: {}. Continuing with overflow buffer.", done.error().to_string());
  }
  auto reopened = AppendWriter::open(io, path);
  if (!reopened) return fail(std::move(reopened.error()));
  writer = std::move(*reopened);
  // The old layout may only be opened while none of its log has moved yet.
  if (!done && move_in_progress(writer->header)) return fail(std::move(done.error()));
  return done.has_value();
}

}  // namespace kv_expand

Result<void> StorageEngine::expand_kv_online(std::uint64_t target_stage) {
  const auto& engine_log = kv_expand::storage_log;
  const std::uint64_t new_block = kv_stages::block_size(target_stage);

  // Its header writes go in turn with the commits'.
  std::lock_guard c(commit_mutex_);
  std::lock_guard h(header_mutex_);
  std::unique_lock w(writer_mutex_);
  std::lock_guard k(kv_mutex_);
  // Entries move and pages go over the old log: readers wait, and see the log's new bounds after,
  // however far the growth got.
  std::unique_lock l(layout_mutex_);
  struct Bounds {
    StorageEngine& e;
    ~Bounds() { e.publish_log_bounds(); }
  } bounds{*this};
  if (auto r = check_health(); !r) return r;
  AppendWriter& wr = *writer_;
  const std::size_t header_size = wr.header_size();
  const std::uint64_t kv_offset = wr.header.kv_block_offset;
  const std::uint64_t old_kv_end = saturating_add(kv_offset, wr.header.kv_block_length);
  const std::uint64_t new_kv_end = saturating_add(kv_offset, new_block);
  const std::uint64_t wal_end = wr.append_position;
  if (new_kv_end <= old_kv_end) return {};

  std::vector<Void> known_voids;
  {
    std::shared_lock v(void_mutex_);
    known_voids = voids_->list();
  }
  // The boundary: the first entry start at or after the new KV end, reached by walking entries by
  // their lengths. When the log ends before the new KV end, the whole log moves.
  const std::uint64_t reloc_end =
      kv_expand::find_relocation_end(*wr.read_file, old_kv_end, new_kv_end, wal_end, known_voids, header_size);
  // The copy goes behind the log, and never inside the grown block. Whatever lies between the new
  // block end and the first copied or kept entry is covered by one void entry, so that a scan of
  // the new log starts at a well-formed entry; when the log ends too close behind the new block
  // end for one, the copy starts a void entry's length further.
  std::uint64_t dest = std::max(wal_end, new_kv_end);
  std::uint64_t void_end = std::max(reloc_end, new_kv_end);
  if (void_end > new_kv_end && void_end - new_kv_end < header_size) {
    // Only where the log ends (the walk goes on otherwise).
    void_end = new_kv_end + header_size;
    dest = std::max(dest, void_end);
  }
  const std::uint64_t growth = reloc_end - old_kv_end;
  const std::uint64_t delta = dest - old_kv_end;
  const std::uint64_t new_wal_end = dest + growth;
  engine_log()->info(
      "Online KV expansion: relocating {} bytes of WAL data growth_zone_size={} old_kv_end={} new_kv_end={} "
      "hot_tail_offset={}",
      growth, growth, old_kv_end, new_kv_end, wal_end);

  // From here on an interruption leaves a header that asks for the growth at the next open.
  {
    FileHeader h = wr.header;
    h.kv_expansion_in_progress = 1;
    h.kv_pending_stage = static_cast<std::uint8_t>(target_stage);
    if (auto r = wr.write_header(h, true); !r) return r;
  }

  HotTail tail;
  if (auto loaded = load_hot_tail(*wr.read_file, kv_->hot_tail_offset(), kv_->digest_len())) tail = std::move(*loaded);

  // Voids: those in the copied region move with it; those under the grown block or outside the
  // new log are dropped.
  std::vector<Void> kept;
  {
    std::unique_lock v(void_mutex_);
    std::size_t dropped = 0;
    for (const Void& x : voids_->list()) {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(x.offset, std::uint64_t(x.size), &end)) {
        ++dropped;
        continue;
      }
      std::uint64_t at = x.offset;
      if (x.offset >= old_kv_end && end <= reloc_end) {
        if (__builtin_add_overflow(x.offset, delta, &at)) {
          ++dropped;
          continue;
        }
      } else if (x.offset < new_kv_end) {
        ++dropped;
        continue;
      }
      std::uint64_t new_end = 0;
      if (new_wal_end >= new_kv_end && x.size != 0 && at >= new_kv_end &&
          !__builtin_add_overflow(at, std::uint64_t(x.size), &new_end) && new_end <= new_wal_end) {
        kept.push_back(Void{at, x.size});
      } else {
        ++dropped;
      }
    }
    if (dropped > 0) {
      engine_log()->warn(
          "Dropped invalid void records while adjusting for KV expansion dropped={} old_kv_end={} relocated_end={} "
          "new_wal_start={} new_wal_end={}",
          dropped, old_kv_end, reloc_end, new_kv_end, new_wal_end);
    }
    voids_->replace(kept);
  }
  tail.voids = kept;
  move_released(old_kv_end, reloc_end, new_kv_end, delta);

  if (auto r = wr.copy_range(old_kv_end, dest, growth); !r) return r;
  // The copies are in place: whatever fails below, nothing may be appended or written over them
  // (a header recording the new layout may have reached the disk even when its write reported a
  // failure). A run that stops here leaves a header asking for the growth, and the next open
  // moves the whole log, copies included.
  wr.append_position = new_wal_end;
  kv_->raise_hot_tail_offset(new_wal_end);
  if (auto r = write_hot_tail(*wr.file, new_wal_end, tail, kv_->digest_len()); !r) return fail(std::move(r.error()));
  if (auto r = wr.sync(); !r) return r;

  if (void_end > new_kv_end) {
    const std::uint64_t rest = void_end - new_kv_end;
    if (rest >= header_size && rest <= UINT32_MAX) {
      if (auto r = wr.write_void_entry(new_kv_end, static_cast<std::uint32_t>(rest), *options_.clock, true); !r) return r;
    }
  }

  // The copies are durable: from here the new layout is the one to open. Recording it now (still
  // marked in progress) keeps a crash during the block rewrite below from sending the next open
  // into the offline move over a block that is already half overwritten; that open rebuilds.
  {
    FileHeader h = wr.header;
    h.kv_block_length = new_block;
    h.kv_block_stage = static_cast<std::uint8_t>(target_stage);
    h.kv_pending_stage = 0;
    h.kv_expansion_in_progress = 1;
    h.hot_tail_offset = new_wal_end;
    if (auto r = wr.write_header(h, true); !r) return r;
  }

  if (auto r = kv_->finalize_expansion(target_stage, old_kv_end, reloc_end, delta, new_wal_end, kept); !r) return r;

  {
    FileHeader h = wr.header;
    h.kv_block_length = new_block;
    h.kv_block_stage = static_cast<std::uint8_t>(target_stage);
    h.kv_expansion_in_progress = 0;
    h.kv_pending_stage = 0;
    h.hot_tail_offset = new_wal_end;
    if (auto r = wr.write_header(h, true); !r) return r;
    if (auto r = wr.sync(); !r) return r;
  }
  engine_log()->info("Online KV block expansion complete");
  return {};
}

}  // namespace ymradb::engine
