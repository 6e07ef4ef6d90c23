// Headless capture beside scrot and ImageMagick's import, on private Xvfb screens of 1920x1080
// and 3840x2160 showing a synthetic desktop (flat panels, text-like runs, a photo-like gradient).
// Prints wall-clock times per run and their ratios, and PNG encoding throughput in MB/s of raw
// RGBA. Run by hand: build/bench/snap_bench [runs]. With TESSIVAR_SNAP_BASELINE naming another
// build of the program, that one runs in the same rounds too (old and new side by side).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "bench/synthetic_desktop.h"
#include "src/imaging/image_encoding.h"
#include "src/platform/x11_platform.h"
#include "tests/app/display/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean wall-clock ms per run of each command; the commands take turns in every round, so a
// change of load on this shared machine falls on all of them alike.
std::vector<double> time_commands(const std::vector<std::string>& cmds, int runs) {
  std::vector<double> total(cmds.size(), 0);
  for (const auto& cmd : cmds) {
    if (std::system(cmd.c_str()) != 0) return std::vector<double>(cmds.size(), -1);  // warm-up and check
  }
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < cmds.size(); ++k) {
      auto t0 = Clock::now();
      if (std::system(cmds[k].c_str()) != 0) return std::vector<double>(cmds.size(), -1);
      total[k] += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
  }
  for (auto& t : total) t /= runs;
  return total;
}

void bench_screen(int w, int h, int runs, const std::string& dir) {
  tessivar::testing::Xvfb xvfb(w, h);
  tessivar::bench::paint_desktop(xvfb.display(), w, h);
  const std::string env = "DISPLAY=" + xvfb.display() + " ";
  const std::string out = dir + "/snap.png";
  std::vector<std::string> commands{env + TESSIVAR_EXE " --snap -o " + out + " >/dev/null 2>&1",
                                    env + "scrot -o " + dir + "/scrot.png >/dev/null 2>&1",
                                    env + "import -window root " + dir + "/import.png >/dev/null 2>&1"};
  const char* baseline = std::getenv("TESSIVAR_SNAP_BASELINE");
  if (baseline != nullptr) commands.push_back(env + baseline + " --snap -o " + dir + "/baseline.png >/dev/null 2>&1");
  auto times = time_commands(commands, runs);
  const double tess = times[0], scrot = times[1], import = times[2];
  std::printf("%dx%d whole program, ms per run (%d runs): tessivar %.1f, scrot %.1f, import %.1f\n", w, h, runs, tess,
              scrot, import);
  if (tess > 0 && scrot > 0) std::printf("  scrot / tessivar = %.2fx\n", scrot / tess);
  if (tess > 0 && import > 0) std::printf("  import / tessivar = %.2fx\n", import / tess);
  if (baseline != nullptr && tess > 0 && times[3] > 0) {
    std::printf("  baseline %.1f ms: scrot / baseline = %.2fx, baseline / tessivar = %.2fx\n", times[3],
                scrot / times[3], times[3] / tess);
  }
  auto size = [](const std::string& p) {
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return 0L;
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fclose(f);
    return n;
  };
  std::printf("  file sizes: tessivar %ld, scrot %ld, import %ld bytes\n", size(out), size(dir + "/scrot.png"),
              size(dir + "/import.png"));

  // Capture and encoding, in process.
  tessivar::platform::X11Platform platform(xvfb.display());
  (void)platform.list_monitors();  // connect first: the capture below is the unit of work
  auto t0 = Clock::now();
  (void)platform.list_monitors();
  double list_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  t0 = Clock::now();
  auto frame = platform.capture_monitor(0);
  double capture_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("  list monitors %.1f ms\n", list_ms);
  double warm_ms = 0;
  for (int i = 0; i < 3; ++i) {
    auto t1 = Clock::now();
    (void)platform.capture_monitor(0);
    warm_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    std::printf("  capture again (XShm) %.1f ms\n", warm_ms);
  }
  platform.set_use_shm(false);
  auto t2 = Clock::now();
  (void)platform.capture_monitor(0);
  std::printf("  capture (XGetImage) %.1f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - t2).count());
  platform.set_use_shm(true);
  if (!frame) {
    std::printf("  capture failed: %s\n", frame.error().message.c_str());
    return;
  }
  std::size_t bytes = 0;
  t0 = Clock::now();
  for (int i = 0; i < runs; ++i) bytes = tessivar::imaging::encode_rgba_png(frame->pixels, frame->width, frame->height)->size();
  double encode_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs;
  const double mb = static_cast<double>(frame->pixels.size()) / 1e6;
  std::printf("  capture %.1f ms; PNG encode %.1f ms = %.0f MB/s of RGBA (%.1f MB -> %zu bytes)\n", capture_ms,
              encode_ms, mb / (encode_ms / 1000), mb, bytes);

  // What --snap does: capture strip by strip into the streaming encoder, bands deflated meanwhile.
  struct StreamSink final : tessivar::platform::RowSink {
    std::optional<tessivar::imaging::PngStreamEncoder> encoder;
    void begin(std::uint32_t width, std::uint32_t height) override { encoder.emplace(width, height); }
    std::uint8_t* next_rows(std::uint32_t count) override { return encoder->next_rows(count); }
    void commit_rows(std::uint32_t count) override { encoder->commit_rows(count); }
  };
  double stream_ms = 0;
  std::size_t stream_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto t3 = Clock::now();
    StreamSink sink;
    (void)platform.capture_into(0, std::nullopt, sink);
    stream_bytes = 0;
    (void)sink.encoder->finish([&](std::span<const std::span<const std::uint8_t>> pieces) {
      for (auto p : pieces) stream_bytes += p.size();
      return std::expected<void, std::string>{};
    });
    stream_ms += std::chrono::duration<double, std::milli>(Clock::now() - t3).count();
  }
  stream_ms /= runs;
  std::printf("  streamed capture + encode %.1f ms (%zu bytes); last whole capture + encode %.1f ms = %.2fx of it\n",
              stream_ms, stream_bytes, warm_ms + encode_ms, (warm_ms + encode_ms) / stream_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/tessivar-snap-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  bench_screen(1920, 1080, runs, dir);
  bench_screen(3840, 2160, runs, dir);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
