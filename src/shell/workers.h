#pragma once
// The shell's long-lived workers and short-lived capture threads. Handlers write a flag or slot of
// the application state and raise a wake-up signal; a worker waits on that signal and carries the
// request to the windows through the shell port. No worker touches a window directly, and nothing
// here runs on the main thread except the shortcut handler and the hooks the shell calls there (a
// window hidden, a page's command), which only post work, set flags and start threads.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/platform.h"
#include "src/server/app_state.h"
#include "src/shell/context.h"
#include "src/shell/hotkey.h"
#include "src/shell/shell_port.h"

namespace tessivar::shell {

using server::Guarded;
using server::WakeSignalPtr;

using RegisteredHotkey = std::shared_ptr<Guarded<std::optional<Hotkey>>>;

// The shortcut's presses and the captures they start. The later press wins: each press overtakes
// the window work of the captures started before it, and a press that comes while an earlier
// press's capture is still on its way to the screen takes that capture away instead of starting
// another (two quick presses leave the overlay hidden, as a press on a shown overlay does).
struct ShortcutPresses {
  std::atomic<std::uint64_t> latest{0};   // the newest press
  std::atomic<std::uint64_t> pending{0};  // the press whose capture is not yet on the screen; 0: none
};

// A hidden overlay whose page still holds mark-up the user has not sent (closed with Escape, or
// a submit that failed): the page keeps it until the next capture or edit replaces it, and the
// restore notification, the tray's "Restore last capture" and the page itself bring the overlay
// back with it.
struct KeptOverlay {
  std::atomic<bool> kept{false};
  std::atomic<bool> restore_requested{false};  // by the page, for the overlay-hide worker
};

// One press's claim on the overlay, carried by the capture it started.
struct PressTicket {
  std::shared_ptr<ShortcutPresses> presses;
  std::uint64_t press = 0;

