// The shortcut road as the user sees it, on private Xvfb screens of 1920x1080 and 3840x2160
// (openbox, a D-Bus session bus, the real web UI): from the key press, sent through XTEST, to the
// new capture on the screen, read off the screen itself; what the overlay's first drawn frame showed
// (the new capture, the previous one, a blank or a dark page); and the memory (PSS) of the program
// with its web processes after 10 and after all captures. Every executable given is measured in
// the same run, one after the other (the one built beside this benchmark when none is given);
// the peer is the time scrot takes to write a PNG of the same screen.
// After the capture is on the screen the screen is watched until the program shows its page, and
// any other frame seen meanwhile is reported. SHELL_BENCH_TRACE=1 prints the program's timing
// lines of each capture that showed something else (=all: of every capture).
// With --submits K each program is also driven through K submitted captures, as a user makes them
// (the shortcut, Space for the radial menu, its centre held until the session is stored): the time
// from Space to the menu on the screen (Space pressed once the page shows the capture) with the CPU
// the program spent on it, and the memory (PSS) of the program with its web processes at start and
// after the K submits. SHELL_BENCH_LOG=file appends each program's output to the file.
// With --cycles C (and --more L, 30 by default) the client window is then opened and closed C times
// as from the tray (shown, the pointer moved over it, its list scrolled, closed), L more captures
// submitted between the cycles, and the memory measured again: what the pages keep over a day's
// use. SHELL_BENCH_SMAPS=folder writes each process's smaps at every memory reading there.
// Beside PSS, each memory reading gives the pages of the program and its web processes counted
// once among them (run as root, which may read page frames): PSS shares a library's pages among
// all processes on the machine that map it, so it moves with other WebKit programs running.
// Run by hand: build/bench/shell_bench [--runs N] [--captures M] [--submits K] [--submits-only]
//              [--cycles C] [--more L] [--no-compositing] [--no-4k] [executable...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_set>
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double scrot_ms(int runs) {
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    if (std::system("scrot -o /tmp/tessivar-shell-bench-scrot.png") != 0) return -1;
    if (i > 0) times.push_back(ms(Clock::now() - start));  // first: warm-up
  }
  std::remove("/tmp/tessivar-shell-bench-scrot.png");
  return median(times);
}

// Proportional set size in kB of a process and all its descendants (the web processes).
// One pixel of the root window, as on the screen.
unsigned long root_pixel(Display* dpy, int x, int y) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

struct Memory {
  double program_mb = 0;
  double children_mb = 0;
  // The pages no other process maps (USS): what PSS is without the shared libraries' share, which
  // moves with whatever else on the machine maps the same libraries.
  double private_mb = 0;
  // Each page counted once among the program and its web processes, whoever else maps it (-1
  // without access to page frames): PSS splits a library's pages among every process on the
  // machine that maps them, so the start's figure moved with the other WebKit programs running.
  double own_mb = -1;
  std::string processes;  // with SHELL_BENCH_TRACE
  double total() const { return program_mb + children_mb; }
};

