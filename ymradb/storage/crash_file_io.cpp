#include "ymradb/storage/crash_file_io.h"

#include <algorithm>
#include <random>
#include <vector>

namespace ymradb::engine {

namespace {

constexpr std::uint64_t kPiece = 4096;

EngineError crashed_error() { return EngineError::io_error(IoErrorKind::Other, "simulated crash", 5); }

// Byte ranges [start, end) kept apart and merged as they are added.
class RangeSet {
 public:
  void add(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
    while (it != ranges_.end() && it->first <= end) {
      start = std::min(start, it->first);
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
  }
  // The parts of [start, end) not in the set.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing(std::uint64_t start, std::uint64_t end) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second > start) --it;
    for (; start < end && it != ranges_.end() && it->first < end; ++it) {
      if (it->first > start) out.emplace_back(start, it->first);
      start = std::max(start, it->second);
    }
    if (start < end) out.emplace_back(start, end);
    return out;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

}  // namespace

// One file as the wrapper knows it: its length at the last sync and, in order, every change
// since, each with the bytes it replaced.
struct CrashFileIo::FileState {
  struct Change {
    bool cut = false;             // a length change; else a write
    std::uint64_t offset = 0;     // a write's start, a length change's new length
    std::uint64_t length = 0;     // bytes written
    std::uint64_t length_before = 0;
    Bytes old;                    // what the change replaced inside the file's length before it
    Bytes data;                   // what a write wrote
  };
  std::mutex m;
  std::filesystem::path path;
  std::uint64_t durable_length = 0;
  // A data-only sync left the length past durable_length to chance.
  bool length_pending = false;
  std::vector<Change> pending;
};

bool CrashFileIo::State::pass(bool sync) {
  if (crashed.load()) return false;
  const std::uint64_t n = ++points;
  const std::uint64_t at = crash_at.load();
  const std::uint64_t at_sync = crash_at_sync.load();
  if ((at != 0 && n >= at) || (sync && at_sync != 0 && ++sync_points >= at_sync)) {
    crashed = true;
    return false;
  }
  return true;
}

class CrashFileIo::Handle final : public FileHandle {
 public:
  Handle(std::unique_ptr<FileHandle> inner, std::shared_ptr<FileState> file, std::shared_ptr<State> state)
      : inner_(std::move(inner)), file_(std::move(file)), state_(std::move(state)) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return inner_->read_at(offset, buf);
  }
  Result<void> write_all_at(std::uint64_t offset, ByteView data) override {
    const ByteView parts[] = {data};
    return write_all_at_v(offset, parts);
  }
  Result<void> write_all_at_v(std::uint64_t offset, std::span<const ByteView> parts) override {
    std::lock_guard lock(file_->m);
    if (!state_->pass()) return fail(crashed_error());
    std::uint64_t total = 0;
    for (const auto& p : parts) total += p.size();
    auto before = remember(offset, offset + total);
    if (!before) return fail(std::move(before.error()));
    Bytes data;
    data.reserve(total);
    for (const auto& p : parts) data.insert(data.end(), p.begin(), p.end());
    file_->pending.push_back(
        FileState::Change{false, offset, total, before->first, std::move(before->second), std::move(data)});
    return inner_->write_all_at_v(offset, parts);
  }
  Result<void> sync() override { return note_sync(true); }
  Result<void> sync_data() override { return note_sync(false); }
  void start_writeback(std::uint64_t, std::uint64_t) override {}
  Result<std::uint64_t> length() override { return inner_->length(); }
  Result<void> set_length(std::uint64_t len) override {
    std::lock_guard lock(file_->m);
    if (!state_->pass()) return fail(crashed_error());
    auto before = remember(len, UINT64_MAX);
    if (!before) return fail(std::move(before.error()));
    file_->pending.push_back(FileState::Change{true, len, 0, before->first, std::move(before->second), {}});
    return inner_->set_length(len);
  }
  Result<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

