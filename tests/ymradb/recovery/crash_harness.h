#pragma once
// The crash harness: writers store into one indexed folder and delete some of what they stored
// (beside them a caller holding one long transaction), the database is closed, and the run stops
// at a crash anywhere on the way, the close included. The reopened database must hold every store
// that returned (listed in its folder, readable, at its last acknowledged version or a later one
// that was being written), no delete that returned may be undone, every folder must list, and the
// folder's listing, its reads and its index must agree: a file is listed if and only if it reads
// and is indexed. Crashes come from the I/O seam (CrashFileIo: at the N-th write or sync, then the
// unsynced bytes dropped, torn, kept, landed page by page or in order up to a torn write) or from
// SIGKILL of a child process. Shared by the quick test and bench/crash_harness; it needs no test
// framework.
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

#include "ymradb/index/index_store.h"
#include "ymradb/storage/crash_file_io.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/clock.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace ymradb::engine::crash_harness {

inline constexpr const char* kFolder = "/f";
inline constexpr const char* kIndexConfig = R"({"indexes":[{"name":"n","type":"u64"}]})";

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
// them had been acknowledged (the last acknowledged is versions[acked - 1]); and its delete.
struct PathModel {
  std::vector<std::string> versions;
  std::size_t acked = 0;
  bool delete_begun = false;  // a delete was asked for; it may have landed
  bool deleted = false;       // a delete returned
};
using Model = std::map<std::string, PathModel>;

// A check a layer above adds; problems as text.
using ExtraCheck = std::function<std::vector<std::string>(StorageEngine&, const Model&)>;

// --- The workload -----------------------------------------------------------------------------

// Writer t's j-th store of an epoch: every third store rewrites one of two files of the writer's
// (versions pile up), the others make new files. Now and then a file takes two chunks.
inline std::string path_of(unsigned t, std::uint64_t epoch, std::uint64_t j) {
  if (j % 3 == 1) return fmt::format("{}/w{}-r{}", kFolder, t, (j / 3) % 2);
  return fmt::format("{}/w{}-e{}-n{}", kFolder, t, epoch, j);
}

// A document the folder's index takes a number from (each version its own).
inline std::string document(std::uint64_t number, std::size_t size, std::uint64_t seed) {
  std::string s = fmt::format(R"({{"n":{},"pad":")", number);
  std::uint64_t x = seed;
  while (s.size() + 2 < size) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += static_cast<char>('a' + (x >> 59) % 26);
  }
  return s + "\"}";
}

inline std::string content_of(unsigned t, std::uint64_t epoch, std::uint64_t j) {
  const std::size_t size = j % 17 == 5 ? 300000 : 40 + (t * 7919 + j * 104729 + epoch * 31) % 2500;
  return document(1000000ull * (t + 1) + 10000 * epoch + j, size, t * 1000003ull + epoch * 10007 + j);
}

// After store j (j % 6 == 5), writer t deletes the new file it made three stores before.
inline bool deletes_after(std::uint64_t j) { return j % 6 == 5; }
inline std::string deleted_by(unsigned t, std::uint64_t epoch, std::uint64_t j) { return path_of(t, epoch, j - 3); }

inline std::string lt_path(std::uint64_t epoch, std::uint64_t k) { return fmt::format("{}/lt-e{}-{}", kFolder, epoch, k); }
inline std::string lt_content(std::uint64_t epoch, std::uint64_t k) { return document(900000000 + epoch * 100 + k, 60, k); }
inline constexpr std::uint64_t kLongTransactionStores = 6;

// Children give the index nothing, so that its base stays small and its delta files are merged
// into it again and again.
inline std::string child_path(std::uint64_t i) { return fmt::format("{}/c{}", kFolder, i); }
inline std::string child_content(std::uint64_t i) { return fmt::format(R"({{"c":{}}})", i); }

inline Result<FileRecord> put(StorageEngine& e, const std::string& path, const std::string& content) {
  return directory_ops::store_file_indexed(e, RequestContext::system(), path, util::as_bytes(content),
                                           std::string("application/json"));
}

inline Result<void> remove(StorageEngine& e, const std::string& path) {
  return directory_ops::delete_file(e, RequestContext::system(), path);
}

// Every change saves the index as a delta file beside its base, so that bases are merged again
// and again in the background.
inline void index_saves_often(StorageEngine& e) {
  index::index_store::set_save_policy(e, index::SavePolicy{.min_changes = 0, .whole_below = 1});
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
  void delete_begun(const std::string& path) {
    std::lock_guard lock(m_);
    model_[path].delete_begun = true;
  }
  void delete_acked(const std::string& path) {
    std::lock_guard lock(m_);
    model_[path].deleted = true;
    ++deletes_;
  }
  std::uint64_t acked() const { return acked_.load(); }
  std::uint64_t deletes() const { return deletes_.load(); }

 private:
  Model& model_;
  std::mutex m_;
  std::atomic<std::uint64_t> acked_{0};
  std::atomic<std::uint64_t> deletes_{0};
};

