#pragma once
// Outbound GET requests of the update service (libcurl): the version query and the download.
// Only absolute http and https URLs are used; redirects are followed within those schemes, at
// most 10: freely within the first URL's origin, and elsewhere only to hosts and addresses the
// outbound rules allow (never this machine's loopback or link-local addresses).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::update {

struct HttpError {
  enum class Kind {
    Builder,  // the URL cannot be used: "builder error"
    Request,  // no answer: "error sending request for url (<url>): <cause>"
    Body,     // the answer's body broke off: "error decoding response body" / "request or response body error"
  };
  Kind kind = Kind::Request;
  std::string message;
};

struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// GET `url`, the whole exchange bounded by `timeout`. `on_head` sees the final answer's status
// and announced length before any body byte and may refuse the body (return false: the transfer
// stops and the call succeeds with the head). `on_data` receives each chunk; returning false
// stops the transfer with a body error carrying `abort_message()`.
struct HttpStreamCallbacks {
  std::function<bool(const HttpHead&)> on_head;
  std::function<bool(std::string_view)> on_data;
  std::function<std::string()> abort_message;
};
std::expected<HttpHead, HttpError> http_get(const std::string& url, std::chrono::milliseconds timeout,
                                            const HttpStreamCallbacks& callbacks);

// "404 Not Found"; a code without a known phrase: "599 <unknown status code>".
std::string status_text(long status);

}  // namespace tessivar::update
