// The pieces of bench/session_list_bench.sh, built by the old and the new build alike:
//   session_list_host make DIR N     a state database in DIR with N sessions as the application
//                                    stores them (index configuration, documents of creation
//                                    plus OCR text and a description, a few equal created_at)
//   session_list_host serve DIR PORT THREADS
//                                    the HTTP server over that database; ends on SIGINT/SIGTERM
//   session_list_host page PORT N TARGET
//                                    N GETs of the target one after another on one kept-alive
//                                    connection: the first and the median time, in ms
//   session_list_host probe PORT SECONDS TARGET...
//                                    one GET of each target every 2 ms on kept-alive connections,
//                                    then p50, p99 and the worst time of each, in ms
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/bootstrap.h"
#include "src/app/database_store.h"
#include "src/app/state_db.h"
#include "src/state/store.h"
#include "src/launch.h"
#include "src/sessions/document.h"
#include "tests/support/http_client.h"
#include "ymradb/util/log.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Fills the database in transactions of 500 documents. Every choice is drawn from one generator
// with a fixed seed, so the same N asks for the same documents on each run and in either build.
// With N of 0 the loop is skipped and the database holds no sessions.
int make(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  auto db = tessivar::store::open_state_db(dir / "tessivar.ymradb");
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().c_str());
    return 1;
  }
  // Runs before the first transaction opens, so the index configuration is in place when the
  // documents arrive.
  if (!tessivar::app::bootstrap_session_indexes(*db)) return 1;
  // The values are taken with % and not with a standard distribution, whose results may differ
  // between libraries. An added, removed or reordered draw changes every document after it.
  std::mt19937_64 rng(42);
  static const char* kWords[] = {"invoice", "build",  "failed", "error",   "timeout", "report", "meeting", "draft",
                                 "server",  "deploy", "login",  "password", "chart",  "review", "ticket",  "merge",
                                 "budget",  "slide",  "browser", "terminal", "editor", "window", "settings", "update"};
  // Joins count words with single spaces. About one word in seven gets a number from 0 to 999
  // glued to it, such as "error417".
  auto words = [&](std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) s += ' ';
      s += kWords[rng() % std::size(kWords)];
      if (rng() % 7 == 0) s += std::to_string(rng() % 1000);
    }
    return s;
  };
  std::int64_t ms = 1'735'689'600'000;  // 2025-01-01
  (*db)->begin_transaction();
  for (std::size_t i = 0; i < n; ++i) {
    // Mostly a few minutes apart; now and then two in the same millisecond of created_at (the
    // second id a millisecond later, as creation moves a taken stamp on).
    const bool same = i > 0 && rng() % 200 == 0;
    // A step is 1,000 to 600,999 ms, that is, from one second to about ten minutes. The first
    // session takes a step too, so none is stamped with the starting value itself.
    if (!same) ms += 1000 + static_cast<std::int64_t>(rng() % 600'000);
    const std::string id = "session-" + tessivar::sessions::utc_stamp(ms + (same ? 1 : 0));
    nlohmann::json comments = nlohmann::json::array();
    // Zero, one or two comments. The count is drawn once, in the loop's initializer; drawn in the
    // condition, it would change on each pass.
    for (std::size_t c = 0, nc = rng() % 3; c < nc; ++c)
      comments.push_back({{"focus_height", 320}, {"focus_image", "focus-" + std::to_string(c) + ".png"},
                          {"focus_width", 480}, {"focus_x", 120}, {"focus_y", 80}, {"side", "bottom"},
                          {"text", words(3 + rng() % 8)}});
    // The OCR text has 40 to 239 words and the description 10 to 29, so these two make up most of
    // a typical document.
    nlohmann::json doc = {{"id", id},
                          {"created_at", tessivar::sessions::rfc3339_utc(ms)},
                          {"screenshot", "screenshot.png"},
                          {"comments", comments},
                          {"bubbles", nlohmann::json::array()},
                          {"texts", nlohmann::json::array()},
                          {"emojis", nlohmann::json::array()},
                          {"canvas_objects", nlohmann::json::array()},
                          {"ocr_text", words(40 + rng() % 200)},
                          {"alternative_description", words(10 + rng() % 20)}};
    if (!tessivar::store::put_json(*db, "/sessions/" + id + "/session.json", doc)) {
      std::fprintf(stderr, "store %s failed\n", id.c_str());
      return 1;
    }
    // Commits after i = 499, 999 and so on, which bounds the size of one transaction, then opens
    // the next at once because the following put needs one.
    if (i % 500 == 499) {
      if (!(*db)->end_transaction()) {
        std::fprintf(stderr, "commit failed\n");
        return 1;
      }
      (*db)->begin_transaction();
      std::fprintf(stderr, "\r%zu sessions", i + 1);
    }
  }
  // Commits the remainder: with N = 1200 the loop has committed 1000 and the last 200 are written
  // here. When N is a multiple of 500 this transaction is empty.
  if (!(*db)->end_transaction()) {
    std::fprintf(stderr, "commit failed\n");
    return 1;
  }
  std::fprintf(stderr, "\r%zu sessions\n", n);
  tessivar::store::shutdown_state_db(*db);
  return 0;
}

