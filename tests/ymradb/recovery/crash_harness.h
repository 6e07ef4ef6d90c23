#pragma once
// The crash harness: writers store into one folder (beside them a caller holding one long
// transaction), the run stops at a crash, and the reopened database must hold every store that
// returned: listed in its folder, readable, at its last acknowledged version or a later one that
// was being written. Crashes come from the I/O seam (CrashFileIo: the N-th write or sync, then
// the unsynced bytes dropped, torn or kept) or from SIGKILL of a child process. Shared by the
// quick test and bench/crash_harness; it needs no test framework.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ymradb/storage/crash_file_io.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/clock.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace ymradb::engine::crash_harness {

inline constexpr const char* kFolder = "/f";

struct Options {
  unsigned writers = 1;               // threads storing into the folder
  std::uint64_t stores_per_writer = 30;  // per writer and run
  std::uint64_t children = 10;        // files in the folder before the first run
  bool long_transaction = true;       // one more caller storing inside one transaction
  std::uint64_t epochs = 2;           // crash-and-reopen cycles on one database
  // A clock that stands still: entry times then run ahead of it, as on a machine that stores
  // faster than one entry a millisecond, and only the engine's own ordering tells versions apart.
  std::shared_ptr<const util::Clock> clock = std::make_shared<util::ManualClock>();
};

// One path as the workload wrote it: its versions in the order they were written, and how many of
// them had been acknowledged (the last acknowledged is versions[acked - 1]).
struct PathModel {
  std::vector<std::string> versions;
  std::size_t acked = 0;
};
using Model = std::map<std::string, PathModel>;

// A check a layer above adds (the index, once it keeps up with the tree); problems as text.
using ExtraCheck = std::function<std::vector<std::string>(StorageEngine&, const Model&)>;

// --- The workload -----------------------------------------------------------------------------

// Writer t's j-th store of an epoch: every third store rewrites one of two files of the writer's
// (versions pile up), the others make new files. Now and then a file takes two chunks.
inline std::string path_of(unsigned t, std::uint64_t epoch, std::uint64_t j) {
  if (j % 3 == 1) return fmt::format("{}/w{}-r{}", kFolder, t, (j / 3) % 2);
  return fmt::format("{}/w{}-e{}-n{}", kFolder, t, epoch, j);
}

inline std::string content_of(unsigned t, std::uint64_t epoch, std::uint64_t j) {
  std::string s = fmt::format("writer {} epoch {} store {}|", t, epoch, j);
  const std::size_t size = j % 17 == 5 ? 300000 : 40 + (t * 7919 + j * 104729 + epoch * 31) % 2500;
  std::uint64_t x = t * 1000003ull + epoch * 10007 + j;
  while (s.size() < size) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += static_cast<char>('a' + (x >> 59));
  }
  return s;
}

inline std::string lt_path(std::uint64_t epoch, std::uint64_t k) { return fmt::format("{}/lt-e{}-{}", kFolder, epoch, k); }
inline std::string lt_content(std::uint64_t epoch, std::uint64_t k) { return fmt::format("long transaction {} {}", epoch, k); }
inline constexpr std::uint64_t kLongTransactionStores = 6;

inline std::string child_path(std::uint64_t i) { return fmt::format("{}/c{}", kFolder, i); }
inline std::string child_content(std::uint64_t i) { return fmt::format("child {}", i); }

inline Result<FileRecord> put(StorageEngine& e, const std::string& path, const std::string& content) {
  return directory_ops::store_file(e, RequestContext::system(), path, util::as_bytes(content), std::nullopt, false);
}

// Acknowledgements as they happen, from any thread.
class Recorder {
 public:
  explicit Recorder(Model& model) : model_(model) {}
  void attempt(const std::string& path, std::string content) {
    std::lock_guard lock(m_);
    model_[path].versions.push_back(std::move(content));
  }
  // The version just attempted at `path` (by its only writer) returned.
  void ack(const std::string& path) {
    std::lock_guard lock(m_);
    auto& p = model_[path];
    p.acked = p.versions.size();
    ++acked_;
  }
  std::uint64_t acked() const { return acked_.load(); }

 private:
  Model& model_;
  std::mutex m_;
  std::atomic<std::uint64_t> acked_{0};
};

