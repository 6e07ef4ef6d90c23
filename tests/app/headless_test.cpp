/*
 * Runs the screenshot command and the monitor and region rules it rests on against a fake
 * platform, with no display needed. Each fake pixel encodes its monitor and position, so the first
 * pixel of a capture or a written PNG tells where it was taken. The snap tests write to a
 * temporary folder, decode the file again and compare the printed path or the error text.
 */
#include "src/app/headless.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/imaging/image_encoding.h"
#include "src/platform/fake_platform.h"

namespace tessivar::app {
namespace {

using platform::CursorPosition;
using platform::FakePlatform;
using platform::MonitorInfo;

// Pixel colour encodes the monitor and the position: R = monitor, G = x % 256, B = y % 256.
std::array<std::uint8_t, 4> paint(std::size_t index, std::uint32_t x, std::uint32_t y) {
  // x and y count from the monitor's own corner, and the casts wrap at 256: column 1200 gives G =
  // 176.
  return {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 255};
}

// The monitors stand side by side but differ in height, so the desktop below y 1024 on the right
// belongs to neither.
FakePlatform two_monitors() {
  return FakePlatform({{"left", 0, 0, 0, 1920, 1080}, {"right", 0, 1920, 0, 1280, 1024}}, paint);
}

// A scratch folder named after the process and the running test. It must be created inside a test,
// because current_test_info() is null outside one.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("tessivar-headless-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A decoding error fails the test and yields a default image, so the checks after it still run.
imaging::DecodedImage read_png(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  auto decoded = imaging::decode_png(bytes);
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded.value_or(imaging::DecodedImage{});
}

TEST(Platform, MonitorUnderCursor) {
  struct Case {
    std::int32_t x, y;
    std::size_t expected;
  };
  auto p = two_monitors();
  // Right and bottom edges are exclusive: 1919 is on the left monitor and 1920 on the right one,
  // which ends before 3200. Points on no monitor, such as (2000, 1050) below the shorter one, fall
  // back to monitor 0.
  for (auto c : {Case{0, 0, 0}, Case{1919, 1079, 0}, Case{1920, 0, 1}, Case{3199, 1023, 1}, Case{3200, 0, 0},
                 Case{2000, 1050, 0}, Case{-1, 5, 0}}) {
    p.set_cursor(CursorPosition{c.x, c.y});
    auto index = p.monitor_under_cursor();
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, c.expected) << c.x << "," << c.y;
  }
  p.set_cursor(std::nullopt);
  // An unknown cursor position is an error here; falling back to monitor 0 is left to run_snap.
  EXPECT_FALSE(p.monitor_under_cursor());
}

TEST(Platform, NoMonitors) {
  FakePlatform p({}, paint);
  // Index 0 is returned even with no monitors, so it is the capture that reports the bad index.
  EXPECT_EQ(p.monitor_under_cursor().value(), 0u);
  EXPECT_EQ(p.capture_monitor(0).error().message, "monitor index 0 out of range (have 0)");
}

TEST(Platform, RegionIsTheIntersectionWithTheMonitor) {
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
    std::uint32_t out_w, out_h;
    std::uint8_t first_g;  // x % 256 of the first pixel, inside the monitor
  };
  auto p = two_monitors();  // monitor 1 starts at desktop x 1920
  // In the first row, columns 1900 to 1999 are asked for and 1920 to 1999 kept, so 80. In the
  // third, the region starts at 3120 and the monitor ends at 3200, again 80, while rows 1000 to
  // 1023 give 24. A region beside the monitor has width 0 but keeps its height of 10, and is no
  // error.
  const std::vector<Case> cases = {
      {1900, 0, 100, 10, 80, 10, 0},            // starts left of the monitor: cut at its left edge
      {1920 + 100, 0, 50, 5, 50, 5, 100},       // inside
      {1920 + 1200, 1000, 500, 500, 80, 24, 176},  // cut at right and bottom edges
      {1920 + 1280, 0, 10, 10, 0, 10, 0},       // wholly right of the monitor
      {0, 0, 5000, 5000, 1280, 1024, 0},        // wider than the monitor, starting left of it
      {1000, 0, 100, 10, 0, 10, 0},             // ends before the monitor starts
  };
  for (const auto& c : cases) {
    auto image = p.capture_region(1, c.x, c.y, c.w, c.h);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.out_w) << c.x;
    EXPECT_EQ(image->height, c.out_h) << c.x;
    ASSERT_EQ(image->pixels.size(), std::size_t{c.out_w} * c.out_h * 4);
    // A region of zero width has no first pixel to look at.
    if (!image->pixels.empty()) {
      EXPECT_EQ(image->pixels[0], 1);
      EXPECT_EQ(image->pixels[1], c.first_g) << c.x;
    }
  }
  EXPECT_EQ(p.capture_region(2, 0, 0, 1, 1).error().message, "monitor index 2 out of range (have 2)");
}

TEST(Snap, WritesThePngAndPrintsOnlyThePath) {
  TempDir dir;
  auto p = two_monitors();
  p.set_cursor(CursorPosition{2000, 10});  // on monitor 1
  CliOptions o;
  o.snap = true;
  o.output = (dir.path() / "a" / "b" / "shot.png").string();
  std::ostringstream out;
  ASSERT_TRUE(run_snap(o, p, out, 1700000000));
  // An exact match, so any other text on this stream would fail the test.
  EXPECT_EQ(out.str(), *o.output + "\n");
  auto image = read_png(*o.output);
  EXPECT_EQ(image.width, 1280u);
  EXPECT_EQ(image.height, 1024u);
  EXPECT_EQ(image.rgba[0], 1);  // monitor under the cursor
}

