// What the program costs when nobody uses it, in three cases: an open, idle client window (in its
// first 20 s and after them), both windows hidden after a capture (the overlay taken away, the
// client window closed), and the client window hidden after scrolling a list of 100 sessions of
// full-screen captures (its web processes' memory, and their CPU while hidden). The program
// runs on a private Xvfb of 1920x1080 (openbox, a D-Bus session bus, WebKit as a user runs it:
// compositing on, software GL), is left alone until its start-up has settled, then the CPU time of
// the program and of each of its web processes is sampled from /proc over a few seconds. Builds
// given on the command line are measured in turn, round after round, so an old and a new build
// meet the same machine load. The idle client window has two peers, run by each build in the same
// rounds: the same window showing a blank document, and a page with only the client's style sheets
// (the overlay's page is the real one in both): what WebKit itself costs here, below which the
// client cannot go. A third (not with --client-later) starts the program with its windows hidden
// and never shows the client: what the program's start and its preloaded pages cost without it.
// With --client-later the program starts with its windows hidden, as at a log-in, and the client
// window is opened once the start has settled: the first 20 s are then those after
// the window appears, its pages loaded long before (with --client-only, the default, the program
// starts with the window shown and the first 20 s begin once both pages report loaded).
// With --client-reopen the program starts hidden and the window is opened three times as a user
// opens it from the tray, the pointer coming over to it from the panel's corner, and closed again
// between: the first 20 s of the first opening and of the later ones are reported apart.
// IDLE_BENCH_ROUNDS=N sets the rounds (2).
// Run by hand: build/bench/idle_cpu_bench [--client-only | --client-later | --client-reopen] [seconds]
//              [old-build new-build ...]
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "src/imaging/image_encoding.h"
#include "tests/app/display/xvfb.h"
#include "tests/shell/display/shell_program.h"
#include "ymradb/util/base64.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr auto kSettle = 20s;  // past start-up and the eye's blinking after the last cursor move

struct Proc {
  int pid;
  std::string name;  // the executable's file name
  long ticks;        // user + system time
};

// Fields of /proc/<pid>/stat after the command name: state, ppid, ... utime is field 14.
bool read_stat(int pid, int& ppid, long& ticks) {
  // One line, read with getline: a process that ends meanwhile fails the read (ESRCH), which
  // getline takes as the end rather than throwing.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(in, all);
  auto close = all.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(all.substr(close + 2));
  std::string state;
  long skip;
  long utime;
  long stime;
  rest >> state >> ppid;
  for (int i = 0; i < 9; ++i) rest >> skip;
  rest >> utime >> stime;
  ticks = utime + stime;
  return bool(rest);
}

std::string exe_name(int pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// The program and its children, with their CPU time so far.
std::vector<Proc> family(int root) {
  std::vector<Proc> out;
  int ppid = 0;
  long ticks = 0;
  if (read_stat(root, ppid, ticks)) out.push_back({root, exe_name(root), ticks});
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid > 0 && pid != root && read_stat(pid, ppid, ticks) && ppid == root) out.push_back({pid, exe_name(pid), ticks});
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end(), [](const Proc& a, const Proc& b) { return a.pid < b.pid; });
  return out;
}

struct Figures {
  double program = 0;
  double busiest_web = 0;
  double other_web = 0;
  double total = 0;
  double web_pss_mib = 0;  // the web processes' proportional set size at the end, where measured
};

// Proportional set size of a process in MiB (smaps_rollup), 0 when it cannot be read.
double pss_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Pss:")) return std::atof(line.c_str() + 4) / 1024.0;
  return 0;
}

double web_pss(int root) {
  double sum = 0;
  for (const auto& p : family(root))
    if (p.name == "WebKitWebProcess") sum += pss_mib(p.pid);
  return sum;
}