// A field of a process's smaps_rollup in kB ("Pss:", "Private_Dirty:").
double rollup_kb(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

double pss_kb(int pid) { return rollup_kb(pid, "Pss:"); }
double private_kb(int pid) { return rollup_kb(pid, "Private_Clean:") + rollup_kb(pid, "Private_Dirty:"); }

std::vector<int> descendants(int pid) {
  std::map<int, std::vector<int>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int p = std::atoi(e->d_name);
      if (p <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
      children[ppid].push_back(p);
    }
    ::closedir(d);
  }
  std::vector<int> out;
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// CPU time in seconds a process and its descendants have used so far.
double cpu_seconds(int pid) {
  double total = 0;
  std::vector<int> all = descendants(pid);
  all.push_back(pid);
  for (int p : all) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

// The program and its descendants, each with its command name.
std::vector<std::pair<int, std::string>> family_named(int pid) {
  std::vector<int> all{pid};
  for (int c : descendants(pid)) all.push_back(c);
  std::vector<std::pair<int, std::string>> out;
  for (int p : all) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    out.emplace_back(p, std::move(name));
  }
  return out;
}

// The processes one by one ("tessivar 120 MB, WebKitWebProces 310 MB, ...").
std::string process_list(int pid) {
  std::string out;
  for (const auto& [p, name] : family_named(pid)) {
    char item[96];
    std::snprintf(item, sizeof item, "%s%s %.0f MB", out.empty() ? "" : ", ", name.c_str(), pss_kb(p) / 1024);
    out += item;
  }
  return out;
}

// With SHELL_BENCH_SMAPS set, each process's smaps go to <folder>/<tag>-<name>-<pid>.smaps.
void dump_smaps(int pid, const std::string& tag) {
  const char* dir = std::getenv("SHELL_BENCH_SMAPS");
  if (dir == nullptr) return;
  for (const auto& [p, name] : family_named(pid)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps");
    std::ofstream(std::string(dir) + "/" + tag + "-" + name + "-" + std::to_string(p) + ".smaps") << in.rdbuf();
  }
}

// The pages of the processes `pids`, each counted once: a mapping no other process shares counts
// its resident size; the pages of shared mappings are found by frame number (/proc/<pid>/pagemap,
// which gives frames to root only) and counted once among `pids`. -1 when the frames are hidden.
double own_kb(const std::vector<int>& pids) {
  std::unordered_set<std::uint64_t> frames;
  double kb = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (int pid : pids) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    const int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
    if (pagemap < 0) continue;
    std::string line;
    std::uint64_t start = 0, end = 0;
    double rss = 0, shared = 0;
    const auto take = [&] {
      if (end == start) return true;
      if (shared == 0) {
        kb += rss;
        return true;
      }
      std::vector<std::uint64_t> entries((end - start) / page);
      const ssize_t got = ::pread(pagemap, entries.data(), entries.size() * 8, static_cast<off_t>(start / page * 8));
      entries.resize(got > 0 ? static_cast<std::size_t>(got) / 8 : 0);
      for (std::uint64_t e : entries) {
        if (!(e >> 63)) continue;  // not resident
        const std::uint64_t frame = e & ((1ULL << 55) - 1);
        if (frame == 0) return false;  // frames hidden from this user
        if (frames.insert(frame).second) kb += static_cast<double>(page) / 1024;
      }
      return true;
    };
    while (std::getline(smaps, line)) {
      unsigned long long a = 0, b = 0;
      if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
        if (!take()) {
          ::close(pagemap);
          return -1;
        }
        start = a, end = b, rss = 0, shared = 0;
      } else if (line.starts_with("Rss:")) {
        rss = std::atof(line.c_str() + 4);
      } else if (line.starts_with("Shared_Clean:") || line.starts_with("Shared_Dirty:")) {
        shared += std::atof(line.c_str() + 13);
      }
    }
    const bool taken = take();
    ::close(pagemap);
    if (!taken) return -1;
  }
  return kb;
}

Memory memory_of(int pid, const std::string& tag = {}) {
  if (!tag.empty()) dump_smaps(pid, tag);
  Memory m;
  m.program_mb = pss_kb(pid) / 1024;
  m.private_mb = private_kb(pid) / 1024;
  for (int c : descendants(pid)) {
    m.children_mb += pss_kb(c) / 1024;
    m.private_mb += private_kb(c) / 1024;
  }
  std::vector<int> all = descendants(pid);
  all.push_back(pid);
  if (const double own = own_kb(all); own >= 0) m.own_mb = own / 1024;
  if (std::getenv("SHELL_BENCH_TRACE")) m.processes = process_list(pid);
  return m;
}

// Five flat squares on the desktop, each capture a colour of its own; the overlay shows them where
// they are, so reading those places off the screen tells which capture it shows.
class Markers {
 public:
  static constexpr int kSide = 160;
  Markers(const std::string& display, int w, int h, Window desktop) : dpy_(XOpenDisplay(display.c_str())) {
    const std::vector<std::pair<int, int>> at{
        {w / 8, h / 6}, {7 * w / 8 - kSide, h / 6}, {w / 2 - kSide / 2, h / 2 - kSide / 2}, {w / 8, 5 * h / 6 - kSide},
        {7 * w / 8 - kSide, 5 * h / 6 - kSide}};
    for (auto [x, y] : at) {
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.background_pixel = 0;
      Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, kSide, kSide, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
      XMapWindow(dpy_, win);
      XWindowChanges just_above{};  // beneath the program's windows, on the desktop
      just_above.sibling = desktop;
      just_above.stack_mode = Above;
      XConfigureWindow(dpy_, win, CWSibling | CWStackMode, &just_above);
      windows_.push_back(win);
      centres_.emplace_back(x + kSide / 2, y + kSide / 2);
    }
    XSync(dpy_, False);
  }
  ~Markers() { XCloseDisplay(dpy_); }
  void paint(unsigned long rgb) {
    for (Window w : windows_) {
      XSetWindowBackground(dpy_, w, rgb);
      XClearWindow(dpy_, w);
    }
    XSync(dpy_, False);
  }
  const std::vector<std::pair<int, int>>& centres() const { return centres_; }

