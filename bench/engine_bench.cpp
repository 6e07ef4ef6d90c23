// Engine throughput beside SQLite (WAL mode, one table with a blob key) and LevelDB, measured in
// one run on the same workload: N inserts of 100-byte values under 32-byte keys, then N random
// point reads. No store syncs per write. Also prints YmraDB's insert cost per index stage, which
// should stay flat as the index grows.
//
// Usage: engine_bench [entries] [directory] [ymradb]   (the last word runs YmraDB alone, for profiling)
#include <sqlite3.h>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ymradb/storage/storage_engine.h"
#include "ymradb/util/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using ymradb::engine::Bytes;

// One data set in memory, handed by const reference to each of the three benches. keys[i] belongs
// with values[i], and read_order holds indexes into keys, repeats allowed.
struct Workload {
  std::vector<Bytes> keys;
  std::vector<Bytes> values;
  std::vector<std::size_t> read_order;
};

// The seed is fixed, so the same n gives the same bytes and read order in every run. The keys are
// 32 random bytes and in practice never repeat, which the benches rely on: the plain INSERT into
// SQLite's primary key would fail on a second copy.
Workload make_workload(std::size_t n) {
  std::mt19937_64 rng(12345);
  Workload w;
  w.keys.resize(n, Bytes(32));
  w.values.resize(n, Bytes(100));
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& b : w.keys[i]) b = static_cast<std::uint8_t>(rng());
    for (auto& b : w.values[i]) b = static_cast<std::uint8_t>(rng());
  }
  w.read_order.resize(n);
  // Drawn with replacement: some keys are read several times and others not at all, but each index
  // is below n, so every read must find its value. With n = 0 the loop never reaches the modulo.
  for (std::size_t i = 0; i < n; ++i) w.read_order[i] = static_cast<std::size_t>(rng() % n);
  return w;
}

struct Result {
  double insert_per_s = 0;
  double read_per_s = 0;
  double read_cpu_us = 0;  // YmraDB: user CPU per point read, steadier than the rate on a busy machine
};

// The count over the elapsed wall time: 100000 operations in 0.5 s give 200000 per second.
double per_second(std::size_t n, Clock::time_point a, Clock::time_point b) {
  return static_cast<double>(n) / std::chrono::duration<double>(b - a).count();
}

// User-mode CPU time of this thread: the engine's own work, without the kernel's page I/O.
double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
}

// Leaves through exit, so the callers' locals are not destroyed and main's closing remove_all is
// not reached: the bench directory stays on disk after a failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

