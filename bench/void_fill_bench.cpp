// The cost of a small chunk filling a large free region, beside the same chunk appended to a log
// with no free space (the peer), measured in one run. The free region is what a dirty start finds
// where released chunks lay: one gap of `region` MiB in front of the live entries.
//
// Usage: void_fill_bench [region MiB] [chunks] [directory]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ymradb/storage/storage_engine.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ymradb::engine;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "void_fill_bench: %s\n", what.c_str());
  std::exit(1);
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes key_of(ByteView v) {
  auto h = ymradb::util::blake3(v);
  return Bytes(h.begin(), h.end());
}

// A database whose log starts with one free region of about `region` bytes (none when 0).
StorageEngine::Ptr make_db(const std::filesystem::path& path, std::uint64_t region, std::mt19937_64& rng) {
  {
    auto e = StorageEngine::create(path);
    if (!e) die(e.error().to_string());
    std::vector<Bytes> released;
    for (std::uint64_t at = 0; at < region; at += 262144) {
      const Bytes v = random_bytes(rng, 262144);
      released.push_back(key_of(v));
      if (!(*e)->store_entry(EntryType::Chunk, released.back(), v, 0, 0, true)) die("store failed");
    }
    const Bytes live = random_bytes(rng, 1000);
    if (!(*e)->store_entry(EntryType::FileRecord, key_of(live), live)) die("store failed");
    if (!(*e)->end_transaction()) die("commit failed");
    (*e)->release_chunks(released);
    if (!(*e)->end_transaction()) die("commit failed");
  }
  // A dirty start gathers the released regions into one free region.
  if (region > 0) std::ofstream(path, std::ios::binary | std::ios::app).put('\0');
  auto e = StorageEngine::open(path);
  if (!e) die(e.error().to_string());
  return *e;
}

// Median microseconds per store of `chunks` small chunks (no commit between them: the store alone).
double median_store_us(StorageEngine& e, std::size_t chunks, std::mt19937_64& rng) {
  std::vector<double> us;
  for (std::size_t i = 0; i < chunks; ++i) {
    const Bytes v = random_bytes(rng, 327 + rng() % 64);
    const Bytes k = key_of(v);
    const auto t0 = Clock::now();
    if (!e.store_entry(EntryType::Chunk, k, v)) die("store failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// Microseconds per store, over `chunks` small chunks stored back to back with no commit (fills
// between two syncs, the case where a fill may sync), and the syncs they made.
std::pair<double, std::uint64_t> mean_store_us(StorageEngine& e, std::size_t chunks, std::mt19937_64& rng,
                                               std::size_t size = 327) {
  std::vector<Bytes> values;
  values.reserve(chunks);
  for (std::size_t i = 0; i < chunks; ++i) values.push_back(random_bytes(rng, size + rng() % 64));
  const auto before = e.stats();
  if (!before) die(before.error().to_string());
  const auto t0 = Clock::now();
  for (const Bytes& v : values) {
    if (!e.store_entry(EntryType::Chunk, key_of(v), v)) die("store failed");
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  const auto after = e.stats();
  if (!after) die(after.error().to_string());
  return {us / static_cast<double>(chunks), after->syncs - before->syncs};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t region_mib = argc > 1 ? std::stoull(argv[1]) : 24;
  const std::size_t chunks = argc > 2 ? std::stoul(argv[2]) : 200;
  const std::filesystem::path dir =
      argc > 3 ? std::filesystem::path(argv[3])
               : std::filesystem::temp_directory_path() / ("void_fill_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ymradb::log::set_filter("error");
  std::mt19937_64 rng(7);

  auto filled = make_db(dir / "filled.ymradb", region_mib << 20, rng);
  std::uint32_t largest = 0;
  for (const auto& [offset, size] : filled->voids()) largest = std::max(largest, size);
  const double fill_us = median_store_us(*filled, chunks, rng);
  const std::uint64_t fills = filled->voids().empty() ? 0 : chunks;
  // Many fills in a row: several MiB of small chunks into what is left of the region.
  const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(largest / 2, 8u << 20) / 360);
  const auto fill_run = mean_store_us(*filled, run, rng);
  // And 100 KB chunks in a row, where the sync before a fill shows: 5 MiB of them.
  const std::size_t big_run = 50;
  const auto fill_big = mean_store_us(*filled, big_run, rng, 100000);
  filled.reset();

  auto appended = make_db(dir / "appended.ymradb", 0, rng);
  const double append_us = median_store_us(*appended, chunks, rng);
  const auto append_run = mean_store_us(*appended, run, rng);
  const auto append_big = mean_store_us(*appended, big_run, rng, 100000);
  appended.reset();

  std::printf("small chunks (327-390 bytes) stored into a free region of %.1f MiB (%llu fills)\n",
              static_cast<double>(largest) / 1048576.0, static_cast<unsigned long long>(fills));
  std::printf("  fill into the region : median %9.1f us per store\n", fill_us);
  std::printf("  append (peer)        : median %9.1f us per store\n", append_us);
  std::printf("  ratio fill / append  : %.2fx\n", fill_us / append_us);
  auto print_run = [](const char* what, std::size_t count, std::pair<double, std::uint64_t> fill,
                      std::pair<double, std::uint64_t> append) {
    std::printf("%zu %s in a row, no commit between them\n", count, what);
    std::printf("  fill into the region : mean %9.1f us per store, %llu syncs\n", fill.first,
                static_cast<unsigned long long>(fill.second));
    std::printf("  append (peer)        : mean %9.1f us per store, %llu syncs\n", append.first,
                static_cast<unsigned long long>(append.second));
    std::printf("  ratio fill / append  : %.2fx\n", fill.first / append.first);
  };
  print_run("small chunks", run, fill_run, append_run);
  print_run("chunks of 100 KB", big_run, fill_big, append_big);
  std::filesystem::remove_all(dir);
  return 0;
}
