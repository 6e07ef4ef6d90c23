// The desktop program under its own Xvfb with openbox and a D-Bus session: the global shortcut,
// the overlay with its hooks, the control requests, --capture and every way out. Pages are stubs
// that report the hooks they see through the client log.
#include <sstream>

#include "tests/shell/display/desktop_fixture.h"

namespace tessivar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Program = testing::ShellProgram;

void expect_closed_once(Program& p) {
  EXPECT_EQ(p.count("shutting down state database..."), 1) << p.output();
  EXPECT_EQ(p.count("state database shut down cleanly"), 1) << p.output();
}

TEST_F(Desktop, TheShortcutCapturesIntoTheOverlayAndAPressWhileItIsUpHidesIt) {
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output();
  int main_window = testing::executable_is_fresh() ? 1 : 0;  // main starts hidden, the overlay too
  EXPECT_EQ(visible_windows(), main_window);
  // With the client window on top, xdotool's synthetic key does not always reach the grab: close it.
  if (main_window == 1) {
    ASSERT_TRUE(hide_main());
    main_window = 0;
  }

  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("global shortcut triggered: control+Backquote")) << p.output();
  ASSERT_TRUE(p.wait_for("screenshot raw frame ready (id=1, 8294400 bytes")) << p.output();
  ASSERT_TRUE(p.wait_for("screenshot PNG encoded async (id=1, ")) << p.output();
  ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnOverlayShow")) << p.output();
  ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnScreenshot")) << p.output();
  ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();
  EXPECT_EQ(visible_windows(), 1 + main_window);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.count("hook tessivarOnOverlayShow"), 1);
  EXPECT_EQ(p.count("hook tessivarOnScreenshot"), 1);

  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("overlay hidden\n")) << p.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(visible_windows(), main_window);
  EXPECT_EQ(p.count("capturing monitor"), 1);

  // Record mode: the press is written down, nothing is captured.
  EXPECT_EQ(p.post("/api/v1/hotkey/suspend", R"({"suspended":true})").status, 202);
  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("global shortcut captured in record mode: control+Backquote")) << p.output();
  EXPECT_EQ(p.get("/api/v1/hotkey/captured").body, "{\"hotkey\":\"control+Backquote\"}");
  EXPECT_EQ(p.post("/api/v1/hotkey/suspend", R"({"suspended":false})").status, 202);
  EXPECT_EQ(p.count("capturing monitor"), 1);

  // The shutdown request ends the process through its exit task.
  auto token = p.post("/api/v1/_session/issue", R"({"subject":"test"})", {{"X-Tessivar-Launch-Secret", p.launch_secret()}});
  ASSERT_EQ(token.status, 200) << token.body;
  const auto bearer = token.body.substr(token.body.find("\"token\":\"") + 9);
  auto a = p.post("/api/v1/shutdown", {}, {{"Authorization", "Bearer " + bearer.substr(0, bearer.find('"'))}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_TRUE(p.wait_for("exiting process via shutdown API", 2s)) << p.output();
  EXPECT_LT(p.position("shutdown requested via API"), p.position("exiting process via shutdown API"));
  expect_closed_once(p);
}

TEST_F(Desktop, HotkeyChangesKeepAWorkingShortcutAndAutostartWritesTheEntry) {
  grab_elsewhere(XK_s, ControlMask | ShiftMask);  // another program holds Ctrl+Shift+S
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output();
  ASSERT_TRUE(p.wait_for("global hotkey registered: Ctrl+Backquote")) << p.output();
  ASSERT_TRUE(hide_main());  // as above: synthetic keys and a client window on top

  EXPECT_EQ(p.post("/api/v1/hotkey", R"({"hotkey":"Ctrl+Nope"})").status, 202);
  ASSERT_TRUE(p.wait_for("ignoring invalid hotkey 'Ctrl+Nope': ")) << p.output();
  EXPECT_EQ(p.post("/api/v1/hotkey", R"({"hotkey":"Ctrl+Shift+S"})").status, 202);
  ASSERT_TRUE(p.wait_for("failed to register hotkey 'Ctrl+Shift+S': ")) << p.output();
  EXPECT_TRUE(p.wait_for("(keeping previous binding)", 1s, 2)) << p.output();
  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("global shortcut triggered: control+Backquote")) << p.output();
  ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();

  EXPECT_EQ(p.post("/api/v1/hotkey", R"({"hotkey":"Alt+F5"})").status, 202);
  ASSERT_TRUE(p.wait_for("global hotkey registered: Alt+F5")) << p.output();
  key("alt+F5");
  ASSERT_TRUE(p.wait_for("global shortcut triggered: alt+F5")) << p.output();
  ASSERT_TRUE(p.wait_for("overlay hidden\n")) << p.output();  // the overlay was up: this press hides it
  key("ctrl+grave");  // released: nothing happens
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.count("global shortcut triggered: control+Backquote"), 1);

  const auto entry = p.dir() / "config" / "autostart" / "tessivar.desktop";
  EXPECT_EQ(p.post("/api/v1/autostart", R"({"enabled":true})").status, 202);
  ASSERT_TRUE(p.wait_for("autostart applied: enabled=true")) << p.output();
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(p.post("/api/v1/autostart", R"({"enabled":false})").status, 202);
  ASSERT_TRUE(p.wait_for("autostart applied: enabled=false")) << p.output();
  EXPECT_FALSE(fs::exists(entry));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_TRUE(p.wait_for("signal received — shutting down database and exiting", 1s)) << p.output();
  expect_closed_once(p);
}

