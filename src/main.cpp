// Program entry: plug-in host dispatch, the command line, headless modes, then the desktop run's
// start-up in its fixed order.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "src/app/bootstrap.h"
#include "src/app/cli.h"
#include "src/app/data_dir.h"
#include "src/app/headless.h"
#include "src/app/local_http.h"
#include "src/app/state_db.h"
#include "src/platform/platform.h"
#include "src/platform/x11_platform.h"
#include "src/plugin_host/url_arg.h"
#include "src/security/trust_keys.h"
#include "src/server/database_store.h"
#include "src/server/launch.h"
#include "src/server/server.h"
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

std::expected<int, std::string> desktop_run(const app::CliOptions& options) {
  const bool show_main_window = decide_show_main_window(options);
  if (options.capture && app::request_remote_capture()) return 0;

  ymradb::log::install_from_env(ymradb::log::Console::Stdout);
  auto log = ymradb::log::get("tessivar");
  if (options.dev_mode) {
    log->warn("--dev-mode active — DevTools and dev-only affordances are enabled");
    if (options.allow_unsigned_plugins) {
      log->warn("--unsafe-allow-unsigned-plugins active — unsigned plugins will be loaded. Do not use for production.");
    }
  }
  if (options.replace_after_pid) app::wait_for_replacement(*options.replace_after_pid);

  const auto data_dir = app::data_directory(app::process_env());
  app::create_data_directory(data_dir);
  if (!options.capture) app::stop_running_instance();

  auto x11 = std::make_unique<platform::X11Platform>();
  if (auto probe = platform::log_monitors(*x11); !probe) return std::unexpected(probe.error().message);
  auto shared_platform = platform::make_shared_platform(std::move(x11));

  const auto db_path = app::state_db_path(data_dir);
  auto db = store::open_state_db_with_retries(db_path, [](auto pause) { std::this_thread::sleep_for(pause); });
  if (!db) return std::unexpected(db.error());
  log->info("state database opened: {}", db_path.string());

  if (auto r = app::bootstrap_session_indexes(*db); !r) {
    log->warn("failed to bootstrap session indexes: {}", r.error().message);
  }
  app::install_builtin_plugins(*db);
  app::recover_orphan_processes(*db);
  if (auto r = app::migrate_destination_templates(*db); !r) {
    log->warn("failed to migrate destination templates: {}", r.error().message);
  }

  (void)show_main_window;
  (void)shared_platform;
  if (auto r = security::sig::use_trust_key_setting(data_dir); !r) log->warn("{}", r.error());

  server::LaunchOptions launch;
  launch.data_dir = data_dir;
  launch.db = std::make_shared<server::DatabaseStateStore>(*db);
  launch.dev_mode = options.dev_mode;
  launch.allow_unsigned_plugins = options.allow_unsigned_plugins;
  update::remove_old_backup();  // before the executable is hashed
  launch.executable_sha256 = server::hash_current_executable();
  security::sig::register_test_key(options.dev_mode, app::process_env());
  auto running = server::launch(std::move(launch));
  if (!running) {
    store::shutdown_state_db(*db);
    return std::unexpected(running.error());
  }
  // One update check in the background; nothing waits for it or repeats it.
  server::Runtime::spawn_blocking([status = running->state.update_status] { update::check_for_update(*status); });
  // The desktop shell's event loop takes this place when it lands; until then the program serves
  // until POST /api/v1/shutdown or a console interrupt ends the process.
  running->server->wait();
  // Background work of the last requests (export, thumbnails, sending) gets a moment to finish
  // before the database closes under it.
  running->state.background->wait_idle(std::chrono::seconds(5));
  store::shutdown_state_db(*db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1].starts_with("plugin://")) return plugin_host::run_plugin_url_arg(args[1]);

  auto options = app::scan_command_line(args, app::process_env(), std::cerr);
  if (!options) return options.error();

  std::expected<int, std::string> result;
  if (options->snap) {
    ymradb::log::install_from_env(ymradb::log::Console::Stderr);
    platform::X11Platform x11;
    auto snap = app::run_snap(*options, x11, std::cout, unix_seconds());
    result = snap ? std::expected<int, std::string>(0) : std::unexpected(snap.error());
  } else {
    result = desktop_run(*options);
  }
  if (!result) {
    std::cout.flush();
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return *result;
}
