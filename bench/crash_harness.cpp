// The long form of the crash harness (its quick form runs in ctest): for every mix of writer and
// child counts, crash rounds at points spread evenly over an epoch's writes and syncs, its close
// included (every point when the rounds are as many), the unsynced bytes dropped, torn, kept and
// torn with the length put back, in turn; crash rounds at its syncs, the unsynced pages each
// landed or not (at the length the file has, then at the synced one), the writes landed in order
// up to a torn one, or only what was synced; then child processes killed with SIGKILL at random.
// The epochs store into and delete from an indexed folder, grow the KV block and merge index
// files. Prints what it tried and what it found wrong (stores lost or rolled back, deletes undone,
// folders that do not list, listing, reads and index disagreeing); exits 1 when anything was.
//
//   crash_harness [--rounds N] [--writers 1,8] [--children 10,10000] [--stores S] [--epochs E]
//                 [--kills K] [--at points|syncs|both] [--loss drop|tear|keep|overwrites|mix]
//                 [--seed N] [--dir PATH]
//   crash_harness --replay SEED,POINT,LOSS,AT [--writers W] [--children C] ...
//                 one round again, as a problem line names it (LOSS the number printed; AT 0 for
//                 writes and syncs, 1 for syncs)
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/ymradb/recovery/crash_harness.h"