// The grab is on the key the shortcut names, so Shift may be part of it: Shift turns s into S and
// 1 into exclam, and a grab or a match made for the unshifted symbol never sees the press.
TEST_F(Desktop, ShortcutsWithShiftFireHoweverTheyArePressed) {
  struct Case {
    std::string hotkey;
    std::vector<std::string> presses;  // xdotool commands that press the shortcut
    std::string near_miss;             // one that must not fire it
  };
  const Case cases[] = {
      {"shift+control+KeyS",
       {"key ctrl+shift+s", "keydown shift keydown ctrl key s keyup ctrl keyup shift", "key ctrl+S",
        "key Caps_Lock ctrl+shift+s Caps_Lock", "key Num_Lock ctrl+shift+s Num_Lock"},  // locks do not count
       "key ctrl+s"},
      {"control+KeyS", {"key ctrl+s"}, "key ctrl+shift+s"},
      {"shift+control+F9", {"key ctrl+shift+F9"}, "key ctrl+F9"},
      {"shift+alt+Digit1", {"key shift+alt+1", "key alt+exclam"}, "key alt+1"},
      {"shift+control+Slash", {"key ctrl+question"}, "key ctrl+slash"},
  };
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output();
  ASSERT_TRUE(hide_main());  // synthetic keys and a client window on top, as above

  int shown = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(p.post("/api/v1/hotkey", R"({"hotkey":")" + c.hotkey + R"("})").status, 202);
    ASSERT_TRUE(p.wait_for("global hotkey registered: " + c.hotkey)) << p.output();
    const std::string triggered = "global shortcut triggered: " + c.hotkey + "\n";
    std::system(("xdotool " + c.near_miss).c_str());  // X delivers in order: a wrong match shows before the next
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      std::system(("xdotool " + c.presses[i]).c_str());
      ASSERT_TRUE(p.wait_for(triggered, 20s, static_cast<int>(i) + 1)) << c.presses[i] << "\n" << p.output();
      ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnOverlayShow", 20s, ++shown)) << c.presses[i] << "\n"
                                                                                         << p.output();
      EXPECT_EQ(p.post("/api/v1/overlay/hide", R"({"restorePrompt":false})").status, 200);
      ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API", 20s, shown)) << p.output();
    }
    EXPECT_EQ(p.count(triggered), static_cast<int>(c.presses.size())) << c.near_miss << "\n" << p.output();
  }
  EXPECT_EQ(p.count("capturing monitor"), shown);
  EXPECT_EQ(p.count("overlay hidden\n"), 0);  // no press found the overlay up

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  expect_closed_once(p);
}