TEST(Snap, DefaultNameAndRegions) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  // The default name is relative, so the test moves into its scratch folder for the run.
  std::filesystem::current_path(dir.path());
  auto p = two_monitors();
  p.set_cursor(std::nullopt);  // no cursor: monitor 0
  CliOptions o;
  o.snap = true;
  o.x = 100;
  std::ostringstream out;
  auto result = run_snap(o, p, out, 42);
  // Goes back before the assertion, which leaves the test on failure and would strand later tests
  // in a deleted folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(out.str(), "tessivar-snap-42.png\n");
  auto image = read_png(dir.path() / "tessivar-snap-42.png");
  // With no width given the region runs to the monitor's right edge: 1920 - 100 = 1820.
  EXPECT_EQ(image.width, 1820u);
  EXPECT_EQ(image.height, 1080u);
  EXPECT_EQ(image.rgba[0], 0);
  EXPECT_EQ(image.rgba[1], 100);  // starts at column 100
  // A negative time counts as 0, which keeps a minus sign out of the name.
  EXPECT_EQ(default_snap_name(-5), "tessivar-snap-0.png");

  // Left of the monitor's edge: the whole width from the edge on.
  o.x = -50;
  o.output = (dir.path() / "neg.png").string();
  ASSERT_TRUE(run_snap(o, p, out, 42));
  EXPECT_EQ(read_png(*o.output).width, 1920u);
}

TEST(Snap, RegionsOnAMonitorAwayFromTheOriginUseDesktopCoordinates) {
  TempDir dir;
  auto p = two_monitors();  // monitor 1: x 1920, 1280x1024
  struct Case {
    std::optional<std::int32_t> x;
    std::optional<std::uint32_t> w;
    std::uint32_t out_w;
    std::uint8_t first_g;  // column inside the monitor, mod 256
  };
  // Desktop x 2000 is column 80 of monitor 1, leaving 1280 - 80 = 1200. Without x the region
  // starts at the monitor's left edge, and an x before that edge is cut to it, so 1900 with width
  // 100 keeps 80.
  for (auto c : {Case{2000, std::nullopt, 1200, 80}, Case{std::nullopt, 100u, 100, 0}, Case{1900, 100u, 80, 0},
                 Case{-50, std::nullopt, 1280, 0}}) {
    CliOptions o;
    o.snap = true;
    o.screen = 1;
    o.x = c.x;
    o.width = c.w;
    // Height is set just when width is, so both full and partial regions are tried.
    o.height = c.w ? std::optional<std::uint32_t>(10) : std::nullopt;
    o.output = (dir.path() / "r.png").string();
    std::ostringstream out;
    auto result = run_snap(o, p, out, 1);
    ASSERT_TRUE(result) << result.error();
    auto image = read_png(*o.output);
    EXPECT_EQ(image.width, c.out_w);
    EXPECT_EQ(image.rgba[0], 1);
    EXPECT_EQ(image.rgba[1], c.first_g);
  }
}

TEST(Snap, Errors) {
  TempDir dir;
  struct Case {
    std::function<void(CliOptions&)> set;
    std::string message;
  };
  // A region that misses the monitor becomes an error here, although capture_region accepts it: x
  // 2000 lies past the 1920 columns of monitor 0, and 100 to 149 ends before monitor 1 begins.
  const std::vector<Case> cases = {
      {[](CliOptions& o) { o.screen = 2; }, "-screen 2 out of range — only 2 monitor(s) detected (0..1)"},
      {[](CliOptions& o) { o.x = 2000; }, "region width/height must be > 0 (got w=0, h=1080)"},
      {[](CliOptions& o) { o.width = 10, o.height = 0; }, "region width/height must be > 0 (got w=10, h=0)"},
      {[](CliOptions& o) { o.screen = 1, o.x = 100, o.width = 50; }, "region width/height must be > 0 (got w=0, h=1024)"},
      {[&dir](CliOptions& o) {
         // A plain file stands where a folder is needed, so the picture cannot be written.
         std::ofstream(dir.path() / "file");
         o.output = (dir.path() / "file" / "x.png").string();
       },
       "failed to write PNG to " + (dir.path() / "file" / "x.png").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto p = two_monitors();
    CliOptions o;
    o.snap = true;
    o.output = (dir.path() / "out.png").string();
    // Runs after the defaults are filled in, so a case can replace the output path.
    c.set(o);
    std::ostringstream out;
    auto result = run_snap(o, p, out, 1);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), c.message);
    // No path may be printed for a picture that was not written.
    EXPECT_EQ(out.str(), "");
  }
  FakePlatform none({}, paint);
  CliOptions o;
  o.output = (dir.path() / "n.png").string();
  std::ostringstream out;
  EXPECT_EQ(run_snap(o, none, out, 1).error(), "no monitors found — cannot take a screenshot");
  auto broken = two_monitors();
  // The platform's own message must come through, after the prefix that run_snap adds.
  broken.set_enumeration_error("no display");
  EXPECT_EQ(run_snap(o, broken, out, 1).error(), "failed to enumerate monitors: no display");
}

}  // namespace
}  // namespace tessivar::app
