/*
 * Checks screen capture against a real X server filled with known solid colours, first by calling
 * X11Platform directly and then by running the built program. The painter's connection declares
 * the monitors and draws, while the platform captures over a connection of its own. Expected
 * pixels follow from the painted rectangles, with monitor coordinates counted from the monitor's
 * own corner. The painter has to stay connected during a capture, because its monitors disappear
 * with its connection.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "src/imaging/image_encoding.h"
#include "src/platform/x11_platform.h"
#include "tests/app/display/xvfb.h"
#include "support/http_client.h"

namespace tessivar {
namespace {

using platform::X11Platform;

// Rows follow each other without padding, four bytes a pixel, so width must be that of the image
// itself. In a 960-wide image, (40, 200) starts at byte (200 * 960 + 40) * 4 = 768160. Nothing
// checks the bounds.
std::array<std::uint8_t, 4> pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t x,
                                  std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * width + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

constexpr std::array<std::uint8_t, 4> kRed{0xff, 0x00, 0x00, 0xff};
// The three colour bytes all differ, so swapped channels would show up.
constexpr std::array<std::uint8_t, 4> kBlue{0x10, 0x20, 0xf0, 0xff};
constexpr std::array<std::uint8_t, 4> kGreen{0x00, 0xc0, 0x30, 0xff};

// A 1920x1080 screen split into two monitors: LEFT red, RIGHT blue with a green square at
// desktop (1000, 200)-(1010, 210).
class TwoMonitorScreen : public ::testing::Test {
 protected:
  TwoMonitorScreen() : xvfb_(1920, 1080), painter_(xvfb_.display()) {
    painter_.set_monitors({{"LEFT", 0, 0, 960, 1080}, {"RIGHT", 960, 0, 960, 1080}});
    painter_.fill(0, 0, 960, 1080, 0xff0000);
    painter_.fill(960, 0, 960, 1080, 0x1020f0);
    // Drawn last because each new window goes above the earlier ones. RIGHT starts at x 960, so
    // the square covers columns 40 to 49 and rows 200 to 209 of that monitor.
    painter_.fill(1000, 200, 10, 10, 0x00c030);
  }

  // Declared before the painter, which connects to this server while it is constructed.
  // Destruction runs in reverse, so the connection closes before the server is stopped.
  testing::Xvfb xvfb_;
  testing::Painter painter_;
};

TEST_F(TwoMonitorScreen, ListsMonitorsWithNamesAndBounds) {
  X11Platform p(xvfb_.display());
  auto monitors = p.list_monitors();
  ASSERT_TRUE(monitors) << monitors.error().message;
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].name, "LEFT");
  EXPECT_EQ((*monitors)[1].name, "RIGHT");
  EXPECT_EQ((*monitors)[1].index, 1u);
  EXPECT_EQ((*monitors)[1].x, 960);
  EXPECT_EQ((*monitors)[1].width, 960u);
  EXPECT_EQ((*monitors)[1].height, 1080u);
}

TEST_F(TwoMonitorScreen, CapturesRgbaWithOpaqueAlphaThroughShmAndXGetImage) {
  // Both ways of fetching pixels must give the same picture, so each check runs with shared memory
  // on and off.
  for (bool shm : {true, false}) {
    X11Platform p(xvfb_.display());
    p.set_use_shm(shm);
    auto image = p.capture_monitor(1);
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_EQ(image->width, 960u);
    ASSERT_EQ(image->height, 1080u);
    EXPECT_EQ(pixel(image->pixels, 960, 0, 0), kBlue) << shm;
    EXPECT_EQ(pixel(image->pixels, 960, 959, 1079), kBlue) << shm;
    // The square's first and last pixels, then the one diagonally past its corner, catch an offset
    // that is wrong by a single row or column.
    EXPECT_EQ(pixel(image->pixels, 960, 40, 200), kGreen) << shm;
    EXPECT_EQ(pixel(image->pixels, 960, 49, 209), kGreen) << shm;
    EXPECT_EQ(pixel(image->pixels, 960, 50, 210), kBlue) << shm;
    auto left = p.capture_monitor(0);
    ASSERT_TRUE(left);
    // The last column of LEFT touches the first of RIGHT, so a capture shifted by one pixel would
    // show blue here.
    EXPECT_EQ(pixel(left->pixels, 960, 959, 0), kRed) << shm;
  }
}

// A held capture: the server's copy, read through another connection while the capture is
// under way, and the pixels read back are the monitor as capture_monitor gives it.
TEST_F(TwoMonitorScreen, AHeldCaptureIsTheMonitorBothInTheServerAndInThePixels) {
  Display* other = painter_.display();
  // Reads one pixel through the painter's connection, which shows that the pixmap can be used by
  // another client. A failed read gives ~0ul, which no colour masked to 24 bits can equal.
  auto server_pixel = [other](std::uint64_t pixmap, int x, int y) {
    XImage* img = XGetImage(other, static_cast<Drawable>(pixmap), x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return ~0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  };
  for (bool shm : {true, false}) {
    X11Platform p(xvfb_.display());
    p.set_use_shm(shm);
    // Taken first with the same shared memory setting, as the reference for the held capture
    // below.
    auto whole = p.capture_monitor(1);
    ASSERT_TRUE(whole) << whole.error().message;
    int calls = 0;
    auto image = p.capture_monitor_held(1, [&](const platform::ServerFrame& frame) {
      ++calls;
      EXPECT_EQ(frame.width, 960u);
      EXPECT_EQ(frame.height, 1080u);
      EXPECT_EQ(server_pixel(frame.id, 0, 0), 0x1020f0ul) << shm;
      EXPECT_EQ(server_pixel(frame.id, 40, 200), 0x00c030ul) << shm;
      EXPECT_EQ(server_pixel(frame.id, 959, 1079), 0x1020f0ul) << shm;
    });
    ASSERT_TRUE(image) << image.error().message;
    // The checks inside the callback prove nothing if it never runs, so the count must be exactly
    // one.
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(image->width, 960u);
    ASSERT_EQ(image->height, 1080u);
    // Compared as a bool, so a failure reports the first differing byte instead of printing both
    // buffers of 960 * 1080 * 4 = 4147200 bytes.
    EXPECT_TRUE(image->pixels == whole->pixels) << "shared memory " << shm << ": first difference at byte "
        << std::distance(image->pixels.begin(), std::mismatch(image->pixels.begin(), image->pixels.end(), whole->pixels.begin()).first);
  }
}

// A global, because an Xlib error handler is a plain function pointer and takes no context of the
// test's own.
int g_server_copy_errors = 0;
// Returning lets the test go on and count the error; Xlib's default handler would end the process.
int count_server_copy_error(Display*, XErrorEvent*) {
  ++g_server_copy_errors;
  return 0;
}

// The overlay paints the server's copy after the call that made it, and keeps painting it while
// the next capture is made: the copy outlives the call, the next capture goes into it, and a
// larger monitor gets a larger copy whose top-left corner is the capture.
TEST_F(TwoMonitorScreen, AHeldCaptureOutlivesItsCallAndTheNextOneGoesIntoIt) {
  // Reading a freed pixmap raises an X error. With this handler it is counted and checked at the
  // end of each pass.
  XErrorHandler before = XSetErrorHandler(count_server_copy_error);
  Display* other = painter_.display();
  auto server_pixel = [other](std::uint64_t pixmap, int x, int y) {
    XImage* img = XGetImage(other, static_cast<Drawable>(pixmap), x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return ~0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  };
  // The copy must behave the same whether prepare_held ran beforehand or the first capture had to
  // do without it.
  for (bool prepared : {false, true}) {
    g_server_copy_errors = 0;
    X11Platform p(xvfb_.display());
    if (prepared) ASSERT_TRUE(p.prepare_held());
    platform::ServerFrame first;
    // The frame is copied out so that its id can be tried after the call has returned.
    ASSERT_TRUE(p.capture_monitor_held(1, [&](const platform::ServerFrame& f) { first = f; }));
    EXPECT_EQ(server_pixel(first.id, 40, 200), 0x00c030ul) << prepared;
    EXPECT_EQ(server_pixel(first.id, 959, 1079), 0x1020f0ul) << prepared;

    // RIGHT turns yellow, so the whole-screen capture further down can be told from the blue one
    // made before.
    painter_.fill(960, 0, 960, 1080, 0xffff00);
    platform::ServerFrame second;
    auto left = p.capture_monitor_held(0, [&](const platform::ServerFrame& f) {
      second = f;
      // Whoever still paints the earlier capture finds this one in its place, not a freed pixmap.
      EXPECT_EQ(server_pixel(first.id, 0, 0), 0xff0000ul) << prepared;
    });
    ASSERT_TRUE(left) << left.error().message;
    // Both monitors are 960x1080, so the second capture fits the existing copy and the id stays
    // the same.
    EXPECT_EQ(second.id, first.id) << prepared;
    EXPECT_EQ(pixel(left->pixels, 960, 959, 1079), kRed) << prepared;

    // A monitor over the whole screen: a larger copy, read back right.
    painter_.delete_monitor("RIGHT");
    // LEFT keeps index 0, so the new monitor takes index 1.
    painter_.add_monitor({"WHOLE", 0, 0, 1920, 1080});
    platform::ServerFrame whole;
    auto all = p.capture_monitor_held(1, [&](const platform::ServerFrame& f) { whole = f; });
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(whole.width, 1920u);
    EXPECT_EQ(server_pixel(whole.id, 0, 0), 0xff0000ul) << prepared;
    // The far corner lies in the yellow half, beyond the width of the earlier 960-pixel copy, so
    // it shows that the copy really grew.
    EXPECT_EQ(server_pixel(whole.id, 1919, 1079), 0xffff00ul) << prepared;
    EXPECT_EQ(pixel(all->pixels, 1920, 1919, 1079), (std::array<std::uint8_t, 4>{0xff, 0xff, 0x00, 0xff}));
    EXPECT_EQ(g_server_copy_errors, 0) << prepared;

    // Puts back the monitors and colours that the next pass of the loop expects. The new windows
    // cover the yellow one.
    painter_.delete_monitor("WHOLE");
    painter_.add_monitor({"RIGHT", 960, 0, 960, 1080});
    painter_.fill(960, 0, 960, 1080, 0x1020f0);
    painter_.fill(1000, 200, 10, 10, 0x00c030);
  }
  // The handler belongs to the whole process, so leaving it in place would affect later tests.
  XSetErrorHandler(before);
}

TEST_F(TwoMonitorScreen, StripsJoinWithoutSeamsAndTheSegmentServesTheNextCapture) {
  // A 960-pixel row takes 3840 bytes: a 1 MiB strip holds rows 0..272, the next starts at 273.
  painter_.fill(960, 272, 960, 1, 0x00c030);
  // 1048576 / 3840 gives 273 whole rows, so this red line opens the second strip and the green one
  // closes the first.
  painter_.fill(960, 273, 960, 1, 0xff0000);
  X11Platform p(xvfb_.display());
  auto image = p.capture_monitor(1);
  ASSERT_TRUE(image) << image.error().message;
  // Each row around the edge has its own expected colour, so a row lost, repeated or swapped
  // between strips is caught. Checking the first and last column also shows a sideways shift.
  for (auto [y, want] : std::vector<std::pair<std::uint32_t, std::array<std::uint8_t, 4>>>{
           {271, kBlue}, {272, kGreen}, {273, kRed}, {274, kBlue}, {1079, kBlue}}) {
    EXPECT_EQ(pixel(image->pixels, 960, 0, y), want) << y;
    EXPECT_EQ(pixel(image->pixels, 960, 959, y), want) << y;
  }
  // The same connection and segment see the screen as it is now.
  painter_.fill(960, 0, 960, 1080, 0xff0000);
  auto again = p.capture_monitor(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(pixel(again->pixels, 960, 0, 0), kRed);
  EXPECT_EQ(pixel(again->pixels, 960, 959, 1079), kRed);
  // Builds the complete expected image, so the comparison covers the alpha byte of every pixel as
  // well.
  std::vector<std::uint8_t> red(again->pixels.size());
  for (std::size_t i = 0; i < red.size(); i += 4) std::copy(kRed.begin(), kRed.end(), red.begin() + i);
  EXPECT_TRUE(again->pixels == red);
}

TEST_F(TwoMonitorScreen, CursorPicksTheMonitorAndRegionsCutAtItsEdge) {
  X11Platform p(xvfb_.display());
  painter_.move_pointer(1500, 300);
  EXPECT_EQ(p.cursor_position().value().x, 1500);
  EXPECT_EQ(p.monitor_under_cursor().value(), 1u);
  // Column 959 is the last of LEFT; 960 already belongs to RIGHT.
  painter_.move_pointer(959, 0);
  EXPECT_EQ(p.monitor_under_cursor().value(), 0u);

  // Desktop columns 940 to 1039 are asked for and those from 960 on are kept, which leaves 80.
  auto region = p.capture_region(1, 940, 195, 100, 20);  // starts 20 px left of the monitor
  ASSERT_TRUE(region);
  EXPECT_EQ(region->width, 80u);
  EXPECT_EQ(region->height, 20u);
  EXPECT_EQ(pixel(region->pixels, 80, 0, 0), kBlue);
  // Desktop (1000, 200) lies 40 columns from the monitor's edge and 5 rows below the region's top
  // at 195.
  EXPECT_EQ(pixel(region->pixels, 80, 40, 5), kGreen);
}

// Collects what a capture streams, noting the size of every piece it commits.
struct CollectingSink final : platform::RowSink {
  // Set by begin, which has to come first because next_rows uses width to size its rows.
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<std::uint32_t> pieces;
  void begin(std::uint32_t w, std::uint32_t h) override {
    width = w;
    height = h;
    // Room for the whole frame is taken at once, so the buffer does not move as pieces are added.
    rgba.reserve(std::size_t{w} * h * 4);
  }
  // Appends count rows and returns where they start, for the caller to fill. The size grows here
  // and not in commit_rows, which just records the piece.
  std::uint8_t* next_rows(std::uint32_t count) override {
    const std::size_t at = rgba.size();
    rgba.resize(at + std::size_t{count} * width * 4);
    return rgba.data() + at;
  }
  void commit_rows(std::uint32_t count) override { pieces.push_back(count); }
};

TEST_F(TwoMonitorScreen, StreamedRegionsMatchTheCroppedWholeCaptureOnBothPaths) {
  painter_.fill(960, 272, 960, 1, 0x00c030);  // a strip edge of the RIGHT monitor, as above
  for (bool shm : {true, false}) {
    X11Platform p(xvfb_.display());
    p.set_use_shm(shm);
    // The rectangles are in desktop coordinates. A whole 960x1080 frame needs four strips of at
    // most 273 rows (273, 273, 273 and 261), which is why more than three pieces are expected.
    for (auto r : std::vector<platform::Rect>{{940, 195, 100, 20},     // crosses the monitor's left edge
                                              {960, 0, 960, 1080},     // the whole monitor
                                              {1000, 100, 500, 900},   // inside, over strip edges
                                              {1900, 1070, 500, 500},  // cut at the right and bottom
                                              {0, 0, 10, 10}}) {       // misses it
      CollectingSink sink;
      ASSERT_TRUE(p.capture_into(1, r, sink)) << shm;
      // The cropped capture is the reference: the stream must match it in size and in every byte,
      // even for the region that misses the monitor.
      auto cropped = p.capture_region(1, r.x, r.y, r.width, r.height);
      ASSERT_TRUE(cropped);
      EXPECT_EQ(sink.width, cropped->width) << shm << " " << r.x;
      EXPECT_EQ(sink.height, cropped->height) << shm << " " << r.x;
      EXPECT_TRUE(sink.rgba == cropped->pixels) << shm << " " << r.x;
      // A frame comes in strips of about 1 MiB, never whole.
      if (sink.height == 1080) EXPECT_GT(sink.pieces.size(), 3u) << shm;
    }
    CollectingSink sink;
    EXPECT_EQ(p.capture_into(2, std::nullopt, sink).error().message, "monitor index 2 out of range (have 2)");
  }
}

TEST_F(TwoMonitorScreen, XErrorsBecomeErrorValues) {
  // A monitor reaching past the screen makes the server refuse the image request (BadMatch):
  // the error comes back as a value and the process goes on.
  painter_.delete_monitor("RIGHT");
  // This one spans columns 1500 to 2459 on a screen 1920 wide.
  painter_.add_monitor({"WIDE", 1500, 0, 960, 1080});
  X11Platform p(xvfb_.display());
  auto monitors = p.list_monitors();
  ASSERT_EQ(monitors.value().size(), 2u);
  ASSERT_EQ((*monitors)[1].name, "WIDE");
  auto image = p.capture_monitor(1);
  ASSERT_FALSE(image);
  // Just the start is compared, leaving the details after "X error" free.
  EXPECT_TRUE(image.error().message.starts_with("failed to capture monitor 1: X error")) << image.error().message;
  EXPECT_TRUE(p.capture_monitor(0));  // the connection still works
  EXPECT_EQ(p.capture_monitor(5).error().message, "monitor index 5 out of range (have 2)");
}

int g_other_errors = 0;
int count_other_error(Display*, XErrorEvent*) {
  ++g_other_errors;
  return 0;
}

TEST_F(TwoMonitorScreen, ErrorsOfOtherConnectionsGoToTheHandlerInstalledBefore) {
  XErrorHandler before = XSetErrorHandler(count_other_error);
  X11Platform p(xvfb_.display());
  ASSERT_TRUE(p.capture_monitor(0));  // our handler is in place now
  // Reset after the capture, so the count covers just the error provoked below.
  g_other_errors = 0;
  XDestroyWindow(painter_.display(), 0x7ffffff);  // BadWindow on the painter's own connection
  // Xlib queues the request; XSync sends it and waits for the server, so the error has been
  // handled before the count is read.
  XSync(painter_.display(), False);
  EXPECT_EQ(g_other_errors, 1);
  XSetErrorHandler(before);
}

// The exit status of one program run, with its standard output and standard error kept apart.
struct Run {
  int status;
  std::string out;
  std::string err;
};

// Runs the program in dir through the shell, so relative output names land there. Standard output
// comes through the pipe and standard error through a file, which keeps them separate. An empty
// display removes DISPLAY from the environment altogether.
Run run_tessivar(const std::string& display, const std::string& args, const std::filesystem::path& dir,
                 const std::string& extra_env = "") {
  const auto err_file = dir / "stderr.txt";
  // args is left unquoted so that the shell splits it into separate words.
  std::string cmd = "cd '" + dir.string() + "' && " + (display.empty() ? "env -u DISPLAY" : "DISPLAY=" + display) +
                    " " + extra_env + " " TESSIVAR_EXE " " + args + " 2>'" + err_file.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Called after the output has been read to its end, so the program cannot block on a full pipe
  // while it is waited for.
  int status = pclose(pipe);
  std::ifstream f(err_file);
  std::string err((std::istreambuf_iterator<char>(f)), {});
  return {WEXITSTATUS(status), out, err};
}

// Starts a desktop run, waits (bounded) until its server listens, then interrupts it as Ctrl+C would.
Run run_until_listening(const std::string& display, const std::string& args, const std::filesystem::path& dir,
                        const std::string& extra_env) {
  const auto out_file = dir / "stdout.txt";
  const auto err_file = dir / "stderr.txt";
  // The program runs in the background with its output in files, so grep can search it meanwhile.
  // Up to 300 polls, 0.1 s apart, give it about 30 seconds, and the loop ends early if the process
  // dies. The closing wait passes on its exit status.
  std::string cmd = "cd '" + dir.string() + "' && DISPLAY=" + display + " " + extra_env + " " TESSIVAR_EXE " " +
                    args + " >'" + out_file.string() + "' 2>'" + err_file.string() +
                    "' & pid=$!; for i in $(seq 300); do grep -q 'tessivar listening on' '" + out_file.string() +
                    "' && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done; kill -INT $pid 2>/dev/null; "
                    "wait $pid";
  int status = std::system(cmd.c_str());
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  return {WEXITSTATUS(status), slurp(out_file), slurp(err_file)};
}

// A decoding error is recorded as a test failure and gives a default image, so the calling test
// carries on.
imaging::DecodedImage load(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  auto d = imaging::decode_png(bytes);
  EXPECT_TRUE(d) << p;
  return d.value_or(imaging::DecodedImage{});
}

// Adds a scratch folder to the two-monitor screen. The process id in its name keeps parallel test
// processes apart, and the folder is emptied before use as well as removed after.
class SnapCommand : public TwoMonitorScreen {
 protected:
  SnapCommand() {
    dir_ = std::filesystem::temp_directory_path() / ("tessivar-snap-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~SnapCommand() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SnapCommand, WritesTheChosenMonitorToANewFolder) {
  auto r = run_tessivar(xvfb_.display(), "--snap --screen 1 -o shots/new/right.png", dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output holds the path alone, exactly as given; the monitor count goes to standard
  // error.
  EXPECT_EQ(r.out, "shots/new/right.png\n");
  EXPECT_NE(r.err.find("found 2 monitor(s)"), std::string::npos);
  auto image = load(dir_ / "shots/new/right.png");
  ASSERT_EQ(image.width, 960u);
  EXPECT_EQ(pixel(image.rgba, 960, 0, 0), kBlue);
  // (45, 205) lies inside the green square, which covers 40 to 49 across and 200 to 209 down.
  EXPECT_EQ(pixel(image.rgba, 960, 45, 205), kGreen);
}

TEST_F(SnapCommand, RegionAndDefaultNameAndCursorMonitor) {
  painter_.move_pointer(100, 100);  // on LEFT
  // With no screen given, the pointer selects LEFT. Columns 950 to 969 are asked for and cut at
  // 960, which leaves 10.
  auto r = run_tessivar(xvfb_.display(), "--screenshot -x 950 -w 20 -h 10", dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("tessivar-snap-") && r.out.ends_with(".png\n")) << r.out;
  // Drops the newline after the printed name to get the file name.
  auto image = load(dir_ / r.out.substr(0, r.out.size() - 1));
  EXPECT_EQ(image.width, 10u);  // LEFT ends at 960
  EXPECT_EQ(image.height, 10u);
  EXPECT_EQ(pixel(image.rgba, 10, 9, 9), kRed);
}

TEST_F(SnapCommand, FailuresPrintErrorAndExitOne) {
  auto out_of_range = run_tessivar(xvfb_.display(), "--snap --screen 2 -o x.png", dir_);
  EXPECT_EQ(out_of_range.status, 1);
  EXPECT_EQ(out_of_range.out, "");
  // Other text may come before the error, so just the end is compared. The status is 1, where bad
  // arguments give 2.
  EXPECT_TRUE(out_of_range.err.ends_with("Error: -screen 2 out of range — only 2 monitor(s) detected (0..1)\n"))
      << out_of_range.err;
  auto no_display = run_tessivar("", "--snap -o y.png", dir_);
  EXPECT_EQ(no_display.status, 1);
  EXPECT_TRUE(no_display.err.starts_with("Error: failed to enumerate monitors: ")) << no_display.err;
  // A failed run leaves no picture behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "y.png"));
}

}  // namespace
}  // namespace tessivar

namespace tessivar {
namespace {

// The desktop run up to its database: data directory, monitor probe, database open, bootstrap.
// (--capture keeps it from asking a running instance on the fixed port to stop.)
TEST_F(SnapCommand, DesktopStartOpensBootstrapsAndServesUntilInterrupted) {
  // A program already serving the fixed port (the developer's own) would be asked to capture.
  try {
    // Connecting succeeds only if something already listens on the port, and then the test is
    // skipped. An exception here means the port is free.
    test_http::Connection taken(9500);
    GTEST_SKIP() << "127.0.0.1:9500 is in use by another program";
  } catch (const std::runtime_error&) {
  }
  const auto data = dir_ / "data" / "tessivar";
  // NO_COLOR asks for plain output, as colour codes could split the phrases searched for below.
  const std::string env = "TESSIVAR_DATA_DIR='" + data.string() + "' NO_COLOR=1";
  auto first = run_until_listening(xvfb_.display(), "--capture", dir_, env);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("state database opened: " + (data / "tessivar.ymradb").string()), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("session index config updated"), std::string::npos);
  EXPECT_NE(first.out.find("built-in plugin installed: internal/org.ymra.tessivar.file"), std::string::npos);
  EXPECT_NE(first.out.find("tessivar listening on 127.0.0.1:9500"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(data / "tessivar.ymradb"));
  // The program creates this folder itself, so owner-only access shows the mode it chose.
  EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  // The same data folder again: the second start finds the database of the first and reports its
  // config unchanged.
  auto second = run_until_listening(xvfb_.display(), "--capture", dir_, env);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("session index config unchanged"), std::string::npos) << second.out;
}

}  // namespace
}  // namespace tessivar