TEST_F(Desktop, WindowRequestsMoveTheWindowsThroughTheWorkers) {
  Program p({"--show"});
  ASSERT_TRUE(p.wait_ready()) << p.output();
  EXPECT_EQ(visible_windows(), 1);  // main

  const auto start = std::chrono::steady_clock::now();
  auto a = p.post("/api/v1/client/hide-and-capture");
  EXPECT_EQ(a.status, 202);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_TRUE(p.wait_for("screenshot raw frame ready (id=1")) << p.output();
  EXPECT_LT(p.position("client window hidden via API"), p.position("capturing monitor 0"));
  ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();
  EXPECT_TRUE(windows_become(1)) << visible_windows();  // the overlay, main hidden

  EXPECT_EQ(p.post("/api/v1/overlay/hide", R"({"restorePrompt":false})").status, 200);
  ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API")) << p.output();
  EXPECT_EQ(p.post("/api/v1/overlay/edit", R"({"sessionID":"session-1"})").status, 200);
  ASSERT_TRUE(p.wait_for("overlay shown for edit handshake")) << p.output();
  EXPECT_EQ(p.get("/api/v1/overlay/pending-edit").body, "{\"sessionID\":\"session-1\"}");
  EXPECT_EQ(p.post("/api/v1/client/show").status, 202);
  ASSERT_TRUE(p.wait_for("client window surfaced via API")) << p.output();
  EXPECT_TRUE(windows_become(2)) << visible_windows();
  EXPECT_EQ(p.count("capturing monitor"), 1);  // the edit hand-shake captures nothing

  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_TRUE(p.wait_for("received CTRL+C, shutting down...", 1s)) << p.output();
  // Serving ends before the database closes.
  EXPECT_EQ(p.count("tessivar shut down gracefully"), 1) << p.output();
  EXPECT_LT(p.position("tessivar shut down gracefully"), p.position("shutting down state database...")) << p.output();
  expect_closed_once(p);
}

TEST_F(Desktop, CaptureAtStartHidesMainAndCapturesOnceAndAHeldShortcutIsReported) {
  grab_elsewhere(XK_grave, ControlMask);
  Program p({"--capture", "--show"});
  ASSERT_TRUE(p.wait_ready()) << p.output();
  ASSERT_TRUE(p.wait_for("screenshot raw frame ready (id=1")) << p.output();
  EXPECT_TRUE(p.wait_for(
      "failed to register global hotkey 'Ctrl+Backquote': ")) << p.output();
  EXPECT_TRUE(p.wait_for("(another app may have claimed it)")) << p.output();
  ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(visible_windows(), 1);  // the overlay; main was hidden first
  EXPECT_EQ(p.count("capturing monitor"), 1);

  // Nothing held, and the shortcut still taken: no binding.
  EXPECT_EQ(p.post("/api/v1/hotkey", R"({"hotkey":"Ctrl+Backquote"})").status, 202);
  ASSERT_TRUE(p.wait_for("failed to register hotkey 'Ctrl+Backquote': ")) << p.output();
  EXPECT_TRUE(p.wait_for("(no binding active)")) << p.output();

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  expect_closed_once(p);
}

// Where the client's eye shows on the screen: its disc (the pure black of the sphere) and the
// iris (magenta) in the top-left corner of the client window, beside the product name.
struct EyeSeen {
  int disc_left = 1 << 30, disc_top = 1 << 30, disc_right = -1, disc_bottom = -1;
  double iris_x = 0, iris_y = 0;
  int iris_pixels = 0;

