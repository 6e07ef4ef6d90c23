// File tree benchmark: storing many small files and a few large ones with YmraDB, beside SQLite
// (a (path, blob) table) and plain files in a directory, measured in one run and printed as ratios;
// then the cost of one store into a directory of 10,000 children against one into an empty one.
//
// Durability is made equal: every YmraDB store returns once committed (its log and a header naming
// it synced), every SQLite insert is its own transaction (synchronous=FULL), every plain file is
// written and fsync'ed. What the commit costs is printed too: syncs per store with one writer and
// with several storing at once (their commits are shared), beside plain files written by as many
// threads.
//
// Files are stored with a caller-given content type, as the application does; the cost of sniffing
// a type is printed separately.
//
// The floor of a durable store on this disk is printed beside them (see sync_floor), and the
// stores again in turns with the plain files, which keeps the ratio steady on a busy machine, with
// the bytes they write, the 4 KiB blocks each commit's first sync finds written and the syncs' times.
//
// Usage: tree_bench [--small N] [--large N] [--big-dir N] [--threads N] [--dir PATH]
//                   [--floor-only N [--floor-bytes B]] [--turns-only N]
// (--floor-only: only the floor, over N stores of 4,400 bytes and, when given, of B bytes; with
//  --threads, the floor of that many writers sharing their commits instead (B bytes each), to which
//  [--floor-work US] [--floor-hold US] [--floor-pages N] add costs of the engine's (see GroupFloor);
//  --turns-only: only N stores in turns with plain files, with one writer and --threads writers)
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ymradb/tree/directory_ops.h"
#include "ymradb/storage/storage_engine.h"

namespace fs = std::filesystem;
using namespace ymradb::engine;

namespace {

// The application always names the type of what it stores; sniffing is measured on its own below.
const std::optional<std::string> kType = "application/json";

struct Workload {
  std::string name;
  std::size_t count;
  std::size_t size;
};

// Distinct content per file, so nothing is deduplicated away.
std::vector<std::uint8_t> content(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> out(size);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return out;
}

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tree_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Runs body(i) for i in [0, count) on `threads` threads, each taking every threads-th i.
double on_threads(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body) {
  return seconds([&] {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (std::size_t i = t; i < count; i += threads) body(i);
      });
    }
    for (auto& th : pool) th.join();
  });
}

// The real file I/O, counting the bytes written through it: what one store costs the disk beside
// a plain file's own bytes. It also counts the distinct 4 KiB blocks written between two syncs
// (what a sync must take to the disk) and times the syncs: sync() is a commit's first sync,
// sync_data() its header's.
class CountingIo final : public FileIo {
 public:
  Result<std::unique_ptr<FileHandle>> open(const fs::path& path, OpenMode mode) override {
    auto h = inner_->open(path, mode);
    if (!h) return h;
    return std::unique_ptr<FileHandle>(std::make_unique<Handle>(std::move(*h), counts_));
  }
  Result<std::unique_ptr<FileMapping>> map(const fs::path& path) override { return inner_->map(path); }
  std::uint64_t written() const { return counts_->written.load(); }
  struct Syncs {
    std::uint64_t first = 0, first_blocks = 0, header = 0;
    double first_seconds = 0, header_seconds = 0;
  };
  Syncs syncs() const {
    std::lock_guard l(counts_->m);
    return counts_->syncs;
  }

