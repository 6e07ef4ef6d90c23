/*
 * Fills the shared record at start-up and takes the process down at the end. make_app_state
 * combines fresh objects with the caller's options and returns the record by value, or an error
 * text when random bytes cannot be drawn. On the way out, stop_in_order goes through the server,
 * the background tasks and the database with bounded waits. exit_process_now, the default for
 * exit_process, then ends the process without running destructors.
 */
#include "src/server/app_state.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "ymradb/util/log.h"

namespace tessivar::server {

void exit_process_now(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, hence the
  // flushes above. Threads still running therefore never meet destroyed globals.
  std::_Exit(code);
}

void stop_in_order(const AppState& state) {
  auto log = ymradb::log::get("tessivar");
  // Held until return, so a second caller blocks until the first has closed the database.
  std::lock_guard order(state.stopping->order());
  const auto& timing = state.stopping->timing();
  state.stopping->stop_serving();
  // The bound's 503 answers get a moment to go out.
  if (!state.stopping->wait_serving_ended(timing.requests + std::chrono::milliseconds(500)))
    log->warn("requests still open after {} ms; closing the database under them", timing.requests.count());
  // Comes after serving has ended because requests in flight can still start tasks. On a timeout
  // the shutdown goes on, so a stuck task delays the close by at most timing.background.
  if (!state.background->wait_idle(timing.background))
    log->warn("{} background task(s) still running after {} ms; closing the database under them",
              state.background->running(), timing.background.count());
  state.db->shutdown();
}

std::expected<AppState, std::string> make_app_state(AppStateOptions options) {
  AppState s;
  s.db = options.db ? std::move(options.db) : std::make_shared<state::MemoryStateStore>();
  s.shutdown_requested = std::make_shared<WakeSignal>();
  s.latest_capture = std::make_shared<LatestCaptureSlot>();
  s.outbound = std::make_shared<OutboundSettings>();
  s.overlay_hide_requested = std::make_shared<WakeSignal>();
  s.restore_prompt_pending = std::make_shared<std::atomic<bool>>(false);
  s.pending_edit = std::make_shared<Guarded<std::optional<std::string>>>();
  s.overlay_edit_requested = std::make_shared<WakeSignal>();
  s.overlay_show_requested = std::make_shared<WakeSignal>();
  s.client_hide_requested = std::make_shared<WakeSignal>();
  s.client_show_requested = std::make_shared<WakeSignal>();
  s.hotkey_string = std::make_shared<Guarded<std::string>>();
  s.hotkey_string->value = "Ctrl+Backquote";
  s.hotkey_changed = std::make_shared<WakeSignal>();
  s.hotkey_record_mode = std::make_shared<std::atomic<bool>>(false);
  s.captured_hotkey = std::make_shared<Guarded<std::optional<std::string>>>();
  s.autostart_requested = std::make_shared<std::atomic<bool>>(false);
  s.autostart_changed = std::make_shared<WakeSignal>();
  s.dispatch_dedup = std::make_shared<DispatchDedup>();
  s.session_events = SessionEventBus::channel(kSessionEventCapacity);
  s.channels = std::make_shared<ChannelRegistry>();
  s.dev_mode = options.dev_mode;
  // With dev_mode off, a request for unsigned plug-ins is dropped: false and true give false.
  s.allow_unsigned_plugins = options.dev_mode && options.allow_unsigned_plugins;
  s.executable_sha256 = std::move(options.executable_sha256);

  // Filled while still mutable, then kept as a pointer to const. A failed draw returns the error
  // instead of a record.
  auto key = std::make_shared<security::token::Key>();
  if (auto r = security::token::fill_random(key->data(), key->size()); !r) return std::unexpected(r.error());
  s.token_secret = std::move(key);
  auto secret = std::make_shared<Secret>();
  if (auto r = security::token::fill_random(secret->data(), secret->size()); !r) return std::unexpected(r.error());
  s.launch_secret = std::move(secret);

  // Must come before options.clock is moved from below, or the registry would be given a null
  // pointer.
  s.plugin_tokens = std::make_shared<security::PluginTokenRegistry>(options.clock);
  s.processes = std::make_shared<processes::ProcessRegistry>();
  s.update_status = update::new_shared_status();
  s.update_installer = std::make_shared<update::Installer>(update::Installer::real());
  s.exit_process = options.exit_process ? std::move(options.exit_process) : [](int code) { exit_process_now(code); };
  s.folder_dialog = std::move(options.folder_dialog);
  s.save_dialog = std::move(options.save_dialog);
  s.clock = options.clock ? std::move(options.clock) : ymradb::util::system_clock();
  s.background = std::make_shared<BackgroundTasks>();
  s.stopping = std::make_shared<Stopping>(options.stop_timing);
  s.buffers = std::make_shared<BufferPool>();
  s.dispatch_timing = options.dispatch_timing;
  s.count_monitors = std::move(options.count_monitors);
  return s;
}

}  // namespace tessivar::server
