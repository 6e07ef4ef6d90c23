// First views of a large capture's thumbnail: the server's peak resident memory and thread count
// while 1 client, and while N clients at once (8 by default), ask for the thumbnail of one session
// whose screenshot (a synthetic desktop, 11000 x 11000 by default) has none stored yet. The peer
// is the single view, measured in the same run: the figure is N views' peak over one view's.
//
// Every measurement runs in a process of its own (this program again, with the server in it and
// its clients beside it), so that each peak is its own; the two kinds take turns, several rounds.
// The process's peak is the kernel's high-water mark of its resident set (VmHWM); the threads
// are sampled every 2 ms (the clients' own left out).
//
// Usage: thumbnail_views_bench [--side N] [--views N] [--rounds N] [--dir PATH]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/api/router.h"
#include "src/app/database_store.h"
#include "src/app/state_db.h"
#include "src/imaging/image_encoding.h"
#include "src/server/server.h"
#include "src/state/store.h"
#include "tests/support/http_client.h"
#include "ymradb/util/log.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kId = "session-2026-01-01-00-00-00.000";

// Flat panels, text-like rows and a photo-like band, as a large screen shows them.
std::vector<std::uint8_t> desktop_png(std::uint32_t side) {
  std::vector<std::uint8_t> rgba(std::size_t{side} * side * 4);
  std::mt19937 rng(42);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint32_t c;
      if (x < side / 3) {
        c = ((x * 255 / (side / 3)) << 16) | ((y * 255 / side) << 8) | (rng() & 0x0f);
      } else if ((y / 18) % 2 == 0 && (x / 7) % 9 != 0) {
        c = (rng() % 5 == 0) ? 0x202020 : 0xffffff;
      } else {
        c = ((x / 240) % 2) ? 0xf0f0f0 : 0x3070c0;
      }
      auto* p = &rgba[(std::size_t{y} * side + x) * 4];
      p[0] = static_cast<std::uint8_t>(c >> 16);
      p[1] = static_cast<std::uint8_t>(c >> 8);
      p[2] = static_cast<std::uint8_t>(c);
      p[3] = 255;
    }
  }
  return tessivar::imaging::encode_rgba_png(rgba, side, side).value();
}

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