 private:
  Display* dpy_;
  std::vector<Window> windows_;
  std::vector<std::pair<int, int>> centres_;
};

unsigned long colour_of(int i) {
  return (static_cast<unsigned long>(40 + (37 * i) % 180) << 16) | (static_cast<unsigned long>(40 + (91 * i) % 180) << 8) |
         static_cast<unsigned long>(40 + (53 * i) % 180);
}

bool near(unsigned long a, unsigned long b, int tolerance = 24) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tolerance) return false;
  }
  return true;
}

enum class Seen { Capture, Previous, Blank, Dark, Other };
const char* name(Seen s) {
  switch (s) {
    case Seen::Capture: return "the capture";
    case Seen::Previous: return "the previous capture";
    case Seen::Blank: return "a blank page";
    case Seen::Dark: return "a dark cover";
    case Seen::Other: return "something else";
  }
  return "?";
}

// Whether `w` is one of the program's windows ("Tessivar").
bool is_ours(Display* dpy, Window w) {
  char* title = nullptr;
  if (!XFetchName(dpy, w, &title) || !title) return false;
  const bool ours = std::string(title) == "Tessivar";
  XFree(title);
  return ours;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // windows come and go under us

struct Cycle {
  double visible_ms = -1;  // key press to the capture on the screen
  Seen first = Seen::Other;
  std::optional<Seen> later;  // something other than the capture, shown after it and before the page was
  std::string timeline;  // what the centre showed and when, for a first frame that was not the capture
  std::chrono::system_clock::time_point pressed_at;  // for the program's own time stamps
};

// What the program has not drawn yet shows this colour: the overlay window's own background, which
// the X server paints when the window maps (left to itself it would show the old screen there,
// the very capture this benchmark looks for).
constexpr unsigned long kUndrawn = 0xff00ff;

class Watcher {
 public:
  // Made before the program starts: every window it creates gets the undrawn colour as its
  // background before it first maps (GTK makes the overlay's X window when it first shows it).
  Watcher(const std::string& display, const Markers& markers) : dpy_(XOpenDisplay(display.c_str())), markers_(markers) {
    XSetErrorHandler(ignore_x_errors);
    ctrl_ = XKeysymToKeycode(dpy_, XK_Control_L);
    grave_ = XKeysymToKeycode(dpy_, XK_grave);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, False);
  }
  ~Watcher() { XCloseDisplay(dpy_); }

  // Waits until the overlay is off the screen (the program logs the hide when it asks for it).
  bool wait_hidden(std::chrono::milliseconds timeout = 20s) {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < timeout) {
      XWindowAttributes a{};
      if (!overlay_ || !XGetWindowAttributes(dpy_, overlay_, &a) || a.map_state != IsViewable) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  void press_shortcut() {
    XTestFakeKeyEvent(dpy_, ctrl_, True, 0);
    XTestFakeKeyEvent(dpy_, grave_, True, 0);
    XTestFakeKeyEvent(dpy_, grave_, False, 0);
    XTestFakeKeyEvent(dpy_, ctrl_, False, 0);
    XFlush(dpy_);
  }

  // Presses the shortcut and reads the screen until all markers show `now` (the new capture).
  // Then goes on reading until `page_shown` and 300 ms more, for any frame that is not the capture.
  Cycle capture(unsigned long now, std::optional<unsigned long> previous, const std::function<bool()>& page_shown,
                std::chrono::milliseconds timeout = 20s) {
    take_events();
    if (overlay_) XSetWindowBackground(dpy_, overlay_, kUndrawn);  // again, should the toolkit have reset it
    XSync(dpy_, False);
    Cycle c;
    bool first = true;
    unsigned long last = kUndrawn;
    const auto t0 = Clock::now();
    c.pressed_at = std::chrono::system_clock::now();
    press_shortcut();
    while (Clock::now() - t0 < timeout) {
      take_events();
      if (covering()) {
        std::vector<unsigned long> px;
        for (auto [x, y] : markers_.centres()) px.push_back(pixel(x, y));
        if (!near(px[2], kUndrawn) && px[2] != last) {
          char step[64];
          std::snprintf(step, sizeof step, " %.0f ms %06lx;", ms(Clock::now() - t0), px[2]);
          c.timeline += step;
          last = px[2];
        }
        if (first && !near(px[2], kUndrawn)) {
          c.first = classify(px[2], now, previous);
          first = false;
        }
        if (std::all_of(px.begin(), px.end(), [&](unsigned long p) { return near(p, now); })) {
          c.visible_ms = ms(Clock::now() - t0);
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    if (c.visible_ms >= 0) {
      std::optional<Clock::time_point> shown;
      while (Clock::now() - t0 < timeout && (!shown || Clock::now() - *shown < 300ms)) {
        if (!shown && page_shown()) shown = Clock::now();
        const unsigned long p = pixel(markers_.centres()[2].first, markers_.centres()[2].second);
        if (p != last) {
          char step[64];
          std::snprintf(step, sizeof step, " %.0f ms %06lx;", ms(Clock::now() - t0), p);
          c.timeline += step;
          last = p;
        }
        if (!c.later && classify(p, now, previous) != Seen::Capture) c.later = classify(p, now, previous);
        std::this_thread::sleep_for(1ms);
      }
    }
    if (c.visible_ms < 0) {
      XWindowAttributes a{};
      if (overlay_) XGetWindowAttributes(dpy_, overlay_, &a);
      std::printf("  (overlay 0x%lx of %zu windows made: map state %d, %dx%d; centre shows %06lx)\n", overlay_, created_.size(),
                  a.map_state, a.width, a.height, pixel(markers_.centres()[2].first, markers_.centres()[2].second));
    }
    return c;
  }

 private:
  void take_events() {
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == CreateNotify) {
        XSetWindowBackground(dpy_, e.xcreatewindow.window, kUndrawn);
        created_.push_back(e.xcreatewindow.window);
      }
    }
  }
  bool covers(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return false;
    return a.width >= WidthOfScreen(a.screen) && a.height >= HeightOfScreen(a.screen);
  }
  // The overlay is mapped and covers the screen (a window may map at another size first). It is
  // the program's window that does; the client window stays hidden here.
  bool covering() {
    if (overlay_) return covers(overlay_);
    for (Window w : created_) {
      if (covers(w) && is_ours(dpy_, w)) {
        overlay_ = w;
        return true;
      }
    }
    return false;
  }
  unsigned long pixel(int x, int y) { return root_pixel(dpy_, x, y); }
  static Seen classify(unsigned long p, unsigned long now, std::optional<unsigned long> previous) {
    if (near(p, now)) return Seen::Capture;
    if (previous && near(p, *previous)) return Seen::Previous;
    if (near(p, 0x0d1117, 12)) return Seen::Dark;
    if (near(p, 0xffffff, 30) || near(p, 0xf0f0f0, 30)) return Seen::Blank;
    return Seen::Other;
  }

  Display* dpy_;
  const Markers& markers_;
  KeyCode ctrl_ = 0, grave_ = 0;
  std::vector<Window> created_;
  Window overlay_ = 0;
};

// A build less than a minute old takes itself for a fresh install and opens its client window at
// start; left there, the first capture would be a picture of that window (its dark page over the
// centre marker) instead of the desktop. It is closed as a user closes it, and waited for.
bool close_client_window(const std::string& display, std::chrono::milliseconds timeout = 20s) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  XSetErrorHandler(ignore_x_errors);
  const Atom close = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
  const auto visible_ours = [&] {
    std::vector<Window> out;
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) return out;
    // The window manager's frames hold the program's windows one level down.
    std::vector<Window> all(children, children + n);
    if (children) XFree(children);
    for (Window frame : std::vector<Window>(all)) {
      Window* inner = nullptr;
      unsigned m = 0;
      if (XQueryTree(dpy, frame, &root_return, &parent, &inner, &m)) {
        all.insert(all.end(), inner, inner + m);
        if (inner) XFree(inner);
      }
    }
    for (Window w : all) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable && is_ours(dpy, w)) out.push_back(w);
    }
    return out;
  };
  const auto t0 = Clock::now();
  bool sent = false;
  std::vector<Window> shown;
  while (!(shown = visible_ours()).empty() && Clock::now() - t0 < timeout) {
    if (!sent) {
      for (Window w : shown) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = close;
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = 2;  // from a pager, as a user's click
        XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
      }
      XSync(dpy, False);
      sent = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  XCloseDisplay(dpy);
  return shown.empty();
}

