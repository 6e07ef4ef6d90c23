// The road from shortcut to stored session with the real web UI: the shortcut pressed with
// xdotool, a rectangle drawn in the overlay, submit held in the radial menu, then the stored
// session checked, its clean screenshot holding the painted desktop colour. A screenshot of the
// overlay with the rectangle is kept under build/artifacts for a person to look at.
#include <array>
#include <atomic>
#include <csignal>
#include <expected>
#include <functional>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/app/capture.h"
#include "src/imaging/image_encoding.h"
#include "src/platform/x11_platform.h"
// The project's headers before Xlib's (through the fixture), whose macros they would meet.
#include "tests/shell/display/overlay_road.h"
#include "tests/shell/display/desktop_fixture.h"

namespace tessivar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Program = testing::ShellProgram;
using namespace testing::road;

// A program whose captures start with `tool`, its first capture on screen and ready for input.
::testing::AssertionResult first_capture_with(Program& p, const std::string& tool, const std::function<bool()>& hide_main) {
  if (!p.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) return ::testing::AssertionFailure() << p.output();
  if (auto r = p.post("/api/v1/settings", R"({"start_tool":")" + tool + R"("})"); r.status != 200)
    return ::testing::AssertionFailure() << "settings: " << r.status << " " << r.body;
  return first_capture(p, hide_main);
}

// Submit: Space opens the radial menu on the pointer, whose centre is held until the session is
// stored (the hold itself takes half a second of page time). The stored session's record.
nlohmann::json submit_held(Program& p) {
  std::system("xdotool key space");
  std::this_thread::sleep_for(300ms);
  xdotool("mousedown 1");
  const bool saved = p.wait_for("[tessivar-app] Session saved:", 120s);
  xdotool("mouseup 1");
  EXPECT_TRUE(saved) << p.output();
  if (!saved) return {};
  const auto out = p.output();
  auto at = out.find("[tessivar-app] Session saved: ") + std::string_view("[tessivar-app] Session saved: ").size();
  auto meta = p.get("/api/v1/sessions/" + out.substr(at, out.find_first_of(" \n", at) - at) + "/meta");
  EXPECT_EQ(meta.status, 200) << meta.body;
  return nlohmann::json::parse(meta.body, nullptr, false);
}

