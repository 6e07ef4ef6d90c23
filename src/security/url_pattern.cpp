/*
 * Decides whether a URL falls within a list of allowed patterns. compile turns pattern texts into
 * scheme, host, port and path prefix, setting bad entries aside with their reason; parse_url and
 * resolve_url let libcurl take a URL apart into the same kinds of parts. matches then compares the
 * two part by part, and a URL is allowed as soon as one pattern fits. Both sides are lower-cased
 * in scheme and host beforehand, because the comparison itself is exact. Nothing is shared between
 * calls.
 */
#include "src/security/url_pattern.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

namespace tessivar::security::url_pattern {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i] and its code point (a stray byte counts as itself).
std::pair<std::size_t, char32_t> decode_at(std::string_view s, std::size_t i) {
  // The lead byte gives the length: 110xxxxx two, 1110xxxx three, 11110xxx four. A sequence cut
  // off by the end of the text is taken as a single byte. E2 80 83 gives ((2 << 6 | 0) << 6) | 3 =
  // 0x2003, a space.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return {1, b};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {n, c};
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto [n, c] = decode_at(s, 0);
    if (!is_white_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    // The sequence found must end exactly at the end of the text. In "a" followed by a stray 0x80,
    // the step back lands on "a", whose length 1 falls short, and trimming stops.
    auto [n, c] = decode_at(s, start);
    if (start + n != s.size() || !is_white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One leading plus sign is accepted, so "+443" is 443.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits at most keep `v` within 99999, far from overflow; "000080" is refused for its
  // length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  // Zero stands for a scheme without a known default.
  return 0;
}

UrlPatternError err(UrlPatternError::Kind k, std::string detail = {}) { return {k, std::move(detail)}; }

struct CurlUrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  // Copied so that curl's buffer can be released at once with curl_free, which must be used for
  // it.
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<ParsedUrl> from_handle(CURLU* h) {
  ParsedUrl p;
  auto scheme = get_part(h, CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  p.scheme = ascii_lower(*scheme);
#ifdef CURLU_PUNYCODE
  // An international host name is compared in its ASCII form, so a pattern has to spell it that
  // way too.
  auto host = get_part(h, CURLUPART_HOST, CURLU_PUNYCODE);
#else
  auto host = get_part(h, CURLUPART_HOST);
#endif
  // A missing host is no error here: it stays empty, and matches refuses an empty host.
  if (host) p.host = ascii_lower(*host);
  auto port = get_part(h, CURLUPART_PORT);
  p.port = port ? parse_port(*port).value_or(0) : default_port(p.scheme);
  p.path = get_part(h, CURLUPART_PATH).value_or("/");
  if (p.path.empty()) p.path = "/";
  auto whole = get_part(h, CURLUPART_URL);
  if (!whole) return std::nullopt;
  p.normalized = std::move(*whole);
  return p;
}

// Lets curl parse schemes that its build cannot transfer, which may include ws and wss. Other
// schemes get through as well, so callers must check the scheme themselves.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// The path as a server that decodes "%2e" and "%2f" before it resolves dot segments sees it: the
// parser removes only literal dot segments, so "/ok/%2e%2e/secret" would otherwise pass "/ok/*".
std::string resolved_path(std::string_view path) {
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2') {
      // Setting bit 0x20 lower-cases the digit, so %2E and %2F are decoded too.
      const char c = static_cast<char>(path[i + 2] | 0x20);
      if (c == 'e' || c == 'f') {
        decoded += c == 'e' ? '.' : '/';
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  // The segments are views into `decoded`, which must not change from here on.
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  std::string_view rest(decoded);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  for (;;) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == "." || segment == "..") {
      // A ".." at the root has nothing to remove and is dropped. "/ok/%2e%2e/secret" was decoded
      // to "/ok/../secret": "ok" is kept, then removed, and "/secret" remains.
      if (segment == ".." && !kept.empty()) kept.pop_back();
      // A dot segment at the end names a folder, so "/a/b/.." becomes "/a/". An ordinary final
      // slash needs no flag: it leaves an empty last segment, which is kept.
      trailing_slash = last;
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty() || trailing_slash) out += '/';
  return out;
}

bool path_permitted(const UrlPattern& pattern, std::string_view path) {
  if (!pattern.path_prefix) return path == "/" || path.empty();
  return path.starts_with(*pattern.path_prefix);
}

}  // namespace

std::string UrlPatternError::to_string() const {
  using K = Kind;
  switch (kind) {
    case K::Empty: return "empty pattern";
    case K::WildcardAll: return "wildcard-all pattern '*' is not allowed (declare specific patterns instead)";
    case K::MissingScheme: return "missing scheme; expected http://, https://, ws://, or wss:// prefix in " + detail;
    case K::UnsupportedScheme: return "unsupported scheme " + detail + "; only http, https, ws, and wss are allowed";
    case K::MissingHost: return "missing host in pattern " + detail;
    case K::BadSubdomainWildcard:
      return "subdomain wildcard must be the first label (e.g. '*.example.com'), got " + detail;
    case K::BadPathWildcard: return "path wildcard `*` must be the LAST character of the path in " + detail;
    case K::InvalidPort: return "invalid port " + detail + " in pattern";
  }
  // Reached only by a value outside the enumeration; each kind returns above.
  return {};
}

std::expected<UrlPattern, UrlPatternError> compile_one(std::string_view entry) {
  using K = UrlPatternError::Kind;
  std::string_view pattern = trim_unicode(entry);
  if (pattern.empty()) return std::unexpected(err(K::Empty));
  if (pattern == "*") return std::unexpected(err(K::WildcardAll));
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return std::unexpected(err(K::MissingScheme, std::string(pattern)));
  UrlPattern out;
  out.scheme = ascii_lower(pattern.substr(0, sep));
  if (out.scheme != "ws" && out.scheme != "wss" && out.scheme != "http" && out.scheme != "https")
    return std::unexpected(err(K::UnsupportedScheme, out.scheme));
  std::string_view rest = pattern.substr(sep + 3);
  if (rest.empty()) return std::unexpected(err(K::MissingHost, std::string(pattern)));
  // The two cuts together end the text at whichever of "?" and "#" comes first. This must precede
  // the search for "/", or a slash inside a query would be taken for the start of the path.
  rest = rest.substr(0, rest.find('?'));
  rest = rest.substr(0, rest.find('#'));
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty()) return std::unexpected(err(K::MissingHost, std::string(pattern)));
  if (authority.find('@') != std::string_view::npos) return std::unexpected(err(K::MissingHost, std::string(authority)));
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(colon + 1);
    auto port = parse_port(port_text);
    // A colon with nothing after it ends here too, since parse_port refuses empty text.
    if (!port) return std::unexpected(err(K::InvalidPort, std::string(port_text)));
    if (colon == 0) return std::unexpected(err(K::MissingHost, std::string(pattern)));
    out.port = *port;
    host = authority.substr(0, colon);
  }
  // "*.example.com" is stored as Subdomain with host "example.com"; matches puts the dot back.
  // "*." alone and "*.*.com" are refused, as is a star anywhere else in the host.
  if (host.size() >= 2 && host.starts_with("*.")) {
    std::string_view suffix = host.substr(2);
    if (suffix.empty() || suffix.find('*') != std::string_view::npos)
      return std::unexpected(err(K::BadSubdomainWildcard, std::string(host)));
    out.host_kind = UrlPattern::HostKind::Subdomain;
    out.host = ascii_lower(suffix);
  } else {
    if (host.find('*') != std::string_view::npos) return std::unexpected(err(K::BadSubdomainWildcard, std::string(host)));
    out.host = ascii_lower(host);
  }
  // No path and a bare "/" both leave `path_prefix` unset, which path_permitted reads as the root
  // alone.
  if (!path.empty() && path != "/") {
    auto star = path.find('*');
    if (path.ends_with('*')) {
      // `star` is the first star, so its being the last character proves that there is no other.
      if (star != path.size() - 1) return std::unexpected(err(K::BadPathWildcard, std::string(path)));
      out.path_prefix = std::string(path.substr(0, path.size() - 1));
    } else {
      if (star != std::string_view::npos) return std::unexpected(err(K::BadPathWildcard, std::string(path)));
      out.path_prefix = std::string(path);
    }
  }
  return out;
}

