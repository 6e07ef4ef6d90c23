// The shortcut road on private Xvfb screens of 1920x1080 and 3840x2160 (openbox, a D-Bus
// session bus, WebKit in software rendering): from the press to the overlay up with the capture in
// the latest-capture slot, and on to the PNG stored, as the program's own timing lines report
// them; beside the time scrot takes to write a PNG of the same screen. Medians of 20 runs.
// Run by hand: build/bench/shell_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "bench/synthetic_desktop.h"
#include "tests/app/display/xvfb.h"
#include "tests/shell/display/shell_program.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<double> numbers(const std::string& text, const std::string& pattern) {
  std::vector<double> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1].str()));
  return out;
}

double scrot_ms(int runs) {
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    if (std::system("scrot -o /tmp/tessivar-shell-bench-scrot.png") != 0) return -1;
    if (i > 0) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());  // first: warm-up
  }
  std::remove("/tmp/tessivar-shell-bench-scrot.png");
  return median(times);
}

void run_screen(int w, int h, int runs) {
  tessivar::testing::Xvfb xvfb(w, h);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  tessivar::bench::paint_desktop(xvfb.display(), w, h);
  tessivar::testing::SessionBus bus;
  tessivar::testing::WindowManager wm;
  tessivar::testing::ShellProgram program;
  if (!program.wait_ready()) {
    std::printf("%dx%d: the program did not come up\n%s\n", w, h, program.output().c_str());
    return;
  }
  for (int i = 1; i <= runs; ++i) {
    std::system("xdotool key ctrl+grave");
    if (!program.wait_for("screenshot PNG encoded async (id=" + std::to_string(i) + ",") ||
        !program.wait_for("overlay native focus event", 20s, i)) {
      const auto out = program.output();
      std::printf("%dx%d: run %d did not finish\n%s\n", w, h, i, out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
      return;
    }
    std::system("xdotool key ctrl+grave");  // hide again
    program.wait_for("overlay hidden\n", 20s, i);
    std::this_thread::sleep_for(150ms);
  }
  const auto out = program.output();
  const auto total = numbers(out, R"(total=(\d+) ms\))");
  const auto raw = numbers(out, R"(raw=(\d+) ms,)");
  const auto encode = numbers(out, R"(encode=(\d+) ms\))");
  std::vector<double> to_png;
  for (std::size_t i = 0; i < std::min(total.size(), encode.size()); ++i) to_png.push_back(total[i] + encode[i]);
  const double scrot = scrot_ms(runs);
  std::printf("%dx%d  overlay up with capture: %.0f ms (raw capture %.0f ms)  press to PNG stored: %.0f ms  "
              "scrot: %.0f ms  ratio overlay/scrot: %.2f  PNG/scrot: %.2f\n",
              w, h, median(total), median(raw), median(to_png), scrot, median(total) / scrot, median(to_png) / scrot);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  std::printf("medians of %d runs, from the program's timing lines\n", runs);
  run_screen(1920, 1080, runs);
  run_screen(3840, 2160, runs);
  return 0;
}