TEST_F(Desktop, AShortcutARectangleAndAHeldSubmitStoreASessionOfTheDesktop) {
  paint_below();
  Program p({}, /*stub_pages=*/false);
  // Every capture starts with the rectangle tool.
  ASSERT_TRUE(first_capture_with(p, "rectangle", [this] { return hide_main(); }));

  // A rectangle from (600, 300) to (1000, 700), in steps as a hand would drag.
  pointer_to(600, 300);
  xdotool("mousedown 1");
  for (int i = 1; i <= 8; ++i) pointer_to(600 + 50 * i, 300 + 50 * i);
  xdotool("mouseup 1");
  // The hand settles after the drag: the menu opens where the pointer last moved.
  pointer_to(1010, 710);
  pointer_to(1000, 700);
  std::this_thread::sleep_for(500ms);  // one frame or two for the canvas to draw it
  keep_screenshot(xvfb_.display(), "overlay-end-to-end.png");

  auto doc = submit_held(p);
  ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API", 30s)) << p.output();
  ASSERT_TRUE(doc.is_object() && doc["canvas_objects"].is_array()) << doc.dump();
  ASSERT_EQ(doc["canvas_objects"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["canvas_objects"][0]["type"], "rectangle") << doc.dump();
  const std::string id = doc["id"].get<std::string>();

  // The clean screenshot is the desktop as painted; the composite carries the red outline.
  auto clean = session_image(p, id, "screenshot-clean.png");
  ASSERT_EQ(clean.width, 1920u);
  ASSERT_EQ(clean.height, 1080u);
  for (auto [x, y] : {std::pair{10u, 10u}, {800u, 300u}, {1900u, 1070u}}) EXPECT_EQ(pixel(clean, x, y), rgb(kDesktop)) << x << "," << y;
  auto composite = session_image(p, id, "screenshot.png");
  ASSERT_EQ(composite.width, 1920u);
  EXPECT_EQ(pixel(composite, 10, 10), rgb(kDesktop));
  EXPECT_EQ(pixel(composite, 800, 300), rgb(0xff0000)) << "the rectangle's top edge";
  EXPECT_EQ(pixel(composite, 800, 500), rgb(kDesktop)) << "inside the outline";

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
}


// A text typed into a dragged box wraps to it, and opening it again and closing it leaves its
// lines as they were: the reopened editor once widened to the unwrapped line and the commit made
// one line of it. In the shell's own web view, whose text layout the editor and the canvas share.
TEST_F(Desktop, ATextWrappedInItsBoxKeepsItsLinesThroughAReEdit) {
  paint_below();
  Program p({}, /*stub_pages=*/false);
  ASSERT_TRUE(first_capture_with(p, "text", [this] { return hide_main(); }));

  // A 180 × 150 box, then twelve words typed into the editor it opens, and Escape.
  pointer_to(600, 300);
  xdotool("mousedown 1");
  for (int i = 1; i <= 6; ++i) pointer_to(600 + 30 * i, 300 + 25 * i);
  xdotool("mouseup 1");
  std::this_thread::sleep_for(500ms);  // the editor takes the focus on the next frame
  const std::string words = "the quick brown fox jumps over the lazy dog and then sleeps";
  xdotool("type --delay 15 '" + words + "'");
  key("Escape");
  std::this_thread::sleep_for(300ms);
  // A double-click on its first line opens it again; Escape closes it unchanged.
  pointer_to(610, 310);
  xdotool("click --repeat 2 --delay 80 1");
  std::this_thread::sleep_for(500ms);
  keep_screenshot(xvfb_.display(), "text-reopened.png");
  key("Escape");
  std::this_thread::sleep_for(300ms);

  auto doc = submit_held(p);
  ASSERT_TRUE(doc.is_object() && doc["canvas_objects"].is_array() && doc["canvas_objects"].size() == 1u) << doc.dump();
  const auto& o = doc["canvas_objects"][0];
  EXPECT_EQ(o["type"], "text") << o.dump();
  EXPECT_EQ(o["text"], words) << o.dump();
  EXPECT_GE(o["lines"].size(), 3u) << o.dump();
  for (const auto& line : o["lines"]) EXPECT_LE(line.get<std::string>().size(), 30u) << o.dump();

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
}

// Whether every pixel of row y from x0 to x1 is a blend (no pure black or white stripe left).
bool blurred_row(const imaging::DecodedImage& image, std::uint32_t x0, std::uint32_t x1, std::uint32_t y) {
  for (auto x = x0; x < x1; ++x)
    if (auto v = pixel(image, x, y)[0]; v < 50 || v > 205) return false;
  return true;
}


// A secret under a blur stays hidden through an edit: the edited session opens with the region
// blurred again over the clean capture, and the session submitted from it is blurred there too.
// On the way, the image history's grid is opened and closed as a user would.
TEST_F(Desktop, AnEditedBlurredSessionKeepsItsBlur) {
  // Black and white stripes 20 px wide from (700, 400) to (1100, 600), just above the desktop.
  std::vector<Window> stripes;
  for (int x = 700; x < 1100; x += 20) stripes.push_back(painter_.fill(x, 400, 20, 200, (x / 20) % 2 ? 0xffffff : 0x000000));
  for (auto w : stripes) XLowerWindow(painter_.display(), w);
  paint_below();
  Program p({}, /*stub_pages=*/false);
  ASSERT_TRUE(p.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) << p.output();
  ASSERT_EQ(p.post("/api/v1/settings", R"({"start_tool":"blur"})").status, 200);
  ASSERT_TRUE(first_capture(p, [this] { return hide_main(); }));

  // The image history's grid, opened from the menu, closes with Escape and stays closed when the
  // menu opens again. (1700, 400) lies inside the open grid, on the desktop otherwise.
  const auto screen_at = [&](std::uint32_t x, std::uint32_t y) {
    platform::X11Platform x11(xvfb_.display());
    auto shot = x11.capture_monitor(0);
    return shot ? pixel(imaging::DecodedImage{shot->width, shot->height, shot->pixels, 4}, x, y) : std::array<int, 3>{};
  };
  // What the screen shows is waited for, not slept on: a loaded machine draws late.
  const auto within = [](const std::function<bool()>& shown, std::chrono::milliseconds limit = 15s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (shown()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return shown();
  };
  const auto menu_open = [&] { return screen_at(960, 800) != rgb(kDesktop); };
  const auto grid_open = [&] { return screen_at(1700, 400) != rgb(kDesktop); };
  pointer_to(960, 800);
  xdotool("click 3");
  EXPECT_TRUE(within(menu_open)) << "the menu opens";
  std::this_thread::sleep_for(300ms);
  pointer_to(1761, 108);
  xdotool("click 1");
  EXPECT_TRUE(within(grid_open)) << "the grid is open";
  keep_screenshot(xvfb_.display(), "overlay-history-grid.png");
  xdotool("key Escape");
  EXPECT_TRUE(within([&] { return !grid_open(); })) << "Escape closes the grid";
  EXPECT_TRUE(menu_open()) << "and leaves the menu open";
  xdotool("key Escape");
  std::this_thread::sleep_for(300ms);
  pointer_to(960, 800);
  xdotool("click 3");
  EXPECT_TRUE(within(menu_open)) << "the menu opens again";
  std::this_thread::sleep_for(700ms);
  keep_screenshot(xvfb_.display(), "overlay-menu-after-grid.png");
  EXPECT_FALSE(grid_open()) << "the menu opens again without the grid";
  xdotool("key Escape");
  std::this_thread::sleep_for(300ms);

  drag(750, 450, 1050, 550);
  std::this_thread::sleep_for(500ms);
  keep_screenshot(xvfb_.display(), "overlay-blur.png");
  hold_submit(p, 1);
  const std::string first = saved_session(p.output(), 1);
  ASSERT_FALSE(first.empty()) << p.output();
  auto clean = session_image(p, first, "screenshot-clean.png");
  ASSERT_EQ(clean.width, 1920u);
  EXPECT_FALSE(blurred_row(clean, 800, 1000, 500)) << "the clean capture holds the stripes";
  EXPECT_TRUE(blurred_row(session_image(p, first, "screenshot.png"), 800, 1000, 500)) << "the composite is blurred";

  // Edit it as the client's Edit button does; the overlay opens with the region blurred on screen.
  ASSERT_EQ(p.post("/api/v1/settings", R"({"start_tool":"rectangle"})").status, 200);
  ASSERT_EQ(p.post("/api/v1/overlay/edit", R"({"sessionID":")" + first + R"("})").status, 200);
  // The page says when the load ends, either way.
  for (int i = 0; i < 1200 && p.count("[tessivar-app] edit: opened") + p.count("[tessivar-app] edit: load failed") == 0; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.count("edit: load failed"), 0) << p.output();
  EXPECT_EQ(p.count("[tessivar-app] edit: opened " + first + " with 1 objects"), 1) << p.output();
  const auto edit_blurred = [&] {
    platform::X11Platform x11(xvfb_.display());
    auto shot = x11.capture_monitor(0);
    return shot && blurred_row(imaging::DecodedImage{shot->width, shot->height, shot->pixels, 4}, 800, 1000, 500);
  };
  EXPECT_TRUE(within(edit_blurred)) << "the edit shows the secret blurred";
  keep_screenshot(xvfb_.display(), "overlay-edit-blur.png");

  // One more mark, then submit: the new session is blurred where the first one was.
  drag(200, 700, 500, 900);
  std::this_thread::sleep_for(500ms);
  hold_submit(p, 2);
  const std::string second = saved_session(p.output(), 2);
  ASSERT_FALSE(second.empty()) << p.output();
  ASSERT_NE(second, first);
  auto meta = nlohmann::json::parse(p.get("/api/v1/sessions/" + second + "/meta").body, nullptr, false);
  ASSERT_TRUE(meta.is_object() && meta["canvas_objects"].is_array()) << meta.dump();
  ASSERT_EQ(meta["canvas_objects"].size(), 2u) << meta.dump();
  EXPECT_EQ(meta["canvas_objects"][0]["type"], "blur");
  EXPECT_EQ(meta["canvas_objects"][1]["type"], "rectangle");
  auto composite = session_image(p, second, "screenshot.png");
  ASSERT_EQ(composite.width, 1920u);
  EXPECT_TRUE(blurred_row(composite, 800, 1000, 500)) << "the edited session keeps the blur";
  // The new mark-up is in the composite too (where the press landed is the pointer's business).
  const auto& rect = meta["canvas_objects"][1];
  const auto edge_x = static_cast<std::uint32_t>(rect.value("x", 0.0) + rect.value("width", 0.0) / 2);
  const auto edge_y = static_cast<std::uint32_t>(rect.value("y", 0.0));
  EXPECT_EQ(pixel(composite, edge_x, edge_y), rgb(0xff0000)) << "the new rectangle's top edge: " << rect.dump();

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
}

// The screen where the overlay shows, sampled from before the shortcut until the page has taken
// over from the shell's own picture of the capture (and a few frames more): every sample must be
// the new capture, never the previous one, nor a dark or blank page. Between captures a window of another colour comes and goes over the middle of
// the desktop, so the previous capture differs from the new one there. The web view holds its
// last frame across a hide and must never be seen with it; each road of the page (WebKit drawing
// a transparent page over the shell's picture, or an opaque one) is taken.
struct FramesCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
};

void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.name; }

