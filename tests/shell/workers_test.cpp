// The shell's workers and capture sequence against a recording shell and a drawn platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/app/capture.h"
#include "src/imaging/image_encoding.h"
#include "src/platform/fake_platform.h"
#include "src/shell/autostart.h"
#include "src/shell/hotkey.h"
#include "src/shell/workers.h"
#include "support/folder_sync_probe.h"
#include "tests/shell/fake_shell.h"
#include "ymradb/util/log.h"

namespace tessivar::shell {
namespace {

using testing::FakeShell;
using Strings = std::vector<std::string>;

// LEFT is 4x3 at the origin and RIGHT is 2x2 starting at x=4, so the cursor at (5,1) is in RIGHT's
// last column. Each pixel is painted as {monitor index, column, 0, 255}, which lets a test tell
// from the bytes alone which monitor was captured and in what order its pixels came.
platform::SharedPlatform two_monitors() {
  auto p = std::make_unique<platform::FakePlatform>(
      std::vector<platform::MonitorInfo>{{"LEFT", 0, 0, 0, 4, 3}, {"RIGHT", 1, 4, 0, 2, 2}},
      [](std::size_t i, std::uint32_t x, std::uint32_t) { return std::array<std::uint8_t, 4>{std::uint8_t(i), std::uint8_t(x), 0, 255}; });
  p->set_cursor(platform::CursorPosition{5, 1});  // on RIGHT
  return platform::make_shared_platform(std::move(p));
}

// Holds only for a platform built on FakePlatform, as two_monitors() does; with a HeldPlatform or
// GatedPlatform inside, the cast would be undefined behaviour.
platform::FakePlatform& fake(const platform::SharedPlatform& p) {
  return static_cast<platform::FakePlatform&>(*p->platform);
}

server::SharedPixels pixels(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Each call builds a new app state and, by default, a new platform, so the slots, flags and
// capture counts of one test do not reach another.
ShellHandles handles(platform::SharedPlatform p = two_monitors()) {
  auto state = server::make_app_state({}).value();
  return make_shell_handles(state, std::move(p), "http://127.0.0.1:1");
}

// Waits (bounded) for the encode thread to land its PNG.
bool png_lands(server::LatestCaptureSlot& slot, std::uint64_t id) {
  // Up to 500 looks, 5 ms apart, give the encoder at least 2.5 seconds. The lock is released
  // before each sleep, since the encode thread needs it to store the PNG.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(slot.mutex);
      if (slot.value && slot.value->capture_id == id && slot.value->png) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Pins the full order of calls for a capture whose pixels come back at once, then the stored
// frame, the log and the PNG that follows from another thread.
TEST(OverlayCapture, CapturesTheMonitorUnderTheCursorLaysTheOverlayOverItAndRunsBothHooks) {
  ymradb::log::Capture logs;
  FakeShell shell;
  auto h = handles();
  // The toggle is on, but the fake reports the overlay as not visible, so this press goes on to
  // capture.
  overlay_capture(shell, h.platform, h.latest_capture, h.overlay_focus_requested, /*hide_if_visible=*/true);

  // The page hears of the capture before the window maps, ahead of any input on it.
  EXPECT_EQ(shell.calls(), (Strings{"overlay:fullscreen(false)", "overlay:position(4,0)", "overlay:size(2,2)",
                                    "overlay:backdrop(2x2)", "overlay:eval(" + std::string(kOverlayShownScript) + ")",
                                    "overlay:always_on_top(true)", "overlay:show", "overlay:fullscreen(true)",
                                    "overlay:focus", "overlay:focus",
                                    "overlay:eval(" + std::string(kCaptureReadyScript) + ")"}));
  std::uint64_t id = 0;
  {
    // The scope ends before png_lands() is called, which locks the same mutex; holding it across
    // that call would deadlock.
    std::lock_guard l(h.latest_capture->mutex);
    ASSERT_TRUE(h.latest_capture->value);
    id = h.latest_capture->value->capture_id;
    EXPECT_EQ(h.latest_capture->value->width, 2u);
    EXPECT_EQ(h.latest_capture->value->height, 2u);
    // Two rows of RIGHT, index 1: columns 0 and 1 give {1,0,0,255} and {1,1,0,255}, then the same
    // again, 16 bytes in all.
    EXPECT_EQ(*h.latest_capture->value->rgba, (std::vector<std::uint8_t>{1, 0, 0, 255, 1, 1, 0, 255, 1, 0, 0, 255, 1, 1, 0, 255}));
  }
  // A wait of zero milliseconds does not block: it reports whether a request is pending and takes
  // it.
  EXPECT_TRUE(h.overlay_focus_requested->wait_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(logs.contains("capturing monitor 1", "tessivar"));
  EXPECT_TRUE(logs.contains("screenshot raw frame ready (id=" + std::to_string(id) + ", 16 bytes; raw="));
  ASSERT_TRUE(png_lands(*h.latest_capture, id));
  std::lock_guard l(h.latest_capture->mutex);
  auto decoded = imaging::decode_png(*h.latest_capture->value->png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, *h.latest_capture->value->rgba);
}

// Red goes to bits 16 to 23, green to bits 8 to 15 and blue to the lowest byte, so the pixel (1,
// 1, 0) becomes 0x010100.
TEST(OverlayCapture, TheBackdropIsTheCaptureInTheXServersWordOrder) {
  FakeShell shell;
  auto h = handles();
  overlay_capture(shell, h.platform, h.latest_capture, h.overlay_focus_requested, false);
  auto b = shell.last_backdrop();
  ASSERT_TRUE(b);
  std::lock_guard l(h.latest_capture->mutex);
  EXPECT_EQ(b->capture_id, h.latest_capture->value->capture_id);
  EXPECT_EQ(b->width, 2u);
  EXPECT_EQ(b->height, 2u);
  // RIGHT paints (1, x, 0) at column x.
  EXPECT_EQ(b->pixels, (std::vector<std::uint32_t>{0x010000, 0x010100, 0x010000, 0x010100}));

  // Each channel lands in its own byte of the word, whatever the alpha.
  const std::vector<std::uint8_t> rgba{0x12, 0x34, 0x56, 0x78, 0xff, 0x00, 0x80, 0x00};
  // Two pixels with alpha 0x78 and 0x00: the words come out as 0x123456 and 0xff0080, so alpha is
  // neither stored nor multiplied in.
  EXPECT_EQ(make_backdrop(3, 2, 1, rgba, {})->pixels, (std::vector<std::uint32_t>{0x123456, 0xff0080}));
}

// A platform whose captures the server holds first (as X does): the fake's frames, announced
// through `held` as the pixmap 0x77 before they are returned; `then` runs right after.
class HeldPlatform final : public platform::Platform {
 public:
  HeldPlatform(platform::SharedPlatform inner, std::function<void()> then) : inner_(std::move(inner)), then_(std::move(then)) {}
  platform::Result<std::vector<platform::MonitorInfo>> list_monitors() override { return inner_->platform->list_monitors(); }
  platform::Result<platform::CaptureImage> capture_monitor(std::size_t i) override { return inner_->platform->capture_monitor(i); }
  platform::Result<platform::CursorPosition> cursor_position() override { return inner_->platform->cursor_position(); }
  platform::Result<platform::CaptureImage> capture_monitor_held(
      std::size_t i, const std::function<void(const platform::ServerFrame&)>& held) override {
    // The frame is fetched first because the announcement needs its width and height; when the
    // capture fails, nothing is announced.
    auto image = capture_monitor(i);
    if (image) held(platform::ServerFrame{0x77, image->width, image->height});
    // Runs after the announcement and before the pixels are returned, so it sees what the
    // announcement set off and nothing that depends on the pixels. It runs after a failed capture
    // as well.
    then_();
    return image;
  }

 private:
  platform::SharedPlatform inner_;
  std::function<void()> then_;
};

// Looks at the shell twice: once from inside the platform call, while the pixels are still to be
// returned, and once after the whole capture.
TEST(OverlayCapture, AHeldCaptureShowsTheOverlayBeforeItsPixelsAreInAndTheHooksComeAfter) {
  FakeShell shell;
  auto h = handles();
  Strings at_held;
  bool slot_empty_at_held = false;
  // The callback runs on this thread, inside overlay_capture below. It takes the slot's lock, so
  // it would deadlock if the capture code held that lock while asking the platform for pixels.
  auto held = platform::make_shared_platform(std::make_unique<HeldPlatform>(two_monitors(), [&] {
    at_held = shell.calls();
    std::lock_guard l(h.latest_capture->mutex);
    slot_empty_at_held = !h.latest_capture->value.has_value();
  }));
  overlay_capture(shell, held, h.latest_capture, h.overlay_focus_requested, false);

  const Strings shown{"overlay:fullscreen(false)", "overlay:position(4,0)", "overlay:size(2,2)", "overlay:backdrop(2x2)",
                      "overlay:eval(" + std::string(kOverlayShownScript) + ")", "overlay:always_on_top(true)",
                      "overlay:show", "overlay:fullscreen(true)", "overlay:focus"};
  EXPECT_EQ(at_held, shown);
  EXPECT_TRUE(slot_empty_at_held) << "shown while the pixels were still on their way";
  Strings all = shown;
  // Only the second focus and the capture-ready script are left for after the pixels; the nine
  // earlier calls are not repeated.
  for (auto c : {std::string("overlay:focus"), "overlay:eval(" + std::string(kCaptureReadyScript) + ")"}) all.push_back(c);
  EXPECT_EQ(shell.calls(), all) << "the capture hook once the pixels are in";
  auto b = shell.last_backdrop();
  ASSERT_TRUE(b);
  // The backdrop names the server's own frame instead of carrying words of its own, which is why
  // its pixel list is empty.
  EXPECT_EQ(b->server_copy, 0x77u);
  EXPECT_TRUE(b->pixels.empty());
  std::lock_guard l(h.latest_capture->mutex);
  ASSERT_TRUE(h.latest_capture->value);
  // The id is already chosen when the frame is announced, and the pixels stored later go under the
  // same one.
  EXPECT_EQ(b->capture_id, h.latest_capture->value->capture_id);
  EXPECT_EQ(h.latest_capture->value->rgba->size(), 16u);
}

// With the toggle on and a visible overlay, the press ends at the hide: no monitor is captured.
TEST(OverlayCapture, TheShortcutOnlyHidesAVisibleOverlay) {
  ymradb::log::Capture logs;
  FakeShell shell;
  shell.overlay_visible = true;
  auto h = handles();
  overlay_capture(shell, h.platform, h.latest_capture, h.overlay_focus_requested, true);
  EXPECT_EQ(shell.calls(), (Strings{"overlay:fullscreen(false)", "overlay:hide"}));
  EXPECT_TRUE(logs.contains("overlay hidden"));
  EXPECT_EQ(fake(h.platform).captures(), 0);
  // An API request (no toggle) captures over the visible overlay.
  shell.clear();
  // The overlay still counts as visible; only the last argument differs, and the capture count
  // goes from 0 to 1.
  overlay_capture(shell, h.platform, h.latest_capture, h.overlay_focus_requested, false);
  EXPECT_EQ(fake(h.platform).captures(), 1);
}

// The slot starts with capture 77, which must survive. One enumeration error breaks both steps
// that need the monitor list, so the geometry warning and the capture failure are both logged.
TEST(OverlayCapture, AFailedCaptureHidesTheOverlayAndKeepsThePreviousCapture) {
  ymradb::log::Capture logs;
  FakeShell shell;
  auto h = handles();
  h.latest_capture->value = server::LatestCapture{pixels({9, 9, 9, 9}), 77, 1, 1, std::vector<std::uint8_t>{1}};
  fake(h.platform).set_enumeration_error("gone");
  overlay_capture(shell, h.platform, h.latest_capture, h.overlay_focus_requested, false);
  EXPECT_EQ(shell.calls(), (Strings{"overlay:hide"}));
  EXPECT_TRUE(logs.contains("no monitor bounds available — overlay will use last-known geometry"));
  EXPECT_TRUE(logs.contains("failed to capture screen: failed to enumerate monitors: gone"));
  EXPECT_EQ(h.latest_capture->value->capture_id, 77u);

  // With no overlay window there is nothing to lay out or hide, and the missing window is logged.
  shell.overlay = false;
  overlay_capture(shell, h.platform, h.latest_capture, h.overlay_focus_requested, false);
  EXPECT_TRUE(logs.contains("overlay window not found"));
}

// The slot holds capture 5 while the encoder is told it works on capture 4, as happens when a
// newer capture lands during the encoding. The ids differ, so the PNG is not stored.
TEST(EncodeThread, APngOfAReplacedCaptureIsDroppedButStillLogged) {
  ymradb::log::Capture logs;
  auto slot = std::make_shared<server::LatestCaptureSlot>();
  slot->value = server::LatestCapture{pixels({0, 0, 0, 255}), 5, 1, 1, std::nullopt};
  encode_capture_png(pixels({0, 0, 0, 255}), slot, 4, 1, 1);  // stale id
  EXPECT_FALSE(slot->value->png);
  EXPECT_TRUE(logs.contains("screenshot PNG encoded async (id=4, "));
  // With the matching id the same call fills the slot. It runs on this thread, so no waiting is
  // needed before the check.
  encode_capture_png(slot->value->rgba, slot, 5, 1, 1);
  EXPECT_TRUE(slot->value->png);
}

// The pending flag is cleared by the pass that reads it, so the second pass shows no toast. The
// tray entry follows the same flag: on after the first pass, off after the second.
TEST(Workers, HidePassTakesTheRestorePromptOnceEvenWithoutAWindow) {
  ymradb::log::Capture logs;
  FakeShell shell;
  auto h = handles();
  int toasts = 0;
  std::function<void()> toast = [&] { ++toasts; };
  h.restore_prompt_pending->store(true);
  overlay_hide_pass(shell, h, toast);
  overlay_hide_pass(shell, h, toast);
  EXPECT_EQ(toasts, 1);
  EXPECT_EQ(shell.calls(), (Strings{"overlay:fullscreen(false)", "overlay:hide", "tray:restore(on)",
                                    "overlay:fullscreen(false)", "overlay:hide", "tray:restore(off)"}));
  // Without a window the pass posts nothing, not even the tray change, yet it still takes the flag
  // and shows the toast.
  shell.overlay = false;
  shell.clear();
  h.restore_prompt_pending->store(true);
  overlay_hide_pass(shell, h, toast);
  EXPECT_EQ(toasts, 2);
  EXPECT_TRUE(shell.calls().empty());
}

// The signal holds at most one pending request, so two notifications before a wait count as one.
// The loop drains it the way a worker would, except that it stops when nothing is waiting.
TEST(Workers, TwoHidesBeforeTheWorkerWakesGiveOnePass) {
  FakeShell shell;
  auto h = handles();
  h.restore_prompt_pending->store(true);
  h.overlay_hide_requested->notify();
  h.overlay_hide_requested->notify();
  int passes = 0, toasts = 0;
  while (h.overlay_hide_requested->wait_for(std::chrono::milliseconds(0))) {
    overlay_hide_pass(shell, h, [&] { ++toasts; });
    ++passes;
  }
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(toasts, 1);
}

// The mark-up of an overlay closed with it stays in its page: the tray offers it back until the next
// capture takes the page's place, and the page itself asks for it back after a submit that failed.
TEST(Workers, AnOverlayClosedWithItsMarkUpIsKeptAndBroughtBack) {
  ymradb::log::Capture logs;
  FakeShell shell;
  auto h = handles();
  // An empty function: the pass has to check it before the call, since the prompt is pending below
  // and calling it would throw.
  const std::function<void()> no_toast;
  const Strings restored{"overlay:always_on_top(true)", "overlay:show", "overlay:fullscreen(true)", "overlay:focus",
                         "overlay:eval(" + std::string(kRestoreFocusScript) + ")"};
  h.restore_prompt_pending->store(true);
  overlay_hide_pass(shell, h, no_toast);
  EXPECT_TRUE(h.kept->kept.load());

  shell.clear();
  // Restoring uses up the kept state and turns the tray entry off, so the same click a few lines
  // below finds nothing and posts nothing.
  tray_menu_item(shell, "restore", [] {}, &h);
  auto with_tray = restored;
  with_tray.push_back("tray:restore(off)");
  EXPECT_EQ(shell.calls(), with_tray);
  EXPECT_TRUE(logs.contains("tray: restore last capture requested"));
  EXPECT_TRUE(h.overlay_focus_requested->wait_for(std::chrono::milliseconds(0)));
  shell.clear();
  tray_menu_item(shell, "restore", [] {}, &h);
  EXPECT_TRUE(shell.calls().empty()) << "nothing kept any more";
  EXPECT_TRUE(logs.contains("tray: no closed capture to restore"));

  // The page's request comes after the hide it asked for first; one pass serves both, in order.
  EXPECT_FALSE(worker_page_command(h, kOverlay, "get_pointer_state"));
  using Answer = std::optional<std::expected<std::string, std::string>>;
  // Three answers are possible: no value for a command this function does not handle, an error for
  // the wrong window, and the text "null" for a request it accepted.
  EXPECT_EQ(worker_page_command(h, kMain, "overlay_restore"),
            Answer(std::unexpected("command overlay_restore is for the overlay window")));
  // The refused command must not wake the hide worker; the accepted one below does, as restore
  // requests travel on the hide signal.
  EXPECT_FALSE(h.overlay_hide_requested->wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(worker_page_command(h, kOverlay, "overlay_restore"), Answer("null"));
  ASSERT_TRUE(h.overlay_hide_requested->wait_for(std::chrono::milliseconds(0)));
  shell.clear();
  overlay_hide_pass(shell, h, no_toast);
  // Only a restore was asked for here, so the pass posts no hide before it, and no tray line
  // either.
  EXPECT_EQ(shell.calls(), restored);
  EXPECT_TRUE(logs.contains("overlay restored for its page"));

  // A new capture replaces what the page kept.
  h.restore_prompt_pending->store(true);
  overlay_hide_pass(shell, h, no_toast);
  shell.clear();
  // The kept state is passed as the last argument so that the capture can clear it; turning the
  // tray entry off is the final call of the sequence.
  overlay_capture(shell, h.platform, h.latest_capture, h.overlay_focus_requested, false, {}, h.kept);
  EXPECT_EQ(shell.calls().back(), "tray:restore(off)");
  EXPECT_FALSE(h.kept->kept.load());
}

// A platform whose captures wait until the test opens the gate; `entered` is set on the way in.
class GatedPlatform final : public platform::Platform {
 public:
  // The gate is a shared future so that every capture can wait on it; once opened it stays open,
  // and later captures pass straight through.
  GatedPlatform(platform::SharedPlatform inner, std::shared_future<void> gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}
  platform::Result<std::vector<platform::MonitorInfo>> list_monitors() override { return inner_->platform->list_monitors(); }
  platform::Result<platform::CaptureImage> capture_monitor(std::size_t i) override {
    // Set before the wait, so a test that sees it knows that the capture has started and cannot
    // return before the gate opens.
    entered = true;
    gate_.wait();
    return inner_->platform->capture_monitor(i);
  }
  platform::Result<platform::CursorPosition> cursor_position() override { return inner_->platform->cursor_position(); }
  std::atomic<bool> entered{false};

 private:
  platform::SharedPlatform inner_;
  std::shared_future<void> gate_;
};

// Polls for about five seconds at most, then asks once more, so the result reflects the state at
// the end and not the last look before a sleep.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// Two presses a few milliseconds apart: the second comes while the first one's capture is still on
// its way to the screen, and hides the overlay; nothing of the first capture may show it again.
TEST(ShortcutPresses, TheLaterPressWins) {
  ymradb::log::Capture logs;
  auto shell = std::make_shared<FakeShell>();
  std::promise<void> open;
  auto gated = std::make_unique<GatedPlatform>(two_monitors(), open.get_future().share());
  // Taken before the pointer is moved away. The object itself does not move, and the reference
  // stays good as long as the platform in `h` lives.
  auto& gate = *gated;
  auto h = handles(platform::make_shared_platform(std::move(gated)));
  const auto key = parse_hotkey("Ctrl+Backquote").value();
  on_hotkey_pressed(shell, h, key);
  // Without this wait the second press could arrive before the first capture had started, and the
  // test would not cover the overlap it is about.
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  on_hotkey_pressed(shell, h, key);
  // The second press has already returned, so whatever the first capture posts from here on comes
  // from an outdated press.
  open.set_value();
  // The capture-ready script is the last thing a capture posts, so seeing its dropped line at the
  // end means the list is complete.
  const std::string ready = "overlay:eval(" + std::string(kCaptureReadyScript) + ") dropped";
  ASSERT_TRUE(eventually([&] { auto c = shell->calls(); return !c.empty() && c.back() == ready; })) << ::testing::PrintToString(shell->calls());

  auto calls = shell->calls();
  const auto hide = std::find(calls.begin(), calls.end(), "overlay:hide");
  ASSERT_NE(hide, calls.end());
  for (auto it = hide + 1; it != calls.end(); ++it) EXPECT_TRUE(it->ends_with(" dropped")) << *it;
  // Compares whole lines, so "overlay:show dropped" does not count as a show.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "overlay:show"), 0);
  EXPECT_EQ(logs.find("overlay hidden").size(), 1u);

  // Once that capture has settled, the next press captures again.
  ASSERT_TRUE(eventually([&] { return h.presses->pending.load() == 0; }));
  // Cleared only once no press is pending, or late lines from the first capture could mix with
  // those of the next one.
  shell->clear();
  on_hotkey_pressed(shell, h, key);
  const std::string shown = "overlay:eval(" + std::string(kCaptureReadyScript) + ")";
  ASSERT_TRUE(eventually([&] { auto c = shell->calls(); return !c.empty() && c.back() == shown; })) << ::testing::PrintToString(shell->calls());
  calls = shell->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "overlay:show"), 1);
  // And a press on the shown overlay hides it; the tray can bring that capture back.
  shell->overlay_visible = true;
  // The fake does not follow show and hide, which is why visibility was set by hand just above.
  // The press then hides on the calling thread, so the calls can be compared at once, without
  // polling.
  shell->clear();
  on_hotkey_pressed(shell, h, key);
  EXPECT_EQ(shell->calls(), (Strings{"overlay:fullscreen(false)", "overlay:hide", "tray:restore(on)"}));
}

// The overlay is up but its capture's pixels are still coming when Escape (or the API) hides it:
// that hide took the capture away, so the next press captures again instead of hiding nothing.
TEST(ShortcutPresses, APressAfterTheOverlayWasClosedCapturesAgain) {
  ymradb::log::Capture logs;
  auto shell = std::make_shared<FakeShell>();
  // `shown` tells the test that the first capture has reached the screen; `open` lets that capture
  // go on to return its pixels.
  std::promise<void> open, shown;
  auto gate = open.get_future().share();
  auto h = handles(platform::make_shared_platform(std::make_unique<HeldPlatform>(two_monitors(), [&, gate] {
    // Only the first capture stops here. By the second one the log holds two such lines, so it
    // neither waits nor sets `shown` again, which would throw.
    if (logs.find("capturing monitor").size() == 1) {
      shown.set_value();
      gate.wait();
    }
  })));
  const auto key = parse_hotkey("Ctrl+Backquote").value();
  on_hotkey_pressed(shell, h, key);
  ASSERT_EQ(shown.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Stands for the close by Escape or the API. No prompt is pending, so the empty toast is not
  // needed.
  overlay_hide_pass(*shell, h, {});
  // The first capture's show is already recorded at this point; clearing it leaves only a show
  // from the second press for the count at the end.
  shell->clear();
  on_hotkey_pressed(shell, h, key);
  open.set_value();

  // Two such lines prove that the second press started a capture of its own.
  ASSERT_TRUE(eventually([&] { return logs.find("capturing monitor").size() == 2; })) << ::testing::PrintToString(shell->calls());
  const auto records = logs.records();
  // Covers the whole log and compares the full message, so neither press may have taken the path
  // that only hides the overlay.
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.message == "overlay hidden"; }), 0)
      << "the second press took for a press on a shown overlay";
  // The second capture runs on its own thread; its show is sure to be recorded only when no press
  // is pending.
  ASSERT_TRUE(eventually([&] { return h.presses->pending.load() == 0; }));
  const auto calls = shell->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "overlay:show"), 1) << ::testing::PrintToString(calls);
}