struct Result {
  std::string exe;
  double first_visible = -1;
  std::vector<double> visible;
  std::map<Seen, int> first_frames;
  std::map<Seen, int> later_frames;  // captures that showed this after the capture itself
  std::optional<Memory> at10, at_end;
  int captures = 0;
  double idle_cpu_percent = -1;  // of one core, with both windows hidden
};

// One program on the screen: `captures` shortcut presses, each shown and taken away again.
Result measure(const std::string& display, Window desktop, int w, int h, const std::string& exe, int runs, int captures,
               bool compositing) {
  Result r;
  r.exe = exe;
  Markers markers(display, w, h, desktop);
  std::vector<std::pair<std::string, std::string>> env;
  if (compositing) env.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE", "");
  Watcher watch(display, markers);
  tessivar::testing::ShellProgram program({}, /*stub_pages=*/false, exe, env);
  if (!program.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) {
    std::printf("  %s: the program did not come up\n%s\n", exe.c_str(), program.output().c_str());
    return r;
  }
  std::this_thread::sleep_for(2s);  // the client page settles
  if (!close_client_window(display)) {
    std::printf("  %s: the client window stayed on the screen\n", exe.c_str());
    return r;
  }
  std::optional<unsigned long> previous;
  for (int i = 1; i <= captures; ++i) {
    const unsigned long colour = colour_of(i);
    markers.paint(colour);
    const Cycle c = watch.capture(colour, previous, [&] { return program.count("capture timing: overlay page shown") >= i; });
    if (c.visible_ms < 0) {
      const auto out = program.output();
      if (const char* shot = std::getenv("SHELL_BENCH_SHOT")) std::system(("import -window root " + std::string(shot)).c_str());
      std::printf("  capture %d never showed\n%s\n", i, out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
      return r;
    }
    if (i == 1)
      r.first_visible = c.visible_ms;
    else if (i <= runs + 1)
      r.visible.push_back(c.visible_ms);
    r.first_frames[c.first]++;
    if (c.later) {
      r.later_frames[*c.later]++;
      std::printf("  capture %d (%06lx, previous %06lx) showed %s after the capture:%s\n", i, colour, previous.value_or(0),
                  name(*c.later), c.timeline.c_str());
    }
    if (c.first != Seen::Capture && i > 1)
      std::printf("  capture %d (%06lx, previous %06lx) began with %s:%s\n", i, colour, previous.value_or(0), name(c.first),
                  c.timeline.c_str());
    if (std::getenv("SHELL_BENCH_TRACE") && (c.first != Seen::Capture || std::string(std::getenv("SHELL_BENCH_TRACE")) == "all")) {
      const auto pressed = std::chrono::duration_cast<std::chrono::microseconds>(c.pressed_at.time_since_epoch()).count();
      const std::time_t secs = static_cast<std::time_t>(pressed / 1000000);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::gmtime(&secs));
      std::printf("  capture %d: key pressed at %s.%06lld, first %s, visible %.0f ms:%s\n", i, stamp,
                  static_cast<long long>(pressed % 1000000), name(c.first), c.visible_ms, c.timeline.c_str());
      program.wait_for("capture timing: overlay page painted (background=true)", 20s, i);
      const auto out = program.output();
      auto at = out.rfind("global shortcut triggered");
      std::istringstream lines(out.substr(at));
      for (std::string line; std::getline(lines, line);)
        if (line.find("timing") != std::string::npos) std::printf("    %s\n", line.c_str());
    }
    // The page draws its own copy and stores the capture in the history before the overlay goes.
    program.wait_for("capture timing: server latest screenshot save", 60s, i);
    program.post("/api/v1/overlay/hide", R"({"restorePrompt":false})");
    program.wait_for("overlay hidden via Esc/API", 20s, i);
    watch.wait_hidden();
    std::this_thread::sleep_for(150ms);
    previous = colour;
    r.captures = i;
    if (i == 10) r.at10 = memory_of(program.pid());
  }
  r.at_end = memory_of(program.pid());
  // Both windows hidden, the program should be idle.
  std::this_thread::sleep_for(2s);
  const double before = cpu_seconds(program.pid());
  const auto t = Clock::now();
  std::this_thread::sleep_for(10s);
  r.idle_cpu_percent = 100 * (cpu_seconds(program.pid()) - before) / std::chrono::duration<double>(Clock::now() - t).count();
  return r;
}