// The CPU time of `pid` and its children while `work` runs, in % of one core.
template <class Work>
Figures sample_while(int pid, Work work) {
  Figures f;
  const auto before = family(pid);
  const auto began = std::chrono::steady_clock::now();
  work();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto after = family(pid);
  const double per_tick = 100.0 / (double(::sysconf(_SC_CLK_TCK)) * seconds);
  std::map<int, long> start;
  for (const auto& p : before) start[p.pid] = p.ticks;
  std::vector<double> web;
  for (const auto& p : after) {
    if (!start.count(p.pid)) continue;
    const double cpu = double(p.ticks - start[p.pid]) * per_tick;
    f.total += cpu;
    if (p.pid == pid) f.program = cpu;
    else if (p.name == "WebKitWebProcess") web.push_back(cpu);
  }
  std::sort(web.rbegin(), web.rend());
  if (!web.empty()) f.busiest_web = web.front();
  for (std::size_t i = 1; i < web.size(); ++i) f.other_web += web[i];
  return f;
}

// The CPU time of `pid` and its children over `seconds`, in % of one core.
Figures sample(int pid, int seconds) {
  return sample_while(pid, [seconds] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
}

// What the client window shows: the client, or one of its peers.
// Hidden: the real client page, loaded with the program's start but its window never shown (what
// the program's own start and the preloaded overlay cost without any client window).
enum class ClientPage { Client, Blank, Css, Hidden };

// Reports the line the bench waits for, as the client does once it has loaded.
constexpr const char* kPeerLoaded = R"(<script>
fetch('/api/v1/debug/log',{method:'POST',headers:{'Content-Type':'application/json'},
  body:JSON.stringify({source:'peer',message:'tessivar-client loaded'})});
</script>)";

// A folder of pages for the program's test-pages route: the real overlay page and the peer's
// client page. Empty for the client itself.
std::string peer_pages(ClientPage page, const fs::path& dir) {
  if (page == ClientPage::Client || page == ClientPage::Hidden) return {};
  const fs::path static_dir = fs::path(TESSIVAR_SOURCE_DIR) / "static";
  fs::create_directories(dir / "pages");
  fs::copy_file(static_dir / "index.html", dir / "pages" / "overlay.html", fs::copy_options::overwrite_existing);
  std::ofstream out(dir / "pages" / "client.html");
  if (page == ClientPage::Blank) {
    out << "<!DOCTYPE html><html><head><title>Tessivar</title></head><body>" << kPeerLoaded << "</body></html>";
  } else {
    // The client page's head as it is, its body empty.
    std::ifstream in(static_dir / "client.html");
    const std::string html((std::istreambuf_iterator<char>(in)), {});
    out << html.substr(0, html.find("<body>")) << "<body>" << kPeerLoaded << "</body></html>";
  }
  return (dir / "pages").string();
}

// The pointer from the panel's corner to the middle of the screen, as a hand moves it.
void pointer_in(Display* d) {
  constexpr int kSteps = 25;
  for (int i = 0; i <= kSteps; ++i) {
    XTestFakeMotionEvent(d, -1, 1900 - (1900 - 960) * i / kSteps, 10 + (540 - 10) * i / kSteps, 0);
    XSync(d, False);
    std::this_thread::sleep_for(12ms);
  }
}

bool close_windows(Display* d);

