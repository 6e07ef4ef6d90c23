#include "src/launch.h"

#include "src/api/router.h"
#include "src/security/launch_secret.h"
#include "ymradb/util/log.h"

namespace tessivar::server {

std::expected<Launched, std::string> launch(LaunchOptions options) {
  Launched out;
  out.runtime = std::make_unique<Runtime>(options.threads);

  AppStateOptions so;
  so.db = std::move(options.db);
  so.dev_mode = options.dev_mode;
  so.allow_unsigned_plugins = options.allow_unsigned_plugins;
  so.executable_sha256 = std::move(options.executable_sha256);
  so.exit_process = std::move(options.exit_process);
  so.folder_dialog = std::move(options.folder_dialog);
  so.count_monitors = std::move(options.count_monitors);
  so.save_dialog = std::move(options.save_dialog);
  auto state = make_app_state(std::move(so));
  if (!state) return std::unexpected(state.error());
  out.state = std::move(*state);

  // Local tools of the same user find the secret here; without the file only the shell's own
  // pages can mint tokens, so a failure is reported and start-up goes on.
  if (auto written = security::launch_secret::write_file(options.data_dir, *out.state.launch_secret); !written)
    ymradb::log::get("tessivar")->warn("{}", written.error());

  ServerOptions server_options;
  server_options.listen = std::move(options.listen);
  server_options.handle_signals = options.handle_signals;
  auto router = api::build_router(out.state, *out.runtime);
  auto server = start(*out.runtime, out.state, std::move(router), std::move(server_options));
  if (!server) return std::unexpected(server.error());
  out.server = std::move(*server);
  return out;
}

}  // namespace tessivar::server