TEST(Workers, ClientShowAndHideAndTheEditHandshake) {
  ymradb::log::Capture logs;
  FakeShell shell;
  auto h = handles();
  client_show_pass(shell);
  client_hide_pass(shell);
  EXPECT_EQ(shell.calls(), (Strings{"main:unminimize", "main:show", "main:focus", "main:hide"}));
  EXPECT_TRUE(logs.contains("client window surfaced via API"));
  EXPECT_TRUE(logs.contains("client window hidden via API"));

  shell.clear();
  // The handshake places the overlay on the monitor under the cursor, as a capture does, but posts
  // neither script and takes no screenshot.
  edit_handshake_pass(shell, h);
  // A stored session is shown, not the last capture: no backdrop.
  EXPECT_EQ(shell.calls(), (Strings{"overlay:fullscreen(false)", "overlay:position(4,0)", "overlay:size(2,2)",
                                    "overlay:backdrop(none)", "overlay:always_on_top(true)", "overlay:show",
                                    "overlay:fullscreen(true)", "overlay:focus"}));
  EXPECT_TRUE(h.overlay_focus_requested->wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(fake(h.platform).captures(), 0);

  // Without a monitor list the overlay is shown where it is.
  shell.clear();
  // With the list failing, the three geometry calls drop out and the rest stays the same, focus
  // request included.
  fake(h.platform).set_enumeration_error("gone");
  edit_handshake_pass(shell, h);
  EXPECT_EQ(shell.calls(), (Strings{"overlay:backdrop(none)", "overlay:always_on_top(true)", "overlay:show",
                                    "overlay:fullscreen(true)", "overlay:focus"}));
  EXPECT_TRUE(h.overlay_focus_requested->wait_for(std::chrono::milliseconds(0)));

  shell.clear();
  shell.overlay = false;
  edit_handshake_pass(shell, h);
  EXPECT_TRUE(shell.calls().empty());
  EXPECT_TRUE(logs.contains("overlay window not found for edit signal"));
  // With no window to show, no focus is requested either, so nothing stays pending for a page that
  // was not shown.
  EXPECT_FALSE(h.overlay_focus_requested->wait_for(std::chrono::milliseconds(0)));
}

struct HotkeyWorker : ::testing::Test {
  FakeShell shell;
  ShellHandles h = handles();
  // Holds the shortcut the shell has granted, and is empty while none is. It is shared between the
  // start-up step and the later passes, so each pass knows what to release.
  RegisteredHotkey registered = std::make_shared<Guarded<std::optional<Hotkey>>>();
  ymradb::log::Capture logs;
  Strings told;  // "text|reason|still" of each shortcut the user is told does nothing
  HotkeyFailureNotice tell = [this](const std::string& text, const std::string& reason, const std::string& still) {
    told.push_back(text + "|" + reason + "|" + still);
  };

  // Plays a settings change: stores the text, then runs one pass on this thread after the lock is
  // released. Earlier calls are cleared, so calls() shows this pass alone, while `told` keeps
  // growing through the test.
  void change(const std::string& text) {
    {
      std::lock_guard l(h.hotkey_string->mutex);
      h.hotkey_string->value = text;
    }
    shell.clear();
    hotkey_pass(shell, h, registered, tell);
  }
  std::optional<std::string> held() {
    std::lock_guard l(registered->mutex);
    return registered->value ? std::optional(hotkey_text(*registered->value)) : std::nullopt;
  }
};

// Registering the new shortcut first means that a refusal leaves the old one working. Start-up has
// no settings to read here, so it uses Ctrl+Backquote.
TEST_F(HotkeyWorker, RegistersTheNewShortcutBeforeDroppingTheOld) {
  apply_startup_hotkey(shell, h, registered);
  EXPECT_EQ(held(), "control+Backquote");
  change("Ctrl+Shift+S");
  EXPECT_EQ(shell.calls(), (Strings{"register:shift+control+KeyS", "unregister:control+Backquote"}));
  EXPECT_EQ(held(), "shift+control+KeyS");
  EXPECT_TRUE(logs.contains("global hotkey registered: Ctrl+Shift+S"));
  // The shortcut already held is released and grabbed again.
  change("shift+control+KeyS");
  // The order is reversed when old and new are the same shortcut, because the shell refuses to
  // register one that is already held.
  EXPECT_EQ(shell.calls(), (Strings{"unregister:shift+control+KeyS", "register:shift+control+KeyS"}));
  EXPECT_EQ(held(), "shift+control+KeyS");
}

TEST_F(HotkeyWorker, AFailedChangeKeepsTheWorkingShortcut) {
  apply_startup_hotkey(shell, h, registered, tell);
  EXPECT_TRUE(told.empty());
  // Text that does not parse is rejected before the shell is asked, hence no calls at all.
  change("Ctrl+Nope");
  EXPECT_TRUE(shell.calls().empty());
  EXPECT_TRUE(logs.contains("ignoring invalid hotkey 'Ctrl+Nope': "));
  EXPECT_TRUE(logs.contains("(keeping previous binding)"));

  // The fake compares the fixed form of a shortcut, so the entry has to be "alt+F5" and not
  // "Alt+F5" as the user typed it.
  shell.taken_by_others.insert("alt+F5");
  change("Alt+F5");
  EXPECT_EQ(shell.calls(), (Strings{"register:alt+F5"}));
  EXPECT_TRUE(logs.contains("failed to register hotkey 'Alt+F5': held by another client (keeping previous binding)"));
  EXPECT_EQ(held(), "control+Backquote");
  EXPECT_EQ(shell.registered(), (std::set<std::string>{"control+Backquote"}));
  // The user is told of each, and which shortcut still captures.
  ASSERT_EQ(told.size(), 2u);
  // Only the two ends are checked: the middle part is the parser's own wording.
  EXPECT_TRUE(told[0].starts_with("Ctrl+Nope|") && told[0].ends_with("|control+Backquote")) << told[0];
  EXPECT_EQ(told[1], "Alt+F5|held by another client|control+Backquote");
}

// The last part of each notice is empty because no shortcut is left to capture with; a failure at
// start-up and one in a later pass are both reported.
TEST_F(HotkeyWorker, WithNothingHeldAFailedRegistrationLeavesNoBinding) {
  shell.taken_by_others.insert("control+Backquote");
  apply_startup_hotkey(shell, h, registered, tell);
  EXPECT_TRUE(logs.contains(
      "failed to register global hotkey 'Ctrl+Backquote': held by another client (another app may have claimed it)"));
  change("Ctrl+Backquote");
  EXPECT_TRUE(logs.contains("failed to register hotkey 'Ctrl+Backquote': held by another client (no binding active)"));
  EXPECT_EQ(held(), std::nullopt);
  EXPECT_EQ(told, (Strings{"Ctrl+Backquote|held by another client|", "Ctrl+Backquote|held by another client|"}));
  change("Alt+F5");
  EXPECT_EQ(shell.calls(), (Strings{"register:alt+F5"}));  // nothing to unregister
  EXPECT_EQ(held(), "alt+F5");
  EXPECT_EQ(told.size(), 2u);
}

TEST_F(HotkeyWorker, StartUpReadsTheSettingsDocument) {
  auto store = std::make_shared<state::MemoryStateStore>();
  h.db = store;
  store->put_raw("/config/settings.json", R"({"hotkey": "  Alt+F5\u3000", "auto_start": true})");
  apply_startup_hotkey(shell, h, registered);
  EXPECT_EQ(h.hotkey_string->value, "Alt+F5");
  EXPECT_TRUE(h.autostart_requested->load());
  reconcile_autostart(shell, h);
  EXPECT_TRUE(logs.contains("autostart reconciled at startup: enabled=true"));

  // Unusable values keep the default; a rejected text is still kept in hotkey_string.
  store->put_raw("/config/settings.json", R"({"hotkey": 5, "auto_start": "true"})");
  // A number is no shortcut, so the text returns to the default instead of keeping the "Alt+F5"
  // read before.
  apply_startup_hotkey(shell, h, registered);
  EXPECT_EQ(h.hotkey_string->value, "Ctrl+Backquote");
  store->put_raw("/config/settings.json", R"({"hotkey": "Hyper+Q"})");
  apply_startup_hotkey(shell, h, registered);
  EXPECT_EQ(h.hotkey_string->value, "Hyper+Q");
  EXPECT_TRUE(logs.contains("failed to parse global hotkey 'Hyper+Q': "));
}

// Both presses are written down and the later one replaces the earlier. Neither reaches the shell
// or counts as a trigger, so recording the current shortcut does not start a capture.
TEST_F(HotkeyWorker, RecordModeWritesThePressDownInsteadOfCapturing) {
  auto port = std::make_shared<FakeShell>();
  h.hotkey_record_mode->store(true);
  on_hotkey_pressed(port, h, parse_hotkey("Ctrl+Backquote").value());
  on_hotkey_pressed(port, h, parse_hotkey("Ctrl+Shift+S").value());
  EXPECT_EQ(h.captured_hotkey->value, "shift+control+KeyS");
  EXPECT_TRUE(logs.contains("global shortcut captured in record mode: control+Backquote"));
  EXPECT_FALSE(logs.contains("global shortcut triggered"));
  EXPECT_TRUE(port->calls().empty());
}

TEST_F(HotkeyWorker, HidingTheClientWindowEndsARecording) {
  auto port = std::make_shared<FakeShell>();
  port->overlay_visible = true;  // the press only hides: no capture thread
  h.hotkey_record_mode->store(true);
  // Hiding the overlay leaves the recording on; only the client window ends it.
  window_hidden(h, kOverlay);
  EXPECT_TRUE(h.hotkey_record_mode->load());
  window_hidden(h, kMain);
  EXPECT_FALSE(h.hotkey_record_mode->load());
  EXPECT_TRUE(logs.contains("hotkey capture mode ended: the client window was hidden"));
  on_hotkey_pressed(port, h, parse_hotkey("Ctrl+Backquote").value());
  EXPECT_TRUE(logs.contains("global shortcut triggered: control+Backquote"));
  // The press after the recording ended took the normal path and was not written down.
  EXPECT_FALSE(h.captured_hotkey->value);
}

TEST(Autostart, PassLogsTheOutcome) {
  ymradb::log::Capture logs;
  FakeShell shell;
  auto h = handles();
  h.autostart_requested->store(true);
  autostart_pass(shell, h);
  EXPECT_TRUE(logs.contains("autostart applied: enabled=true"));
  // The pass only logs a failure, so a refused change does not stop its caller.
  shell.autostart_error = "read-only file system";
  autostart_pass(shell, h);
  EXPECT_TRUE(logs.contains("failed to apply autostart toggle: read-only file system"));
}

TEST(Autostart, TheXdgEntryIsWrittenAndRemoved) {
  // The process id keeps runs at the same time apart, and the removal clears what an earlier run
  // with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("tessivar-autostart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The space, the dollar sign and the quote are there to exercise the quoting of the Exec line.
  XdgAutostart a(dir, "/opt/my apps/te$t\"ssivar");
  // Nothing exists on disk yet; a missing entry reads as off, not as an error.
  EXPECT_EQ(a.enabled(), false);
  // Resets the probe, so the count below covers only the folder syncs made by set(true).
  tessivar::testing::forget_folder_syncs();
  ASSERT_TRUE(a.set(true));
  EXPECT_EQ(tessivar::testing::times_synced(dir / "autostart"), 1);  // the rename lasts only with it
  EXPECT_EQ(a.enabled(), true);
  std::ifstream in(dir / "autostart" / "tessivar.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // In the file the dollar sign and the quote each have two backslashes before them: Exec quoting
  // adds one, and the escaping of string values in desktop entries doubles it.
  EXPECT_NE(text.find("Exec=\"/opt/my apps/te\\\\$t\\\\\"ssivar\"\n"), std::string::npos) << text;
  ASSERT_TRUE(a.set(false));
  EXPECT_EQ(a.enabled(), false);
  EXPECT_TRUE(a.set(false));  // already off
  std::filesystem::remove_all(dir);
}

TEST(Hotkey, ParsesTextsAndWritesThemInTheFixedForm) {
  struct Case {
    std::string text, fixed, keysym;
  };
  // The fixed form orders modifiers as shift, control, alt, super whatever the input order, and
  // names keys by browser code: "Shift+Ctrl+S" becomes "shift+control+KeyS". The third column is
  // the X keysym, which for a letter is the lower-case one even with shift.
  const Case ok[] = {
      {"Ctrl+Backquote", "control+Backquote", "grave"},
      {"control+Backquote", "control+Backquote", "grave"},
      {"Shift+Ctrl+S", "shift+control+KeyS", "s"},
      {"shift+control+KeyS", "shift+control+KeyS", "s"},
      {"Alt+F4", "alt+F4", "F4"},
      {"Super+1", "super+Digit1", "1"},
      {"CmdOrCtrl+`", "control+Backquote", "grave"},
      {"ctrl + space", "control+Space", "space"},
      {"Ctrl+Alt+ArrowUp", "control+alt+ArrowUp", "Up"},
      {"PrintScreen", "PrintScreen", "Print"},
      {"Ctrl+Numpad7", "control+Numpad7", "KP_7"},
      // What the settings page records: modifiers in a fixed order, then the browser's key code.
      {"Ctrl+KeyS", "control+KeyS", "s"},
      {"Ctrl+Escape", "control+Escape", "Escape"},
      {"Ctrl+Shift+Alt+Super+F5", "shift+control+alt+super+F5", "F5"},
      {"Shift+PrintScreen", "shift+PrintScreen", "Print"},
      {"Alt+Digit0", "alt+Digit0", "0"},
      {"Ctrl+Shift+BracketLeft", "shift+control+BracketLeft", "bracketleft"},
      {"Super+Quote", "super+Quote", "apostrophe"},
  };
  for (const auto& c : ok) {
    auto h = parse_hotkey(c.text);
    // Has to stop the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(h) << c.text << ": " << h.error();
    EXPECT_EQ(hotkey_text(*h), c.fixed) << c.text;
    EXPECT_EQ(hotkey_keysym(*h), c.keysym) << c.text;
    EXPECT_EQ(parse_hotkey(hotkey_text(*h)), h) << c.text;  // the recorded form parses back
  }
  // Covers empty text, a missing key, unknown key and modifier names, a stray plus, a function key
  // beyond the accepted range, and modifiers with no key.
  for (const char* bad : {"", "Ctrl+", "Ctrl+Nope", "Hyper+Q", "Ctrl++", "F25", "Ctrl+Shift"})
    EXPECT_FALSE(parse_hotkey(bad)) << bad;
}

}  // namespace
}  // namespace tessivar::shell
