#pragma once
// Entry of a plug-in host process: the first argument "plugin://<id>/<mode>?k=v&...".
#include <map>
#include <string>
#include <string_view>
#include <expected>

namespace tessivar::plugin_host {

struct PluginUrl {
  std::string plugin_id;
  std::string mode;
  std::map<std::string, std::string> params;
};

std::expected<PluginUrl, std::string> parse_plugin_url(std::string_view text);

// Runs the plug-in host for the argument and returns the process's exit code: 64 when the URL
// does not parse (after "tessivar: plugin URL parse error: ..." on standard error).
int run_plugin_url_arg(std::string_view arg);

}  // namespace tessivar::plugin_host
