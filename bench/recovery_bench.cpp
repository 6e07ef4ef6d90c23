// Open time of a large database, clean (hot tail present) and dirty (index rebuilt from a full
// log scan), as MB/s of log beside `cat file > /dev/null` on the same file, the read bandwidth
// limit. The database is built once (YMRADB_BENCH_ENTRIES entries, default 1,000,000; every tenth
// entry is written twice so that the rebuilt index has about 100,000 free regions to find, which
// every clean open then masks the pages against).
//
//   ./recovery_bench [--benchmark_...]     (YMRADB_BENCH_DIR keeps the database between runs)
//   ./recovery_bench --open-once FILE      (one open, for the runs in a new process)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ymradb/storage/file_header.h"
#include "ymradb/storage/file_io.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace {

using namespace ymradb::engine;

std::filesystem::path g_db;
std::uint64_t g_log_bytes = 0;
std::uint64_t g_file_bytes = 0;

Bytes key_for(std::uint64_t i) {
  auto h = ymradb::util::blake3("bench:" + std::to_string(i));
  return Bytes(h.begin(), h.end());
}

Bytes value_for(std::uint64_t i, std::uint64_t version) {
  Bytes v(100);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = std::uint8_t(i * 31 + k + version * 7);
  return v;
}

FileHeader header_of(const std::filesystem::path& db) {
  auto f = posix_file_io()->open(db, OpenMode::Read);
  return FileHeader::read_from(**f)->first;
}

void damage_hot_tail() {
  auto f = posix_file_io()->open(g_db, OpenMode::ReadWrite);
  const Bytes zeros(4, 0);
  (void)(*f)->write_all_at(header_of(g_db).hot_tail_offset, zeros);
}

void measure_sizes() {
  const FileHeader h = header_of(g_db);
  g_log_bytes = h.hot_tail_offset - (h.kv_block_offset + h.kv_block_length);
  g_file_bytes = std::filesystem::file_size(g_db);
}

void build(std::uint64_t n) {
  std::fprintf(stderr, "building %llu entries in %s ...\n", static_cast<unsigned long long>(n), g_db.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto engine = StorageEngine::create(g_db);
    if (!engine) std::abort();
    for (std::uint64_t i = 0; i < n; ++i) (void)(*engine)->store_entry(EntryType::FileRecord, key_for(i), value_for(i, 0));
    for (std::uint64_t i = 0; i < n; i += 10) (void)(*engine)->store_entry(EntryType::FileRecord, key_for(i), value_for(i, 1));
  }
  // One dirty open finds the superseded versions as voids; the hot tail keeps them from now on.
  damage_hot_tail();
  { auto engine = StorageEngine::open(g_db); }
  std::fprintf(stderr, "built in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void set_counters(benchmark::State& state, std::uint64_t bytes) {
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["log_MB"] = static_cast<double>(g_log_bytes) / 1e6;
}

void BM_CatFile(benchmark::State& state) {
  const std::string cmd = "cat '" + g_db.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  set_counters(state, g_file_bytes);
}

void BM_OpenClean(benchmark::State& state) {
  for (auto _ : state) {
    auto engine = StorageEngine::open(g_db);
    if (!engine) {
      state.SkipWithError(engine.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    engine->reset();
    state.ResumeTiming();
  }
  set_counters(state, g_log_bytes);
}

void BM_OpenDirty(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    damage_hot_tail();
    state.ResumeTiming();
    auto engine = StorageEngine::open(g_db);
    if (!engine) {
      state.SkipWithError(engine.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    engine->reset();
    state.ResumeTiming();
  }
  set_counters(state, g_log_bytes);
}

// The open a user pays after a crash: a new process, as `cat` is one, whose memory is all fresh
// (the runs above reuse what the previous iteration freed).
std::string g_self;

void BM_OpenDirtyNewProcess(benchmark::State& state) {
  const std::string cmd = "'" + g_self + "' --open-once '" + g_db.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    damage_hot_tail();
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("open failed");
      break;
    }
  }
  set_counters(state, g_log_bytes);
}

BENCHMARK(BM_CatFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OpenClean)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OpenDirty)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenDirtyNewProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(ymradb::log::kFilterEnv)) {
    ymradb::log::install_from_env();
  } else {
    ymradb::log::set_filter("error");
  }
  if (argc == 3 && std::string(argv[1]) == "--open-once") return StorageEngine::open(argv[2]) ? 0 : 1;
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  const char* dir_env = std::getenv("YMRADB_BENCH_DIR");
  const char* n_env = std::getenv("YMRADB_BENCH_ENTRIES");
  const std::uint64_t n = n_env ? std::strtoull(n_env, nullptr, 10) : 1000000;
  std::filesystem::path dir = dir_env ? std::filesystem::path(dir_env)
                                      : std::filesystem::temp_directory_path() / "ymradb-recovery-bench";
  std::filesystem::create_directories(dir);
  g_db = dir / ("bench-" + std::to_string(n) + ".ymradb");
  if (!std::filesystem::exists(g_db)) build(n);
  measure_sizes();
  std::fprintf(stderr, "file %.1f MB, log %.1f MB, stage %u\n", g_file_bytes / 1e6, g_log_bytes / 1e6,
               header_of(g_db).kv_block_stage);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!dir_env) std::filesystem::remove_all(dir);
  return 0;
}