  // The iris lies toward the bottom-right of the disc, a quarter of its radius or more.
  bool looks_down_right() const {
    if (iris_pixels < 20 || disc_right < disc_left) return false;
    const double cx = (disc_left + disc_right) / 2.0, cy = (disc_top + disc_bottom) / 2.0;
    const double quarter = (disc_right - disc_left) / 8.0;
    return iris_x > cx + quarter && iris_y > cy + quarter;
  }
};

EyeSeen look_at_eye(Display* d, Window client) {
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, client, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  constexpr int kWidth = 100, kHeight = 115;  // the logo, short of the name and the first menu item
  EyeSeen seen;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, kWidth, kHeight, AllPlanes, ZPixmap);
  if (img == nullptr) return seen;
  for (int j = 0; j < kHeight; ++j)
    for (int i = 0; i < kWidth; ++i) {
      const unsigned long px = XGetPixel(img, i, j);
      const int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      if (r < 12 && g < 12 && b < 12) {
        seen.disc_left = std::min(seen.disc_left, i);
        seen.disc_right = std::max(seen.disc_right, i);
        seen.disc_top = std::min(seen.disc_top, j);
        seen.disc_bottom = std::max(seen.disc_bottom, j);
      } else if (r > 150 && b > 150 && g < 120) {
        seen.iris_x += i;
        seen.iris_y += j;
        ++seen.iris_pixels;
      }
    }
  XDestroyImage(img);
  if (seen.iris_pixels > 0) {
    seen.iris_x /= seen.iris_pixels;
    seen.iris_y /= seen.iris_pixels;
  }
  return seen;
}

// The client's eye is drawn with WebGL and looks at the pointer. A page drawn without compositing
// shows the canvas as its buffer was at the last paint of the page: the eye must show its latest
// frame, not the one before (which, with the pointer still, stays on the screen). The pointer
// rests at the bottom right from the start, so the eye's last frame looks there. With compositing
// turned off by the environment, and with it on, as WebKit runs by default.
TEST_F(Desktop, TheClientsEyeShowsItsLatestLook) {
  for (const char* compositing_off : {"1", ""}) {
    SCOPED_TRACE(std::string("WEBKIT_DISABLE_COMPOSITING_MODE='") + compositing_off + "'");
    paint_below();
    testing::run_command("xdotool mousemove 1910 1070");
    Program p({"--show"}, /*stub_pages=*/false, TESSIVAR_EXE,
              {{"WEBKIT_DISABLE_COMPOSITING_MODE", compositing_off}, {"LIBGL_ALWAYS_SOFTWARE", "1"}});
    ASSERT_TRUE(p.wait_for("tessivar-client loaded", 120s)) << p.output();
    ASSERT_TRUE(main_is(true));
    const Window client = std::stoul(testing::run_command("xdotool search --onlyvisible --name '^Tessivar$' 2>/dev/null"));
    EyeSeen seen;
    for (int i = 0; i < 600 && !seen.looks_down_right(); ++i) {
      std::this_thread::sleep_for(100ms);
      seen = look_at_eye(painter_.display(), client);
    }
    EXPECT_TRUE(seen.looks_down_right()) << "disc " << seen.disc_left << "," << seen.disc_top << " to " << seen.disc_right
                                         << "," << seen.disc_bottom << "; iris " << seen.iris_pixels << " pixels at "
                                         << seen.iris_x << "," << seen.iris_y;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
  }
}

// The colour of the screen at the centre of `window`.
unsigned long centre_pixel(Display* d, Window window) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, window, &a);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  const unsigned long px = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return px;
}

