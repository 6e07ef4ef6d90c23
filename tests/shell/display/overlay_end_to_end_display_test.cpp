// The road from shortcut to stored session with the real web UI: the shortcut pressed with
// xdotool, a rectangle drawn in the overlay, submit held in the radial menu, then the stored
// session checked, its clean screenshot holding the painted desktop colour. A screenshot of the
// overlay with the rectangle is kept under build/artifacts for a person to look at.
#include <nlohmann/json.hpp>

#include "src/app/capture.h"
#include "src/imaging/image_encoding.h"
#include "src/platform/x11_platform.h"
#include "tests/shell/display/desktop_fixture.h"

namespace tessivar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Program = testing::ShellProgram;

constexpr std::uint32_t kDesktop = 0x3060a0;  // what the fixture paints

void xdotool(const std::string& args) { std::system(("xdotool " + args).c_str()); }

std::array<int, 3> pixel(const imaging::DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = &image.rgba[(std::size_t{y} * image.width + x) * image.channels];
  return {p[0], p[1], p[2]};
}

std::array<int, 3> rgb(std::uint32_t v) { return {int(v >> 16), int((v >> 8) & 0xff), int(v & 0xff)}; }

// The whole screen as a PNG file under the build folder.
void keep_screenshot(const std::string& display, const std::string& name) {
  platform::X11Platform x11(display);
  auto shot = x11.capture_monitor(0);
  ASSERT_TRUE(shot) << shot.error().message;
  auto png = app::encode_png(shot->pixels, shot->width, shot->height);
  ASSERT_TRUE(png) << png.error();
  fs::create_directories(TESSIVAR_ARTIFACT_DIR);
  std::ofstream(fs::path(TESSIVAR_ARTIFACT_DIR) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

imaging::DecodedImage session_image(Program& p, const std::string& id, const std::string& file) {
  auto a = p.get("/api/v1/sessions/" + id + "/files/" + file);
  EXPECT_EQ(a.status, 200) << file << ": " << a.body.substr(0, 200);
  auto decoded = imaging::decode_png(std::span(reinterpret_cast<const std::uint8_t*>(a.body.data()), a.body.size()));
  EXPECT_TRUE(decoded) << file << ": " << decoded.error();
  return decoded.value_or(imaging::DecodedImage{});
}

TEST_F(Desktop, AShortcutARectangleAndAHeldSubmitStoreASessionOfTheDesktop) {
  paint_below();
  Program p({}, /*stub_pages=*/false);
  ASSERT_TRUE(p.wait_for("[tessivar-app] tessivar-app loaded (shell bridge present)", 120s)) << p.output();
  // Start every capture with the rectangle tool.
  ASSERT_EQ(p.post("/api/v1/settings", R"({"start_tool":"rectangle"})").status, 200);

  // A fresh build opens `main` at start, and it may map after the overlay page has loaded; with
  // it on top the synthetic key does not reach the grab. Close it and press again until the
  // shortcut fires.
  bool fired = false;
  for (int attempt = 0; attempt < 4 && !fired; ++attempt) {
    ASSERT_TRUE(hide_main());
    xdotool("mousemove 960 540");
    key("ctrl+grave");
    fired = p.wait_for("global shortcut triggered: control+Backquote", 30s);
  }
  ASSERT_TRUE(fired) << p.output();
  // The capture is drawn and stored in the image history; the page then ignores presses for a
  // short cooldown, which this wait outlasts.
  ASSERT_TRUE(p.wait_for("capture timing: server latest screenshot save", 120s)) << p.output();
  ASSERT_TRUE(p.wait_for("overlay native focus event", 60s)) << p.output();
  std::this_thread::sleep_for(1500ms);

  // A rectangle from (600, 300) to (1000, 700), in steps as a hand would drag.
  xdotool("mousemove --sync 600 300");
  xdotool("mousedown 1");
  for (int i = 1; i <= 8; ++i) xdotool("mousemove --sync " + std::to_string(600 + 50 * i) + " " + std::to_string(300 + 50 * i));
  xdotool("mouseup 1");
  // The hand settles after the drag: the menu opens where the pointer last moved.
  xdotool("mousemove --sync 1010 710");
  xdotool("mousemove --sync 1000 700");
  std::this_thread::sleep_for(500ms);  // one frame or two for the canvas to draw it
  keep_screenshot(xvfb_.display(), "overlay-end-to-end.png");

  // Submit: Space opens the radial menu on the pointer, whose centre is held until the session is
  // stored (the hold itself takes half a second of page time).
  key("space");
  std::this_thread::sleep_for(300ms);
  xdotool("mousedown 1");
  const bool saved = p.wait_for("[tessivar-app] Session saved:", 120s);
  xdotool("mouseup 1");
  ASSERT_TRUE(saved) << p.output();
  ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API", 30s)) << p.output();

  const auto out = p.output();
  auto at = out.find("[tessivar-app] Session saved: ") + std::string_view("[tessivar-app] Session saved: ").size();
  const std::string id = out.substr(at, out.find_first_of(" \n", at) - at);
  ASSERT_FALSE(id.empty()) << out;

  auto meta = p.get("/api/v1/sessions/" + id + "/meta");
  ASSERT_EQ(meta.status, 200) << meta.body;
  auto doc = nlohmann::json::parse(meta.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << meta.body;
  ASSERT_TRUE(doc["canvas_objects"].is_array()) << meta.body;
  ASSERT_EQ(doc["canvas_objects"].size(), 1u) << meta.body;
  EXPECT_EQ(doc["canvas_objects"][0]["type"], "rectangle") << meta.body;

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

}  // namespace
}  // namespace tessivar