 private:
  struct Counts {
    std::atomic<std::uint64_t> written{0};
    mutable std::mutex m;
    std::set<std::uint64_t> dirty;  // 4 KiB blocks written since the last sync
    Syncs syncs;
    void wrote(std::uint64_t offset, std::size_t n) {
      written += n;
      if (n == 0) return;
      std::lock_guard l(m);
      for (std::uint64_t b = offset / 4096; b <= (offset + n - 1) / 4096; ++b) dirty.insert(b);
    }
    std::size_t take_dirty() {
      std::lock_guard l(m);
      const std::size_t k = dirty.size();
      dirty.clear();
      return k;
    }
  };
  using Count = std::shared_ptr<Counts>;
  class Handle final : public FileHandle {
   public:
    Handle(std::unique_ptr<FileHandle> inner, Count counts) : inner_(std::move(inner)), counts_(std::move(counts)) {}
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
      return inner_->read_at(offset, buf);
    }
    Result<void> write_all_at(std::uint64_t offset, ByteView data) override {
      counts_->wrote(offset, data.size());
      return inner_->write_all_at(offset, data);
    }
    Result<void> write_all_at_v(std::uint64_t offset, std::span<const ByteView> parts) override {
      std::size_t n = 0;
      for (const ByteView& p : parts) n += p.size();
      counts_->wrote(offset, n);
      return inner_->write_all_at_v(offset, parts);
    }
    Result<void> sync() override {
      const std::size_t blocks = counts_->take_dirty();
      Result<void> r;
      const double t = seconds([&] { r = inner_->sync(); });
      std::lock_guard l(counts_->m);
      ++counts_->syncs.first;
      counts_->syncs.first_blocks += blocks;
      counts_->syncs.first_seconds += t;
      return r;
    }
    Result<void> sync_data() override {
      counts_->take_dirty();
      Result<void> r;
      const double t = seconds([&] { r = inner_->sync_data(); });
      std::lock_guard l(counts_->m);
      ++counts_->syncs.header;
      counts_->syncs.header_seconds += t;
      return r;
    }
    void start_writeback(std::uint64_t offset, std::uint64_t length) override {
      inner_->start_writeback(offset, length);
    }
    Result<std::uint64_t> length() override { return inner_->length(); }
    Result<void> set_length(std::uint64_t len) override { return inner_->set_length(len); }
    Result<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

   private:
    std::unique_ptr<FileHandle> inner_;
    Count counts_;
  };
  std::shared_ptr<FileIo> inner_ = posix_file_io();
  Count counts_ = std::make_shared<Counts>();
};

struct YmradbRun {
  double seconds = 0;
  double syncs_per_store = 0;
  double bytes_per_store = 0;
};

YmradbRun run_ymradb(const fs::path& dir, const Workload& w, unsigned threads = 1) {
  const fs::path path = dir / (w.name + "-" + std::to_string(threads) + ".ymradb");
  auto io = std::make_shared<CountingIo>();
  auto engine = StorageEngine::create(path, EngineOptions{io, nullptr});
  check(engine.has_value(), "create database");
  check(directory_ops::ensure_root_directory(**engine).has_value(), "root directory");
  auto ctx = RequestContext::system();
  const auto syncs_before = (*engine)->stats()->syncs;
  const std::uint64_t written_before = io->written();
  YmradbRun run;
  run.seconds = on_threads(w.count, threads, [&](std::size_t i) {
    auto data = content(w.size, i);
    auto r = directory_ops::store_file_indexed(**engine, ctx, "/files/f" + std::to_string(i), data, kType);
    check(r.has_value(), "ymradb store");
  });
  run.syncs_per_store = double((*engine)->stats()->syncs - syncs_before) / double(w.count);
  run.bytes_per_store = double(io->written() - written_before) / double(w.count);
  (*engine)->shutdown();
  return run;
}

