// Session submit benchmark: POST /api/v1/sessions with a 3840x2160 screenshot and two focus
// images, against the real state database, beside writing the same PNG bytes to plain files with
// fsync. Prints medians (request to answer, and the server's own "submit timing: ... total before
// response" figure) and their ratio to the plain-file peer, measured in one run. Then the body
// the overlay page sends, with its 4K clean screenshot either sent as a data URL or named by its
// image-history URL, beside four plain files. The process takes large blocks from their own
// mappings as the application does (src/main.cpp), so a request's buffers are fresh memory each
// time unless the server kept them from the request before; the page faults per request are
// printed beside the times, and the first submits after the server let its kept buffers go are
// timed apart. The client's request texts are built before the clocks start.
//
// Usage: session_submit_bench [--rounds N] [--dir PATH]
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <openssl/evp.h>
#include <vector>

#include "src/api/router.h"
#include "src/app/database_store.h"
#include "src/app/state_db.h"
#include "src/imaging/image_encoding.h"
#include "src/server/json_body.h"
#include "src/server/server.h"
#include "src/sessions/requests.h"
#include "tests/support/http_client.h"
#include "ymradb/util/log.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A screen-like frame: flat panels, gradients and a noisy photo area, so the PNG has a realistic size.
std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::mt19937_64 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      if (x > w / 2 && y > h / 2) {
        auto v = rng();
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
      } else if (y < h / 8) {
        p[0] = 40;
        p[1] = 44;
        p[2] = 52;
      } else {
        p[0] = static_cast<std::uint8_t>(x * 255 / w);
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
      }
      p[3] = 255;
    }
  }
  return px;
}

std::string png(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
  auto bytes = tessivar::imaging::encode_rgba_png(frame(w, h, seed), w, h).value();
  return std::string(bytes.begin(), bytes.end());
}