// One program through `submits` submitted captures on a flat desktop: the radial menu's time on the
// screen after Space, and the memory at start and at the end.
struct SubmitResult {
  std::string exe;
  std::vector<double> menu_ms;  // Space to the menu's centre drawn, read off the screen
  // CPU the program and its web processes spent meanwhile: the work on the way, less the machine's load.
  std::vector<double> menu_cpu_ms;
  std::optional<Memory> at_start, at_end, after_cycles;
  int submits = 0;
  int more = 0;    // submitted between the client window's cycles
  int cycles = 0;  // the client window opened and closed
};

class Typist {
 public:
  explicit Typist(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) { XSetErrorHandler(ignore_x_errors); }
  ~Typist() { XCloseDisplay(dpy_); }
  void keys(std::initializer_list<KeySym> syms) {
    std::vector<KeyCode> codes;
    for (KeySym s : syms) codes.push_back(XKeysymToKeycode(dpy_, s));
    for (KeyCode c : codes) XTestFakeKeyEvent(dpy_, c, True, 0);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, 0);
    XSync(dpy_, False);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, 0);
    XSync(dpy_, False);
  }
  void button(bool down, unsigned int which = 1) {
    XTestFakeButtonEvent(dpy_, which, down ? True : False, 0);
    XSync(dpy_, False);
  }
  unsigned long pixel(int x, int y) { return root_pixel(dpy_, x, y); }
  Display* display() { return dpy_; }

 private:
  Display* dpy_;
};