 private:
  // Every write so far becomes durable. A full sync makes the length durable too; a data-only one
  // leaves it to chance: a power loss puts back the length of the last full sync, cutting what
  // lies past it.
  Result<void> note_sync(bool full) {
    std::lock_guard lock(file_->m);
    if (!state_->pass(true)) return fail(crashed_error());
    ++state_->syncs;
    auto len = inner_->length();
    if (!len) return fail(std::move(len.error()));
    if (full) {
      file_->durable_length = *len;
      file_->length_pending = false;
    } else if (*len != file_->durable_length) {
      file_->length_pending = true;
    }
    file_->pending.clear();
    return {};
  }
  // The file's length and the bytes of [start, end) inside it, before a change.
  Result<std::pair<std::uint64_t, Bytes>> remember(std::uint64_t start, std::uint64_t end) {
    auto len = inner_->length();
    if (!len) return fail(std::move(len.error()));
    Bytes old;
    const std::uint64_t stop = std::min(end, *len);
    if (start < stop) {
      old.resize(stop - start);
      if (auto r = inner_->read_exact_at(start, old); !r) return fail(std::move(r.error()));
    }
    return std::pair{*len, std::move(old)};
  }

  std::unique_ptr<FileHandle> inner_;
  std::shared_ptr<FileState> file_;
  std::shared_ptr<State> state_;
};

CrashFileIo::CrashFileIo(std::shared_ptr<FileIo> inner) : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

Result<std::unique_ptr<FileHandle>> CrashFileIo::open(const std::filesystem::path& path, OpenMode mode) {
  const bool creates = mode == OpenMode::CreateNew || mode == OpenMode::CreateOrOpen;
  if (creates && !state_->pass()) return fail(crashed_error());
  auto h = inner_->open(path, mode);
  if (!h) return h;
  std::shared_ptr<FileState> file;
  {
    std::lock_guard lock(state_->files_mutex);
    auto& slot = state_->files[path.lexically_normal().string()];
    if (!slot) {
      slot = std::make_shared<FileState>();
      slot->path = path;
      // A file met for the first time is taken as durable as it is (a new one is empty).
      auto len = (*h)->length();
      if (!len) return fail(std::move(len.error()));
      slot->durable_length = *len;
    }
    file = slot;
  }
  return std::unique_ptr<FileHandle>(std::make_unique<Handle>(std::move(*h), std::move(file), state_));
}

Result<std::unique_ptr<FileMapping>> CrashFileIo::map(const std::filesystem::path& path) { return inner_->map(path); }

void CrashFileIo::crash_at(std::uint64_t nth) {
  state_->points = 0;
  state_->crash_at = nth;
}

void CrashFileIo::crash_at_sync(std::uint64_t nth) {
  state_->sync_points = 0;
  state_->crash_at_sync = nth;
}

void CrashFileIo::crash() { state_->crashed = true; }

namespace {

// Copies `n` bytes at `at` of `from` into `to` (zeros where `from` has none), growing `to`.
void put_bytes(Bytes& to, std::uint64_t at, const Bytes& from, std::uint64_t n) {
  if (to.size() < at + n) to.resize(at + n, 0);
  const std::uint64_t have = from.size() > at ? std::min<std::uint64_t>(n, from.size() - at) : 0;
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), have, to.begin() + static_cast<std::ptrdiff_t>(at));
  std::fill_n(to.begin() + static_cast<std::ptrdiff_t>(at + have), n - have, 0);
}

}  // namespace

