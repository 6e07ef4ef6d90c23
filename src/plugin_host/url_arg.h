#pragma once
// Entry of a plug-in host process: the first argument "plugin://<id>/<mode>?k=v&...".
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::plugin_host {

struct PluginUrl {
  std::string plugin_id;  // byte for byte, never decoded
  std::string mode;       // byte for byte, never decoded
  std::map<std::string, std::string> params;  // percent-decoded query; a repeated key keeps its last value
};

enum class PluginUrlError { MissingScheme, MissingId, MissingMode, TrailingSlash };
std::string_view to_string(PluginUrlError e);

std::expected<PluginUrl, PluginUrlError> parse_plugin_url(std::string_view text);

// What the host takes from the arguments after the URL (any other argument is ignored): the same
// two switches as the desktop program, and only from the command line.
struct HostFlags {
  bool dev_mode = false;        // --dev-mode: TESSIVAR_TEST_PUBLIC_KEY is trusted
  bool allow_unsigned = false;  // --unsafe-allow-unsigned-plugins (with --dev-mode only)
};

// Runs the plug-in host for the argument and returns the process's exit code: 64 when the URL
// does not parse (after "tessivar: plugin URL parse error: ..." on standard error), or when
// --unsafe-allow-unsigned-plugins comes without --dev-mode in `rest`, the arguments after it.
int run_plugin_url_arg(std::string_view arg, std::span<const std::string> rest = {});

}  // namespace tessivar::plugin_host
