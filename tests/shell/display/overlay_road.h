#pragma once
// The overlay road as a user walks it in the display tests: keys and clicks through xdotool, the
// first capture after start, a drag, submit held in the radial menu, the stored session's files,
// and screenshots kept under the build folder for a person to look at.
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "src/app/capture.h"
#include "src/imaging/image_encoding.h"
#include "src/platform/x11_platform.h"
#include "tests/shell/display/shell_program.h"

#include <X11/extensions/XTest.h>

namespace tessivar::testing::road {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Program = ShellProgram;

inline constexpr std::uint32_t kDesktop = 0x3060a0;  // what the fixture paints

inline void xdotool(const std::string& args) { std::system(("xdotool " + args).c_str()); }

// Moves the pointer; the X server has it there on return. (xdotool's --sync waits for the pointer
// to move, which a move to where it already is never does: it gave up after some 15 s.)
inline void pointer_to(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

inline std::array<int, 3> pixel(const imaging::DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = &image.rgba[(std::size_t{y} * image.width + x) * image.channels];
  return {p[0], p[1], p[2]};
}

inline std::array<int, 3> rgb(std::uint32_t v) { return {int(v >> 16), int((v >> 8) & 0xff), int(v & 0xff)}; }

// The whole screen as a PNG file under the build folder.
inline void keep_screenshot(const std::string& display, const std::string& name) {
  platform::X11Platform x11(display);
  auto shot = x11.capture_monitor(0);
  ASSERT_TRUE(shot) << shot.error().message;
  auto png = app::encode_png(shot->pixels, shot->width, shot->height);
  ASSERT_TRUE(png) << png.error();
  fs::create_directories(TESSIVAR_ARTIFACT_DIR);
  std::ofstream(fs::path(TESSIVAR_ARTIFACT_DIR) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// One pixel of the screen as it is now.
inline std::array<int, 3> screen_pixel(const std::string& display, std::uint32_t x, std::uint32_t y) {
  platform::X11Platform x11(display);
  auto shot = x11.capture_monitor(0);
  if (!shot) return {};
  return pixel(imaging::DecodedImage{shot->width, shot->height, shot->pixels, 4}, x, y);
}

// The first capture after start, ready for input. A fresh build opens `main` at start, and it
// may map after the overlay page has loaded; with it on top the synthetic key does not reach the
// grab, so `main` is closed and the key pressed again until the shortcut fires. The capture is
// then drawn and stored in the image history; the page ignores presses for a short cooldown,
// which the last wait outlasts.
inline ::testing::AssertionResult first_capture(Program& p, const std::function<bool()>& hide_main) {
  bool fired = false;
  for (int attempt = 0; attempt < 4 && !fired; ++attempt) {
    if (!hide_main()) return ::testing::AssertionFailure() << "main stayed shown";
    xdotool("mousemove 960 540");
    std::system("xdotool key ctrl+grave");
    fired = p.wait_for("global shortcut triggered: control+Backquote", 30s);
  }
  if (!fired) return ::testing::AssertionFailure() << p.output();
  if (!p.wait_for("capture timing: server latest screenshot save", 120s) || !p.wait_for("overlay native focus event", 60s))
    return ::testing::AssertionFailure() << p.output();
  std::this_thread::sleep_for(1500ms);
  return ::testing::AssertionSuccess();
}

inline imaging::DecodedImage session_image(Program& p, const std::string& id, const std::string& file) {
  auto a = p.get("/api/v1/sessions/" + id + "/files/" + file);
  EXPECT_EQ(a.status, 200) << file << ": " << a.body.substr(0, 200);
  auto decoded = imaging::decode_png(std::span(reinterpret_cast<const std::uint8_t*>(a.body.data()), a.body.size()));
  EXPECT_TRUE(decoded) << file << ": " << decoded.error();
  return decoded.value_or(imaging::DecodedImage{});
}

// The stored session's id from the n-th "Session saved:" line (1-based).
inline std::string saved_session(const std::string& out, int n) {
  constexpr std::string_view kSaved = "[tessivar-app] Session saved: ";
  std::size_t at = std::string::npos;
  for (int i = 0; i < n; ++i) at = out.find(kSaved, at == std::string::npos ? 0 : at + 1);
  if (at == std::string::npos) return {};
  at += kSaved.size();
  return out.substr(at, out.find_first_of(" \n", at) - at);
}

// Space opens the radial menu on the pointer; its centre is held until the session is stored.
inline void hold_submit(Program& p, int times) {
  xdotool("key space");
  std::this_thread::sleep_for(300ms);
  xdotool("mousedown 1");
  const bool saved = p.wait_for("[tessivar-app] Session saved:", 120s, times);
  xdotool("mouseup 1");
  ASSERT_TRUE(saved) << p.output();
  ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API", 30s, times)) << p.output();
}

// A drag in steps as a hand makes it; the hand settles where it let go.
inline void drag(int x0, int y0, int x1, int y1) {
  const auto at = pointer_to;
  at(x0, y0);
  xdotool("mousedown 1");
  std::this_thread::sleep_for(100ms);
  for (int i = 1; i <= 8; ++i) at(x0 + (x1 - x0) * i / 8, y0 + (y1 - y0) * i / 8);
  xdotool("mouseup 1");
  at(x1 + 10, y1 + 10);
  at(x1, y1);
}

}  // namespace tessivar::testing::road