// Runs one epoch's writers and long transaction against `e` until they are done or every store
// fails (after the crash). `stop` ends them early.
inline void run_epoch(StorageEngine& e, const Options& o, std::uint64_t epoch, Recorder& rec,
                      const std::atomic<bool>& stop) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < o.writers; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t j = 0; j < o.stores_per_writer && !stop; ++j) {
        const std::string path = path_of(t, epoch, j);
        std::string content = content_of(t, epoch, j);
        rec.attempt(path, content);
        if (!put(e, path, content)) return;  // the crash: nothing after it is acknowledged
        rec.ack(path);
      }
    });
  }
  if (o.long_transaction) {
    threads.emplace_back([&] {
      e.begin_transaction();
      std::vector<std::string> stored;
      for (std::uint64_t k = 0; k < kLongTransactionStores && !stop; ++k) {
        rec.attempt(lt_path(epoch, k), lt_content(epoch, k));
        if (!put(e, lt_path(epoch, k), lt_content(epoch, k))) break;
        stored.push_back(lt_path(epoch, k));
        std::this_thread::yield();
      }
      if (e.end_transaction()) {
        for (const auto& p : stored) rec.ack(p);
      }
    });
  }
  for (auto& th : threads) th.join();
}

// --- The check --------------------------------------------------------------------------------

// Every acknowledged path listed and readable at its last acknowledged version or a later one;
// the version found becomes the floor of the next check. A sample of the children at most
// `child_sample` (all of them when they are fewer).
inline std::vector<std::string> check(StorageEngine& e, Model& model, std::uint64_t children,
                                      std::uint64_t child_sample, std::mt19937_64& rng,
                                      const ExtraCheck& extra = nullptr) {
  std::vector<std::string> problems;
  auto listing = directory_ops::list_directory(e, kFolder);
  if (!listing) {
    problems.push_back("the folder does not list: " + listing.error().to_string());
    return problems;
  }
  std::set<std::string> names;
  for (const auto& c : *listing) names.insert(c.name);
  auto name_of = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  for (auto& [path, p] : model) {
    if (p.acked == 0) continue;
    if (!names.contains(name_of(path))) problems.push_back(path + " is not listed");
    auto got = directory_ops::read_file(e, path);
    if (!got) {
      problems.push_back(path + " does not read: " + got.error().to_string());
      continue;
    }
    const std::string text(got->begin(), got->end());
    std::size_t at = p.acked - 1;
    while (at < p.versions.size() && p.versions[at] != text) ++at;
    if (at == p.versions.size()) {
      problems.push_back(path + " reads an older or unknown version: " + text.substr(0, 40));
      continue;
    }
    // What the reopened file shows is its state from now on.
    p.versions.erase(p.versions.begin(), p.versions.begin() + static_cast<std::ptrdiff_t>(at));
    p.acked = 1;
  }
  for (std::uint64_t n = 0; n < std::min(children, child_sample); ++n) {
    const std::uint64_t i = children <= child_sample ? n : rng() % children;
    if (!names.contains(name_of(child_path(i)))) problems.push_back(child_path(i) + " is not listed");
    auto got = directory_ops::read_file(e, child_path(i));
    if (!got || std::string(got->begin(), got->end()) != child_content(i))
      problems.push_back(child_path(i) + " does not read back");
  }
  if (names.size() < children) problems.push_back(fmt::format("{} of {} children listed", names.size(), children));
  if (extra) {
    for (auto& p : extra(e, model)) problems.push_back(std::move(p));
  }
  return problems;
}

// --- Runs through the I/O seam --------------------------------------------------------------

// A database with the folder and its children, cleanly closed.
inline Result<void> make_base(const std::filesystem::path& db, std::uint64_t children,
                              std::shared_ptr<const util::Clock> clock = nullptr) {
  auto e = StorageEngine::create(db, EngineOptions{nullptr, std::move(clock)});
  if (!e) return fail(e.error());
  if (auto r = directory_ops::ensure_root_directory(**e); !r) return r;
  if (children == 0) {
    if (auto r = put(**e, std::string(kFolder) + "/.keep", ""); !r) return fail(r.error());
  }
  // Children go in through one transaction per thousand: the same listings, fewer syncs.
  for (std::uint64_t i = 0; i < children;) {
    (*e)->begin_transaction();
    for (std::uint64_t end = std::min(children, i + 1000); i < end; ++i) {
      if (auto r = put(**e, child_path(i), child_content(i)); !r) return fail(r.error());
    }
    if (auto r = (*e)->end_transaction(); !r) return r;
  }
  return {};
}