class OverlayFrames : public Desktop, public ::testing::WithParamInterface<FramesCase> {};

TEST_P(OverlayFrames, EveryFrameFromTheKeyToThePageIsTheNewCapture) {
  constexpr std::uint32_t kPatch = 0xc04020;
  const std::array<std::pair<int, int>, 3> probes{{{960, 540}, {700, 400}, {1300, 750}}};
  paint_below();
  Program p({}, /*stub_pages=*/false, TESSIVAR_EXE, GetParam().env);
  ASSERT_TRUE(p.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) << p.output();
  ASSERT_TRUE(first_capture(p, [this] { return hide_main(); }));
  // The pointer (and the page's hint beside it) away from the probes.
  xdotool("mousemove 100 100");

  Display* dpy = painter_.display();
  const Window patch = painter_.fill(400, 200, 1120, 680, kPatch);
  XUnmapWindow(dpy, patch);
  // Just above the desktop, beneath the program's windows.
  XLowerWindow(dpy, patch);
  XLowerWindow(dpy, desktop_);
  XSync(dpy, False);
  auto sample = [&] {
    std::vector<std::uint32_t> px;
    for (auto [x, y] : probes) {
      XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
      px.push_back(img ? static_cast<std::uint32_t>(XGetPixel(img, 0, 0) & 0xffffff) : 0);
      if (img) XDestroyImage(img);
    }
    return px;
  };

  bool patch_shown = false;
  for (int n = 2; n <= 5; ++n) {
    SCOPED_TRACE("capture " + std::to_string(n));
    ASSERT_EQ(p.post("/api/v1/overlay/hide", R"({"restorePrompt":false})").status, 200);
    ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API", 30s, n - 1)) << p.output();
    ASSERT_TRUE(main_is(false)) << "the overlay went away";
    patch_shown = !patch_shown;
    if (patch_shown)
      XMapWindow(dpy, patch);
    else
      XUnmapWindow(dpy, patch);
    XSync(dpy, False);
    const std::uint32_t now = patch_shown ? kPatch : kDesktop;
    ASSERT_EQ(sample(), std::vector<std::uint32_t>(probes.size(), now)) << "the desktop shows the new colour";

    key("ctrl+grave");
    std::string seen;  // every change at the probes
    std::vector<std::uint32_t> last;
    bool wrong = false;
    auto look = [&] {
      auto px = sample();
      if (px == last) return;
      last = px;
      char step[64];
      std::snprintf(step, sizeof step, " %06x,%06x,%06x;", px[0], px[1], px[2]);
      seen += step;
      wrong = wrong || px != std::vector<std::uint32_t>(probes.size(), now);
    };
    const auto t0 = std::chrono::steady_clock::now();
    while (p.count("capture timing: overlay page shown") < n && std::chrono::steady_clock::now() - t0 < 120s) look();
    ASSERT_GE(p.count("capture timing: overlay page shown"), n) << p.output();
    for (int i = 0; i < 300; ++i) {
      look();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(wrong) << "expected only " << std::hex << now << " at the probes, saw:" << seen;
    ASSERT_TRUE(p.wait_for("capture timing: server latest screenshot save", 120s, n)) << p.output();
  }

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, OverlayFrames,
    ::testing::Values(FramesCase{"TransparentPage", {{"WEBKIT_DISABLE_COMPOSITING_MODE", ""}}},
                      FramesCase{"OpaquePage", {}}),
    [](const ::testing::TestParamInfo<FramesCase>& info) { return std::string(info.param.name); });

// Twenty rounds of: the shortcut, an instant drag (press, move and release sent at once), the hand
// moving on, submit held in the radial menu. The submit hides the overlay while the button is
// still down; every later press must still reach the page as a press, and every session must hold
// its rectangle where it was drawn, not where the pointer went after the release.
TEST_F(Desktop, TwentyCapturesWithInstantDragsKeepEveryRectangleWhereItWasDrawn) {
  paint_below();
  Program p({}, /*stub_pages=*/false);
  ASSERT_TRUE(p.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) << p.output();
  ASSERT_EQ(p.post("/api/v1/settings", R"({"start_tool":"rectangle"})").status, 200);
  ASSERT_TRUE(hide_main());

  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pointer_to(960, 540);
    key("ctrl+grave");
    ASSERT_TRUE(p.wait_for("global shortcut triggered: control+Backquote", 30s, round)) << p.output();
    // The capture is in the page, stored in the history; the page then ignores presses for a
    // short cooldown after the capture hook, which this wait outlasts.
    ASSERT_TRUE(p.wait_for("capture timing: server latest screenshot save", 120s, round)) << p.output();
    std::this_thread::sleep_for(500ms);

    const int x1 = 200 + 37 * round, y1 = 150 + 23 * round;
    const int x2 = x1 + 300 + 5 * round, y2 = y1 + 200 + 3 * round;
    xdotool("mousemove " + std::to_string(x1) + " " + std::to_string(y1) + " mousedown 1 mousemove " + std::to_string(x2) +
            " " + std::to_string(y2) + " mouseup 1");
    // Submit, further on: the right button opens the menu on the pointer (a mouse event, so it
    // comes after the drag's, as a key may not), and its centre is held until the session is
    // stored.
    xdotool("mousemove " + std::to_string(x2 + 40) + " " + std::to_string(y2 + 30) + " click 3");
    xdotool("mousedown 1");
    const bool saved = p.wait_for("[tessivar-app] Session saved:", 120s, round);
    xdotool("mouseup 1");
    ASSERT_TRUE(saved) << p.output();
    ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API", 30s, round)) << p.output();

    const std::string id = saved_session(p.output(), round);
    auto meta = p.get("/api/v1/sessions/" + id + "/meta");
    ASSERT_EQ(meta.status, 200) << meta.body;
    auto objects = nlohmann::json::parse(meta.body, nullptr, false)["canvas_objects"];
    ASSERT_TRUE(objects.is_array()) << meta.body;
    ASSERT_EQ(objects.size(), 1u) << meta.body;
    const auto& o = objects[0];
    EXPECT_EQ(o["type"], "rectangle") << meta.body;
    const std::array<double, 4> drawn{o["x"].get<double>(), o["y"].get<double>(), o["width"].get<double>(),
                                      o["height"].get<double>()};
    const std::array<double, 4> expected{double(x1), double(y1), double(x2 - x1), double(y2 - y1)};
    EXPECT_EQ(drawn, expected) << meta.body;
  }
  EXPECT_EQ(p.count("[pointer-recovery] starting"), 0) << "every press came as the page's own event";

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
}