// The child: serves the database and asks for the thumbnail `views` times at once. Prints
// "RESULT peak_kib threads ms answers_ok".
int measure(const fs::path& db_path, int views) {
  auto db = tessivar::store::open_state_db(db_path).value();
  (void)tessivar::store::delete_file(db, "/sessions/" + std::string(kId) + "/thumbnail.png");  // a first view
  tessivar::server::AppStateOptions so;
  so.db = std::make_shared<tessivar::app::DatabaseStateStore>(db);
  auto state = tessivar::server::make_app_state(std::move(so)).value();
  tessivar::server::Runtime runtime(2);
  tessivar::server::ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  auto server = tessivar::server::start(runtime, state, tessivar::api::build_router(state, runtime), opts).value();
  const auto port = server->address().port;

  std::atomic<bool> done{false};
  std::atomic<long> threads{0};
  std::thread sampler([&] {
    while (!done.load()) {
      threads = std::max(threads.load(), status_field("Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::barrier start(views);
  std::atomic<int> ok{0};
  std::string first;
  std::mutex first_mutex;
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < views; ++i)
    clients.emplace_back([&] {
      start.arrive_and_wait();
      test_http::Answer a;
      try {
        // A large capture on a busy machine takes longer than the client's usual wait.
        test_http::Connection c(port);
        c.set_timeout(std::chrono::minutes(10));
        c.send(test_http::request("GET", "/api/v1/sessions/" + std::string(kId) + "/thumbnail", port, {}, {}));
        a = c.read_answer(false);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "view failed: %s\n", e.what());
      }
      std::lock_guard lock(first_mutex);
      if (first.empty()) first = a.body;
      if (a.status == 200 && a.body == first) ++ok;
    });
  for (auto& c : clients) c.join();
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  // The clients' threads are this bench's own, not the server's.
  std::printf("RESULT %ld %ld %.0f %d\n", status_field("VmHWM"), threads.load() - views, ms, ok.load());
  std::fflush(stdout);
  state.background->wait_idle();
  // The process ends here: its peak is what was asked for, not a clean stop.
  std::_Exit(0);
}

struct Sample {
  long peak_kib = 0;
  long threads = 0;
  double ms = 0;
  int ok = 0;
};

Sample run_child(const fs::path& db_path, int views) {
  static const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string cmd = "'" + self.string() + "' --child " + std::to_string(views) + " '" + db_path.string() + "'";
  Sample s;
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[512];
  bool found = false;
  while (p && std::fgets(line, sizeof line, p))
    if (std::sscanf(line, "RESULT %ld %ld %lf %d", &s.peak_kib, &s.threads, &s.ms, &s.ok) == 4) found = true;
  if (p) ::pclose(p);
  if (!found) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as the application sets it
  ymradb::log::set_filter("error");
  if (argc == 4 && std::string(argv[1]) == "--child") return measure(argv[3], std::stoi(argv[2]));

  std::uint32_t side = 11000;
  int views = 8, rounds = 3;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--side") side = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    if (a == "--views") views = std::stoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (a == "--dir") base = argv[i + 1];
  }
  const fs::path dir = base / ("thumbnail-views-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path db_path = dir / "tessivar.ymradb";

  // The database is made in a process of its own too: this one stays small for the children.
  if (pid_t pid = ::fork(); pid == 0) {
    auto png = desktop_png(side);
    auto db = tessivar::store::open_state_db(db_path).value();
    const std::string folder = "/sessions/" + std::string(kId);
    nlohmann::json doc{{"id", kId}, {"created_at", "2026-01-01T00:00:00+00:00"}, {"screenshot", "screenshot.png"},
                       {"comments", nlohmann::json::array()}, {"bubbles", nlohmann::json::array()},
                       {"texts", nlohmann::json::array()}, {"emojis", nlohmann::json::array()},
                       {"canvas_objects", nullptr}};
    if (!tessivar::store::put_file(db, folder + "/screenshot.png", png, "image/png") ||
        !tessivar::store::put_json(db, folder + "/session.json", doc))
      std::_Exit(1);
    std::printf("capture: %u x %u, PNG %.1f MiB\n", side, side, png.size() / 1048576.0);
    std::fflush(stdout);
    tessivar::store::shutdown_state_db(db);
    std::_Exit(0);
  } else {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "could not store the capture\n");
      return 1;
    }
  }

  std::vector<double> one_peak, many_peak, one_threads, many_threads, one_ms, many_ms;
  for (int r = 0; r < rounds; ++r) {
    auto one = run_child(db_path, 1);
    auto many = run_child(db_path, views);
    if (one.ok != 1 || many.ok != views) {
      std::fprintf(stderr, "a view failed (%d of 1, %d of %d)\n", one.ok, many.ok, views);
      return 1;
    }
    one_peak.push_back(one.peak_kib / 1024.0);
    many_peak.push_back(many.peak_kib / 1024.0);
    one_threads.push_back(static_cast<double>(one.threads));
    many_threads.push_back(static_cast<double>(many.threads));
    one_ms.push_back(one.ms);
    many_ms.push_back(many.ms);
    std::printf("round %d: 1 view %.0f MiB %ld threads %.0f ms | %d views %.0f MiB %ld threads %.0f ms\n", r + 1,
                one_peak.back(), one.threads, one.ms, views, many_peak.back(), many.threads, many.ms);
    std::fflush(stdout);
  }
  std::printf("median: 1 view %.0f MiB, %.0f threads, %.0f ms; %d views %.0f MiB, %.0f threads, %.0f ms\n",
              median(one_peak), median(one_threads), median(one_ms), views, median(many_peak), median(many_threads),
              median(many_ms));
  std::printf("peak memory, %d views over 1 view: %.2fx\n", views, median(many_peak) / median(one_peak));
  fs::remove_all(dir);
  return 0;
}
