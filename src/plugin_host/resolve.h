#pragma once
// Finding an installed plug-in from the host process: through the running instance's HTTP API,
// else in the state database file directly (opened read-only). Every file the host will run (the
// entry file and the Lua modules `require` may serve) is re-hashed against the signed payload, and
// the payload's signature is verified here with this process's trust keys: whatever answers at
// the API address is not trusted to have done it.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/plugin_host/runtime.h"

namespace tessivar::plugin_host::resolve {

struct ResolvedPlugin {
  std::string directory;    // the folder name under /plugins/npm/
  std::string entry_file;   // path of the entry file inside that folder
  std::string entry_source;
  std::vector<std::string> fetch_patterns;
  std::string sig_file;     // empty when the package has none (only with unsigned plug-ins allowed)
  std::shared_ptr<const ModuleFiles> modules = std::make_shared<ModuleFiles>();
};

struct ResolveError {
  enum class Kind { NotInstalled, NoSubprocess, StoreOpen, RehashMismatch, Untrusted } kind = Kind::NotInstalled;
  std::string text;  // the whole message, as printed after "tessivar: "
  int exit_code() const;
};

struct Options {
  // TESSIVAR_API_BASE, TESSIVAR_DATA_DIR and the variables of the default data directory.
  std::function<std::optional<std::string>(const char*)> env;
  // Where the one diagnostic line of the fallback goes (standard error).
  std::function<void(std::string_view)> err_line;
  // --dev-mode --unsafe-allow-unsigned-plugins on the host's own command line: a package without
  // a valid signature runs, with no fetch permission.
  bool allow_unsigned = false;
};

std::expected<ResolvedPlugin, ResolveError> resolve_plugin(std::string_view plugin_id, const Options& options);

// "/api/v1/plugins/npm/<directory, percent-encoded>/<file>" on the base without trailing slashes.
std::string file_url(std::string_view base, std::string_view directory, std::string_view file);

}  // namespace tessivar::plugin_host::resolve
