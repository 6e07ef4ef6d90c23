// Session submit benchmark: POST /api/v1/sessions of a distinct 4K capture every round, against
// the real state database, beside writing the same PNG files plainly with fsync, in one run.
// Every capture is a synthetic desktop whose windows, text rows and photo area change from one
// capture to the next, so no image repeats and the database's chunk deduplication never applies
// (real captures differ too). The client's request texts are built before the clocks start.
//
// The server runs in a child process, as it runs in a process apart from the pages that post.
//
//   1. One submitter, request to answer: a screenshot with two focus images (the peer writes the
//      three files); with the clean screenshot sent as a data URL (the peer writes four); with the
//      clean screenshot named by its image-history URL, stored there beforehand as the overlay
//      page does (the peer writes four). A body the server refuses after reading it, sent twice:
//      the second time shows what the client's copying out of fresh memory costs. Medians, the
//      server's own "submit timing: ... total before response" and of it the wait for the
//      screenshot decoded while the body arrived ("screenshot decode"), the server's page faults per
//      request (it takes large blocks from their own mappings as the application does,
//      src/main.cpp), the first submit after the server let its kept buffers go, and the server's
//      resident memory. Beside them, the server's code timed alone in this process: reading the
//      body into the request record, and decoding the screenshot's base64.
//   2. Eight submitters at once, each posting captures of its own: sessions per second, beside
//      eight writers of the same files.
//
// Usage: session_submit_bench [--rounds N] [--concurrent-rounds N] [--dir PATH]
#include <fcntl.h>
#include <sys/wait.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "src/api/router.h"
#include "src/app/database_store.h"
#include "src/app/state_db.h"
#include "src/imaging/image_encoding.h"
#include "src/state/store.h"
#include "src/server/json_body.h"
#include "src/server/server.h"
#include "src/sessions/document.h"
#include "src/sessions/requests.h"
#include "tests/support/http_client.h"
#include "ymradb/util/log.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A desktop of `seed`: a wallpaper gradient, a task bar, and windows at places of their own with
// title bars, rows of text-like strokes, flat panels and a photo-like area with fine noise.
std::vector<std::uint8_t> desktop(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::mt19937_64 rng(seed);
  const std::uint8_t tint = static_cast<std::uint8_t>(rng());
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 255;
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      put(x, y, static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>(y * 255 / h), tint);
  for (std::uint32_t y = h - 48; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) put(x, y, 40, 44, 52);
  struct Window {
    std::uint32_t x, y, w, h;
    bool photo;
  };
  std::vector<Window> windows;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t ww = w / 4 + static_cast<std::uint32_t>(rng() % (w / 3));
    const std::uint32_t wh = h / 4 + static_cast<std::uint32_t>(rng() % (h / 3));
    windows.push_back({static_cast<std::uint32_t>(rng() % (w - ww)), static_cast<std::uint32_t>(rng() % (h - 48 - wh)),
                       ww, wh, i == 0});
  }
  // The photo-like window is large: a photo or a video frame takes much of a screen.
  windows[0].w = w / 2;
  windows[0].h = h / 2;
  windows[0].x = static_cast<std::uint32_t>(rng() % (w / 2));
  windows[0].y = static_cast<std::uint32_t>(rng() % (h / 2 - 48));
  std::reverse(windows.begin(), windows.end());  // the photo on top
  for (const auto& win : windows) {
    for (std::uint32_t y = win.y; y < win.y + win.h; ++y) {
      const std::uint32_t row = y - win.y;
      const bool title = row < 32;
      const bool text_row = !title && (row / 18) % 2 == 0;
      std::uint64_t strokes = rng();
      for (std::uint32_t x = win.x; x < win.x + win.w; ++x) {
        if (title) {
          put(x, y, 60, 63, 70);
        } else if (win.photo) {
          const auto v = rng();
          put(x, y, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16));
        } else if (text_row && (x - win.x) % 9 != 0) {
          if ((x & 63) == 0) strokes = rng();
          const bool ink = (strokes >> (x & 63)) & 1;
          put(x, y, ink ? 32 : 255, ink ? 32 : 255, ink ? 32 : 255);
        } else {
          put(x, y, 245, 245, 245);
        }
      }
    }
  }
  return px;
}