// The client window is drawn once its page has loaded; until then it shows the page's own
// background colour, not white. A client page whose load waits on an image that a socket never
// answers, its own colour magenta: the window is the page's dark background while the image is
// held, and the page shows once the socket goes. With compositing turned off by the environment,
// and with it on, as WebKit runs by default.
TEST_F(Desktop, TheClientWindowShowsThePagesBackgroundUntilItsPageHasLoaded) {
  constexpr unsigned long kPageBackground = 0x0d1117, kPageOwn = 0xff00ff;
  for (const char* compositing_off : {"1", ""}) {
    SCOPED_TRACE(std::string("WEBKIT_DISABLE_COMPOSITING_MODE='") + compositing_off + "'");
    paint_below();
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(held, 4), 0);  // never accepted: the image's request waits
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const fs::path pages = fs::temp_directory_path() / ("tessivar-held-page-" + std::to_string(::getpid()));
    fs::create_directories(pages);
    std::string overlay = testing::kStubPage;
    overlay.replace(overlay.find("NAME"), 4, "overlay");
    std::ofstream(pages / "overlay.html") << overlay;
    std::ofstream(pages / "client.html")
        << "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#ff00ff}</style></head><body>"
           "<img src=\"http://127.0.0.1:" << ntohs(addr.sin_port) << "/held.png\"><script>"
           "fetch('/api/v1/debug/log',{method:'POST',headers:{'Content-Type':'application/json'},"
           "body:JSON.stringify({source:'held',message:'script ran'})});</script></body></html>";
    Program p({"--show"}, /*stub_pages=*/true, TESSIVAR_EXE,
              {{"TESSIVAR_TEST_PAGES", pages.string()}, {"WEBKIT_DISABLE_COMPOSITING_MODE", compositing_off}});
    ASSERT_TRUE(p.wait_for("[held] script ran", 120s)) << p.output();
    ASSERT_TRUE(main_is(true));
    const Window client = std::stoul(testing::run_command("xdotool search --onlyvisible --name '^Tessivar$' 2>/dev/null"));
    unsigned long seen = 0;
    for (int i = 0; i < 50 && seen != kPageBackground; ++i) {
      seen = centre_pixel(painter_.display(), client);
      if (seen != kPageBackground) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seen, kPageBackground) << std::hex << "0x" << seen;
    ::close(held);
    for (int i = 0; i < 600 && seen != kPageOwn; ++i) {
      std::this_thread::sleep_for(100ms);
      seen = centre_pixel(painter_.display(), client);
    }
    EXPECT_EQ(seen, kPageOwn) << std::hex << "0x" << seen;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
    fs::remove_all(pages);
  }
}

// The web processes' value of `name` ("-" when unset) for each WebKitWebProcess child of `pid`.
std::vector<std::string> web_process_variable(int pid, const std::string& name) {
  std::vector<std::string> out;
  for (const int web : testing::web_processes(pid)) {
    std::ifstream environ("/proc/" + std::to_string(web) + "/environ");
    std::string value = "-";
    for (std::string var; std::getline(environ, var, '\0');)
      if (var.starts_with(name + "=")) value = var.substr(name.size() + 1);
    out.push_back(value);
  }
  return out;
}

// With GL in software, WebKit's GPU painting would compile its shaders through llvmpipe: the
// pages paint on the CPU instead, and the eye's GL draws on the page's thread. The pages' small
// script heaps are marked on one thread. All unless the user has said otherwise.
TEST_F(Desktop, WebProcessesGetTheShellsSettingsUnlessTheUserChose) {
  const struct {
    const char* variable;
    const char* user_value;  // "" for unset
    const char* expected;
  } cases[] = {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "", "1"},
               {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", "0"},
               {"JSC_numberOfGCMarkers", "", "1"},
               {"JSC_numberOfGCMarkers", "4", "4"},
               {"LP_NUM_THREADS", "", "0"},
               {"LP_NUM_THREADS", "2", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + ", user's value: '" + c.user_value + "'");
    Program p({}, /*stub_pages=*/true, TESSIVAR_EXE, {{c.variable, c.user_value}});
    ASSERT_TRUE(p.wait_ready()) << p.output();
    const auto values = web_process_variable(p.pid(), c.variable);
    EXPECT_EQ(values.size(), 1u);  // the overlay's and the client's pages share one
    for (const auto& v : values) EXPECT_EQ(v, c.expected);
  }
}

