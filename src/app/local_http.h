#pragma once
// Blocking requests to a running instance on the loopback port: remote capture, the replacement
// wait and the stop request. The base URL is a parameter so tests can point them at their own peer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::app {

inline constexpr std::string_view kInstanceBaseUrl = "http://127.0.0.1:9500";

// Sends one request without body; the HTTP status, or nullopt when no answer arrived in time.
std::optional<long> http_status(std::string_view method, const std::string& url, std::chrono::milliseconds timeout);

// POST /api/v1/overlay/show with a 2 s limit; true on a 2xx answer.
bool request_remote_capture(std::string_view base_url = kInstanceBaseUrl);

// Waits until the previous instance's server stops answering GET / (300 ms per probe), pausing
// `pause` after each answered probe, at most `probes` times. Never fails.
void wait_for_replacement(std::uint32_t pid, std::string_view base_url = kInstanceBaseUrl, int probes = 80,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(250));

// Asks a running instance to stop (POST /api/v1/shutdown, 2 s limit) and, when it answered, waits
// with up to `probes` probes `pause` apart until its server is gone.
void stop_running_instance(std::string_view base_url = kInstanceBaseUrl, int probes = 20,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(250));

}  // namespace tessivar::app