std::string png(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
  auto bytes = tessivar::imaging::encode_rgba_png(desktop(w, h, seed), w, h).value();
  return std::string(bytes.begin(), bytes.end());
}

// Standard base64 with padding.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Resident memory of the whole process in MB (VmRSS).
double resident_mb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atof(line + 6);
  std::fclose(f);
  return kb / 1024;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One request text sent on a fresh connection, and its answer.
test_http::Answer post(std::uint16_t port, const std::string& request) {
  test_http::Connection c(port);
  c.set_timeout(std::chrono::seconds(60));
  c.send(request);
  return c.read_answer();
}

void write_synced(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < bytes.size();) {
    auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

// One distinct capture: its PNGs and the bodies the page would post.
struct Capture {
  std::string shot, clean, focus0, focus1;
  std::string body;        // screenshot and two focus images
  std::string with_clean;  // and the clean screenshot as a data URL
  std::string named;       // and the clean screenshot named by its history URL
  std::string history;     // that name
};

Capture capture(std::uint64_t seed) {
  Capture c;
  c.shot = png(3840, 2160, seed * 4);
  c.clean = png(3840, 2160, seed * 4 + 1);
  c.focus0 = png(480, 320, seed * 4 + 2);
  c.focus1 = png(640, 360, seed * 4 + 3);
  auto comment = [](const std::string& img) {
    return R"({"text":"look","side":"bottom","focus_x":120,"focus_y":80,"focus_width":480,"focus_height":320,"focus_image":"data:image/png;base64,)" +
           base64(img) + "\"}";
  };
  c.body = R"({"screenshot":"data:image/png;base64,)" + base64(c.shot) + R"(","comments":[)" + comment(c.focus0) + "," +
           comment(c.focus1) + R"(],"bubbles":[],"texts":[]})";
  c.with_clean = c.body.substr(0, c.body.size() - 1) + R"(,"cleanScreenshot":"data:image/png;base64,)" +
                 base64(c.clean) + "\"}";
  c.history = "screenshot-bench-" + std::to_string(seed) + ".png";
  c.named = c.body.substr(0, c.body.size() - 1) + R"(,"cleanScreenshot":"/api/v1/screenshots/)" + c.history + "\"}";
  return c;
}

// Captures made on a few threads (PNG encoding of 4K frames takes a while).
std::vector<Capture> captures(std::uint64_t first, std::size_t n) {
  std::vector<Capture> out(n);
  std::vector<std::thread> threads;
  const std::size_t workers = std::min<std::size_t>(4, n);
  for (std::size_t t = 0; t < workers; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < n; i += workers) out[i] = capture(first + i);
    });
  for (auto& t : threads) t.join();
  return out;
}