// The two pages share one web process. When it crashes both are loaded again in a new one, with
// their bridge, and the overlay still takes a capture. A process that crashes again soon after is
// left down, not started over and over; one that crashes later comes back again.
TEST_F(Desktop, BothPagesComeBackWhenTheirWebProcessCrashes) {
  Program p;
  ASSERT_TRUE(p.wait_ready()) << p.output() << p.threads();
  ASSERT_TRUE(hide_main());
  const auto web = testing::web_processes(p.pid());
  ASSERT_EQ(web.size(), 1u);
  ::kill(web.front(), SIGKILL);
  const auto first_crash = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.wait_for("[stub-overlay] loaded bridge=yes secret=64", 60s, 2)) << p.output();
  ASSERT_TRUE(p.wait_for("[stub-client] loaded bridge=yes secret=64", 60s, 2)) << p.output();
  const auto again = testing::web_processes(p.pid());
  ASSERT_EQ(again.size(), 1u);
  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnOverlayShow")) << p.output();
  ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnScreenshot")) << p.output();

  // A crash within 30 s of the last is left down, a later one recovered from again. How soon the
  // pages are back depends on the machine: each crash is checked as what it is (with a margin
  // for when the program hears of it), until one comes soon enough.
  auto last_crash = first_crash;
  auto current = again.front();
  int reloads = 1;  // of each page
  for (int round = 0; round < 4; ++round) {
    if (std::chrono::steady_clock::now() - last_crash < 25s) {
      ::kill(current, SIGKILL);
      EXPECT_TRUE(p.wait_for("the overlay page's web process ended again")) << p.output();
      EXPECT_TRUE(p.wait_for("the main page's web process ended again")) << p.output();
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(testing::web_processes(p.pid()).empty()) << p.output();
      EXPECT_EQ(p.count("loading the page again"), 2 * reloads) << p.output();
      return;
    }
    std::this_thread::sleep_until(last_crash + 35s);
    ::kill(current, SIGKILL);
    last_crash = std::chrono::steady_clock::now();
    ++reloads;
    for (const char* page : {"overlay", "main"})
      ASSERT_TRUE(p.wait_for(std::string("the ") + page + " page's web process ended (crashed); loading the page again",
                             20s, reloads))
          << p.output();
    ASSERT_TRUE(p.wait_for("[stub-overlay] loaded bridge=yes secret=64", 60s, reloads + 1)) << p.output();
    ASSERT_TRUE(p.wait_for("[stub-client] loaded bridge=yes secret=64", 60s, reloads + 1)) << p.output();
    const auto next = testing::web_processes(p.pid());
    ASSERT_EQ(next.size(), 1u);
    current = next.front();
  }
  ADD_FAILURE() << "the pages never came back within 25 s of a crash\n" << p.output();
}

// Both pages load together at start and after a crash of their web process. A network process
// that hears the program late (a busy machine) must still see each page's site allowed before
// that page's first request, else it has the web process ended and neither page loads.
TEST_F(Desktop, BothPagesLoadWhenTheNetworkProcessHearsTheProgramLate) {
  Program p({}, /*stub_pages=*/true, TESSIVAR_EXE,
            {{"LD_PRELOAD", TESSIVAR_LATE_NETWORK_READS}, {"TESSIVAR_TEST_NETWORK_READ_DELAY_MS", "1000"}});
  ASSERT_TRUE(p.wait_ready()) << p.output() << p.threads();
  const auto web = testing::web_processes(p.pid());
  ASSERT_EQ(web.size(), 1u);
  ::kill(web.front(), SIGKILL);
  ASSERT_TRUE(p.wait_for("[stub-overlay] loaded bridge=yes secret=64", 120s, 2)) << p.output() << p.threads();
  ASSERT_TRUE(p.wait_for("[stub-client] loaded bridge=yes secret=64", 120s, 2)) << p.output() << p.threads();
  EXPECT_EQ(testing::web_processes(p.pid()).size(), 1u);
}

}  // namespace
}  // namespace tessivar