Result<void> CrashFileIo::settle_image(FileState& file, Loss loss, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto h = inner_->open(file.path, OpenMode::ReadWrite);
  if (!h) return fail(std::move(h.error()));
  FileHandle& f = **h;
  auto length = f.length();
  if (!length) return fail(std::move(length.error()));
  Bytes now(*length);
  if (auto r = f.read_exact_at(0, now); !r) return r;
  // The file as the last sync left it: every change undone, newest first.
  Bytes synced = now;
  for (auto it = file.pending.rbegin(); it != file.pending.rend(); ++it) {
    if (it->cut) synced.resize(it->length_before, 0);
    std::copy(it->old.begin(), it->old.end(), synced.begin() + static_cast<std::ptrdiff_t>(it->offset));
    if (!it->cut) synced.resize(it->length_before, 0);
  }
  synced.resize(file.durable_length, 0);

  Bytes out;
  if (loss == Loss::Prefix) {
    out = synced;
    const std::size_t upto = rng() % (file.pending.size() + 1);
    for (std::size_t i = 0; i < upto && i < file.pending.size(); ++i) {
      const FileState::Change& c = file.pending[i];
      const bool torn = i + 1 == upto;
      if (c.cut) {
        if (!torn || rng() % 2 == 0) out.resize(c.offset, 0);
        continue;
      }
      for (std::uint64_t piece = c.offset / kPiece * kPiece; piece < c.offset + c.length; piece += kPiece) {
        const std::uint64_t from = std::max(piece, c.offset), to = std::min(piece + kPiece, c.offset + c.length);
        if (torn && rng() % 2 != 0) continue;
        if (out.size() < to) out.resize(to, 0);
        std::copy_n(c.data.begin() + static_cast<std::ptrdiff_t>(from - c.offset), to - from,
                    out.begin() + static_cast<std::ptrdiff_t>(from));
      }
    }
  } else {
    // Every page an unsynced change touched (a length change: the pages between the two lengths).
    RangeSet touched;
    for (const auto& c : file.pending) {
      if (c.cut) {
        touched.add(std::min(c.offset, c.length_before), std::max(c.offset, c.length_before));
      } else {
        touched.add(c.offset, c.offset + c.length);
      }
    }
    const std::uint64_t n = loss == Loss::Pages ? now.size() : file.durable_length;
    out.assign(n, 0);
    for (std::uint64_t page = 0; page < n; page += kPiece) {
      const std::uint64_t len = std::min(kPiece, n - page);
      const bool changed = touched.missing(page, page + len) != std::vector<std::pair<std::uint64_t, std::uint64_t>>{{page, page + len}};
      put_bytes(out, page, changed && rng() % 2 == 0 ? now : synced, len);
    }
  }
  // Only the pages that differ from the file as it is go back.
  for (std::uint64_t page = 0; page < out.size(); page += kPiece) {
    const std::uint64_t len = std::min<std::uint64_t>(kPiece, out.size() - page);
    const auto from = out.begin() + static_cast<std::ptrdiff_t>(page);
    if (page + len <= now.size() && std::equal(from, from + static_cast<std::ptrdiff_t>(len),
                                               now.begin() + static_cast<std::ptrdiff_t>(page)))
      continue;
    if (auto r = f.write_all_at(page, ByteView(out.data() + page, len)); !r) return r;
  }
  if (auto r = f.set_length(out.size()); !r) return r;
  file.pending.clear();
  file.length_pending = false;
  file.durable_length = out.size();
  return {};
}

