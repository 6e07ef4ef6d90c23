#pragma once
// What the shell's workers and capture threads ask of the desktop: window operations posted to the
// main loop, a visibility query, page scripts, the global shortcut and start with the system. The
// GTK implementation runs everything on the main thread; tests use a fake that records the calls.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/hotkey.h"

namespace tessivar::shell {

inline constexpr std::string_view kOverlay = "overlay";
inline constexpr std::string_view kMain = "main";

// A capture as the overlay window paints it beneath its page until the page shows the capture
// itself: one 32-bit word a pixel, 0x00RRGGBB (the X server's and cairo's RGB24 order), rows top
// to bottom.
struct CaptureBackdrop {
  std::uint64_t capture_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
  // Instead of the pixels: an X pixmap of the same X server holding the capture in its top-left
  // corner (ServerFrame), which the shell paints as it is; the next capture goes into it.
  std::uint64_t server_copy = 0;
  std::chrono::steady_clock::time_point requested;  // when the capture was asked for
};

// The backdrop of RGBA pixels (width * height * 4 bytes).
std::shared_ptr<const CaptureBackdrop> make_backdrop(std::uint64_t capture_id, std::uint32_t width,
                                                     std::uint32_t height, const std::vector<std::uint8_t>& rgba,
                                                     std::chrono::steady_clock::time_point requested);

struct WindowOp {
  enum class Kind { Unminimize, Show, Hide, Focus, AlwaysOnTop, Fullscreen, Position, Size, Eval, Backdrop };
  Kind kind = Kind::Show;
  bool flag = false;       // AlwaysOnTop, Fullscreen
  std::int32_t x = 0;      // Position (physical pixels)
  std::int32_t y = 0;
  std::uint32_t width = 0;  // Size (physical pixels)
  std::uint32_t height = 0;
  std::string script;  // Eval
  // Backdrop: the capture the overlay paints beneath its page, which stays unseen until it reports
  // a frame of this capture; empty: no capture (the page shows at once, on the plain background).
  std::shared_ptr<const CaptureBackdrop> backdrop;
  // Asked on the main loop just before the operation runs: false drops it (the work it belongs
  // to was overtaken meanwhile). Empty: always run.
  std::function<bool()> wanted;

  static WindowOp unminimize() { return {Kind::Unminimize}; }
  static WindowOp show() { return {Kind::Show}; }
  static WindowOp hide() { return {Kind::Hide}; }
  static WindowOp focus() { return {Kind::Focus}; }
  static WindowOp always_on_top(bool on) { return {Kind::AlwaysOnTop, on}; }
  static WindowOp fullscreen(bool on) { return {Kind::Fullscreen, on}; }
  static WindowOp position(std::int32_t x, std::int32_t y) { return {Kind::Position, false, x, y}; }
  static WindowOp size(std::uint32_t w, std::uint32_t h) { return {Kind::Size, false, 0, 0, w, h}; }
  static WindowOp eval(std::string script) { return {Kind::Eval, false, 0, 0, 0, 0, std::move(script)}; }
  static WindowOp set_backdrop(std::shared_ptr<const CaptureBackdrop> b) {
    return {Kind::Backdrop, false, 0, 0, 0, 0, {}, std::move(b)};
  }
  WindowOp&& only_while(std::function<bool()> still_wanted) && {
    wanted = std::move(still_wanted);
    return std::move(*this);
  }
};

// A short text of an operation ("show", "fullscreen(false)", "position(960,0)"), for logs and tests.
std::string describe(const WindowOp& op);

// A desktop notification with one action button, or none.
struct Notification {
  std::string app_name;
  std::string title;
  std::string body;
  std::string icon;
  std::string action;        // its name; empty: no button
  std::string action_label;
  std::optional<std::string> app_id;
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Whether the window with this label has been built (windows are never destroyed).
  virtual bool has_window(std::string_view label) = 0;
  // Posts an operation to the main loop; operations posted by one thread run in posting order.
  // Failures (no such window, the loop gone) and operations no longer wanted are dropped. Focus
  // never maps a hidden window.
  virtual void post(std::string_view label, WindowOp op) = 0;
  // Asks the main loop whether the window is visible and waits for the answer; nothing when it
  // cannot be told. On the main thread it answers at once.
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  // Runs `fn` on the main loop, after everything posted before by this thread.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Global shortcut: grab and release on the display. Blocks until the main loop has done it.
  virtual std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) = 0;
  virtual std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey) = 0;

  // Shows a notification and blocks until it ends: the activated action's name, or "__closed"
  // for every other end; an error when it cannot be shown. Never call from the main thread.
  virtual std::expected<std::string, std::string> notify(const Notification& notification) = 0;

  // Native dialogs; block until the user decides: the chosen path, or nothing when cancelled.
  // Never call from the main thread.
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::string> save_file(const std::string& title, const std::string& default_name) = 0;

  // Start with the system.
  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  virtual std::expected<void, std::string> set_autostart(bool enabled) = 0;

  // Whether the tray menu's item `id` can be chosen; nothing where there is no tray.
  virtual void enable_tray_item(std::string_view /*id*/, bool /*enabled*/) {}
};

}  // namespace tessivar::shell