// Inserts everything, then reads, with the two phases timed apart. The per-block samples are taken
// inside the insert timing, so their small cost counts towards insert_per_s.
Result bench_ymradb(const Workload& w, const std::filesystem::path& dir) {
  using namespace ymradb::engine;
  const auto path = dir / "bench.ymradb";
  auto created = StorageEngine::create(path);
  if (!created) die(created.error().to_string());
  auto db = *created;
  Result r;
  const std::size_t n = w.keys.size();
  // stage -> (wall seconds, thread CPU seconds) of each block of 1000 inserts
  std::map<std::uint64_t, std::vector<std::pair<double, double>>> per_stage;
  auto t0 = Clock::now();
  auto last = t0;
  double last_cpu = thread_cpu_seconds();
  for (std::size_t i = 0; i < n; ++i) {
    if (!db->store_entry(EntryType::FileRecord, w.keys[i], w.values[i])) die("ymradb insert failed");
    // Only full blocks are sampled: 2500 inserts give two samples, and the last 500 count in
    // insert_per_s alone.
    if ((i + 1) % 1000 == 0) {
      auto now = Clock::now();
      const double cpu = thread_cpu_seconds();
      // The stage is asked for after the block's clocks were read, so the cost of stats() falls
      // into the next block. A block in which the stage changes is booked whole under the new one.
      per_stage[db->stats()->kv_stage].emplace_back(std::chrono::duration<double>(now - last).count(), cpu - last_cpu);
      last = now;
      last_cpu = cpu;
    }
  }
  auto t1 = Clock::now();
  r.insert_per_s = per_second(n, t0, t1);
  std::size_t found = 0;
  const double cpu0 = thread_cpu_seconds();
  t0 = Clock::now();
  for (std::size_t i : w.read_order) {
    auto e = db->get_entry(w.keys[i]);
    // The outer test is for a failed call, the inner one for a key that was not found. Either just
    // leaves found short, which is checked after the clock has stopped.
    if (e && *e) found += (*e)->value.size() == 100;
  }
  t1 = Clock::now();
  // Seconds to microseconds, shared over the reads: 0.4 s of CPU over 100000 reads is 4 us each.
  r.read_cpu_us = (thread_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(n);
  if (found != n) die("ymradb lost entries");
  r.read_per_s = per_second(n, t0, t1);
  std::printf("YmraDB insert cost by index stage (blocks of 1000 inserts, by the stage they end in):\n");
  std::printf("  (wall time includes the kernel's page writes and a block's growth; user CPU is the engine's own work)\n");
  for (auto& [stage, times] : per_stage) {
    double total = 0;
    std::vector<double> wall, cpu;
    for (auto [w_s, c_s] : times) {
      total += w_s;
      wall.push_back(w_s);
      cpu.push_back(c_s);
    }
    // Wall and CPU are sorted apart, so the two medians may come from different blocks. With an
    // even count the upper middle is taken: of 4 blocks, index 2, the third smallest.
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    // A block's seconds times 1e6 over 1000 inserts: 0.005 s is 5 us per insert. The mean keeps
    // the few slow blocks that the median hides.
    std::printf(
        "  stage %llu: %6zu inserts, median wall %7.2f us/insert, median user CPU %6.2f us/insert, mean wall %7.2f "
        "us/insert (with growth)\n",
        static_cast<unsigned long long>(stage), times.size() * 1000, 1e6 * wall[wall.size() / 2] / 1000,
        1e6 * cpu[cpu.size() / 2] / 1000, 1e6 * total / (1000.0 * static_cast<double>(times.size())));
  }
  db->shutdown();
  return r;
}

Result bench_sqlite(const Workload& w, const std::filesystem::path& dir) {
  const auto path = (dir / "bench.sqlite").string();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string("sqlite: ") + (err ? err : sql));
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");  // in WAL mode: no sync per commit
  // WITHOUT ROWID keeps the row in the primary key's own tree, so a read by key takes one search
  // instead of an index search and then a table search.
  exec("CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO kv (k, v) VALUES (?, ?)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &sel, nullptr);
  Result r;
  const std::size_t n = w.keys.size();
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {  // each insert its own transaction, like a store_entry
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so the workload must
    // stay unchanged while they are bound. Parameters count from 1, result columns from 0.
    sqlite3_bind_blob(ins, 1, w.keys[i].data(), 32, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, w.values[i].data(), 100, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(ins);
  }
  auto t1 = Clock::now();
  r.insert_per_s = per_second(n, t0, t1);
  std::size_t found = 0;
  t0 = Clock::now();
  for (std::size_t i : w.read_order) {
    sqlite3_bind_blob(sel, 1, w.keys[i].data(), 32, SQLITE_STATIC);
    if (sqlite3_step(sel) == SQLITE_ROW) found += sqlite3_column_bytes(sel, 0) == 100;
    // The reset ends the read and lets the next key be bound; binding to a statement still in the
    // middle of its rows is refused.
    sqlite3_reset(sel);
  }
  t1 = Clock::now();
  if (found != n) die("sqlite lost entries");
  r.read_per_s = per_second(n, t0, t1);
  // Both statements go before the connection, since sqlite3_close refuses to close while a
  // prepared statement is left.
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_close(db);
  return r;
}

Result bench_leveldb(const Workload& w, const std::filesystem::path& dir) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, (dir / "bench.leveldb").string(), &raw).ok()) die("leveldb open");
  // Open hands over ownership of the raw pointer. Deleting it closes the database, which happens
  // on return, after both timings.
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteOptions wo;  // sync = false
  Result r;
  const std::size_t n = w.keys.size();
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    // A Slice only points at the key's bytes; nothing is copied to build it.
    leveldb::Slice k(reinterpret_cast<const char*>(w.keys[i].data()), 32);
    leveldb::Slice v(reinterpret_cast<const char*>(w.values[i].data()), 100);
    if (!db->Put(wo, k, v).ok()) die("leveldb put");
  }
  auto t1 = Clock::now();
  r.insert_per_s = per_second(n, t0, t1);
  std::size_t found = 0;
  // Kept outside the loop so that its buffer is reused from read to read.
  std::string out;
  t0 = Clock::now();
  for (std::size_t i : w.read_order) {
    leveldb::Slice k(reinterpret_cast<const char*>(w.keys[i].data()), 32);
    if (db->Get(leveldb::ReadOptions(), k, &out).ok()) found += out.size() == 100;
  }
  t1 = Clock::now();
  if (found != n) die("leveldb lost entries");
  r.read_per_s = per_second(n, t0, t1);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2])
               : std::filesystem::temp_directory_path() / ("engine_bench_" + std::to_string(::getpid()));
  // The directory is deleted with all it holds, here and again at the end, so one named on the
  // command line must contain nothing worth keeping.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ymradb::log::set_filter("warn");

  const Workload w = make_workload(n);
  std::printf("Workload: %zu inserts (32-byte keys, 100-byte values), then %zu random point reads\n\n", n, n);
  const Result y = bench_ymradb(w, dir);
  // The word counts only as the third argument, so the entries and directory must come before it.
  // The peers are then neither run nor printed.
  if (argc > 3 && std::string(argv[3]) == "ymradb") {
    std::printf("YmraDB: %.0f inserts/s, %.0f reads/s, %.2f us user CPU per read\n", y.insert_per_s, y.read_per_s,
                y.read_cpu_us);
    std::filesystem::remove_all(dir);
    return 0;
  }
  const Result s = bench_sqlite(w, dir);
  const Result l = bench_leveldb(w, dir);

  std::printf("\n%-10s %14s %14s\n", "store", "inserts/s", "reads/s");
  std::printf("%-10s %14.0f %14.0f\n", "YmraDB", y.insert_per_s, y.read_per_s);
  std::printf("%-10s %14.0f %14.0f\n", "SQLite", s.insert_per_s, s.read_per_s);
  std::printf("%-10s %14.0f %14.0f\n", "LevelDB", l.insert_per_s, l.read_per_s);
  std::printf("\nRatios (YmraDB / peer, above 1 means YmraDB is faster):\n");
  std::printf("  vs SQLite:  inserts %.2fx, reads %.2fx\n", y.insert_per_s / s.insert_per_s, y.read_per_s / s.read_per_s);
  std::printf("  vs LevelDB: inserts %.2fx, reads %.2fx\n", y.insert_per_s / l.insert_per_s, y.read_per_s / l.read_per_s);
  std::filesystem::remove_all(dir);
  return 0;
}