  bool current() const { return presses == nullptr || presses->latest.load() == press; }
  // The operation, dropped on the main loop once a later press has come.
  WindowOp guard(WindowOp op) const;
  // Everything the capture posted has run (it is on the screen, or given up): a later press is
  // judged by the window again. Main loop.
  void settle() const;
};

// What start-up hands to the shell: the application state's shared handles (the same objects the
// handlers use), the screen-capture platform and the shell's own focus signal.
struct ShellHandles {
  std::string base_url;
  std::shared_ptr<state::StateStore> db;
  std::shared_ptr<server::LatestCaptureSlot> latest_capture;
  WakeSignalPtr overlay_hide_requested;
  std::shared_ptr<std::atomic<bool>> restore_prompt_pending;
  WakeSignalPtr overlay_focus_requested;
  WakeSignalPtr overlay_edit_requested;
  WakeSignalPtr overlay_show_requested;
  WakeSignalPtr client_hide_requested;
  WakeSignalPtr client_show_requested;
  std::shared_ptr<Guarded<std::string>> hotkey_string;
  WakeSignalPtr hotkey_changed;
  std::shared_ptr<std::atomic<bool>> hotkey_record_mode;
  std::shared_ptr<Guarded<std::optional<std::string>>> captured_hotkey;
  std::shared_ptr<std::atomic<bool>> autostart_requested;
  WakeSignalPtr autostart_changed;
  std::shared_ptr<ShortcutPresses> presses = std::make_shared<ShortcutPresses>();
  std::shared_ptr<KeptOverlay> kept = std::make_shared<KeptOverlay>();
  platform::SharedPlatform platform;
  bool show_main_window = false;
  bool capture_at_start = false;
};

ShellHandles make_shell_handles(const server::AppState& state, platform::SharedPlatform platform, std::string base_url);

// The page scripts the capture sequence runs in the overlay.
inline constexpr std::string_view kOverlayShownScript =
    "window.focus(); document.body.tabIndex = -1; document.body.focus(); if (window.tessivarOnOverlayShow) "
    "window.tessivarOnOverlayShow();";
inline constexpr std::string_view kCaptureReadyScript =
    "window.focus(); document.body.tabIndex = -1; document.body.focus(); if (window.tessivarOnScreenshot) "
    "window.tessivarOnScreenshot();";
inline constexpr std::string_view kNativeFocusScript =
    "if (window.tessivarOnOverlayNativeFocus) window.tessivarOnOverlayNativeFocus();";
inline constexpr std::string_view kButtonGivenScript = "if (window.tessivarOnButtonGiven) window.tessivarOnButtonGiven();";
inline constexpr std::string_view kRestoreFocusScript =
    "window.focus(); document.body.tabIndex = -1; document.body.focus();";

// One overlay capture, run on a thread of its own. With `hide_if_visible` (the shortcut) a visible
// overlay is only hidden. A capture started by a press carries its ticket: its window work is
// dropped once a later press has come.
void overlay_capture(ShellPort& shell, const platform::SharedPlatform& platform,
                     const std::shared_ptr<server::LatestCaptureSlot>& latest, const WakeSignalPtr& focus_requested,
                     bool hide_if_visible, const PressTicket& ticket = {},
                     const std::shared_ptr<KeptOverlay>& kept = nullptr);

// Records whether the hidden overlay keeps mark-up, and lets the tray offer it back.
void set_kept(ShellPort& shell, KeptOverlay& kept, bool on);

// Encodes a capture's pixels to PNG and stores it while the slot still holds capture `id`.
void encode_capture_png(server::SharedPixels pixels, std::shared_ptr<server::LatestCaptureSlot> latest,
                        std::uint64_t id, std::uint32_t width, std::uint32_t height);

// Unminimize, show and focus `main`, in this order (failures dropped by the port).
void bring_main_forward(ShellPort& shell);

// One pass of each worker. The overlay-hide pass also serves the page's request for its overlay
// back, after the hide that came before it.
void overlay_hide_pass(ShellPort& shell, const ShellHandles& h, const std::function<void()>& spawn_restore_toast);
void client_hide_pass(ShellPort& shell);
void client_show_pass(ShellPort& shell);
void edit_handshake_pass(ShellPort& shell, const ShellHandles& h);
void overlay_focus_pass(ShellPort& shell);
// Tells the user that the shortcut `text` does nothing, for `reason`; `still` names the shortcut
// that captures instead (empty: none does). Only the log would say so otherwise.
using HotkeyFailureNotice = std::function<void(const std::string& text, const std::string& reason, const std::string& still)>;
void hotkey_pass(ShellPort& shell, const ShellHandles& h, const RegisteredHotkey& registered,
                 const HotkeyFailureNotice& tell = {});
void autostart_pass(ShellPort& shell, const ShellHandles& h);

// The shortcut handler (main thread): in record mode the press is written down; a press while the
// overlay is shown, or an earlier press's capture is on its way to it, hides the overlay;
// otherwise one capture starts on a thread of its own.
void on_hotkey_pressed(const std::shared_ptr<ShellPort>& shell, const ShellHandles& h, const Hotkey& pressed);

// Starts the eight workers (the restore notification is started through `spawn_restore_toast`),
// registering the start-up shortcut and reconciling start with the system between them, as the
// set-up does. Returns the registered-shortcut cell the hotkey worker owns.
RegisteredHotkey start_workers(const std::shared_ptr<ShellPort>& shell, const ShellHandles& h,
                               std::function<void()> spawn_restore_toast);

// A window went off the screen (main thread). Hiding the client window ends a shortcut recording
// its settings page left running: the registered shortcut captures again.
void window_hidden(const ShellHandles& h, std::string_view label);

// Reads "hotkey" and "auto_start" from /config/settings.json into the handles, registers the
// start-up shortcut and fills `registered` when that succeeds.
void apply_startup_hotkey(ShellPort& shell, const ShellHandles& h, const RegisteredHotkey& registered,
                          const HotkeyFailureNotice& tell = {});
void reconcile_autostart(ShellPort& shell, const ShellHandles& h);

// The start-up capture after --capture: 800 ms on, hide `main` and ask for one overlay capture.
void capture_at_start(const std::shared_ptr<ShellPort>& shell, WakeSignalPtr overlay_show_requested,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(800));

// The restore notification for an executable at `executable` (empty: unknown): no application id
// when it runs from a build folder ending in target/debug or target/release, or its folder is
// unknown.
Notification restore_notification(const std::filesystem::path& executable);
// The notification of a shortcut that does nothing (HotkeyFailureNotice); it has no action.
Notification hotkey_failure_notification(const std::filesystem::path& executable, const std::string& text,
                                         const std::string& reason, const std::string& still);
// Shows that notification on a thread of its own.
HotkeyFailureNotice hotkey_failure_notifier(std::shared_ptr<ShellPort> shell);
// Shows the restore notification and acts on its outcome (blocks; the thread body).
void show_restore_toast(ShellPort& shell, const WakeSignalPtr& focus_requested,
                        const std::shared_ptr<KeptOverlay>& kept = nullptr);
// "__closed" does nothing; any other outcome logs and brings the overlay back.
void restore_toast_action(ShellPort& shell, const std::string& outcome, const WakeSignalPtr& focus_requested,
                          const std::shared_ptr<KeptOverlay>& kept = nullptr);
void restore_overlay(ShellPort& shell, const WakeSignalPtr& focus_requested,
                     const std::shared_ptr<KeptOverlay>& kept = nullptr);
// What the overlay-hide worker calls: the restore notification on a thread of its own.
std::function<void()> restore_toast_spawner(std::shared_ptr<ShellPort> shell, WakeSignalPtr focus_requested,
                                            std::shared_ptr<KeptOverlay> kept = nullptr);

// The commands of the shell's pages that the workers serve (main thread): "overlay_restore" from
// the overlay asks for it back with the mark-up its page holds. Nothing for any other command.
std::optional<std::expected<std::string, std::string>> worker_page_command(const ShellHandles& h,
                                                                          std::string_view window_label,
                                                                          std::string_view command);

// The tray menu's item ids and labels, in menu order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTrayItems{
    {{"open", "Open Tessivar"}, {"restore", "Restore last capture"}, {"quit", "Quit"}}};

// Tray menu items ("open", "restore", "quit") and the icon's double click. `quit` closes the
// database and ends the program; "restore" brings back a hidden overlay that kept its mark-up.
void tray_menu_item(ShellPort& shell, const std::string& id, const std::function<void()>& quit,
                    const ShellHandles* h = nullptr);
void tray_icon_double_click(ShellPort& shell);

// Starts a detached thread; a thread that cannot be started ends the program with
// "failed to spawn thread".
void spawn_detached(std::function<void()> fn);

}  // namespace tessivar::shell