// The program's processes (the shell and its web processes), stopped and let go again at random
// while it lives: a machine under load, where each of them falls behind the others in turn.
class Stalls {
 public:
  explicit Stalls(pid_t program) : program_(program), thread_([this] { run(); }) {}
  ~Stalls() {
    stop_ = true;
    thread_.join();
    for (pid_t p : processes()) ::kill(p, SIGCONT);
  }

 private:
  std::vector<pid_t> processes() const {
    std::vector<pid_t> all{program_};
    for (const int child : testing::child_processes(program_)) all.push_back(child);
    return all;
  }
  void run() {
    std::mt19937 rng(52);
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 120));
      std::vector<pid_t> stopped;
      for (pid_t p : processes())
        if (rng() % 2 == 0 && ::kill(p, SIGSTOP) == 0) stopped.push_back(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 250));
      for (pid_t p : stopped) ::kill(p, SIGCONT);
    }
  }

  pid_t program_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Submit from the radial menu the right button opens at (x, y), further on from a drag: its centre
// held until the n-th session is stored.
bool submit_from_menu(Program& p, int x, int y, int n) {
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  xdotool("mousedown 1");
  const bool saved = p.wait_for("[tessivar-app] Session saved:", 120s, n);
  xdotool("mouseup 1");
  return saved;
}