// Opens the file name that make writes, so DIR must be the same for both modes. The call blocks in
// wait() until the server ends.
int serve(const fs::path& dir, const std::string& port, unsigned threads) {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as the application sets it
  ymradb::log::install_from_env();
  auto db = tessivar::store::open_state_db(dir / "tessivar.ymradb");
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().c_str());
    return 1;
  }
  tessivar::server::LaunchOptions o;
  o.data_dir = dir;
  o.db = std::make_shared<tessivar::app::DatabaseStateStore>(*db);
  o.listen = "127.0.0.1:" + port;
  o.threads = threads;
  o.executable_sha256 = std::string(64, '0');
  auto launched = tessivar::server::launch(std::move(o));
  if (!launched) {
    std::fprintf(stderr, "Error: %s\n", launched.error().c_str());
    return 1;
  }
  launched->server->wait();
  return 0;
}

// Targets take turns: the next request goes out only after the previous answer is read, so a slow
// target delays the others but its time isn't counted in theirs. Any status other than 200 ends
// the run without results.
int probe(std::uint16_t port, double seconds, std::vector<std::string> targets) {
  struct Probe {
    std::string request;
    std::unique_ptr<test_http::Connection> connection;
    std::vector<double> ms;
  };
  std::vector<Probe> probes;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  for (const auto& t : targets)
    probes.push_back({test_http::request("GET", t, port, {{"Origin", origin}}),
                      std::make_unique<test_http::Connection>(port), {}});
  // The end time is checked only between rounds, so a round that has begun is finished and every
  // target has the same number of samples.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto next = Clock::now();
  while (Clock::now() < end) {
    for (auto& p : probes) {
      // The time covers sending the request and reading the whole answer.
      const auto t = Clock::now();
      p.connection->send(p.request);
      auto a = p.connection->read_answer();
      p.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (a.status != 200) {
        std::fprintf(stderr, "probe: status %d\n", a.status);
        return 1;
      }
    }
    // The schedule advances by 2 ms from its own last point, not from the current time. If the
    // first round takes 5 ms, next is at 2 ms, sleep_until returns at once, and rounds follow
    // without a pause until the schedule is caught up.
    next += std::chrono::milliseconds(2);
    std::this_thread::sleep_until(next);
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto v = probes[i].ms;
    std::sort(v.begin(), v.end());
    // Picks the sample at index q times the count, rounded down: with 250 samples p50 is index 125
    // and p99 index 247. Up to 100 samples, p99 is the worst one. The cap would matter for q = 1.
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
    // Columns: target, number of samples, p50, p99, worst.
    std::printf("%s %zu %.2f %.2f %.2f\n", targets[i].c_str(), v.size(), at(0.5), at(0.99), v.back());
  }
  return 0;
}

int page(std::uint16_t port, int n, const std::string& target) {
  test_http::Connection c(port);
  // Leaves room for an answer that takes minutes over a large database.
  c.set_timeout(std::chrono::minutes(5));
  const std::string request = test_http::request("GET", target, port);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    c.send(request);
    if (c.read_answer().status != 200) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  // Must be read before the sort, which loses the order of the requests.
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  // For an even count this is the upper of the two middle values: with 10 samples, the sixth
  // smallest.
  std::printf("%.2f %.2f\n", first, ms[ms.size() / 2]);
  return 0;
}

}  // namespace

// Exit status 2 means wrong usage, while a mode that fails returns 1.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "serve" && argc == 5) return serve(argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])));
  if (mode == "page" && argc == 5) return page(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4]);
  // At least five arguments, so there is at least one target; the rest of the command line is
  // taken as further targets.
  if (mode == "probe" && argc >= 5)
    return probe(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atof(argv[3]),
                 std::vector<std::string>(argv + 4, argv + argc));
  std::fprintf(stderr,
               "usage: %s make DIR N | serve DIR PORT THREADS | page PORT N TARGET | probe PORT SECONDS TARGET...\n", argv[0]);
  return 2;
}