// Standard base64 with padding.
inline std::string base64(std::string_view bytes) {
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

// Minor page faults of the whole process (server and client) so far.
long page_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// One request text sent on a fresh connection, and its answer.
test_http::Answer post(std::uint16_t port, const std::string& request) {
  test_http::Connection c(port);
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

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as the application sets it
  int rounds = 15;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
  }
  const fs::path dir = base / ("tessivar-submit-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "plain");

  const std::string shot = png(3840, 2160, 1);
  const std::string focus0 = png(480, 320, 2), focus1 = png(640, 360, 3);
  std::printf("screenshot PNG %.1f MB, focus images %zu + %zu bytes\n", shot.size() / 1e6, focus0.size(), focus1.size());
  auto comment = [](const std::string& img) {
    return R"({"text":"look","side":"bottom","focus_x":120,"focus_y":80,"focus_width":480,"focus_height":320,"focus_image":"data:image/png;base64,)" +
           base64(img) + "\"}";
  };
  const std::string body = R"({"screenshot":"data:image/png;base64,)" + base64(shot) + R"(","comments":[)" +
                           comment(focus0) + "," + comment(focus1) + R"(],"bubbles":[],"texts":[]})";

  // The body reader alone, for the part of the answer time spent before the handler.
  std::vector<double> reading;
  for (int r = 0; r < 5; ++r) {
    auto t = Clock::now();
    auto parsed = tessivar::json::decode<tessivar::sessions::SubmitSessionRequest>(body);
    reading.push_back(ms_since(t));
    if (!parsed) return 1;
  }

  // The overlay page's body also carries the clean screenshot: as a data URL (as the page sent it
  // before), or named by its image-history URL (the server saved the capture there already).
  const std::string clean = png(3840, 2160, 4);
  const std::string with_clean_sent =
      body.substr(0, body.size() - 1) + R"(,"cleanScreenshot":"data:image/png;base64,)" + base64(clean) + "\"}";
  const std::string with_clean_named =
      body.substr(0, body.size() - 1) + R"(,"cleanScreenshot":"/api/v1/screenshots/screenshot-bench.png"})";

  ymradb::log::set_filter("warn,tessivar::api=debug");
  ymradb::log::Capture log;
  std::vector<double> answered, server_total, plain, transfer, sent, named, plain4, sent_total, sent_faults;
  std::vector<double> cold, cold_sent, cold_faults;
  double resident_after_10 = 0, resident_at_end = 0;
  std::string unsent_body = body;
  unsent_body.replace(unsent_body.find("\"screenshot\""), 12, "\"screenshoT\"");
  {
    auto db = tessivar::store::open_state_db(dir / "tessivar.ymradb").value();
    tessivar::server::Runtime runtime(4);
    tessivar::server::AppStateOptions so;
    so.db = std::make_shared<tessivar::app::DatabaseStateStore>(db);
    auto state = tessivar::server::make_app_state(std::move(so)).value();
    tessivar::server::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    auto server = tessivar::server::start(runtime, state, tessivar::api::build_router(state, runtime), opts).value();
    const auto port = server->address().port;
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const std::vector<std::pair<std::string, std::string>> headers{{"Origin", origin},
                                                                   {"Content-Type", "application/json"}};
    const std::string refused_request = test_http::request("POST", "/api/v1/screenshots", port, headers, unsent_body);
    const std::string submit_request = test_http::request("POST", "/api/v1/sessions", port, headers, body);
    const std::string sent_request = test_http::request("POST", "/api/v1/sessions", port, headers, with_clean_sent);
    const std::string named_request = test_http::request("POST", "/api/v1/sessions", port, headers, with_clean_named);
    if (!tessivar::store::put_file(db, "/screenshots/screenshot-bench.png",
                                   std::span(reinterpret_cast<const std::uint8_t*>(clean.data()), clean.size()),
                                   "image/png"))
      return 1;

    for (int r = 0; r < rounds; ++r) {
      // The peer: the same three PNG files, each written and synced.
      auto t = Clock::now();
      write_synced(dir / "plain" / "screenshot.png", shot);
      write_synced(dir / "plain" / "focus-0.png", focus0);
      write_synced(dir / "plain" / "focus-1.png", focus1);
      plain.push_back(ms_since(t));

      // Transfer and reading alone: the same bytes refused by the reader (no "screenshot").
      t = Clock::now();
      auto refused = post(port, refused_request);
      transfer.push_back(ms_since(t));
      if (refused.status != 422) return 1;

      log.clear();
      t = Clock::now();
      auto a = post(port, submit_request);
      answered.push_back(ms_since(t));
      if (a.status != 200) {
        std::fprintf(stderr, "submit failed: %d %s\n", a.status, a.body.c_str());
        return 1;
      }
      if (r == rounds - 1)
        for (const auto& rec : log.find("submit timing")) std::printf("  %s\n", rec.message.c_str());
      for (const auto& rec : log.find("total before response")) {
        auto at = rec.message.rfind("response ");
        server_total.push_back(std::atof(rec.message.c_str() + at + 9));
      }

      // With the clean screenshot: its peer writes four files.
      t = Clock::now();
      write_synced(dir / "plain" / "screenshot.png", shot);
      write_synced(dir / "plain" / "screenshot-clean.png", clean);
      write_synced(dir / "plain" / "focus-0.png", focus0);
      write_synced(dir / "plain" / "focus-1.png", focus1);
      plain4.push_back(ms_since(t));
      for (auto [text, times] : {std::pair{&sent_request, &sent}, std::pair{&named_request, &named}}) {
        log.clear();
        const long faults = page_faults();
        t = Clock::now();
        auto c = post(port, *text);
        times->push_back(ms_since(t));
        if (c.status != 200) {
          std::fprintf(stderr, "submit failed: %d %s\n", c.status, c.body.c_str());
          return 1;
        }
        if (text != &sent_request) continue;
        sent_faults.push_back(static_cast<double>(page_faults() - faults));
        for (const auto& rec : log.find("total before response")) {
          auto at = rec.message.rfind("response ");
          sent_total.push_back(std::atof(rec.message.c_str() + at + 9));
        }
      }

      if (r == 9) {
        state.background->wait_idle();
        resident_after_10 = resident_mb();
      }

      // The first submit after the server let its kept buffers go (as after an idle spell): the
      // body and decoded images land in fresh memory.
      for (auto [text, times] : {std::pair{&submit_request, &cold}, std::pair{&sent_request, &cold_sent}}) {
        state.buffers->release();
        const long faults = page_faults();
        t = Clock::now();
        auto c = post(port, *text);
        times->push_back(ms_since(t));
        if (c.status != 200) return 1;
        if (text == &sent_request) cold_faults.push_back(static_cast<double>(page_faults() - faults));
      }
    }
    state.background->wait_idle();
    resident_at_end = resident_mb();
    state.shutdown_requested->notify();
    server->wait();
    tessivar::store::shutdown_state_db(db);
  }
  fs::remove_all(dir);

  const double peer = median(plain);
  std::printf("rounds: %d\n", rounds);
  std::printf("plain files + fsync (peer):           median %8.1f ms\n", peer);
  std::printf("POST /api/v1/sessions, request->answer: median %8.1f ms  (%.2fx the peer)\n", median(answered),
              median(answered) / peer);
  std::printf("same body refused after reading (transfer+read): median %8.1f ms\n", median(transfer));
  std::printf("reading the %.1f MB body into the request: median %8.1f ms\n", body.size() / 1e6, median(reading));
  std::printf("server's own 'submit timing' total:    median %8.1f ms  (%.2fx the peer)\n", median(server_total),
              median(server_total) / peer);
  const double peer4 = median(plain4);
  std::printf("with the clean screenshot, peer four files + fsync:  median %8.1f ms\n", peer4);
  std::printf("  clean screenshot sent as a data URL (%.1f MB body): median %8.1f ms  (%.2fx the peer)\n",
              with_clean_sent.size() / 1e6, median(sent), median(sent) / peer4);
  std::printf("    server's own 'submit timing' total:            median %8.1f ms  (%.2fx the peer)\n",
              median(sent_total), median(sent_total) / peer4);
  std::printf("    page faults per request (server and client):   median %8.0f\n", median(sent_faults));
  std::printf("  clean screenshot named by its history URL:         median %8.1f ms  (%.2fx the peer)\n",
              median(named), median(named) / peer4);
  std::printf("resident memory after 10 rounds %.0f MB, after %d rounds %.0f MB (%.2fx)\n", resident_after_10, rounds,
              resident_at_end, resident_after_10 > 0 ? resident_at_end / resident_after_10 : 0.0);
  std::printf("first submit after the kept buffers were let go (fresh memory):\n");
  std::printf("  without the clean screenshot:                      median %8.1f ms  (%.2fx the peer)\n",
              median(cold), median(cold) / peer);
  std::printf("  clean screenshot sent as a data URL:               median %8.1f ms  (%.2fx the peer)\n",
              median(cold_sent), median(cold_sent) / peer4);
  std::printf("    page faults per request (server and client):   median %8.0f\n", median(cold_faults));
  return 0;
}