// The server runs in a process of its own, as it does beside the pages that post to it: a client
// in the same process would share its memory map, and every large buffer the server lets go
// would stop the client's thread too. The child answers one-line commands on a pipe.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& database) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      std::exit(serve(database, down[0], up[1]));
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = ::fdopen(up[0], "r");
    port = static_cast<std::uint16_t>(std::atoi(read_line().c_str()));
  }
  ~ServerProcess() {
    ask("quit");
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends a command, returns the child's one-line answer.
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    return read_line();
  }
  // The server's "submit timing" milliseconds of one stage since the last call for that stage.
  std::vector<double> stage(const std::string& name) {
    std::vector<double> out;
    std::istringstream in(ask("stage " + name));
    for (double v; in >> v;) out.push_back(v);
    return out;
  }

  std::uint16_t port = 0;

 private:
  std::string read_line() {
    char buf[1 << 16];
    if (!std::fgets(buf, sizeof buf, from_)) std::abort();
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  static int serve(const fs::path& database, int in_fd, int out_fd) {
    ymradb::log::set_filter("warn,tessivar::api=debug");
    ymradb::log::Capture log;
    auto db = tessivar::store::open_state_db(database).value();
    tessivar::server::Runtime runtime;  // as the application: one thread per core
    tessivar::server::AppStateOptions so;
    so.db = std::make_shared<tessivar::app::DatabaseStateStore>(db);
    auto state = tessivar::server::make_app_state(std::move(so)).value();
    tessivar::server::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    auto server = tessivar::server::start(runtime, state, tessivar::api::build_router(state, runtime), opts).value();
    FILE* in = ::fdopen(in_fd, "r");
    FILE* out = ::fdopen(out_fd, "w");
    std::fprintf(out, "%u\n", server->address().port);
    std::fflush(out);
    std::map<std::string, std::size_t> seen;  // log lines taken per stage
    char line[4096];
    while (std::fgets(line, sizeof line, in)) {
      std::istringstream words(line);
      std::string command, arg, arg2;
      words >> command >> arg >> arg2;
      std::string answer = "ok";
      if (command == "release") {
        state.buffers->release();
      } else if (command == "idle") {
        state.background->wait_idle();
      } else if (command == "stats") {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        answer = std::to_string(u.ru_minflt) + " " + std::to_string(resident_mb());
      } else if (command == "stage") {
        // "stage total", "stage store" or "stage decode": the stage's name as the log lines end it
        // (the screenshot's, not the clean one's).
        const std::string needle = arg == "total"    ? "total before response "
                                   : arg == "decode" ? "screenshot decode "
                                                     : "screenshot store ";
        answer.clear();
        auto found = log.find(needle);
        for (std::size_t i = seen[arg]; i < found.size(); ++i) {
          const auto& m = found[i].message;
          if (m.find("clean " + needle) != std::string::npos) continue;
          answer += std::to_string(std::atof(m.c_str() + m.find(needle) + needle.size())) + " ";
        }
        seen[arg] = found.size();
      } else if (command == "history") {
        // history NAME FILE: the image stored in the image history, as the overlay page saves a capture.
        std::ifstream f(arg2, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (!tessivar::store::put_file(db, "/screenshots/" + arg,
                                       std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                       "image/png"))
          answer = "failed";
      } else if (command == "quit") {
        break;
      }
      std::fprintf(out, "%s\n", answer.c_str());
      std::fflush(out);
    }
    state.background->wait_idle();
    state.shutdown_requested->notify();
    server->wait();
    tessivar::store::shutdown_state_db(db);
    std::fprintf(out, "ok\n");
    std::fflush(out);
    return 0;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as the application sets it
  int rounds = 10, concurrent_rounds = 3;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--concurrent-rounds") == 0) concurrent_rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
  }
  constexpr int kSubmitters = 8;
  const fs::path dir = base / ("tessivar-submit-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "plain");
  std::printf("load average at start: %s\n", load_average().c_str());
  std::fflush(stdout);  // not written twice by the server's process

  std::vector<double> answered, server_total, decode_wait, decoding, plain, transfer, transfer_again, reading, sent, sent_total, sent_faults, named, plain4;
  std::vector<double> cold, ours_rate, plain_rate, concurrent_total, concurrent_store;
  double resident_after_first = 0, resident_at_end = 0, shot_mb = 0, body_mb = 0;
  {
    ServerProcess server(dir / "tessivar.ymradb");  // forked before any thread exists here
    const auto port = server.port;
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const std::vector<std::pair<std::string, std::string>> headers{{"Origin", origin},
                                                                   {"Content-Type", "application/json"}};
    auto request = [&](const std::string& body) { return test_http::request("POST", "/api/v1/sessions", port, headers, body); };
    auto stats = [&] {
      std::istringstream in(server.ask("stats"));
      double faults = 0, resident = 0;
      in >> faults >> resident;
      return std::pair{faults, resident};
    };
    auto ok = [](const test_http::Answer& a, int status) {
      if (a.status == status) return;
      std::fprintf(stderr, "unexpected answer %d: %s\n", a.status, a.body.c_str());
      std::exit(1);
    };
    std::uint64_t seed = 1;
    std::string decoded_room;

    // 1. One submitter.
    for (int r = 0; r < rounds; ++r) {
      auto made = captures(seed, 4);
      seed += 4;
      Capture& c = made[0];
      shot_mb = static_cast<double>(c.shot.size()) / 1e6;
      body_mb = static_cast<double>(c.body.size()) / 1e6;
      std::string refused_body = c.body;
      refused_body.replace(refused_body.find("\"screenshot\""), 12, "\"screenshoT\"");
      const std::string refused = test_http::request("POST", "/api/v1/screenshots", port, headers, refused_body);
      const std::string submit = request(c.body), with_clean = request(made[1].with_clean),
                        with_named = request(made[2].named), cold_submit = request(made[3].body);
      const fs::path history_file = dir / "history.png";
      {
        std::ofstream f(history_file, std::ios::binary);
        f << made[2].clean;
      }
      if (server.ask("history " + made[2].history + " " + history_file.string()) != "ok") return 1;
      {
        auto t = Clock::now();
        auto parsed = tessivar::json::decode<tessivar::sessions::SubmitSessionRequest>(c.body);
        reading.push_back(ms_since(t));
        if (!parsed) return 1;
        // Into memory kept from the round before, as the server's pooled buffers are.
        const std::string text = base64(c.shot);
        t = Clock::now();
        auto fault = tessivar::sessions::decode_data_url_into(text, decoded_room);
        decoding.push_back(ms_since(t));
        if (fault || decoded_room.size() != c.shot.size()) return 1;
      }
      server.stage("total");
      server.stage("decode");
      auto t = Clock::now();
      auto a = post(port, refused);
      transfer.push_back(ms_since(t));
      ok(a, 422);
      // The same text again: its pages have been read by the kernel once. On this virtual machine
      // the first read of freshly mapped pages costs several times a later one, in the client's
      // send as in the peer's write; a browser sends out of fresh memory too.
      t = Clock::now();
      a = post(port, refused);
      transfer_again.push_back(ms_since(t));
      ok(a, 422);

      // The peer, then the server, each with the same capture's files.
      const fs::path plain_dir = dir / "plain" / std::to_string(r);
      fs::create_directories(plain_dir);
      t = Clock::now();
      write_synced(plain_dir / "screenshot.png", c.shot);
      write_synced(plain_dir / "focus-0.png", c.focus0);
      write_synced(plain_dir / "focus-1.png", c.focus1);
      plain.push_back(ms_since(t));
      t = Clock::now();
      a = post(port, submit);
      answered.push_back(ms_since(t));
      ok(a, 200);
      server_total.push_back(median(server.stage("total")));
      decode_wait.push_back(median(server.stage("decode")));

      // With the clean screenshot (other captures): the peer writes it too.
      const Capture& w = made[1];
      t = Clock::now();
      write_synced(plain_dir / "screenshot.png", w.shot);
      write_synced(plain_dir / "screenshot-clean.png", w.clean);
      write_synced(plain_dir / "focus-0.png", w.focus0);
      write_synced(plain_dir / "focus-1.png", w.focus1);
      plain4.push_back(ms_since(t));
      const double faults = stats().first;
      t = Clock::now();
      a = post(port, with_clean);
      sent.push_back(ms_since(t));
      ok(a, 200);
      sent_faults.push_back(stats().first - faults);
      sent_total.push_back(median(server.stage("total")));
      // Named: its clean screenshot lies in the image history already, as the page saved it there.
      t = Clock::now();
      a = post(port, with_named);
      named.push_back(ms_since(t));
      ok(a, 200);

      if (r == 0) {
        server.ask("idle");
        resident_after_first = stats().second;
      }
      // The first submit after the server let its kept buffers go (as after an idle spell): the
      // body and decoded images land in fresh memory. A capture of its own.
      server.ask("release");
      t = Clock::now();
      a = post(port, cold_submit);
      cold.push_back(ms_since(t));
      ok(a, 200);
      fs::remove_all(plain_dir);
    }
    server.stage("total");
    server.stage("store");

    // 2. Eight submitters at once, beside eight plain writers, round by round; every capture made
    // before the first round.
    auto all_made = captures(seed, static_cast<std::size_t>(kSubmitters * concurrent_rounds));
    seed += all_made.size();
    for (int r = 0; r < concurrent_rounds; ++r) {
      std::vector<Capture> made(std::make_move_iterator(all_made.begin() + r * kSubmitters),
                                std::make_move_iterator(all_made.begin() + (r + 1) * kSubmitters));
      std::vector<std::string> texts;
      for (const auto& c : made) texts.push_back(request(c.body));
      auto run = [&](auto&& one) {
        std::barrier start(kSubmitters + 1);
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        for (int i = 0; i < kSubmitters; ++i)
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            if (!one(i)) failed = true;
          });
        auto t = Clock::now();
        start.arrive_and_wait();
        for (auto& th : threads) th.join();
        const double seconds = ms_since(t) / 1000;
        if (failed) std::exit(1);
        return kSubmitters / seconds;
      };
      plain_rate.push_back(run([&](int i) {
        const fs::path d = dir / "plain" / ("w" + std::to_string(i));
        fs::create_directories(d);
        write_synced(d / "screenshot.png", made[static_cast<std::size_t>(i)].shot);
        write_synced(d / "focus-0.png", made[static_cast<std::size_t>(i)].focus0);
        write_synced(d / "focus-1.png", made[static_cast<std::size_t>(i)].focus1);
        return true;
      }));
      ours_rate.push_back(run([&](int i) { return post(port, texts[static_cast<std::size_t>(i)]).status == 200; }));
      for (double v : server.stage("total")) concurrent_total.push_back(v);
      for (double v : server.stage("store")) concurrent_store.push_back(v);
      fs::remove_all(dir / "plain");
      fs::create_directories(dir / "plain");
    }
    server.ask("idle");
    resident_at_end = stats().second;
  }
  fs::remove_all(dir);

  const double peer = median(plain), peer4 = median(plain4);
  std::printf("distinct 4K captures: screenshot PNG %.1f MB, body %.1f MB; %d rounds\n", shot_mb, body_mb, rounds);
  std::printf("plain files + fsync (peer), three files:  median %8.1f ms\n", peer);
  std::printf("POST /api/v1/sessions, request->answer:    median %8.1f ms  (%.2fx the peer)\n", median(answered),
              median(answered) / peer);
  std::printf("  server's own 'submit timing' total:      median %8.1f ms  (%.2fx the peer)\n", median(server_total),
              median(server_total) / peer);
  std::printf("    of it, the screenshot's decoding after the last byte: median %.1f ms\n", median(decode_wait));
  std::printf("  the body refused after reading (transfer+read): median %8.1f ms\n", median(transfer));
  std::printf("    the same body sent a second time:             median %8.1f ms\n", median(transfer_again));
  std::printf("  reading the body into the request record:      median %8.1f ms\n", median(reading));
  std::printf("  decoding the screenshot's base64 alone:        median %8.1f ms\n", median(decoding));
  std::printf("  first submit after the kept buffers were let go: median %8.1f ms  (%.2fx the peer)\n", median(cold),
              median(cold) / peer);
  std::printf("with the clean screenshot; peer four files + fsync:  median %8.1f ms\n", peer4);
  std::printf("  clean screenshot sent as a data URL:        median %8.1f ms  (%.2fx the peer)\n", median(sent),
              median(sent) / peer4);
  std::printf("    server's own total %.1f ms, the server's page faults per request %.0f\n", median(sent_total),
              median(sent_faults));
  std::printf("  clean screenshot named by its history URL:  median %8.1f ms  (%.2fx the peer)\n", median(named),
              median(named) / peer4);
  std::printf("%d submitters at once, %d rounds: %.1f sessions/s; %d plain writers: %.1f sessions/s (%.2fx the peer's time)\n",
              kSubmitters, concurrent_rounds, median(ours_rate), kSubmitters, median(plain_rate),
              median(plain_rate) / std::max(median(ours_rate), 1e-9));
  std::printf("  server's own total of each of them: median %.1f ms, of which the screenshot store %.1f ms\n",
              median(concurrent_total), median(concurrent_store));
  std::printf("resident memory after the first round %.0f MB, at the end %.0f MB\n", resident_after_first, resident_at_end);
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}
