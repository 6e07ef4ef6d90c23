#pragma once
// What start-up calls to bring up the asynchronous runtime, the application state and the HTTP
// server task, and to wait for the bind result. It sits above every folder: it builds the
// server's state and hands the server the API's router.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/server/app_state.h"
#include "src/server/runtime.h"
#include "src/server/server.h"

namespace tessivar::server {

struct LaunchOptions {
  std::filesystem::path data_dir;  // the launch-secret file goes here
  std::shared_ptr<state::StateStore> db;
  bool dev_mode = false;
  bool allow_unsigned_plugins = false;
  std::optional<std::string> executable_sha256;
  std::string listen{kListenAddress};
  bool handle_signals = true;  // SIGINT/SIGTERM: close the database, exit 0
  unsigned threads = 0;        // worker threads; 0: one per core
  std::function<void(int)> exit_process;  // default: flush the log and end the process
  std::function<std::optional<std::string>()> folder_dialog;  // the shell's folder-pick dialog
  SaveDialog save_dialog;                                       // the shell's save dialog (downloads)
  std::function<std::expected<std::size_t, std::string>()> count_monitors;
};

struct Launched {
  std::unique_ptr<Runtime> runtime;
  AppState state;
  std::shared_ptr<HttpServer> server;

  // "http://" and the bound address: the base URL of the shell's pages.
  std::string base_url() const { return "http://" + server->address().text(); }
};

// Builds the runtime and the application state, writes the launch-secret file, spawns the server
// task and waits for its bind result: the running server, or the message of the error that ends
// start-up ("failed to bind to 127.0.0.1:9500: ...").
std::expected<Launched, std::string> launch(LaunchOptions options);

}  // namespace tessivar::server
