#pragma once
// The origin guard: a request of the main and dangerous API routes passes only when it names this
// server as its origin, by its Origin header or, without one, by its Host header. Also the host
// check that every request meets: a Host header must name the loopback server itself, which closes
// DNS rebinding of the routes that run without the origin guard.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivar::server::origin {

inline constexpr std::uint16_t kDefaultPort = 9500;

// Acceptance (nothing) or the refusal reason, a static text.
using Verdict = std::optional<std::string_view>;

// `port` is the server's port: 9500 in the program; tests run servers on their own ports.
Verdict check_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                     std::uint16_t port = kDefaultPort);

// A present Host header must be "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>".
// Without a Host header the request passes (the origin guard has its own rule for that case).
Verdict check_host(std::optional<std::string_view> host, std::uint16_t port = kDefaultPort);

// Only tab and visible ASCII (0x20 to 0x7E).
bool is_visible_ascii(std::string_view value);

}  // namespace tessivar::server::origin