struct Tally {
  std::uint64_t crashes = 0;       // crash points tried
  std::uint64_t acknowledged = 0;  // stores that returned before a crash
  std::uint64_t lost = 0;          // rounds' problems: acknowledged stores not found as stored
  std::uint64_t rebuilds = 0;      // opens that rebuilt the index
  std::vector<std::string> problems;  // the first few
  void add_problems(const std::vector<std::string>& ps, const std::string& where) {
    lost += ps.size();
    for (const auto& p : ps)
      if (problems.size() < 20) problems.push_back(where + ": " + p);
  }
};

// The writes and syncs an epoch of this shape passes (a run without a crash), for choosing points.
inline std::uint64_t count_points(const std::filesystem::path& base, const std::filesystem::path& scratch,
                                  const Options& o) {
  std::filesystem::copy_file(base, scratch, std::filesystem::copy_options::overwrite_existing);
  auto io = std::make_shared<CrashFileIo>();
  Model model;
  Recorder rec(model);
  std::atomic<bool> stop{false};
  {
    auto e = StorageEngine::open(scratch, EngineOptions{io, o.clock});
    if (!e) return 0;
    run_epoch(**e, o, 0, rec, stop);
  }
  return io->points();
}

// One round: `o.epochs` times open, write, crash at the given point (scaled by the epoch's
// draw), settle with `loss`, reopen and check.
inline void crash_round(const std::filesystem::path& base, const std::filesystem::path& db, const Options& o,
                        std::uint64_t point, CrashFileIo::Loss loss, std::uint64_t seed, Tally& tally,
                        const ExtraCheck& extra = nullptr) {
  std::filesystem::copy_file(base, db, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(db.string() + ".lock");
  std::mt19937_64 rng(seed);
  Model model;
  for (std::uint64_t epoch = 0; epoch < o.epochs; ++epoch) {
    // A wrapper per epoch: it takes the file as the last check's clean stop left it.
    auto io = std::make_shared<CrashFileIo>();
    Recorder rec(model);
    {
      auto e = StorageEngine::open(db, EngineOptions{io, o.clock});
      if (!e) {
        tally.add_problems({"open failed: " + e.error().to_string()}, fmt::format("seed {} epoch {}", seed, epoch));
        return;
      }
      // The first epoch crashes at the round's point, later ones anywhere.
      io->crash_at(epoch == 0 ? point : 1 + rng() % std::max<std::uint64_t>(point * 2, 2));
      std::atomic<bool> stop{false};
      run_epoch(**e, o, epoch, rec, stop);
      io->crash();
      tally.crashes += 1;
      tally.acknowledged += rec.acked();
    }
    if (auto r = io->settle(loss, rng()); !r) {
      tally.add_problems({"settle failed: " + r.error().to_string()}, fmt::format("seed {}", seed));
      return;
    }
    log::Capture quiet;  // the rebuild's warnings are expected here
    auto e = StorageEngine::open(db, EngineOptions{nullptr, o.clock});
    if (!e) {
      tally.add_problems({"reopen failed: " + e.error().to_string()}, fmt::format("seed {} epoch {}", seed, epoch));
      return;
    }
    if (quiet.contains("Rebuilding KV index")) tally.rebuilds += 1;
    tally.add_problems(check(**e, model, o.children, 200, rng, extra),
                       fmt::format("seed {} point {} epoch {}", seed, point, epoch));
  }
}

// --- Runs killed with SIGKILL -------------------------------------------------------------------

// The child: opens the database and runs epoch `epoch`, writing one report per acknowledged store
// (the index of the path in its writer's sequence: writer, store; the long transaction as writer
// 0xFFFF) into `out`. Never returns.
[[noreturn]] inline void kill_child(const std::filesystem::path& db, const Options& o, std::uint64_t epoch, int out) {
  auto e = StorageEngine::open(db, EngineOptions{nullptr, o.clock});
  if (!e) _exit(3);
  std::vector<std::thread> threads;
  std::mutex write_mutex;
  auto report = [&](std::uint32_t t, std::uint32_t j) {
    std::uint32_t msg[2] = {t, j};
    std::lock_guard lock(write_mutex);
    if (::write(out, msg, sizeof msg) != sizeof msg) _exit(5);
  };
  for (unsigned t = 0; t < o.writers; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t j = 0; j < o.stores_per_writer; ++j) {
        if (!put(**e, path_of(t, epoch, j), content_of(t, epoch, j))) _exit(4);
        report(t, static_cast<std::uint32_t>(j));
      }
    });
  }
  if (o.long_transaction) {
    threads.emplace_back([&] {
      (*e)->begin_transaction();
      for (std::uint64_t k = 0; k < kLongTransactionStores; ++k) {
        if (!put(**e, lt_path(epoch, k), lt_content(epoch, k))) _exit(4);
      }
      if (!(*e)->end_transaction()) _exit(4);
      for (std::uint64_t k = 0; k < kLongTransactionStores; ++k) report(0xFFFF, static_cast<std::uint32_t>(k));
    });
  }
  for (auto& th : threads) th.join();
  _exit(0);
}

