#pragma once
// The one record of shared application state, built once at start-up and shared with every
// handler, the guards and the server task. It is never changed after it is built: everything that
// changes sits behind its own lock or is atomic, in the objects the handles point to. Copies share
// every object.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/capture.h"
#include "src/concurrency/broadcast.h"
#include "src/delivery/channels.h"
#include "src/processes/process_registry.h"
#include "src/security/launch_secret.h"
#include "src/security/token.h"
#include "src/server/background.h"
#include "src/server/buffer_pool.h"
#include "src/server/stopping.h"
#include "src/server/wake_signal.h"
#include "src/state/state_store.h"
#include "src/update/apply.h"
#include "src/update/records.h"
#include "ymradb/util/clock.h"
#include "ymradb/util/http_client.h"

namespace tessivar::server {

// The latest-capture slot is the capture's own (app/capture.h); handlers reach it here.
using app::LatestCapture;
using app::LatestCaptureSlot;
using app::SharedPixels;

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

// {"kind": "created" | "dispatched", "sessionID": id} on the session event bus.
struct SessionEvent {
  enum class Kind { Created, Dispatched, DeliveryFailed };
  Kind kind = Kind::Created;
  std::string session_id;
};
using SessionEventBus = Broadcast<SessionEvent>;
inline constexpr std::size_t kSessionEventCapacity = 64;

// Session id -> monotonic time of the accepted dispatch.
using DispatchDedup = Guarded<std::unordered_map<std::string, std::chrono::steady_clock::time_point>>;

using Secret = security::launch_secret::Secret;

// How long a dispatch waits for the session's enrichment, and how often it looks.
struct DispatchTiming {
  std::chrono::milliseconds wait{30'000};
  std::chrono::milliseconds poll{250};
};

// The shell's native save dialog: given the file name to offer, blocks until the user chooses a
// path (returned) or cancels (nothing).
using SaveDialog = std::function<std::optional<std::string>(const std::string& default_name)>;

// The client settings of outbound deliveries, and the addresses their connection check lets
// through although the outbound policy denies them (test peers on this machine; empty otherwise).
struct OutboundSettings {
  ymradb::http::Options http;
  std::vector<std::string> trusted_addresses;
};

struct AppState {
  std::shared_ptr<state::StateStore> db;
  std::shared_ptr<WakeSignal> shutdown_requested;
  std::shared_ptr<LatestCaptureSlot> latest_capture;
  std::shared_ptr<WakeSignal> overlay_hide_requested;
  std::shared_ptr<std::atomic<bool>> restore_prompt_pending;
  std::shared_ptr<Guarded<std::optional<std::string>>> pending_edit;
  std::shared_ptr<WakeSignal> overlay_edit_requested;
  std::shared_ptr<WakeSignal> overlay_show_requested;
  std::shared_ptr<WakeSignal> client_hide_requested;
  std::shared_ptr<WakeSignal> client_show_requested;
  std::shared_ptr<Guarded<std::string>> hotkey_string;
  std::shared_ptr<WakeSignal> hotkey_changed;
  std::shared_ptr<std::atomic<bool>> hotkey_record_mode;
  std::shared_ptr<Guarded<std::optional<std::string>>> captured_hotkey;
  std::shared_ptr<std::atomic<bool>> autostart_requested;
  std::shared_ptr<WakeSignal> autostart_changed;
  std::shared_ptr<DispatchDedup> dispatch_dedup;
  SessionEventBus::Sender session_events;
  std::shared_ptr<ChannelRegistry> channels;
  bool dev_mode = false;
  bool allow_unsigned_plugins = false;
  std::optional<std::string> executable_sha256;
  std::shared_ptr<const security::token::Key> token_secret;
  std::shared_ptr<security::PluginTokenRegistry> plugin_tokens;
  std::shared_ptr<processes::ProcessRegistry> processes;
  std::shared_ptr<update::SharedStatus> update_status;
  // What an update apply needs of the running process (the real one; tests replace its members).
  std::shared_ptr<update::Installer> update_installer;
  // How outbound deliveries reach the network. Set at start-up (tests add their peers before the
  // first request), read by every delivery.
  std::shared_ptr<OutboundSettings> outbound;

  // The launch secret that the token-minting routes demand (see security/launch_secret.h):
  // drawn at every start, kept in a 0600 file of the data directory, never served or logged.
  std::shared_ptr<const Secret> launch_secret;
  // Ends the process (flushing the log first); tests replace it.
  std::function<void(int)> exit_process;
  // The shell's native folder-pick dialog ("Select folder for screenshots"): blocks until the user
  // chooses (the path) or cancels (nothing). Set by the shell; unset, a pick answers 500.
  std::function<std::optional<std::string>()> folder_dialog;
  // The save dialog of a session download. Set by the shell; unset, a download answers 500.
  SaveDialog save_dialog;
  // Wall and monotonic time of the session and screenshot routes.
  std::shared_ptr<ymradb::util::Clock> clock;
  // Tasks that requests start and never await; a shutdown waits for them.
  std::shared_ptr<BackgroundTasks> background;
  // The server's part of the way out (see stop_in_order).
  std::shared_ptr<Stopping> stopping;
  // Large buffers (request bodies, decoded images) kept from one request for the next.
  std::shared_ptr<BufferPool> buffers;
  DispatchTiming dispatch_timing;
  // Counts the connected monitors through a connection of its own (never the screen-capture
  // mutex); the error is the facility's text. Unset: enumeration fails.
  std::function<std::expected<std::size_t, std::string>()> count_monitors;
};

struct AppStateOptions {
  std::shared_ptr<state::StateStore> db;
  bool dev_mode = false;
  bool allow_unsigned_plugins = false;
  std::optional<std::string> executable_sha256;
  std::shared_ptr<ymradb::util::Clock> clock = ymradb::util::system_clock();
  std::function<void(int)> exit_process;  // default: flush the log and end the process
  std::function<std::optional<std::string>()> folder_dialog;
  SaveDialog save_dialog;
  DispatchTiming dispatch_timing;
  StopTiming stop_timing;
  std::function<std::expected<std::size_t, std::string>()> count_monitors;
};

// Builds the record with its initial values; draws the token key and the launch secret from the
// operating system's random source (an error when that fails: start-up cannot go on).
std::expected<AppState, std::string> make_app_state(AppStateOptions options);

// Flushes the log and ends the process with `code`, whatever other threads are doing.
[[noreturn]] void exit_process_now(int code);

// The way out in order (server/stopping.h): the server stops taking connections and answers the
// requests in flight, the background tasks are waited for, the database closes. Returns once it
// is closed; the caller then ends the process. Blocks, so never on the main loop's thread (a
// request in flight may wait on it) nor on the server's.
void stop_in_order(const AppState& state);

}  // namespace tessivar::server
