#pragma once
// The URL patterns of a plug-in's `permissions.fetch`: compiled once at start-up, then matched
// against every URL the plug-in asks to reach.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::security::url_pattern {

struct UrlPattern {
  enum class HostKind : std::uint8_t { Exact, Subdomain };
  HostKind host_kind = HostKind::Exact;
  std::string host;                        // lower case; for Subdomain the part after "*."
  std::string scheme;                      // "http", "https", "ws" or "wss"
  std::optional<std::string> path_prefix;  // absent: only the root path
  std::optional<std::uint16_t> port;       // absent: the scheme's default port only
};

struct UrlPatternError {
  enum class Kind : std::uint8_t {
    Empty, WildcardAll, MissingScheme, UnsupportedScheme, MissingHost, BadSubdomainWildcard, BadPathWildcard, InvalidPort
  };
  Kind kind = Kind::Empty;
  std::string detail;  // the text each variant quotes (see to_string)

  std::string to_string() const;
};

struct Compiled {
  std::vector<UrlPattern> patterns;
  // The refused entries exactly as given, with why.
  std::vector<std::pair<std::string, UrlPatternError>> rejected;
};

std::expected<UrlPattern, UrlPatternError> compile_one(std::string_view entry);
Compiled compile(const std::vector<std::string>& entries);

// A URL as the HTTP client will use it: parsed once, so the form that is checked is the form
// that is sent.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets; empty when the URL has none
  std::uint16_t port = 0;  // explicit, else the scheme's default (0 when it has none)
  std::string path;        // never empty for a URL with a host
  std::string normalized;  // the whole URL as the client sends it
};

std::optional<ParsedUrl> parse_url(std::string_view url);
// Resolves `reference` (a Location header, say) against `base`.
std::optional<ParsedUrl> resolve_url(std::string_view base, std::string_view reference);

bool matches(const UrlPattern& pattern, const ParsedUrl& url);
bool matches_any(const std::vector<UrlPattern>& patterns, const ParsedUrl& url);
bool matches_any(const std::vector<UrlPattern>& patterns, std::string_view url);

// The permission test of WebSocket connects: the patterns, and with no pattern at all a loopback
// ws:// or wss:// URL.
bool ws_url_permitted(const std::vector<UrlPattern>& patterns, std::string_view url);

}  // namespace tessivar::security::url_pattern