namespace {

namespace ch = ymradb::engine::crash_harness;
using ymradb::engine::CrashFileIo;

std::vector<std::uint64_t> numbers(const std::string& list) {
  std::vector<std::uint64_t> out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t comma = std::min(list.find(',', pos), list.size());
    out.push_back(std::stoull(list.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  return out;
}

struct Args {
  std::uint64_t rounds = 200;
  std::vector<std::uint64_t> writers{1, 8};
  std::vector<std::uint64_t> children{10, 10000};
  std::uint64_t stores = 0;  // 0: 24 for one writer, 8 each for more
  std::uint64_t epochs = 2;
  std::uint64_t kills = 20;
  std::string at = "both";
  std::string loss = "mix";
  std::uint64_t seed = 1;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "ymradb-crash-harness";
  std::vector<std::uint64_t> replay;  // seed, point, loss, at
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--rounds") a.rounds = std::stoull(v);
    else if (k == "--writers") a.writers = numbers(v);
    else if (k == "--children") a.children = numbers(v);
    else if (k == "--stores") a.stores = std::stoull(v);
    else if (k == "--epochs") a.epochs = std::stoull(v);
    else if (k == "--kills") a.kills = std::stoull(v);
    else if (k == "--loss") a.loss = v;
    else if (k == "--at") a.at = v;
    else if (k == "--seed") a.seed = std::stoull(v);
    else if (k == "--dir") a.dir = v;
    else if (k == "--replay") a.replay = numbers(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  return a;
}

CrashFileIo::Loss loss_of(const std::string& name, std::uint64_t round) {
  if (name == "drop") return CrashFileIo::Loss::Drop;
  if (name == "tear") return CrashFileIo::Loss::Tear;
  if (name == "keep") return CrashFileIo::Loss::Keep;
  if (name == "overwrites") return CrashFileIo::Loss::Overwrites;
  return std::array{CrashFileIo::Loss::Drop, CrashFileIo::Loss::Tear, CrashFileIo::Loss::Keep,
                    CrashFileIo::Loss::Overwrites}[round % 4];
}

// At syncs: page-state images at the length the file has and at the synced one, in-order prefixes
// torn at their end, and what the syncs made durable alone.
CrashFileIo::Loss sync_loss_of(std::uint64_t round) {
  return std::array{CrashFileIo::Loss::Pages, CrashFileIo::Loss::PagesShort, CrashFileIo::Loss::Prefix,
                    CrashFileIo::Loss::Drop}[round % 4];
}

// `points`: the crash points of an epoch (0 for killed children); `tried`: the distinct points
// the rounds' first crashes took.
void print(const char* what, std::uint64_t writers, std::uint64_t children, std::uint64_t points, std::uint64_t tried,
           const ch::Tally& t, double seconds) {
  std::printf("%-7s writers %2llu  children %6llu  crashes %5llu", what, (unsigned long long)writers,
              (unsigned long long)children, (unsigned long long)t.crashes);
  if (points) std::printf(" (%llu of %llu points)", (unsigned long long)tried, (unsigned long long)points);
  std::printf("  acknowledged %7llu  deletes %6llu  rebuilds %5llu  problems %llu  (%.0f s)\n",
              (unsigned long long)t.acknowledged, (unsigned long long)t.deletes, (unsigned long long)t.rebuilds,
              (unsigned long long)t.lost, seconds);
  for (const auto& p : t.problems) std::printf("    %s\n", p.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  std::filesystem::remove_all(args.dir);
  std::filesystem::create_directories(args.dir);
  // Log lines go to the error stream (the rebuilds' warnings are expected); the figures to stdout.
  ymradb::log::install_from_env(ymradb::log::Console::Stderr);
  ymradb::log::Capture quiet;
  ch::Tally total;
  for (std::uint64_t children : args.children) {
    const auto base = args.dir / ("base-" + std::to_string(children) + ".ymradb");
    ch::Options o;
    o.children = children;
    o.epochs = args.epochs;
    if (auto r = ch::make_base(base, children, o.clock); !r) {
      std::fprintf(stderr, "cannot make the base database: %s\n", r.error().to_string().c_str());
      return 2;
    }
    for (std::uint64_t writers : args.writers) {
      o.writers = static_cast<unsigned>(writers);
      o.stores_per_writer = args.stores ? args.stores : (writers == 1 ? 24 : 8);
      if (args.replay.size() == 4) {
        ch::Tally t;
        ch::crash_round(base, args.dir / "round.ymradb", o, args.replay[1],
                        static_cast<CrashFileIo::Loss>(args.replay[2]), args.replay[0], t, nullptr,
                        args.replay[3] ? ch::At::Sync : ch::At::Point);
        print("replay", writers, children, 0, 0, t, 0);
        total.add(t);
        continue;
      }
      const ch::Points points = ch::count_points(base, args.dir / "probe.ymradb", o);
      std::printf("epoch  writers %2llu  children %6llu: %llu writes and syncs, %llu syncs, %llu KV growths, "
                  "%llu index merges\n",
                  (unsigned long long)writers, (unsigned long long)children, (unsigned long long)points.all,
                  (unsigned long long)points.syncs, (unsigned long long)points.growths,
                  (unsigned long long)points.merges);
      if (args.at != "syncs") {
        const auto started = std::chrono::steady_clock::now();
        ch::Tally t;
        for (std::uint64_t r = 0; r < args.rounds; ++r) {
          const std::uint64_t point = 1 + r * points.all / args.rounds;
          ch::crash_round(base, args.dir / "round.ymradb", o, point, loss_of(args.loss, r),
                          args.seed * 1000003 + children * 101 + writers * 7 + r, t);
          quiet.clear();
        }
        print("seam", writers, children, points.all, std::min(points.all, args.rounds), t,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        total.add(t);
      }
      if (args.at != "points") {
        const auto started = std::chrono::steady_clock::now();
        ch::Tally t;
        for (std::uint64_t r = 0; r < args.rounds; ++r) {
          // Every sync in turn, each with the four kinds of image as the rounds go round.
          const std::uint64_t sync = 1 + (r * std::max<std::uint64_t>(points.syncs, 1) / args.rounds);
          ch::crash_round(base, args.dir / "round.ymradb", o, sync, sync_loss_of(r),
                          args.seed * 2000003 + children * 103 + writers * 11 + r, t, nullptr, ch::At::Sync);
          quiet.clear();
        }
        print("syncs", writers, children, points.syncs, std::min(points.syncs, args.rounds), t,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        total.add(t);
      }

      if (args.kills > 0) {
        const auto killed_started = std::chrono::steady_clock::now();
        ch::Tally k;
        for (std::uint64_t r = 0; r < args.kills; ++r) {
          const auto db = args.dir / "killed.ymradb";
          std::filesystem::copy_file(base, db, std::filesystem::copy_options::overwrite_existing);
          std::filesystem::remove(db.string() + ".lock");
          ch::kill_round(db, o, args.seed * 7919 + children * 13 + writers * 3 + r, k);
          quiet.clear();
        }
        print("SIGKILL", writers, children, 0, 0, k,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_started).count());
        total.add(k);
      }
    }
  }
  std::printf("total: %llu crashes, %llu acknowledged stores, %llu acknowledged deletes, %llu rebuilds, %llu problems\n",
              (unsigned long long)total.crashes, (unsigned long long)total.acknowledged,
              (unsigned long long)total.deletes, (unsigned long long)total.rebuilds, (unsigned long long)total.lost);
  std::filesystem::remove_all(args.dir);
  return total.lost == 0 ? 0 : 1;
}