Compiled compile(const std::vector<std::string>& entries) {
  Compiled out;
  for (const auto& e : entries) {
    auto p = compile_one(e);
    // A bad entry does not stop the rest; it is returned with its error so that the caller can
    // report it.
    if (p) out.patterns.push_back(std::move(*p));
    else out.rejected.emplace_back(e, std::move(p.error()));
  }
  return out;
}

std::optional<ParsedUrl> parse_url(std::string_view url) {
  CurlUrl h(curl_url());
  if (!h) return std::nullopt;
  std::string text(url);
  // curl reads up to the first zero byte, so whatever follows would go unchecked.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  return from_handle(h.get());
}

std::optional<ParsedUrl> resolve_url(std::string_view base, std::string_view reference) {
  CurlUrl h(curl_url());
  if (!h) return std::nullopt;
  std::string b(base), r(reference);
  if (b.find('\0') != std::string::npos || r.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, b.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, r.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  return from_handle(h.get());
}

bool matches(const UrlPattern& pattern, const ParsedUrl& url) {
  if (url.scheme != pattern.scheme) return false;
  if (url.host.empty()) return false;
  if (pattern.host_kind == UrlPattern::HostKind::Exact) {
    if (url.host != pattern.host) return false;
  } else {
    const auto& suffix = pattern.host;
    // At least one character and a dot must precede the suffix. For "a.com" (5) the host needs 7:
    // "x.a.com" fits, while "a.com" itself does not. The dot check below turns away "bxa.com",
    // which merely ends in the same letters.
    if (url.host.size() < suffix.size() + 2 || !url.host.ends_with(suffix)) return false;
    if (url.host[url.host.size() - suffix.size() - 1] != '.') return false;
  }
  std::uint16_t want = pattern.port ? *pattern.port : default_port(pattern.scheme);
  if (url.port != want) return false;
  // Both readings of the path must stay inside the pattern: as sent, and with encoded dot
  // segments resolved.
  return path_permitted(pattern, url.path) && path_permitted(pattern, resolved_path(url.path));
}

bool matches_any(const std::vector<UrlPattern>& patterns, const ParsedUrl& url) {
  for (const auto& p : patterns)
    if (matches(p, url)) return true;
  return false;
}

bool matches_any(const std::vector<UrlPattern>& patterns, std::string_view url) {
  if (patterns.empty()) return false;
  auto parsed = parse_url(url);
  // A URL that cannot be parsed matches nothing.
  return parsed && matches_any(patterns, *parsed);
}

bool ws_url_permitted(const std::vector<UrlPattern>& patterns, std::string_view url) {
  if (matches_any(patterns, url)) return true;
  // The loopback allowance below applies only when no pattern is given; with patterns present, a
  // local address must match one like any other.
  if (!patterns.empty()) return false;
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss")) return false;
  const auto& h = parsed->host;
  // Any port and path are accepted on these hosts. The IPv6 address is listed with and without its
  // brackets, so either spelling from the parser is recognised.
  return h == "127.0.0.1" || h == "localhost" || h == "::1" || h == "[::1]";
}

}  // namespace tessivar::security::url_pattern
