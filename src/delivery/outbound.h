#pragma once
// Outbound requests made for a caller: the URL policy that keeps them off this machine's loopback,
// link-local and unspecified addresses, and the HTTP delivery that applies it to the URL and to
// every address actually connected to (redirect hops and resolved names included).
#include <sys/socket.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ymradb/util/http_client.h"

namespace tessivar::delivery::outbound {

inline constexpr std::string_view kInvalidUrl = "invalid URL";
inline constexpr std::string_view kOnlyHttp = "only http/https outbound URLs are permitted";
inline constexpr std::string_view kNoHost = "URL has no host";
inline constexpr std::string_view kDenied = "outbound URL targets a denied range";

// A URL the policy admitted, re-serialised by the one parser the request is sent with.
struct AllowedUrl {
  std::string url;
  std::string host;  // as the parser writes it, without IPv6 brackets
};

// Pure: no I/O, no name resolution. Denied: 127.0.0.0/8, 169.254.0.0/16, 0.0.0.0; ::1, ::,
// fe80::/10, fec0::/10, fc00::/7, ff00::/8; the IPv6 forms that carry a denied IPv4 address
// (mapped, compatible, NAT64 64:ff9b::/96 and 64:ff9b:1::/48, 6to4); the names localhost,
// *.localhost and localhost.*. Private IPv4 LAN ranges stay allowed.
std::expected<AllowedUrl, std::string_view> check_outbound_url(std::string_view url);
// One address: allowed (nothing) or kDenied. `text` is an IPv4 or IPv6 address without brackets.
std::optional<std::string_view> is_denied_address(std::string_view text);
bool is_denied_address(const sockaddr* address, socklen_t length);

// The connection check of the HTTP client: denies what the policy denies, except the `trusted`
// addresses (written as inet_ntop writes them).
void guard_connections(ymradb::http::Options& options, std::vector<std::string> trusted = {});

// The connection check of a client sent to a URL the user or a signed manifest chose (an upload
// server, the npm registry, a plug-in's fetch): what the policy denies is refused at every
// connection, so a name that resolves or rebinds to this machine is; a URL that names such an
// address itself (127.0.0.1, localhost) was chosen so, and gets no check (nothing).
std::function<bool(const sockaddr*, socklen_t)> connection_rule(std::string_view url);

// Response bytes as text by the charset of `content_type` (UTF-8 when it names none or one that is
// unknown); malformed sequences become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);
// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tessivar::delivery::outbound