// The box of the one mark the n-th stored session holds, or why it holds no such mark.
std::expected<std::array<double, 4>, std::string> one_mark(Program& p, int n) {
  auto meta = p.get("/api/v1/sessions/" + saved_session(p.output(), n) + "/meta");
  if (meta.status != 200) return std::unexpected(std::to_string(meta.status) + " " + meta.body);
  auto objects = nlohmann::json::parse(meta.body, nullptr, false)["canvas_objects"];
  if (!objects.is_array() || objects.size() != 1u)
    return std::unexpected("the drag is not kept as one mark\n" + meta.body + "\n" + p.output());
  const auto& o = objects[0];
  if (!(o.contains("x") && o.contains("y") && o.contains("width") && o.contains("height")))
    return std::unexpected("the mark has no box\n" + meta.body);
  return std::array<double, 4>{o["x"].get<double>(), o["y"].get<double>(), o["width"].get<double>(),
                               o["height"].get<double>()};
}

// A user who drags the moment the capture is on the screen, on a loaded machine: the page hears of
// the capture later than the window shows it, and its pixels come later still. Every drag must land
// where it was drawn, none lost, none stretched to where the pointer went next.
TEST_F(Desktop, DragsBegunTheMomentTheCaptureIsOnScreenLandWhereTheyWereDrawn) {
  paint_below();
  Program p({}, /*stub_pages=*/false);
  ASSERT_TRUE(p.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) << p.output();
  ASSERT_EQ(p.post("/api/v1/settings", R"({"start_tool":"rectangle"})").status, 200);
  ASSERT_TRUE(hide_main());
  Stalls load(p.pid());

  for (int round = 1; round <= 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pointer_to(960, 540);
    key("ctrl+grave");
    ASSERT_TRUE(main_is(true)) << p.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (round % 4)));
    const int x1 = 200 + 53 * round, y1 = 150 + 29 * round;
    const int x2 = x1 + 300 + 5 * round, y2 = y1 + 200 + 3 * round;
    xdotool("mousemove " + std::to_string(x1) + " " + std::to_string(y1) + " mousedown 1 mousemove " + std::to_string(x2) +
            " " + std::to_string(y2) + " mouseup 1");
    ASSERT_TRUE(submit_from_menu(p, x2 + 40, y2 + 30, round)) << p.output();
    ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API", 30s, round)) << p.output();
    ASSERT_TRUE(main_is(false)) << p.output();

    const auto drawn = one_mark(p, round);
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_EQ(*drawn, (std::array<double, 4>{double(x1), double(y1), double(x2 - x1), double(y2 - y1)})) << p.output();
  }
}