// `first` is the client's first 20 s after its pages loaded (`later`: after the window was opened
// on a settled program), `f` the `seconds` after them. With `reopen` (and `later`) the window is
// opened `opens.size()` times, the pointer brought over to it each time, and closed between.
bool measure_client(const std::string& exe, ClientPage page, bool later, int seconds, Figures& first, Figures& f,
                    std::vector<Figures>* reopens = nullptr) {
  tessivar::testing::Xvfb xvfb(1920, 1080);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  tessivar::testing::SessionBus bus;
  tessivar::testing::WindowManager wm;
  const fs::path dir = fs::temp_directory_path() / ("tessivar-idle-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path log = dir / "log";
  const std::string pages = peer_pages(page, dir);
  const std::uint16_t port = tessivar::testing::free_port();
  std::fflush(stdout);  // the child's freopen would write out what is buffered
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("TESSIVAR_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("TESSIVAR_TEST_PORT", std::to_string(port).c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    if (!pages.empty()) ::setenv("TESSIVAR_TEST_PAGES", pages.c_str(), 1);
    const std::string out = log.string();
    ::freopen(out.c_str(), "w", stdout);
    ::dup2(::fileno(stdout), 2);
    if (later || page == ClientPage::Hidden) ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    else ::execl(exe.c_str(), exe.c_str(), "--show", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto loaded = [&] {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("tessivar-app loaded") != std::string::npos && text.find("tessivar-client loaded") != std::string::npos;
  };
  bool up = false;
  for (int i = 0; i < 1200 && !up; ++i) {
    std::this_thread::sleep_for(100ms);
    up = loaded();
  }
  bool ok = up;
  Display* pointer = reopens != nullptr ? XOpenDisplay(xvfb.display().c_str()) : nullptr;
  const int opens = reopens != nullptr ? 3 : 1;
  for (int open = 0; ok && open < opens; ++open) {
  if (ok && later) {
    std::this_thread::sleep_for(open == 0 ? kSettle : 10s);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ok = test_http::exchange(port, "POST", "/api/v1/client/show", {{"Origin", origin}}).status == 202;
  }
  if (ok) {
    // IDLE_BENCH_TRACE=1 prints each process's CPU every two seconds of the first 20 s.
    Figures& window = open == 0 ? first : reopens->emplace_back();
    window = sample_while(pid, [pid, pointer] {
      if (pointer != nullptr) pointer_in(pointer);
      const bool trace = std::getenv("IDLE_BENCH_TRACE") != nullptr;
      std::map<int, long> last;
      for (const auto& p : family(pid)) last[p.pid] = p.ticks;
      for (int i = 0; i < static_cast<int>(kSettle.count()) / 2; ++i) {
        std::this_thread::sleep_for(2s);
        if (!trace) continue;
        std::printf("  %2d s:", 2 * (i + 1));
        for (const auto& p : family(pid)) {
          std::printf(" %s %ld;", p.name.c_str(), p.ticks - last[p.pid]);
          last[p.pid] = p.ticks;
        }
        std::printf("\n");
      }
    });
    if (open == 0) f = sample(pid, seconds);
    if (pointer != nullptr) ok = close_windows(pointer);
  } else {
    std::ifstream in(log);
    std::printf("%s did not come up:\n%s\n", exe.c_str(), std::string((std::istreambuf_iterator<char>(in)), {}).c_str());
  }
  }
  if (pointer != nullptr) XCloseDisplay(pointer);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  return ok;
}

// Closes the program's shown windows through the window manager, as their close buttons do.
bool close_windows(Display* d) {
  for (int i = 0; i < 100; ++i) {
    const auto ids = tessivar::testing::run_command("xdotool search --onlyvisible --name '^Tessivar$' 2>/dev/null");
    if (ids.empty()) return true;
    std::istringstream in(ids);
    for (unsigned long id; in >> id;) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = id;
      e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = CurrentTime;
      e.xclient.data.l[1] = 2;  // from a pager, as a user's click
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
    XSync(d, False);
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// The program after a capture: the overlay shown and taken away again, the client window closed.
bool measure_hidden(const std::string& exe, int seconds, Figures& f) {
  tessivar::testing::Xvfb xvfb(1920, 1080);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  tessivar::testing::SessionBus bus;
  tessivar::testing::WindowManager wm;
  tessivar::testing::Painter painter(xvfb.display());
  tessivar::testing::ShellProgram program({"--show"}, /*stub_pages=*/false, exe, {{"WEBKIT_DISABLE_COMPOSITING_MODE", ""}});
  const auto fail = [&](const char* what) {
    const auto out = program.output();
    std::printf("%s: %s\n%s\n", exe.c_str(), what, out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
    return false;
  };
  if (!program.wait_for("tessivar-app loaded", 120s) || !program.wait_for("tessivar-client loaded", 120s))
    return fail("did not come up");
  std::this_thread::sleep_for(2s);
  program.post("/api/v1/overlay/show");
  if (!program.wait_for("capture timing: server latest screenshot save", 60s)) return fail("the capture did not come");
  program.post("/api/v1/overlay/hide", R"({"restorePrompt":false})");
  if (!program.wait_for("overlay hidden via Esc/API", 20s)) return fail("the overlay did not go");
  if (!close_windows(painter.display())) return fail("the client window stayed");
  std::this_thread::sleep_for(kSettle);
  f = sample(program.pid(), seconds);
  return true;
}

// A full-screen capture's PNG: noise, so it costs what a real desktop costs to decode.
std::string capture_png_data_url() {
  constexpr std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Runs of one colour, as windows and text give, not pure noise.
    if ((i / 4) % 16 == 0) std::memcpy(&rgba[i], &x, 3);
    else std::memcpy(&rgba[i], &rgba[i - 4], 3);
    rgba[i + 3] = 255;
  }
  auto png = tessivar::imaging::encode_rgba_png(rgba, w, h).value();
  return "data:image/png;base64," + ymradb::util::base64_encode(png);
}

// 100 stored sessions, the client window scrolled through all their cards (`during`), then
// closed: what its web processes keep, and what they burn in the 10 s after (`f`).
bool measure_scrolled(const std::string& exe, const std::string& png, Figures& during, Figures& f) {
  tessivar::testing::Xvfb xvfb(1920, 1080);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  tessivar::testing::SessionBus bus;
  tessivar::testing::WindowManager wm;
  tessivar::testing::Painter painter(xvfb.display());
  tessivar::testing::ShellProgram program({"--show"}, /*stub_pages=*/false, exe, {{"WEBKIT_DISABLE_COMPOSITING_MODE", ""}});
  const auto fail = [&](const char* what) {
    const auto out = program.output();
    std::printf("%s: %s\n%s\n", exe.c_str(), what, out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
    return false;
  };
  if (!program.wait_for("tessivar-app loaded", 120s) || !program.wait_for("tessivar-client loaded", 120s))
    return fail("did not come up");
  const std::string body = R"({"screenshot":")" + png + R"(","comments":[],"bubbles":[],"texts":[]})";
  for (int i = 0; i < 100; ++i)
    if (program.post("/api/v1/sessions", body).status != 200) return fail("a session was refused");
  std::this_thread::sleep_for(5s);  // the list's refresh after the last created event
  const auto ids = tessivar::testing::run_command("xdotool search --onlyvisible --name '^Tessivar$' 2>/dev/null");
  std::istringstream in(ids);
  unsigned long window = 0;
  if (!(in >> window)) return fail("no client window");
  // The wheel over the list, down to its end (20 cards a page are added as it nears the end).
  tessivar::testing::run_command("xdotool windowactivate --sync " + std::to_string(window) + " mousemove --window " +
                                 std::to_string(window) + " 900 600 2>/dev/null");
  during = sample_while(program.pid(), [] {
    for (int i = 0; i < 40; ++i) {
      tessivar::testing::run_command("xdotool click --repeat 25 --delay 10 5");
      std::this_thread::sleep_for(250ms);
    }
    std::this_thread::sleep_for(2s);
  });
  if (!close_windows(painter.display())) return fail("the client window stayed");
  f = sample(program.pid(), 10);
  f.web_pss_mib = web_pss(program.pid());
  return true;
}

void report(const char* title, const std::vector<std::string>& builds, std::map<std::string, std::vector<Figures>>& all,
            const std::vector<std::string>& peers = {}) {
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("%s\n%-12s %12s %12s %10s %10s %12s  %s\n", title, "build", "busiest web", "other web", "program", "total",
              "web PSS MiB", "executable");
  std::vector<double> totals;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const auto& runs = all[builds[i]];
    std::vector<double> c, o, p, t, m;
    for (const auto& f : runs) {
      c.push_back(f.busiest_web);
      o.push_back(f.other_web);
      p.push_back(f.program);
      t.push_back(f.total);
      m.push_back(f.web_pss_mib);
    }
    totals.push_back(median(t));
    const std::string label = builds.size() == 2 ? (i == 0 ? "old" : "new") : "build " + std::to_string(i + 1);
    std::printf("%-12s %12.2f %12.2f %10.2f %10.2f %12.1f  %s\n", label.c_str(), median(c), median(o), median(p), median(t),
                median(m), builds[i].c_str());
    for (const auto& peer : peers) {
      std::vector<double> pt;
      for (const auto& f : all[builds[i] + "\n" + peer]) pt.push_back(f.total);
      if (!pt.empty())
        std::printf("  %-30s %10.2f  (client/peer %.2f)\n", (label + ", " + peer).c_str(), median(pt),
                    median(pt) > 0 ? median(t) / median(pt) : 0.0);
    }
  }
  if (totals.size() == 2 && totals[0] > 0) std::printf("total new/old: %.3f\n", totals[1] / totals[0]);
}

const std::pair<ClientPage, std::string> kPeers[] = {{ClientPage::Blank, "blank page"},
                                                    {ClientPage::Css, "client's CSS only"},
                                                    {ClientPage::Hidden, "client window not shown"}};

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool reopen = argc > arg && std::strcmp(argv[arg], "--client-reopen") == 0;
  const bool later = reopen || (argc > arg && std::strcmp(argv[arg], "--client-later") == 0);
  const bool client_only = later || (argc > arg && std::strcmp(argv[arg], "--client-only") == 0);
  if (client_only) ++arg;
  const int seconds = argc > arg ? std::max(1, std::atoi(argv[arg])) : 10;
  std::vector<std::string> builds;
  for (int i = arg + 1; i < argc; ++i) builds.emplace_back(argv[i]);
  if (builds.empty()) builds.emplace_back(TESSIVAR_EXE);
  const int kRounds = std::getenv("IDLE_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("IDLE_BENCH_ROUNDS"))) : 2;
  std::printf("%% of one core over %d s, %lld s after the last change; %d rounds, medians\n", seconds,
              static_cast<long long>(kSettle.count()), kRounds);
  const std::string png = capture_png_data_url();
  std::map<std::string, std::vector<Figures>> starting, client, hidden, scrolling, scrolled, reopened;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& exe : builds) {
      Figures first, f;
      std::vector<Figures> again;
      if (measure_client(exe, ClientPage::Client, later, seconds, first, f, reopen ? &again : nullptr)) {
        starting[exe].push_back(first);
        client[exe].push_back(f);
        for (const auto& r : again) reopened[exe].push_back(r);
        if (reopen) {
          std::printf("round %d %s: first open %.2f %%, reopened", round + 1, exe.c_str(), first.total);
          for (const auto& r : again) std::printf(" %.2f %%", r.total);
          std::printf("\n");
        }
      }
      if (reopen) continue;
      for (const auto& [page, name] : kPeers)
        if ((page != ClientPage::Hidden || !later) && measure_client(exe, page, later, seconds, first, f)) {
          starting[exe + "\n" + name].push_back(first);
          client[exe + "\n" + name].push_back(f);
        }
      if (client_only) continue;
      if (measure_hidden(exe, seconds, f)) hidden[exe].push_back(f);
      Figures during;
      if (measure_scrolled(exe, png, during, f)) {
        scrolling[exe].push_back(during);
        scrolled[exe].push_back(f);
      }
    }
  std::vector<std::string> peer_names;
  for (const auto& peer : kPeers) peer_names.push_back(peer.second);
  report(later ? "idle client window opened on a settled program, its first 20 s" : "idle client window, its first 20 s",
         builds, starting, peer_names);
  if (reopen) {
    report("the same window closed and opened again, the first 20 s of each later opening", builds, reopened);
    return 0;
  }
  report("idle client window", builds, client, peer_names);
  if (client_only) return 0;
  report("both windows hidden after a capture", builds, hidden);
  report("client window scrolled through 100 sessions (the scroll and 2 s after)", builds, scrolling);
  report("client hidden after scrolling 100 sessions (10 s)", builds, scrolled);
  return 0;
}