double run_sqlite(const fs::path& dir, const Workload& w) {
  sqlite3* db = nullptr;
  check(sqlite3_open((dir / (w.name + ".sqlite")).c_str(), &db) == SQLITE_OK, "sqlite open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                         "CREATE TABLE files(path TEXT PRIMARY KEY, data BLOB)",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "sqlite schema");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO files(path, data) VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK,
        "sqlite prepare");
  double t = seconds([&] {
    for (std::size_t i = 0; i < w.count; ++i) {
      auto data = content(w.size, i);
      std::string path = "/files/f" + std::to_string(i);
      sqlite3_bind_text(st, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      check(sqlite3_step(st) == SQLITE_DONE, "sqlite insert");
      sqlite3_reset(st);
    }
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  return t;
}

double run_plain(const fs::path& dir, const Workload& w, unsigned threads = 1) {
  fs::path d = dir / (w.name + "-" + std::to_string(threads) + "-files");
  fs::create_directories(d);
  return on_threads(w.count, threads, [&](std::size_t i) {
    auto data = content(w.size, i);
    std::string p = (d / ("f" + std::to_string(i))).string();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    check(fd >= 0, "open");
    check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write");
    check(::fsync(fd) == 0, "fsync");
    ::close(fd);
  });
}

// The same stores as above, taken in turns with the plain files in batches of `batch`, so that
// both see the same load: on a shared machine the disk's pace swings several times between two
// blocks of a few seconds each, and the ratio of two separate blocks swings with it.
struct Turns {
  double ymradb = 0;  // seconds per store
  double plain = 0;
  double commits = 0;  // header writes per store: how many stores a commit covers
  double bytes = 0;    // bytes written per store
  CountingIo::Syncs syncs;
};

Turns in_turns(const fs::path& dir, std::size_t count, unsigned threads, std::size_t batch) {
  const std::string tag = "turns-" + std::to_string(threads);
  auto io = std::make_shared<CountingIo>();
  auto engine = StorageEngine::create(dir / (tag + ".ymradb"), EngineOptions{io, nullptr});
  check(engine.has_value(), "create database");
  check(directory_ops::ensure_root_directory(**engine).has_value(), "root directory");
  const std::uint64_t written_before = io->written();
  const CountingIo::Syncs syncs_before = io->syncs();
  const fs::path files = dir / (tag + "-files");
  fs::create_directories(files);
  auto ctx = RequestContext::system();
  const auto commits_before = (*engine)->stats()->commits;
  Turns t;
  for (std::size_t first = 0; first < count; first += batch) {
    const std::size_t n = std::min(batch, count - first);
    t.ymradb += on_threads(n, threads, [&](std::size_t i) {
      auto data = content(4096, first + i);
      auto r = directory_ops::store_file_indexed(**engine, ctx, "/files/f" + std::to_string(first + i), data, kType);
      check(r.has_value(), "ymradb store");
    });
    t.plain += on_threads(n, threads, [&](std::size_t i) {
      auto data = content(4096, first + i);
      std::string p = (files / ("f" + std::to_string(first + i))).string();
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      check(fd >= 0, "open");
      check(::write(fd, data.data(), data.size()) == 4096 && ::fsync(fd) == 0, "plain file");
      ::close(fd);
    });
  }
  const auto commits = (*engine)->stats()->commits - commits_before;
  const double k = static_cast<double>(count);
  t.bytes = double(io->written() - written_before) / k;
  t.syncs = io->syncs();
  t.syncs.first -= syncs_before.first;
  t.syncs.first_blocks -= syncs_before.first_blocks;
  t.syncs.first_seconds -= syncs_before.first_seconds;
  t.syncs.header -= syncs_before.header;
  t.syncs.header_seconds -= syncs_before.header_seconds;
  (*engine)->shutdown();
  t.ymradb /= k;
  t.plain /= k;
  t.commits = static_cast<double>(commits) / k;
  return t;
}

// One writer and `threads` writers, each in turns with as many plain-file writers.
void print_turns(const fs::path& dir, std::size_t count, unsigned threads) {
  for (const unsigned n : {1u, threads}) {
    const Turns t = in_turns(dir, count, n, 32 * n);
    std::printf("in turns with plain files, %u writer%s: %.0f us per 4 KiB store, plain file + fsync %.0f us: %.2fx "
                "(%.2f commits per store)\n",
                n, n == 1 ? "" : "s", t.ymradb * 1e6, t.plain * 1e6, t.ymradb / t.plain, t.commits);
    const auto& s = t.syncs;
    const auto per = [](double total, std::uint64_t n) { return n ? total / double(n) : 0.0; };
    std::printf("  %.0f bytes written per store; per commit's first sync %.1f dirty 4 KiB blocks, %.0f us; "
                "header sync %.0f us\n",
                t.bytes, per(double(s.first_blocks), s.first), per(s.first_seconds, s.first) * 1e6,
                per(s.header_seconds, s.header) * 1e6);
  }
}

// The floor of a durable store, with no engine at all: the file operations its commit cannot do
// without, on one file (a store's bytes written, synced, then a header naming them written in
// place and synced), beside the same bytes written to a new plain file and synced. The header
// must wait for the first sync: an open trusts a header whose log did not reach the disk.
//
// Three ways to lay the store's bytes: appended past the file's end with fsync (every sync then
// commits the file's new size and blocks to the journal as well); appended with fsync, the header
// in place with fdatasync (what a commit does); and written into space the file already holds
// (grown ahead in large written steps, each made durable with fsync, its cost spread over the
// stores it holds) with fdatasync, which then has only the data to flush.
struct SyncFloor {
  double append_fsync = 0;   // per store
  double append_header_fdatasync = 0;
  double inplace_fdatasync = 0;
  double plain = 0;
};

SyncFloor sync_floor(const fs::path& dir, std::size_t n, std::size_t store_bytes) {
  const std::vector<std::uint8_t> data(store_bytes, 7), header(256, 9), file(4096, 7);
  constexpr off_t kStep = 4 << 20;
  const std::vector<std::uint8_t> step(kStep, 0);
  auto make = [&](const std::string& name) {
    int fd = ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    check(fd >= 0, "open");
    check(::pwrite(fd, header.data(), header.size(), 0) == 256 && ::fsync(fd) == 0, "floor header");
    return fd;
  };
  const std::string tag = std::to_string(store_bytes);
  const int fa = make("floor-append-" + tag), fh = make("floor-header-" + tag), fi = make("floor-inplace-" + tag);
  fs::path d = dir / ("floor-files-" + tag);
  fs::create_directories(d);
  off_t end_a = 512, end_h = 512, end_i = 512, size_i = 512;
  SyncFloor f;
  // In turns, so that all see the same load.
  for (std::size_t i = 0; i < n; ++i) {
    f.append_fsync += seconds([&] {
      check(::pwrite(fa, data.data(), data.size(), end_a) == static_cast<ssize_t>(data.size()), "floor append");
      end_a += static_cast<off_t>(data.size());
      check(::fsync(fa) == 0, "fsync");
      check(::pwrite(fa, header.data(), header.size(), static_cast<off_t>(i % 2 * 256)) == 256, "floor header");
      check(::fsync(fa) == 0, "fsync");
    });
    f.append_header_fdatasync += seconds([&] {
      check(::pwrite(fh, data.data(), data.size(), end_h) == static_cast<ssize_t>(data.size()), "floor append");
      end_h += static_cast<off_t>(data.size());
      check(::fsync(fh) == 0, "fsync");
      check(::pwrite(fh, header.data(), header.size(), static_cast<off_t>(i % 2 * 256)) == 256, "floor header");
      check(::fdatasync(fh) == 0, "fdatasync");
    });
    f.inplace_fdatasync += seconds([&] {
      if (end_i + static_cast<off_t>(data.size()) > size_i) {
        check(::pwrite(fi, step.data(), step.size(), size_i) == kStep && ::fsync(fi) == 0, "floor growth");
        size_i += kStep;
      }
      check(::pwrite(fi, data.data(), data.size(), end_i) == static_cast<ssize_t>(data.size()), "floor write");
      end_i += static_cast<off_t>(data.size());
      check(::fdatasync(fi) == 0, "fdatasync");
      check(::pwrite(fi, header.data(), header.size(), static_cast<off_t>(i % 2 * 256)) == 256, "floor header");
      check(::fdatasync(fi) == 0, "fdatasync");
    });
    f.plain += seconds([&] {
      std::string p = (d / ("f" + std::to_string(i))).string();
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      check(fd >= 0, "open");
      check(::write(fd, file.data(), file.size()) == 4096 && ::fsync(fd) == 0, "plain file");
      ::close(fd);
    });
  }
  ::close(fa);
  ::close(fh);
  ::close(fi);
  const double k = static_cast<double>(n);
  return {f.append_fsync / k, f.append_header_fdatasync / k, f.inplace_fdatasync / k, f.plain / k};
}

void print_floor(std::size_t bytes, const SyncFloor& fl) {
  std::printf("floor of one store of %zu bytes on a bare file (data, sync, header, sync): appended + fsync %.0f us "
              "(%.2fx plain), appended + fsync, header + fdatasync %.0f us (%.2fx plain), in place + fdatasync "
              "%.0f us (%.2fx plain); plain 4 KiB file + fsync %.0f us\n",
              bytes, fl.append_fsync * 1e6, fl.append_fsync / fl.plain, fl.append_header_fdatasync * 1e6,
              fl.append_header_fdatasync / fl.plain, fl.inplace_fdatasync * 1e6, fl.inplace_fdatasync / fl.plain,
              fl.plain * 1e6);
}

// The floor of `threads` durable stores at once, with no engine: each writer appends its bytes at
// a place reserved under a lock (the write itself outside it), then waits until a commit covers
// them. A commit (one leader at a time) takes every write that has landed, syncs the file, writes
// a 256-byte header into the other slot and syncs again, then wakes the writers it covered. In the
// pipelined form the next commit's first sync may run while this one's header goes out, as the
// engine's commits overlap; headers still go out one at a time and in order.
//
// The engine's own costs can be added one by one, to see which of them moves the figure: work
// before the write (the chunk's), work under a lock every store takes in turn before its write
// (the tree's), larger writes, and index pages rewritten in a commit's first half.
struct FloorCosts {
  std::size_t store_bytes = 4400;
  long work_us = 0;       // on the CPU before the store, writers side by side
  long hold_us = 0;       // on the CPU under a lock every store takes, its write included
  std::size_t pages = 0;  // 4 KiB pages at random places rewritten by every fourth commit
};

class GroupFloor {
 public:
  GroupFloor(const fs::path& path, const FloorCosts& costs, bool pipelined)
      : data_(costs.store_bytes, 7), header_(256, 9), costs_(costs), pipelined_(pipelined) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    check(fd_ >= 0, "open");
    check(::pwrite(fd_, header_.data(), header_.size(), 0) == 256, "floor header");
    // The pages lie written ahead of the log, as the engine's index block does.
    if (costs_.pages > 0) {
      const std::vector<std::uint8_t> block(kPages * 4096, 3);
      check(::pwrite(fd_, block.data(), block.size(), 4096) == static_cast<ssize_t>(block.size()), "floor pages");
    }
    end_ = costs_.pages > 0 ? static_cast<off_t>((kPages + 1) * 4096) : 512;
    check(::fsync(fd_) == 0, "fsync");
  }
  ~GroupFloor() { ::close(fd_); }

  void store() {
    spin(costs_.work_us);
    std::unique_lock hold(hold_m_, std::defer_lock);
    if (costs_.hold_us > 0) {
      hold.lock();
      spin(costs_.hold_us);
    }
    off_t at;
    {
      std::lock_guard l(m_);
      at = end_;
      end_ += static_cast<off_t>(data_.size());
    }
    check(::pwrite(fd_, data_.data(), data_.size(), at) == static_cast<ssize_t>(data_.size()), "floor append");
    if (hold.owns_lock()) hold.unlock();
    std::unique_lock l(m_);
    const std::uint64_t mine = ++landed_;
    while (durable_ < mine) {
      if (!syncing_ && synced_ < mine && (pipelined_ || !heading_)) {
        commit(l);
      } else {
        cv_.wait(l);
      }
    }
  }
  std::uint64_t commits() const { return commits_; }

 private:
  // The pages of the engine's index block at about this many files.
  static constexpr std::size_t kPages = 2892;

  static void spin(long us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (us > 0 && std::chrono::steady_clock::now() < until) {
    }
  }

  // Called and left with the lock held.
  void commit(std::unique_lock<std::mutex>& l) {
    syncing_ = true;
    const std::uint64_t covered = landed_;
    const bool flush_pages = costs_.pages > 0 && commits_ % 4 == 0;
    l.unlock();
    if (flush_pages) {
      const std::vector<std::uint8_t> page(4096, 5);
      for (std::size_t i = 0; i < costs_.pages; ++i) {
        const off_t at = static_cast<off_t>((1 + rng_() % kPages) * 4096);
        check(::pwrite(fd_, page.data(), page.size(), at) == 4096, "floor page");
      }
    }
    check(::fdatasync(fd_) == 0, "fdatasync");
    l.lock();
    // The next commit's first sync waits until this header is on its way.
    while (heading_) cv_.wait(l);
    heading_ = true;
    synced_ = covered;
    syncing_ = false;
    const off_t slot = static_cast<off_t>(commits_++ % 2 * 256);
    cv_.notify_all();
    l.unlock();
    check(::pwrite(fd_, header_.data(), header_.size(), slot) == 256, "floor header");
    check(::fdatasync(fd_) == 0, "fdatasync");
    l.lock();
    durable_ = covered;
    heading_ = false;
    cv_.notify_all();
  }

  const std::vector<std::uint8_t> data_, header_;
  const FloorCosts costs_;
  const bool pipelined_;
  int fd_ = -1;
  std::mutex m_, hold_m_;
  std::condition_variable cv_;
  std::mt19937_64 rng_{1};  // under the first half of a commit, one at a time
  off_t end_ = 0;
  std::uint64_t landed_ = 0, synced_ = 0, durable_ = 0, commits_ = 0;
  bool syncing_ = false, heading_ = false;
};

struct GroupFloorRun {
  double serial = 0;  // seconds per store
  double pipelined = 0;
  double plain_files = 0;
  double serial_commits = 0;  // commits per store
  double pipelined_commits = 0;
};

// Both forms and `threads` writers of plain files, in turns in batches as the engine's turns.
GroupFloorRun group_floor(const fs::path& dir, std::size_t count, unsigned threads, const FloorCosts& costs) {
  const std::string tag = std::to_string(threads);
  GroupFloor serial(dir / ("group-floor-" + tag), costs, false);
  GroupFloor pipelined(dir / ("group-floor-pipelined-" + tag), costs, true);
  const fs::path files = dir / ("group-floor-files-" + tag);
  fs::create_directories(files);
  const std::vector<std::uint8_t> file(4096, 7);
  const std::size_t batch = 32 * threads;
  GroupFloorRun r;
  for (std::size_t first = 0; first < count; first += batch) {
    const std::size_t n = std::min(batch, count - first);
    r.serial += on_threads(n, threads, [&](std::size_t) { serial.store(); });
    r.pipelined += on_threads(n, threads, [&](std::size_t) { pipelined.store(); });
    r.plain_files += on_threads(n, threads, [&](std::size_t i) {
      std::string p = (files / ("f" + std::to_string(first + i))).string();
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      check(fd >= 0, "open");
      check(::write(fd, file.data(), file.size()) == 4096 && ::fsync(fd) == 0, "plain file");
      ::close(fd);
    });
  }
  const double k = static_cast<double>(count);
  return {r.serial / k, r.pipelined / k, r.plain_files / k, static_cast<double>(serial.commits()) / k,
          static_cast<double>(pipelined.commits()) / k};
}

void print_group_floor(const GroupFloorRun& r, unsigned threads, const FloorCosts& c) {
  std::printf("floor of %u writers on a bare file (%zu bytes each, %ld us of work, %ld us under a lock, %zu pages every "
              "fourth commit; a commit: sync, header, sync): one commit at a time %.0f stores/s, %.2fx plain (%.2f "
              "commits per store); pipelined %.0f stores/s, %.2fx plain (%.2f commits per store); %u writers of plain "
              "4 KiB files + fsync %.0f stores/s\n",
              threads, c.store_bytes, c.work_us, c.hold_us, c.pages, 1 / r.serial, r.serial / r.plain_files, r.serial_commits, 1 / r.pipelined,
              r.pipelined / r.plain_files, r.pipelined_commits, threads, 1 / r.plain_files);
}

// Mean seconds per store of `n` new 4 KiB files into `dir_path`.
double per_store(StorageEngine& engine, const std::string& dir_path, std::size_t n, std::uint64_t seed) {
  auto ctx = RequestContext::system();
  double t = seconds([&] {
    for (std::size_t i = 0; i < n; ++i) {
      auto data = content(4096, seed + i);
      auto r =
          directory_ops::store_file_indexed(engine, ctx, dir_path + "/probe" + std::to_string(seed + i), data, kType);
      check(r.has_value(), "probe store");
    }
  });
  return t / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t small = 10000, large = 100, big_dir = 10000;
  unsigned threads = 8;
  bool threads_given = false;
  std::size_t floor_only = 0, floor_bytes = 0, turns_only = 0;
  FloorCosts costs;
  fs::path base = fs::temp_directory_path() / ("tree_bench-" + std::to_string(::getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--small") small = std::stoul(argv[i + 1]);
    else if (a == "--large") large = std::stoul(argv[i + 1]);
    else if (a == "--big-dir") big_dir = std::stoul(argv[i + 1]);
    else if (a == "--threads") {
      threads = static_cast<unsigned>(std::stoul(argv[i + 1]));
      threads_given = true;
    }
    else if (a == "--dir") base = argv[i + 1];
    else if (a == "--floor-only") floor_only = std::stoul(argv[i + 1]);
    else if (a == "--floor-bytes") floor_bytes = std::stoul(argv[i + 1]);
    else if (a == "--floor-work") costs.work_us = std::stol(argv[i + 1]);
    else if (a == "--floor-hold") costs.hold_us = std::stol(argv[i + 1]);
    else if (a == "--floor-pages") costs.pages = std::stoul(argv[i + 1]);
    else if (a == "--turns-only") turns_only = std::stoul(argv[i + 1]);
  }
  fs::create_directories(base);
  if (turns_only > 0) {
    print_turns(base, turns_only, threads);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
  }
  if (floor_only > 0 && threads_given) {
    if (floor_bytes > 0) costs.store_bytes = floor_bytes;
    print_group_floor(group_floor(base, floor_only, threads, costs), threads, costs);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
  }
  if (floor_only > 0) {
    for (const std::size_t bytes : {std::size_t{4400}, floor_bytes}) {
      if (bytes == 0) continue;
      const SyncFloor fl = sync_floor(base, floor_only, bytes);
      print_floor(bytes, fl);
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
  }

  std::printf("%-28s %12s %12s %12s %14s %14s\n", "workload", "ymradb s", "sqlite s", "files s", "ymradb/sqlite",
              "ymradb/files");
  double syncs_one = 0, bytes_one = 0;
  for (const Workload& w : {Workload{"small-4KiB", small, 4096}, Workload{"large-8MiB", large, 8u << 20}}) {
    const YmradbRun y = run_ymradb(base, w);
    double s = run_sqlite(base, w);
    double f = run_plain(base, w);
    if (w.size == 4096) {
      syncs_one = y.syncs_per_store;
      bytes_one = y.bytes_per_store;
    }
    std::printf("%-28s %12.3f %12.3f %12.3f %14.2f %14.2f\n",
                (w.name + " x" + std::to_string(w.count)).c_str(), y.seconds, s, f, y.seconds / s, y.seconds / f);
  }

  // Several writers at once: their commits are shared (one sync covers every store written before
  // it). The peer is as many threads writing and fsync'ing plain files.
  {
    const Workload w{"small-4KiB-threads", small, 4096};
    const YmradbRun y = run_ymradb(base, w, threads);
    const double f = run_plain(base, w, threads);
    std::printf("%-28s %12.3f %12s %12.3f %14s %14.2f\n",
                (w.name.substr(0, 10) + " x" + std::to_string(w.count) + " " + std::to_string(threads) + "thr").c_str(),
                y.seconds, "-", f, "-", y.seconds / f);
    std::printf("\nsyncs per 4 KiB store: %.2f with one writer, %.2f with %u writers (plain files: 1)\n", syncs_one,
                y.syncs_per_store, threads);
    std::printf("bytes written per 4 KiB store: %.0f with one writer (plain file: 4096)\n", bytes_one);
    const std::size_t n = std::max<std::size_t>(std::min<std::size_t>(small, 2000), 1);
    print_floor(4400, sync_floor(base, n, 4400));
    print_floor(static_cast<std::size_t>(bytes_one), sync_floor(base, n, static_cast<std::size_t>(bytes_one)));
  }

  print_turns(base, small, threads);

  // One store into a directory of `big_dir` children against one into an empty directory.
  {
    auto engine = StorageEngine::create(base / "bigdir.ymradb");
    check(engine.has_value(), "create database");
    check(directory_ops::ensure_root_directory(**engine).has_value(), "root directory");
    auto ctx = RequestContext::system();
    for (std::size_t i = 0; i < big_dir; ++i) {
      auto data = content(64, 1'000'000 + i);
      check(directory_ops::store_file_indexed(**engine, ctx, "/big/c" + std::to_string(i), data, kType)
                .has_value(),
            "fill");
    }
    const std::size_t probes = 200;
    double empty_dir = per_store(**engine, "/empty", probes, 10'000'000);
    double full_dir = per_store(**engine, "/big", probes, 20'000'000);
    std::printf("\nstore into a directory of %zu children: %.1f us; into an empty one: %.1f us; ratio %.2f\n",
                big_dir, full_dir * 1e6, empty_dir * 1e6, full_dir / empty_dir);
    (*engine)->shutdown();
  }

  // Content-type sniffing (libmagic) for content stored without a type.
  {
    auto bin = content(4096, 42);
    std::vector<std::uint8_t> text(4096, 'a');
    const int n = 200;
    double tb = seconds([&] {
      for (int i = 0; i < n; ++i) (void)directory_ops::detect_content_type(bin, std::nullopt);
    });
    double tt = seconds([&] {
      for (int i = 0; i < n; ++i) (void)directory_ops::detect_content_type(text, std::nullopt);
    });
    std::printf("content-type sniffing of 4 KiB: binary %.0f us, text %.0f us\n", tb / n * 1e6, tt / n * 1e6);
  }

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