// The program's client window when it is on the screen (the window manager's frame holds it).
std::optional<XWindowAttributes> shown_client(Display* dpy) {
  const auto ids = tessivar::testing::run_command("xdotool search --onlyvisible --name '^Tessivar$' 2>/dev/null");
  std::istringstream in(ids);
  for (unsigned long id; in >> id;) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, id, &a) || a.map_state != IsViewable || a.width >= WidthOfScreen(a.screen)) continue;
    Window child = 0;
    XTranslateCoordinates(dpy, id, DefaultRootWindow(dpy), 0, 0, &a.x, &a.y, &child);
    return a;
  }
  return std::nullopt;
}

SubmitResult measure_submits(const std::string& display, int w, int h, const std::string& exe, int submits, int cycles, int more,
                             bool compositing) {
  SubmitResult r;
  r.exe = exe;
  constexpr unsigned long kFlat = 0x3060a0;
  Typist typist(display);
  Display* dpy = typist.display();
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = kFlat;
  const Window flat = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                    CWOverrideRedirect | CWBackPixel, &a);
  XMapWindow(dpy, flat);
  XLowerWindow(dpy, flat);
  XSync(dpy, False);
  std::vector<std::pair<std::string, std::string>> env;
  if (compositing) env.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE", "");
  tessivar::testing::ShellProgram program({}, /*stub_pages=*/false, exe, env);
  const auto finish = [&] {
    if (const char* log = std::getenv("SHELL_BENCH_LOG")) std::ofstream(log, std::ios::app) << program.output();
    XDestroyWindow(dpy, flat);
    XSync(dpy, False);
    return r;
  };
  if (!program.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) {
    std::printf("  %s: the program did not come up\n", exe.c_str());
    return finish();
  }
  std::this_thread::sleep_for(5s);  // the client page settles
  if (!close_client_window(display)) {
    std::printf("  %s: the client window stayed on the screen\n", exe.c_str());
    return finish();
  }
  std::this_thread::sleep_for(2s);
  r.at_start = memory_of(program.pid(), "start");
  const int cx = w / 2, cy = h / 2;
  const auto dark = [](unsigned long p) { return ((p >> 16) & 0xff) < 48 && ((p >> 8) & 0xff) < 48 && (p & 0xff) < 60; };
  int done = 0;
  const auto submit = [&] {
    const int i = done + 1;
    typist.move(cx, cy);
    typist.keys({XK_Control_L, XK_grave});
    if (!program.wait_for("capture timing: server latest screenshot save", 60s, i)) {
      std::printf("  capture %d never stored\n", i);
      return false;
    }
    // Space once the capture's own frame is on the screen: pressed earlier, the menu's frame
    // queues behind the page's first full-screen paint of the capture, which is another figure.
    if (!program.wait_for("capture timing: overlay page shown", 60s, i)) {
      std::printf("  capture %d never shown by the page\n", i);
      return false;
    }
    std::this_thread::sleep_for(400ms);  // past the page's input cooldown
    // A move the page sees, so the menu opens on the pointer.
    typist.move(cx + 1, cy);
    typist.move(cx, cy);
    std::this_thread::sleep_for(100ms);
    const double cpu0 = cpu_seconds(program.pid());
    const auto t0 = Clock::now();
    const auto wall0 = std::chrono::system_clock::now();
    typist.keys({XK_space});
    double shown = -1;
    while (Clock::now() - t0 < 5s) {
      if (dark(typist.pixel(cx, cy - 28))) {
        shown = ms(Clock::now() - t0);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (std::getenv("SHELL_BENCH_TRACE")) {
      const auto pressed = std::chrono::duration_cast<std::chrono::microseconds>(wall0.time_since_epoch()).count();
      std::printf("  submit %d: Space pressed at %lld us, menu on the screen after %.1f ms\n", i, static_cast<long long>(pressed), shown);
    }
    if (shown >= 0) {
      r.menu_ms.push_back(shown);
      r.menu_cpu_ms.push_back(1000 * (cpu_seconds(program.pid()) - cpu0));
    }
    typist.button(true);  // the centre, held until the session is stored
    const bool saved = program.wait_for("[tessivar-app] Session saved:", 60s, i);
    typist.button(false);
    if (!saved || !program.wait_for("overlay hidden via Esc/API", 20s, i)) {
      std::printf("  submit %d never stored\n", i);
      return false;
    }
    std::this_thread::sleep_for(300ms);
    done = i;
    if (std::getenv("SHELL_BENCH_TRACE") && i % 10 == 0) std::printf("  after %d submits: %s\n", i, process_list(program.pid()).c_str());
    return true;
  };
  while (done < submits && submit()) {
  }
  r.submits = done;
  std::this_thread::sleep_for(5s);
  r.at_end = memory_of(program.pid(), "submits");
  if (cycles <= 0 || done < submits) return finish();
  // The client window as a user opens it from the tray: the pointer comes to it, the list is
  // looked over and scrolled, the window is closed again; between the cycles, more captures.
  for (int c = 0; c < cycles; ++c) {
    program.post("/api/v1/client/show");
    std::optional<XWindowAttributes> win;
    for (int t = 0; t < 200 && !(win = shown_client(dpy)); ++t) std::this_thread::sleep_for(50ms);
    if (!win) {
      std::printf("  cycle %d: the client window did not show\n", c + 1);
      return finish();
    }
    const int wx = win->x + win->width / 2, wy = win->y + win->height / 2;
    for (int step = 0; step <= 20; ++step) {
      typist.move(cx + (wx - cx) * step / 20, cy + (wy - cy) * step / 20);
      std::this_thread::sleep_for(15ms);
    }
    std::this_thread::sleep_for(3s);
    for (int wheel = 0; wheel < 30; ++wheel) {
      typist.button(true, 5);
      typist.button(false, 5);
      std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(2s);
    if (!close_client_window(display)) {
      std::printf("  cycle %d: the client window stayed on the screen\n", c + 1);
      return finish();
    }
    std::this_thread::sleep_for(1s);
    r.cycles = c + 1;
    const int goal = submits + more * (c + 1) / cycles;
    while (done < goal && submit()) {
    }
    r.more = done - submits;
    if (done < goal) return finish();
  }
  std::this_thread::sleep_for(5s);
  r.after_cycles = memory_of(program.pid(), "cycles");
  return finish();
}

void report_submits(int w, int h, const std::vector<SubmitResult>& results) {
  for (const auto& r : results) {
    std::printf("%dx%d %s, %d submitted captures\n", w, h, r.exe.c_str(), r.submits);
    auto sorted = r.menu_ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("  Space to the radial menu on the screen: median %.0f ms, worst %.0f ms (of %zu)\n", median(r.menu_ms),
                sorted.empty() ? -1.0 : sorted.back(), sorted.size());
    auto cpu = r.menu_cpu_ms;
    std::sort(cpu.begin(), cpu.end());
    std::printf("  CPU of the program and its web processes meanwhile: median %.0f ms, worst %.0f ms\n", median(r.menu_cpu_ms),
                cpu.empty() ? -1.0 : cpu.back());
    if (r.at_start && r.at_end)
      std::printf("  memory (PSS, program + web processes): at start %.0f MB (%.0f + %.0f), after %d submits %.0f MB "
                  "(%.0f + %.0f): %.2fx; private %.0f -> %.0f MB: %.2fx\n",
                  r.at_start->total(), r.at_start->program_mb, r.at_start->children_mb, r.submits, r.at_end->total(),
                  r.at_end->program_mb, r.at_end->children_mb, r.at_end->total() / r.at_start->total(),
                  r.at_start->private_mb, r.at_end->private_mb, r.at_end->private_mb / r.at_start->private_mb);
    if (r.at_start && r.at_end && r.at_start->own_mb > 0)
      std::printf("  each page once among them: at start %.0f MB, after %d submits %.0f MB: %.2fx\n", r.at_start->own_mb,
                  r.submits, r.at_end->own_mb, r.at_end->own_mb / r.at_start->own_mb);
    if (r.at_start && r.after_cycles && r.at_start->own_mb > 0)
      std::printf("  each page once among them after the openings: %.0f MB: %.2fx\n", r.after_cycles->own_mb,
                  r.after_cycles->own_mb / r.at_start->own_mb);
    if (r.at_start && r.after_cycles)
      std::printf("  after %d more submits and %d openings of the client window %.0f MB (%.0f + %.0f): %.2fx of start; "
                  "private %.0f MB: %.2fx\n",
                  r.more, r.cycles, r.after_cycles->total(), r.after_cycles->program_mb, r.after_cycles->children_mb,
                  r.after_cycles->total() / r.at_start->total(), r.after_cycles->private_mb,
                  r.after_cycles->private_mb / r.at_start->private_mb);
    if (r.at_start && !r.at_start->processes.empty())
      std::printf("    at start: %s\n    after the submits: %s\n", r.at_start->processes.c_str(), r.at_end->processes.c_str());
    if (r.after_cycles && !r.after_cycles->processes.empty())
      std::printf("    after the cycles: %s\n", r.after_cycles->processes.c_str());
  }
}

void report(int w, int h, const std::vector<Result>& results, double scrot) {
  for (const auto& r : results) {
    std::printf("%dx%d %s\n", w, h, r.exe.c_str());
    std::printf("  key to capture on screen: first after start %.0f ms, then median %.0f ms (of %zu)  scrot: %.0f ms  "
                "ratio: %.2f\n",
                r.first_visible, median(r.visible), r.visible.size(), scrot, median(r.visible) / scrot);
    std::printf("  first frame of the overlay:");
    for (auto [seen, n] : r.first_frames) std::printf(" %s %d;", name(seen), n);
    std::printf("\n  shown after the capture, before the page took over:");
    if (r.later_frames.empty()) std::printf(" nothing else");
    for (auto [seen, n] : r.later_frames) std::printf(" %s %d;", name(seen), n);
    std::printf("\n");
    if (r.at10 && r.at_end)
      std::printf("  memory (PSS, program + web processes): after 10 captures %.0f MB (%.0f + %.0f), after %d %.0f MB "
                  "(%.0f + %.0f): %.2fx\n",
                  r.at10->total(), r.at10->program_mb, r.at10->children_mb, r.captures, r.at_end->total(),
                  r.at_end->program_mb, r.at_end->children_mb, r.at_end->total() / r.at10->total());
    if (r.idle_cpu_percent >= 0) std::printf("  CPU while hidden (program + web processes): %.1f%% of a core\n", r.idle_cpu_percent);
  }
}

void run_screen(int w, int h, const std::vector<std::string>& exes, int runs, int captures, bool compositing) {
  tessivar::testing::Xvfb xvfb(w, h);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  tessivar::testing::SessionBus bus;
  tessivar::testing::WindowManager wm;
  const Window desktop = tessivar::bench::paint_desktop(xvfb.display(), w, h, /*below_all=*/true);
  std::vector<Result> results;
  for (const auto& exe : exes) results.push_back(measure(xvfb.display(), desktop, w, h, exe, runs, captures, compositing));
  report(w, h, results, scrot_ms(std::min(runs, 10)));
}

void run_submits(int w, int h, const std::vector<std::string>& exes, int submits, int cycles, int more, bool compositing) {
  tessivar::testing::Xvfb xvfb(w, h);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  tessivar::testing::SessionBus bus;
  tessivar::testing::WindowManager wm;
  std::vector<SubmitResult> results;
  for (const auto& exe : exes) results.push_back(measure_submits(xvfb.display(), w, h, exe, submits, cycles, more, compositing));
  report_submits(w, h, results);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  int captures = 100;
  bool compositing = true;
  bool four_k = true;
  int submits = 0;
  bool submits_only = false;
  int cycles = 0;
  int more = 30;
  std::vector<std::string> exes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (a == "--captures" && i + 1 < argc)
      captures = std::atoi(argv[++i]);
    else if (a == "--no-compositing")
      compositing = false;
    else if (a == "--no-4k")
      four_k = false;
    else if (a == "--submits" && i + 1 < argc)
      submits = std::atoi(argv[++i]);
    else if (a == "--submits-only")
      submits_only = true;
    else if (a == "--cycles" && i + 1 < argc)
      cycles = std::atoi(argv[++i]);
    else if (a == "--more" && i + 1 < argc)
      more = std::atoi(argv[++i]);
    else
      exes.push_back(a);
  }
  if (exes.empty()) exes.push_back(TESSIVAR_EXE);
  captures = std::max(captures, runs + 1);
  if (!submits_only) {
    std::printf("medians of %d captures after the first, read off the screen; WebKit compositing %s\n", runs,
                compositing ? "on" : "off");
    run_screen(1920, 1080, exes, runs, captures, compositing);
    if (four_k) run_screen(3840, 2160, exes, runs, runs + 1, compositing);
  }
  if (submits > 0) {
    std::printf("submitted captures, each through the radial menu; WebKit compositing %s\n", compositing ? "on" : "off");
    run_submits(1920, 1080, exes, submits, cycles, more, compositing);
  }
  return 0;
}
