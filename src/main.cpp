// Program entry: plug-in host dispatch, the command line, headless modes, then the desktop run's
// start-up in its fixed order.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/launch.h"
#include "src/app/bootstrap.h"
#include "src/app/cli.h"
#include "src/app/data_dir.h"
#include "src/app/database_store.h"
#include "src/app/headless.h"
#include "src/app/local_http.h"
#include "src/app/state_db.h"
#include "src/platform/platform.h"
#include "src/platform/x11_platform.h"
#include "src/plugin_host/url_arg.h"
#include "src/security/launch_secret.h"
#include "src/security/trust_keys.h"
#include "src/server/executable_hash.h"
#include "src/server/server.h"
#include "src/shell/gtk_shell.h"
#include "src/shell/single_instance.h"
#include "src/shell/start_failure.h"
#include "src/shell/workers.h"
#include "src/update/apply.h"
#include "src/update/check.h"
#include "ymradb/util/log.h"

namespace {

using namespace tessivar;

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// True when --show was given, or the executable was modified less than 60 s ago (a fresh install).
bool decide_show_main_window(const app::CliOptions& options) {
  if (options.show) return true;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0) return false;
  const std::int64_t now = unix_seconds();
  if (st.st_mtime > now) return false;
  const std::int64_t age = now - st.st_mtime;
  if (age >= 60) return false;
  std::fprintf(stderr, "tessivar: exe modified %llds ago — auto-opening window (looks like a fresh install)\n",
               static_cast<long long>(age));
  return true;
}