// Runs one epoch's writers and long transaction against `e` until they are done or every store
// fails (after the crash).
inline void run_epoch(StorageEngine& e, const Options& o, std::uint64_t epoch, Recorder& rec) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < o.writers; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t j = 0; j < o.stores_per_writer; ++j) {
        const std::string path = path_of(t, epoch, j);
        std::string content = content_of(t, epoch, j);
        rec.attempt(path, content);
        if (!put(e, path, content)) return;  // the crash: nothing after it is acknowledged
        rec.ack(path);
        if (deletes_after(j)) {
          const std::string gone = deleted_by(t, epoch, j);
          rec.delete_begun(gone);
          if (!remove(e, gone)) return;
          rec.delete_acked(gone);
        }
      }
    });
  }
  if (o.long_transaction) {
    threads.emplace_back([&] {
      e.begin_transaction();
      std::vector<std::string> stored;
      for (std::uint64_t k = 0; k < kLongTransactionStores; ++k) {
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

inline std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The folder's listing, reads and index after a reopen, against the model; what is found becomes
// the model's floor for the next check. A file is listed if and only if it reads; every listed
// file is indexed with its document's values. Children are read as a sample of at most `child_sample`.
inline std::vector<std::string> check(StorageEngine& e, Model& model, std::uint64_t children,
                                      std::uint64_t child_sample, std::mt19937_64& rng,
                                      const ExtraCheck& extra = nullptr) {
  std::vector<std::string> problems;
  for (const std::string dir : {std::string("/"), std::string(kFolder), std::string(kFolder) + "/.ymradb-indexes"}) {
    if (auto l = directory_ops::list_directory(e, dir); !l) problems.push_back(dir + " does not list: " + l.error().to_string());
  }
  auto listing = directory_ops::list_directory(e, kFolder);
  if (!listing) return problems;
  std::set<std::string> names;
  for (const auto& c : *listing) names.insert(c.name);
  auto read = [&](const std::string& path) -> std::optional<std::string> {
    auto got = directory_ops::read_file(e, path);
    if (got) return std::string(got->begin(), got->end());
    if (!got.error().is(EngineError::Kind::NotFound)) problems.push_back(path + " fails to read: " + got.error().to_string());
    return std::nullopt;
  };
  for (auto& [path, p] : model) {
    const bool listed = names.contains(name_of(path));
    const auto text = read(path);
    if (listed != text.has_value()) {
      problems.push_back(path + (listed ? " is listed but does not read" : " reads but is not listed"));
    }
    if (p.deleted && (listed || text)) {
      problems.push_back(path + " was deleted and is back");
      continue;
    }
    if (!text) {
      if (p.acked > 0 && !p.delete_begun) problems.push_back(path + " is lost");
      // Gone for good: a delete that landed, or stores that never returned.
      if (p.delete_begun || p.acked == 0) {
        p.deleted = p.delete_begun || p.deleted;
        p.acked = 0;
        p.versions.clear();
      }
      continue;
    }
    std::size_t at = p.acked == 0 ? 0 : p.acked - 1;
    while (at < p.versions.size() && p.versions[at] != *text) ++at;
    if (at == p.versions.size()) {
      problems.push_back(path + " reads an older or unknown version: " + text->substr(0, 40));
      continue;
    }
    // What the reopened file shows is its state from now on.
    p.versions.erase(p.versions.begin(), p.versions.begin() + static_cast<std::ptrdiff_t>(at));
    p.acked = 1;
    p.delete_begun = false;
  }
  for (std::uint64_t n = 0; n < std::min(children, child_sample); ++n) {
    const std::uint64_t i = children <= child_sample ? n : rng() % children;
    if (!names.contains(name_of(child_path(i)))) problems.push_back(child_path(i) + " is not listed");
    auto got = directory_ops::read_file(e, child_path(i));
    if (!got || std::string(got->begin(), got->end()) != child_content(i))
      problems.push_back(child_path(i) + " does not read back");
  }
  for (const auto& name : names) {
    // The index's own folders, the children, and what the workload stored.
    if (name.starts_with(".") || name.starts_with("c") || model.contains(std::string(kFolder) + "/" + name)) continue;
    problems.push_back(name + " is listed and was never stored");
  }
  if (names.size() < children) problems.push_back(fmt::format("{} of {} children listed", names.size(), children));

  // The index holds exactly the listed files, with their documents' values.
  auto diff = index::index_store::differences_from_rebuild(e, kFolder);
  if (!diff) {
    problems.push_back("the index does not compare with a rebuild: " + diff.error().to_string());
  } else {
    for (auto& d : *diff) problems.push_back("index: " + d);
  }
  // A file the index holds that is not listed must not read either (the index keeps the values of
  // deleted files; a search passes over what does not read).
  auto loaded = index::index_store::load_index(e, kFolder, "n", "u64");
  if (!loaded) {
    problems.push_back("the index does not load: " + loaded.error().to_string());
  } else if (*loaded) {  // null: nothing saved yet
    std::set<Bytes> listed_keys;
    for (const auto& name : names) listed_keys.insert(*directory_ops::file_path_hash(std::string(kFolder) + "/" + name, 1));
    std::set<Bytes> unlisted;
    (*loaded)->for_each_value([&](ByteView file, index::ValueList) {
      if (!listed_keys.contains(Bytes(file.begin(), file.end()))) unlisted.insert(Bytes(file.begin(), file.end()));
    });
    for (const Bytes& key : unlisted) {
      auto record = e.get_entry(key);
      if (!record || *record) problems.push_back("an indexed file is not listed and still has a record: " + util::to_hex(key));
    }
  }
  if (extra) {
    for (auto& p : extra(e, model)) problems.push_back(std::move(p));
  }
  return problems;
}

// --- Runs through the I/O seam --------------------------------------------------------------

// A database with the indexed folder and its children, cleanly closed.
inline Result<void> make_base(const std::filesystem::path& db, std::uint64_t children,
                              std::shared_ptr<const util::Clock> clock = nullptr) {
  auto e = StorageEngine::create(db, EngineOptions{nullptr, std::move(clock)});
  if (!e) return fail(e.error());
  if (auto r = directory_ops::ensure_root_directory(**e); !r) return r;
  const std::string config = std::string(kFolder) + "/.ymradb-config/indexes.json";
  if (auto r = directory_ops::store_file(**e, RequestContext::system(), config, util::as_bytes(std::string(kIndexConfig)),
                                         std::string("application/json"), false);
      !r)
    return fail(r.error());
  // Children go in through one transaction per thousand: the same listings, fewer syncs.
  for (std::uint64_t i = 0; i < children;) {
    (*e)->begin_transaction();
    for (std::uint64_t end = std::min(children, i + 1000); i < end; ++i) {
      if (auto r = put(**e, child_path(i), child_content(i)); !r) return fail(r.error());
    }
    if (auto r = (*e)->end_transaction(); !r) return r;
  }
  // A small base is left close to the first growth of its KV block, so that an epoch grows it.
  for (std::uint64_t i = 0;; ++i) {
    auto st = (*e)->stats();
    if (!st) return fail(st.error());
    if (st->kv_stage != 0 || st->kv_entry_count >= 950) break;
    const std::string pad = fmt::format("pad {}", i);
    if (auto r = directory_ops::store_file(**e, RequestContext::system(), fmt::format("/p/{}", i), util::as_bytes(pad),
                                           std::nullopt, false);
        !r)
      return fail(r.error());
  }
  return {};
}

struct Tally {
  std::uint64_t crashes = 0;       // crash points tried
  std::uint64_t acknowledged = 0;  // stores that returned before a crash
  std::uint64_t deletes = 0;       // deletes that returned before a crash
  std::uint64_t lost = 0;          // problems found: lost, rolled back, undone, disagreeing
  std::uint64_t rebuilds = 0;      // opens that rebuilt the index
  std::vector<std::string> problems;  // the first few
  void add_problems(const std::vector<std::string>& ps, const std::string& where) {
    lost += ps.size();
    for (const auto& p : ps)
      if (problems.size() < 20) problems.push_back(where + ": " + p);
  }
  void add(const Tally& t) {
    crashes += t.crashes;
    acknowledged += t.acknowledged;
    deletes += t.deletes;
    lost += t.lost;
    rebuilds += t.rebuilds;
    for (const auto& p : t.problems)
      if (problems.size() < 20) problems.push_back(p);
  }
};

// What one epoch of this shape passes when nothing crashes, its close included: writes and syncs,
// syncs alone, growths of the KV block and background merges of index files.
struct Points {
  std::uint64_t all = 0;
  std::uint64_t syncs = 0;
  std::uint64_t growths = 0;
  std::uint64_t merges = 0;
};

inline Points count_points(const std::filesystem::path& base, const std::filesystem::path& scratch, const Options& o) {
  std::filesystem::copy_file(base, scratch, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(scratch.string() + ".lock");
  auto io = std::make_shared<CrashFileIo>();
  Model model;
  Recorder rec(model);
  Points p;
  std::atomic<std::uint64_t> merges{0};
  index::index_store::set_pause([&](index::index_store::Pause at) {
    if (at == index::index_store::Pause::BeforeMergeWrite) ++merges;
  });
  {
    auto e = StorageEngine::open(scratch, EngineOptions{io, o.clock});
    if (!e) return p;
    index_saves_often(**e);
    const auto before = (*e)->stats();
    run_epoch(**e, o, 0, rec);
    const auto after = (*e)->stats();
    if (before && after) p.growths = after->kv_stage - before->kv_stage;
  }
  index::index_store::set_pause({});
  p.all = io->points();
  p.syncs = io->syncs();
  p.merges = merges.load();
  return p;
}

// Where a round crashes: the N-th write or sync of the first epoch, or its N-th sync.
enum class At : std::uint8_t { Point, Sync };

// One round: `o.epochs` times open, write, close, crash on the way at the given point (scaled by
// the epoch's draw), settle with `loss`, reopen and check.
inline void crash_round(const std::filesystem::path& base, const std::filesystem::path& db, const Options& o,
                        std::uint64_t point, CrashFileIo::Loss loss, std::uint64_t seed, Tally& tally,
                        const ExtraCheck& extra = nullptr, At at = At::Point) {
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
      index_saves_often(**e);
      // The first epoch crashes at the round's point, later ones anywhere.
      const std::uint64_t n = epoch == 0 ? point : 1 + rng() % std::max<std::uint64_t>(point * 2, 2);
      if (at == At::Sync) {
        io->crash_at_sync(n);
      } else {
        io->crash_at(n);
      }
      run_epoch(**e, o, epoch, rec);
      // The close is on the way too: a crash point not reached yet may lie inside it.
    }
    io->crash();
    tally.crashes += 1;
    tally.acknowledged += rec.acked();
    tally.deletes += rec.deletes();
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
                       fmt::format("seed {} point {} loss {} epoch {}", seed, point, static_cast<int>(loss), epoch));
  }
}

// --- Runs killed with SIGKILL -------------------------------------------------------------------

// What a child reports, one record per event: a store returned (writer, store), a delete is about
// to start or returned (writer, the store after which it runs); the long transaction as writer
// 0xFFFF.
enum class Report : std::uint32_t { Stored, DeleteBegun, Deleted };

// The child: opens the database and runs epoch `epoch`, writing its reports into `out`. Never
// returns.
[[noreturn]] inline void kill_child(const std::filesystem::path& db, const Options& o, std::uint64_t epoch, int out) {
  auto e = StorageEngine::open(db, EngineOptions{nullptr, o.clock});
  if (!e) _exit(3);
  index_saves_often(**e);
  std::vector<std::thread> threads;
  std::mutex write_mutex;
  auto report = [&](Report what, std::uint32_t t, std::uint32_t j) {
    std::uint32_t msg[3] = {static_cast<std::uint32_t>(what), t, j};
    std::lock_guard lock(write_mutex);
    if (::write(out, msg, sizeof msg) != sizeof msg) _exit(5);
  };
  for (unsigned t = 0; t < o.writers; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t j = 0; j < o.stores_per_writer; ++j) {
        if (!put(**e, path_of(t, epoch, j), content_of(t, epoch, j))) _exit(4);
        report(Report::Stored, t, static_cast<std::uint32_t>(j));
        if (deletes_after(j)) {
          report(Report::DeleteBegun, t, static_cast<std::uint32_t>(j));
          if (!remove(**e, deleted_by(t, epoch, j))) _exit(4);
          report(Report::Deleted, t, static_cast<std::uint32_t>(j));
        }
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
      for (std::uint64_t k = 0; k < kLongTransactionStores; ++k)
        report(Report::Stored, 0xFFFF, static_cast<std::uint32_t>(k));
    });
  }
  for (auto& th : threads) th.join();
  _exit(0);
}

// Epochs of a child killed after a random share of its reports; the parent keeps the model from
// them (a writer's versions of a path, the acknowledged and the ones it may have begun).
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
    // Where each store report moves a path's acknowledged count: its version's place in the list.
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
    std::uint32_t msg[3];
    bool killed = false;
    while (::read(fds[0], msg, sizeof msg) == sizeof msg) {
      const auto what = static_cast<Report>(msg[0]);
      if (what == Report::Stored) {
        auto it = place.find({msg[1], msg[2]});
        if (it != place.end()) {
          auto& p = model[it->second.first];
          p.acked = std::max(p.acked, it->second.second);
          ++tally.acknowledged;
        }
      } else {
        auto& p = model[deleted_by(msg[1], epoch, msg[2])];
        if (what == Report::DeleteBegun) {
          p.delete_begun = true;
        } else {
          p.deleted = true;
          ++tally.deletes;
        }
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
