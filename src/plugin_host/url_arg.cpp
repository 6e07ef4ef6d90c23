/*
 * Turns a plug-in URL from the command line into a running plug-in host, or into exit code 64 when
 * the URL or the switches are refused. run_plugin_url_arg parses the URL first, then reads the
 * switches, and calls the bootstrap only when both are accepted. The parser cuts views out of its
 * input and copies them into the result, so a PluginUrl does not depend on the argument's storage.
 */
#include "src/plugin_host/url_arg.h"

#include <cstdio>
#include <optional>

#include "src/app/cli.h"
#include "src/plugin_host/bootstrap.h"
#include "src/plugin_host/lua_binding.h"

namespace tessivar::plugin_host {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte, any other "%" stays, "+" stays; undecoded when the result is not UTF-8.
std::string decode_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must exist and be valid before anything is consumed: "%2F" gives 2 * 16 + 15
    // = 47, which is "/", while "%2" and "%zz" are copied as they stand.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  if (!lua::utf8_error(out).empty()) return std::string(s);
  return out;
}

}  // namespace

std::string_view to_string(PluginUrlError e) {
  switch (e) {
    case PluginUrlError::MissingScheme: return "URL is missing the 'plugin://' scheme prefix";
    case PluginUrlError::MissingId: return "URL is missing a plugin id (expected plugin://<id>/<mode>)";
    case PluginUrlError::MissingMode: return "URL is missing a mode (expected plugin://<id>/<mode>)";
    case PluginUrlError::TrailingSlash:
      return "URL has a trailing slash but no mode token (expected plugin://<id>/<mode>)";
  }
  return "";
}

std::expected<PluginUrl, PluginUrlError> parse_plugin_url(std::string_view text) {
  constexpr std::string_view kScheme = "plugin://";
  if (!text.starts_with(kScheme)) return std::unexpected(PluginUrlError::MissingScheme);
  std::string_view rest = text.substr(kScheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected(rest.empty() ? PluginUrlError::MissingId : PluginUrlError::MissingMode);
  if (slash == 0) return std::unexpected(PluginUrlError::MissingId);
  PluginUrl url;
  url.plugin_id = std::string(rest.substr(0, slash));
  std::string_view tail = rest.substr(slash + 1);
  std::optional<std::string_view> query;
  // The query is cut off first, so the check below for a second "/" sees the mode alone and a
  // query value may hold one. "id/", "id/?k=v" and "id/a/b" all end as TrailingSlash.
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    query = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  if (tail.empty() || tail.find('/') != std::string_view::npos) return std::unexpected(PluginUrlError::TrailingSlash);
  url.mode = std::string(tail);
  if (query) {
    std::string_view q = *query;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      if (piece.empty()) continue;
      auto eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      // Splitting came before decoding, so "%26" and "%3D" are data and not separators. Only the
      // first "=" counts: "a=b=c" stores "b=c" under "a", and a piece without one stores an empty
      // value.
      url.params[decode_component(key)] = decode_component(value);
    }
  }
  return url;
}

int run_plugin_url_arg(std::string_view arg, std::span<const std::string> rest) {
  auto url = parse_plugin_url(arg);
  if (!url) {
    std::fprintf(stderr, "tessivar: plugin URL parse error: %s\n", std::string(to_string(url.error())).c_str());
    return 64;
  }
  HostFlags flags;
  for (const auto& a : rest) {
    if (a == "--dev-mode") flags.dev_mode = true;
    if (a == "--unsafe-allow-unsigned-plugins") flags.allow_unsigned = true;
  }
  // Checked after the loop, so the order of the two switches does not matter.
  if (flags.allow_unsigned && !flags.dev_mode) {
    const auto text = app::CliError{app::CliError::UnsafeRequiresDevMode{}}.message();
    std::fprintf(stderr, "tessivar: %s\n", text.c_str());
    return 64;
  }
  return bootstrap::run_plugin_url(*url, flags);
}

}  // namespace tessivar::plugin_host