// Test aids: TESSIVAR_TEST_PORT moves the server (and the address a second start talks to) off
// 9500 so display tests do not meet another instance; TESSIVAR_TEST_NO_WINDOWS=1 keeps the server
// and the workers but builds no windows, for page tests that drive the pages in a browser of
// their own.
std::optional<std::string> test_port() {
  const char* v = std::getenv("TESSIVAR_TEST_PORT");
  if (v == nullptr || *v == '\0' || std::string_view(v).size() > 5) return std::nullopt;
  for (const char* p = v; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return std::nullopt;
  return std::string(v);
}

bool test_no_windows() {
  const char* v = std::getenv("TESSIVAR_TEST_NO_WINDOWS");
  return v != nullptr && std::string_view(v) == "1";
}

// A shell port without windows: window work is dropped, no shortcut can be grabbed.
class WindowlessShell final : public shell::ShellPort {
 public:
  bool has_window(std::string_view) override { return false; }
  void post(std::string_view, shell::WindowOp) override {}
  std::optional<bool> is_visible(std::string_view) override { return std::nullopt; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::expected<void, std::string> register_hotkey(const shell::Hotkey&) override {
    return std::unexpected("no windows in this mode");
  }
  std::expected<void, std::string> unregister_hotkey(const shell::Hotkey&) override {
    return std::unexpected("no windows in this mode");
  }
  std::expected<std::string, std::string> notify(const shell::Notification&) override {
    return std::unexpected("no notifications in this mode");
  }
  std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> save_file(const std::string&, const std::string&) override { return std::nullopt; }
  std::expected<bool, std::string> autostart_enabled() override { return autostart_.enabled(); }
  std::expected<void, std::string> set_autostart(bool enabled) override { return autostart_.set(enabled); }

 private:
  shell::XdgAutostart autostart_;
};

// The shell once it is up, for what other threads have to show.
class ShellSlot {
 public:
  void set(std::shared_ptr<shell::GtkShell> gtk) {
    std::lock_guard lock(mutex_);
    gtk_ = std::move(gtk);
  }
  std::shared_ptr<shell::GtkShell> get() {
    std::lock_guard lock(mutex_);
    return gtk_.lock();
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<shell::GtkShell> gtk_;
};

// Counts monitors on a connection of its own, so the answer never waits for a running capture.
std::expected<std::size_t, std::string> count_monitors() {
  platform::X11Platform own;
  auto monitors = own.list_monitors();
  if (!monitors) return std::unexpected(monitors.error().message);
  return monitors->size();
}

std::expected<int, std::string> desktop_run(const app::CliOptions& options, const std::vector<std::string>& args) {
  const bool show_main_window = decide_show_main_window(options);
  const auto port = test_port();
  const std::string instance_url = port ? "http://127.0.0.1:" + *port : std::string(app::kInstanceBaseUrl);
  if (options.capture && app::request_remote_capture(instance_url)) return 0;

  ymradb::log::install_from_env(ymradb::log::Console::Stdout);
  auto log = ymradb::log::get("tessivar");
  if (options.dev_mode) {
    log->warn("--dev-mode active — DevTools and dev-only affordances are enabled");
    if (options.allow_unsigned_plugins) {
      log->warn("--unsafe-allow-unsigned-plugins active — unsigned plugins will be loaded. Do not use for production.");
    }
  }
  if (options.replace_after_pid) app::wait_for_replacement(*options.replace_after_pid, instance_url);

  const auto data_dir = app::data_directory(app::process_env());
  app::create_data_directory(data_dir);
  if (auto safe = app::check_data_directory(data_dir); !safe) return std::unexpected(safe.error());
  if (auto narrowed = app::narrow_data_directory(data_dir); !narrowed) return std::unexpected(narrowed.error());
  // A running instance takes a further start before anything here asks it to stop or meets the
  // database's lock; a replacement waits for its predecessor instead.
  auto instance_socket = shell::instance_socket_path(data_dir);
  if (!instance_socket) log->warn("single-instance: {}", instance_socket.error());
  if (instance_socket && !options.replace_after_pid) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec).string();
    if (shell::hand_off_to_running_instance(*instance_socket, args, cwd)) return 0;
  }
  if (!options.capture) app::stop_running_instance(instance_url);

  auto x11 = std::make_unique<platform::X11Platform>();
  if (auto probe = platform::log_monitors(*x11); !probe) return std::unexpected(probe.error().message);
  auto shared_platform = platform::make_shared_platform(std::move(x11));

  const auto db_path = app::state_db_path(data_dir);
  std::optional<store::MovedAside> moved_aside;
  auto shell_slot = std::make_shared<ShellSlot>();
  app::DatabaseStateStore::Reopening reopening;
  reopening.again = [db_path](const ymradb::engine::EngineOptions& o) { return store::reopen_state_db(db_path, o); };
  reopening.unusable = [shell_slot](const std::string& text) {
    if (auto gtk = shell_slot->get()) gtk->run_on_main([text] { shell::show_notice("Tessivar needs a restart", text); });
  };
  auto state_store = app::DatabaseStateStore::open(
      [&](const ymradb::engine::EngineOptions& o) -> std::expected<store::Db, std::string> {
        auto opened = store::open_state_db_with_retries(
            db_path, [](auto pause) { std::this_thread::sleep_for(pause); }, 10, std::chrono::milliseconds(500), o);
        if (!opened) return std::unexpected(opened.error());
        moved_aside = std::move(opened->moved_aside);
        return std::move(opened->db);
      },
      std::move(reopening));
  if (!state_store) return std::unexpected(state_store.error());
  log->info("state database opened: {}", db_path.string());
  // Nothing here keeps the engine: after a failed sync the store opens the file again once the
  // last holder of the failed one lets go.
  auto close_db = [&state_store] { (*state_store)->shutdown(); };
  if (auto db = (*state_store)->database()) {
    if (auto r = app::bootstrap_session_indexes(db); !r) {
      log->warn("failed to bootstrap session indexes: {}", r.error().message);
    }
    app::install_builtin_plugins(db);
    app::recover_orphan_processes(db);
    if (auto r = app::migrate_destination_templates(db); !r) {
      log->warn("failed to migrate destination templates: {}", r.error().message);
    }
  }

  if (auto r = security::sig::use_trust_key_setting(data_dir); !r) log->warn("{}", r.error());
  security::sig::register_test_key(options.dev_mode, app::process_env());

  // The shell comes up on this (the main) thread before the server, so every way out can end its
  // loop; its windows are built once the server answers.
  const bool windows = !test_no_windows();
  std::shared_ptr<shell::GtkShell> gtk;
  if (windows) {
    auto created = shell::GtkShell::create(shell::build_context_thread());
    if (!created) {
      close_db();
      std::fprintf(stderr, "Error: failed to build the desktop shell: %s\n", created.error().c_str());
      return 101;
    }
    gtk = std::move(*created);
    shell_slot->set(gtk);
    if (moved_aside)
      shell::show_notice(std::string(store::kMovedAsideHeadline), store::moved_aside_text(db_path, *moved_aside));
  }
  GMainLoop* windowless_loop = windows ? nullptr : g_main_loop_new(nullptr, FALSE);

  server::LaunchOptions launch;
  launch.data_dir = data_dir;
  launch.db = *state_store;
  launch.dev_mode = options.dev_mode;
  launch.allow_unsigned_plugins = options.allow_unsigned_plugins;
  update::remove_old_backup();  // before the executable is hashed
  launch.executable_sha256 = server::hash_current_executable();
  if (port) launch.listen = "127.0.0.1:" + *port;
  launch.count_monitors = count_monitors;
  if (gtk) {
    launch.folder_dialog = [gtk] { return gtk->pick_folder("Select folder for screenshots"); };
    launch.save_dialog = [gtk](const std::string& name) { return gtk->save_file("Save marked-up screenshot", name); };
  }
  // Every way out (the shutdown request, a console interrupt) ends the main loop and the process.
  launch.exit_process = [gtk, windowless_loop](int code) {
    if (gtk) gtk->quit();
    if (windowless_loop != nullptr) g_main_loop_quit(windowless_loop);
    server::exit_process_now(code);
  };
  auto running = server::launch(std::move(launch));
  if (!running) {
    close_db();
    return std::unexpected(running.error());
  }
  // One update check in the background; nothing waits for it or repeats it.
  server::Runtime::spawn_blocking([status = running->state.update_status] { update::check_for_update(*status); });

  auto handles = shell::make_shell_handles(running->state, shared_platform, running->base_url());
  handles.show_main_window = show_main_window;
  handles.capture_at_start = options.capture;
  std::shared_ptr<shell::ShellPort> port_impl;
  if (gtk) port_impl = gtk; else port_impl = std::make_shared<WindowlessShell>();
  shell::start_workers(port_impl, handles,
                       shell::restore_toast_spawner(port_impl, handles.overlay_focus_requested, handles.kept));
  if (gtk) {
    gtk->set_hotkey_handler([port_impl, handles](const shell::Hotkey& pressed) {
      shell::on_hotkey_pressed(port_impl, handles, pressed);
    });
    gtk->set_hidden_handler([handles](std::string_view label) { shell::window_hidden(handles, label); });
    gtk->set_page_command_handler([handles](std::string_view label, std::string_view command) {
      return shell::worker_page_command(handles, label, command);
    });
    shell::WindowSetup setup;
    setup.base_url = handles.base_url;
    setup.data_dir = data_dir;
    setup.launch_secret_hex = security::launch_secret::to_hex(*running->state.launch_secret);
    setup.show_main_window = show_main_window;
    setup.dev_mode = options.dev_mode;
    if (auto built = gtk->build_windows(setup); !built) {
      close_db();
      std::fprintf(stderr, "Error: %s\n", built.error().c_str());
      return 101;
    }
  }
  if (handles.capture_at_start) shell::capture_at_start(port_impl, handles.overlay_show_requested);

  // Every way out stops in order (server::stop_in_order) before the process ends; off the main
  // loop, which requests in flight may be waiting on.
  const server::AppState& state = running->state;
  if (gtk) {
    auto built = gtk->build_tray(
        data_dir / "icons",
        [port_impl, state, handles](const std::string& id) {
          shell::tray_menu_item(
              *port_impl, id,
              [&] {
                server::Runtime::spawn_blocking([state] {
                  server::stop_in_order(state);
                  state.exit_process(0);
                });
              },
              &handles);
        },
        [port_impl] { shell::tray_icon_double_click(*port_impl); });
    if (!built) {
      close_db();
      std::fprintf(stderr, "Error: %s\n", built.error().c_str());
      return 101;
    }
  }

  // Further starts of the same user hand their arguments over here.
  std::unique_ptr<shell::InstanceListener> listener;
  if (instance_socket) {
    auto running_hash = running->state.executable_sha256;
    auto started = shell::InstanceListener::start(
        *instance_socket, [port_impl, running_hash, state](const shell::SecondStart& start) {
          auto log = ymradb::log::get("tessivar");
          if (auto target = shell::replacement_target(running_hash, start.executable)) {
            const auto args = shell::replacement_launch_args(start.args, ::getpid());
            log->info("second instance uses different executable hash; replacing current process with {} ({})",
                      target->path.string(), target->hash);
            if (auto spawned = shell::spawn_replacement(target->path, args)) {
              server::stop_in_order(state);
              state.exit_process(0);
              return;
            } else {
              log->error("failed to spawn replacement executable {}: {}", target->path.string(), spawned.error());
            }
          }
          log->info("second instance detected — focusing existing window");
          if (port_impl->has_window(shell::kMain)) shell::bring_main_forward(*port_impl);
        });
    if (!started)
      log->warn("single-instance: {}", started.error());
    else
      listener = std::move(*started);
  }

  if (gtk)
    gtk->run();
  else
    g_main_loop_run(windowless_loop);
  // The loop ends only on the way out, which ends the process itself.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Large blocks (capture frames, PNGs, answers) come from their own mappings and go back to the
  // system when freed. With glibc's sliding threshold they would move into the heaps of the many
  // short-lived threads' arenas after the first few frames and stay there: the program grew by
  // a few megabytes with every capture.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1].starts_with("plugin://"))
    return plugin_host::run_plugin_url_arg(args[1], std::span<const std::string>(args).subspan(2));

  auto options = app::scan_command_line(args, app::process_env(), std::cerr);
  if (!options) return options.error();

  std::expected<int, std::string> result;
  if (options->snap) {
    ymradb::log::install_from_env(ymradb::log::Console::Stderr);
    platform::X11Platform x11;
    auto snap = app::run_snap(*options, x11, std::cout, unix_seconds());
    if (snap) {
      // Done, and nothing is left to save: the kernel takes back the X connection, the shared
      // memory and the mappings faster than destructors would hand them back one by one.
      std::cout.flush();
      std::_Exit(0);
    }
    result = std::unexpected(snap.error());
  } else {
    result = desktop_run(*options, args);
    if (!result) {
      std::cout.flush();
      std::fprintf(stderr, "Error: %s\n", result.error().c_str());
      // Started from a launcher, the user would see nothing at all.
      if (!shell::errors_reach_a_terminal()) {
        if (auto shown = shell::show_start_failure(result.error()); !shown)
          ymradb::log::get("tessivar")->debug("start failure not shown on the desktop: {}", shown.error());
      }
      return 1;
    }
  }
  if (!result) {
    std::cout.flush();
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return *result;
}
