#include "src/plugin_host/url_arg.h"

#include <cstdio>

#include "src/server/router.h"

namespace tessivar::plugin_host {

std::expected<PluginUrl, std::string> parse_plugin_url(std::string_view text) {
  constexpr std::string_view kScheme = "plugin://";
  if (!text.starts_with(kScheme)) return std::unexpected(std::string("expected a plugin:// URL"));
  std::string_view rest = text.substr(kScheme.size());
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string("missing mode: expected plugin://<id>/<mode>"));
  PluginUrl url{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)), {}};
  if (url.plugin_id.empty()) return std::unexpected(std::string("empty plugin id"));
  if (url.mode.empty() || url.mode.find('/') != std::string::npos) {
    return std::unexpected(std::string("invalid mode: expected plugin://<id>/<mode>"));
  }
  for (const auto& [key, value] : server::query_pairs(query)) url.params[std::string(key)] = std::string(value);
  return url;
}

int run_plugin_url_arg(std::string_view arg) {
  auto url = parse_plugin_url(arg);
  if (!url) {
    std::fprintf(stderr, "tessivar: plugin URL parse error: %s\n", url.error().c_str());
    return 64;
  }
  // The plug-in host itself arrives with the plug-in lifecycle work.
  std::fprintf(stderr, "tessivar: plugin host for %s/%s is not available in this build\n", url->plugin_id.c_str(),
               url->mode.c_str());
  return 1;
}

}  // namespace tessivar::plugin_host
