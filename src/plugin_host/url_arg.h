#pragma once
// Entry of a plug-in host process: the first argument "plugin://<id>/<mode>?k=v&...".
#include <expected>
#include <map>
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

// Runs the plug-in host for the argument and returns the process's exit code: 64 when the URL
// does not parse (after "tessivar: plugin URL parse error: ..." on standard error).
int run_plugin_url_arg(std::string_view arg);

}  // namespace tessivar::plugin_host
