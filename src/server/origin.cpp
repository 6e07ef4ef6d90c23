/*
 * Compares the Origin and Host headers with the loopback names on the server's own port; the
 * answer is nothing or a static refusal text. check_host() looks at Host alone and also takes
 * "[::1]", which check_origin() does not.
 */
#include "src/server/origin.h"

#include <charconv>
#include <string>

namespace tessivar::server::origin {

namespace {

// "<prefix><port>" with the port in decimal, compared byte for byte.
bool is_with_port(std::string_view value, std::string_view prefix, std::uint16_t port) {
  if (!value.starts_with(prefix)) return false;
  // The longest port, "65535", has five digits, so the conversion always fits.
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, port);
  // The whole remainder must match: for port 9500, "localhost:95001" is refused, and so is
  // "localhost:9500/".
  return value.substr(prefix.size()) == std::string_view(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

Verdict check_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                     std::uint16_t port) {
  // A present Origin decides alone: a foreign one is refused even when Host would pass.
  if (origin) {
    if (!is_visible_ascii(*origin)) return "invalid Origin header encoding";
    if (is_with_port(*origin, "http://127.0.0.1:", port) || is_with_port(*origin, "http://localhost:", port))
      return std::nullopt;
    if (*origin == "null") return "null Origin not accepted";
    return "Origin not in accept list";
  }
  if (!host) return "missing Origin and Host headers";
  if (!is_visible_ascii(*host)) return "invalid Host header encoding";
  if (is_with_port(*host, "127.0.0.1:", port) || is_with_port(*host, "localhost:", port)) return std::nullopt;
  return "Host not in accept list";
}

Verdict check_host(std::optional<std::string_view> host, std::uint16_t port) {
  // Absence passes here, while check_origin() refuses a request with neither header.
  if (!host) return std::nullopt;
  if (!is_visible_ascii(*host)) return "invalid Host header encoding";
  if (is_with_port(*host, "127.0.0.1:", port) || is_with_port(*host, "localhost:", port) ||
      is_with_port(*host, "[::1]:", port))
    return std::nullopt;
  return "Host not in accept list";
}

}  // namespace tessivar::server::origin