// The first capture's window comes up while the program is held (a loaded machine): a drag made
// then, inside the window, is the page's to draw once the program runs again. The held program
// sees the window appear and the drag in one go; the window must be the size it shows by then.
TEST_F(Desktop, ADragMadeWhileTheFirstCaptureMapsLandsWhereItWasDrawn) {
  paint_below();
  Program p({}, /*stub_pages=*/false);
  ASSERT_TRUE(p.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) << p.output();
  ASSERT_EQ(p.post("/api/v1/settings", R"({"start_tool":"rectangle"})").status, 200);
  ASSERT_TRUE(hide_main());

  // The program's windows, none of them shown: the capture's is the one that is sized or shown
  // next. The program is held from then until after the drag.
  Display* dpy = painter_.display();
  std::vector<std::pair<::Window, std::pair<int, int>>> windows;
  const auto state = [&](::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    return std::pair{a.map_state == IsViewable, std::pair{a.width, a.height}};
  };
  std::istringstream ids(testing::run_command("xdotool search --name '^Tessivar$' 2>/dev/null"));
  for (std::string id; std::getline(ids, id);) windows.emplace_back(std::stoul(id), state(std::stoul(id)).second);
  ASSERT_FALSE(windows.empty());
  const auto changed = [&] {
    return std::ranges::any_of(windows, [&](const auto& w) {
      auto [viewable, size] = state(w.first);
      return viewable || size != w.second;
    });
  };
  ASSERT_FALSE(changed());

  pointer_to(960, 540);
  key("ctrl+grave");
  bool held = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !held && std::chrono::steady_clock::now() < until;)
    held = changed() && ::kill(p.pid(), SIGSTOP) == 0;
  ASSERT_TRUE(held) << p.output();
  const auto viewable = [&] { return std::ranges::any_of(windows, [&](const auto& w) { return state(w.first).first; }); };
  for (auto until = std::chrono::steady_clock::now() + 10s; !viewable() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(viewable()) << "the window manager shows the window of a held program";
  constexpr int x1 = 253, y1 = 179, x2 = 558, y2 = 382;
  XTestFakeMotionEvent(dpy, -1, x1, y1, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeMotionEvent(dpy, -1, x2, y2, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  std::this_thread::sleep_for(100ms);
  ::kill(p.pid(), SIGCONT);

  ASSERT_TRUE(submit_from_menu(p, x2 + 40, y2 + 30, 1)) << p.output();
  const auto drawn = one_mark(p, 1);
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_EQ(*drawn, (std::array<double, 4>{double(x1), double(y1), double(x2 - x1), double(y2 - y1)})) << p.output();

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
}

}  // namespace
}  // namespace tessivar
