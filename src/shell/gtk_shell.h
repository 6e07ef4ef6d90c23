#pragma once
// The shell port on GTK 3 and WebKitGTK 4.1: the `overlay` and `main` windows hosting web views
// that share one web context (local storage persists in the data directory), window operations
// queued to the main loop in posting order, the global shortcut through a key grab on the X root
// window, and start with the system through an XDG autostart entry. Every GTK, WebKit and X call
// runs on the thread that created the shell (the main thread); other threads queue work and,
// where they need an answer, wait for it.
#include <atomic>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/shell/autostart.h"
#include "src/shell/context.h"
#include "src/shell/shell_port.h"

namespace tessivar::shell {

struct WindowSetup {
  std::string base_url;             // pages: base_url + "/overlay", base_url + "/client"
  std::filesystem::path data_dir;   // web storage goes to data_dir / "webview"
  std::string launch_secret_hex;    // handed to the shell's own pages only
  bool show_main_window = false;
  bool dev_mode = false;  // the web inspector is available in both windows
};

class GtkShell final : public ShellPort {
 public:
  // Initialises GTK on the calling thread, which becomes the shell's main thread, with the
  // program's identity and icon from `context`. Fails with the reason when no display can be
  // opened.
  static std::expected<std::shared_ptr<GtkShell>, std::string> create(ShellContext context);
  ~GtkShell() override;

  // Main thread: builds both windows (both hidden unless `show_main_window`).
  std::expected<void, std::string> build_windows(const WindowSetup& setup);
  // Main thread: presses of a registered shortcut go here.
  void set_hotkey_handler(std::function<void(const Hotkey&)> handler);
  // Main thread: told the label of each window taken off the screen (closed by the user, which
  // only hides it, or hidden by the program).
  void set_hidden_handler(std::function<void(std::string_view)> handler);

  // Main thread: commands of the pages that the shell's own handlers do not answer go here first
  // (window label, command); nothing: not one of theirs either.
  using PageCommandHandler =
      std::function<std::optional<std::expected<std::string, std::string>>(std::string_view, std::string_view)>;
  void set_page_command_handler(PageCommandHandler handler);

  // Main thread: the tray icon with the items of kTrayItems; the icon picture is written to
  // `icon_dir` for the indicator to load. The indicator reports no double click: its secondary
  // activation (a middle click on the icon) calls `on_secondary` instead.
  std::expected<void, std::string> build_tray(const std::filesystem::path& icon_dir,
                                              std::function<void(const std::string&)> on_item,
                                              std::function<void()> on_secondary);

  // Runs the main loop until quit() (which any thread may call).
  void run();
  void quit();

  bool has_window(std::string_view label) override;
  void post(std::string_view label, WindowOp op) override;
  std::optional<bool> is_visible(std::string_view label) override;
  void run_on_main(std::function<void()> fn) override;
  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override;
  std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey) override;
  std::expected<std::string, std::string> notify(const Notification& notification) override;
  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> save_file(const std::string& title, const std::string& default_name) override;
  std::expected<bool, std::string> autostart_enabled() override;
  std::expected<void, std::string> set_autostart(bool enabled) override;
  void enable_tray_item(std::string_view id, bool enabled) override;

  // The script put in front of every page of the shell's own origin: the launch secret and the
  // command bridge `window.tessivarShell` ({invoke(command, args) -> Promise, launchSecret,
  // paintsCapture}). `paints_capture`: the window paints each capture beneath the page (the
  // overlay), which reports its frames with the command "overlay_painted" {background}.
  static std::string bridge_script(const std::string& launch_secret_hex, bool paints_capture = false);

  struct Impl;

 private:
  GtkShell();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Runs `fn` on the main thread and waits for it (at once when already there).
  template <class T>
  T call_on_main(std::function<T()> fn);

  std::thread::id main_thread_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> overlay_built_{false};
  std::atomic<bool> main_built_{false};
  XdgAutostart autostart_;
};

}  // namespace tessivar::shell