Result<void> CrashFileIo::settle(Loss loss, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  if (loss == Loss::Overwrites) {
    return settle_writes([&](const std::filesystem::path&, std::uint64_t, std::uint64_t) { return rng() % 2 == 0; });
  }
  std::lock_guard lock(state_->files_mutex);
  for (auto& [name, file] : state_->files) {
    std::lock_guard fl(file->m);
    if (file->pending.empty() && !file->length_pending) continue;
    if (loss == Loss::Pages || loss == Loss::PagesShort || loss == Loss::Prefix) {
      if (auto r = settle_image(*file, loss, rng()); !r) return r;
      continue;
    }
    auto h = inner_->open(file->path, OpenMode::ReadWrite);
    if (!h) return fail(std::move(h.error()));
    FileHandle& f = **h;
    auto current = f.length();
    if (!current) return fail(std::move(current.error()));
    if (loss == Loss::Keep) {
      file->pending.clear();
      file->length_pending = false;
      file->durable_length = *current;
      continue;
    }
    // Undone newest first, so that each change finds the bytes it wrote and puts back the ones it
    // replaced. Torn: a piece a later change kept is not undone by an earlier one.
    RangeSet kept;
    for (auto it = file->pending.rbegin(); it != file->pending.rend(); ++it) {
      const FileState::Change& c = *it;
      if (loss == Loss::Drop) {
        if (c.cut) {
          if (auto r = f.set_length(c.length_before); !r) return r;
          if (!c.old.empty())
            if (auto r = f.write_all_at(c.offset, c.old); !r) return r;
        } else {
          if (!c.old.empty())
            if (auto r = f.write_all_at(c.offset, c.old); !r) return r;
          if (auto r = f.set_length(c.length_before); !r) return r;
        }
        continue;
      }
      if (c.cut) continue;  // the length the file has now stands
      const std::uint64_t end = c.offset + c.length;
      const std::uint64_t first = c.offset / kPiece * kPiece;
      for (std::uint64_t piece = first; piece < end; piece += kPiece) {
        const std::uint64_t from = std::max(piece, c.offset), to = std::min(piece + kPiece, end);
        if (loss == Loss::Heads ? piece != first : rng() % 2 == 0) {
          kept.add(from, to);
          continue;
        }
        for (auto [a, b] : kept.missing(from, std::min(to, *current))) {
          // Bytes the change added beyond the file's old length had nothing under them: zeros.
          Bytes back(b - a, 0);
          if (a < c.length_before) {
            const std::uint64_t have = std::min(b, c.length_before) - a;
            std::copy_n(c.old.begin() + static_cast<std::ptrdiff_t>(a - c.offset), have, back.begin());
          }
          if (auto r = f.write_all_at(a, back); !r) return r;
        }
      }
    }
    if (loss == Loss::Drop) {
      if (auto r = f.set_length(file->durable_length); !r) return r;
    }
    file->pending.clear();
    file->length_pending = false;
    auto len = f.length();
    if (!len) return fail(std::move(len.error()));
    file->durable_length = *len;
  }
  state_->crashed = false;
  state_->crash_at = 0;
  state_->crash_at_sync = 0;
  state_->points = 0;
  state_->sync_points = 0;
  return {};
}

Result<void> CrashFileIo::settle_writes(const Lands& lands) {
  std::lock_guard lock(state_->files_mutex);
  for (auto& [name, file] : state_->files) {
    std::lock_guard fl(file->m);
    if (file->pending.empty() && !file->length_pending) continue;
    auto h = inner_->open(file->path, OpenMode::ReadWrite);
    if (!h) return fail(std::move(h.error()));
    FileHandle& f = **h;
    // Everything undone, newest first; then the writes that land, in their order, inside the
    // length of the last sync.
    for (auto it = file->pending.rbegin(); it != file->pending.rend(); ++it) {
      const FileState::Change& c = *it;
      if (c.cut) {
        if (auto r = f.set_length(c.length_before); !r) return r;
      }
      if (!c.old.empty())
        if (auto r = f.write_all_at(c.offset, c.old); !r) return r;
      if (!c.cut) {
        if (auto r = f.set_length(c.length_before); !r) return r;
      }
    }
    if (auto r = f.set_length(file->durable_length); !r) return r;
    for (const auto& c : file->pending) {
      if (c.cut || c.offset >= file->durable_length || !lands(file->path, c.offset, c.length)) continue;
      const std::uint64_t n = std::min(c.length, file->durable_length - c.offset);
      if (auto r = f.write_all_at(c.offset, ByteView(c.data.data(), n)); !r) return r;
    }
    file->pending.clear();
    file->length_pending = false;
  }
  state_->crashed = false;
  state_->crash_at = 0;
  state_->crash_at_sync = 0;
  state_->points = 0;
  state_->sync_points = 0;
  return {};
}

}  // namespace ymradb::engine
