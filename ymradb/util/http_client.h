#pragma once
// One outbound HTTP exchange on a fresh libcurl client: the caller's method, URL, headers and
// body, nothing added (curl's automatic Content-Type, Expect and Accept lines are removed),
// redirects followed within the request's origin only (at most 10, http and https only; a hop
// keeps the method, the headers and the body, which may carry credentials, so a redirect to
// another scheme, host or port is not followed and fails the exchange), connect and total
// time-outs logged when they fire. An optional check sees every address a connection is about to
// be opened to, redirect hops included, and can refuse it.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ymradb::http {

// What an answer may hold unless a caller sets its own cap: plenty for the JSON and error
// answers these exchanges get.
inline constexpr std::size_t kDefaultMaxBodyBytes = 4u << 20;

// A remote body as a log line or an error text may carry it: at most 1 KiB (never cutting a UTF-8
// sequence), then how long the whole body was.
inline constexpr std::size_t kLoggedBodyBytes = 1024;
std::string loggable_body(std::string_view body);

struct Options {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{120'000};
  bool follow_redirects = true;
  // Certificates to trust in place of the system's (PEM file).
  std::optional<std::string> ca_file;
  // "host:port:address" entries resolved without DNS (test peers on this machine).
  std::vector<std::string> resolve;
  // Called with every address a connection is about to be opened to; false refuses it.
  std::function<bool(const sockaddr*, socklen_t)> allow_address;
  // Bodies longer than this end the exchange with a failure (answered, body_limit). Every client
  // has one: an answer is held in memory whole, and its sender is not ours to trust.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool send_body = true;  // also for an empty body
};

struct Response {
  long status = 0;
  std::string content_type;  // the last response's Content-Type, or ""
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};

struct Failure {
  std::string text;  // the client's own description
  bool refused_address = false;  // allow_address refused a connection
  bool answered = false;         // the body had begun: the fault lies in reading it
  bool body_limit = false;       // the body passed max_body_bytes
};

std::expected<Response, Failure> perform(const Request& request, const Options& options);

// "401 Unauthorized"; a code without a standard phrase gets "<unknown status code>".
std::string_view reason_phrase(long status);
// The URL as a log line may show it: no user info, no query, no fragment.
std::string loggable_url(std::string_view url);

// Scheme, host and port (the scheme's default when none is written) of two absolute URLs agree.
bool same_origin(const std::string& a, const std::string& b);

}  // namespace ymradb::http