// Epochs of a child killed after a random share of its stores; the parent keeps the model from
// the reports (a writer's versions of a path, the acknowledged and the ones it may have begun).
inline void kill_round(const std::filesystem::path& db, const Options& o, std::uint64_t seed, Tally& tally,
                       const ExtraCheck& extra = nullptr) {
  std::mt19937_64 rng(seed);
  Model model;
  for (std::uint64_t epoch = 0; epoch < o.epochs; ++epoch) {
    // Every version the child may write this epoch, in its writers' order.
    for (unsigned t = 0; t < o.writers; ++t)
      for (std::uint64_t j = 0; j < o.stores_per_writer; ++j) model[path_of(t, epoch, j)].versions.push_back(content_of(t, epoch, j));
    if (o.long_transaction)
      for (std::uint64_t k = 0; k < kLongTransactionStores; ++k) model[lt_path(epoch, k)].versions.push_back(lt_content(epoch, k));
    // Where each report moves a path's acknowledged count: its version's place in the list.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::string, std::size_t>> place;
    for (unsigned t = 0; t < o.writers; ++t)
      for (std::uint64_t j = 0; j < o.stores_per_writer; ++j) {
        const auto& v = model[path_of(t, epoch, j)].versions;
        const auto at = std::find(v.begin(), v.end(), content_of(t, epoch, j)) - v.begin();
        place[{t, static_cast<std::uint32_t>(j)}] = {path_of(t, epoch, j), static_cast<std::size_t>(at) + 1};
      }
    for (std::uint64_t k = 0; k < kLongTransactionStores; ++k) {
      place[{0xFFFF, static_cast<std::uint32_t>(k)}] = {lt_path(epoch, k), model[lt_path(epoch, k)].versions.size()};
    }

    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::uint64_t total = o.writers * o.stores_per_writer + (o.long_transaction ? kLongTransactionStores : 0);
    const std::uint64_t kill_after = rng() % (total + 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      kill_child(db, o, epoch, fds[1]);
    }
    ::close(fds[1]);
    std::uint64_t seen = 0;
    std::uint32_t msg[2];
    bool killed = false;
    while (::read(fds[0], msg, sizeof msg) == sizeof msg) {
      auto it = place.find({msg[0], msg[1]});
      if (it != place.end()) {
        auto& p = model[it->second.first];
        p.acked = std::max(p.acked, it->second.second);
        ++tally.acknowledged;
      }
      if (++seen >= kill_after && !killed) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    if (!killed) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    tally.crashes += 1;

    log::Capture quiet;
    auto e = StorageEngine::open(db, EngineOptions{nullptr, o.clock});
    if (!e) {
      tally.add_problems({"reopen failed: " + e.error().to_string()}, fmt::format("kill seed {} epoch {}", seed, epoch));
      return;
    }
    if (quiet.contains("Rebuilding KV index")) tally.rebuilds += 1;
    tally.add_problems(check(**e, model, o.children, 200, rng, extra), fmt::format("kill seed {} epoch {}", seed, epoch));
  }
}

}  // namespace ymradb::engine::crash_harness
