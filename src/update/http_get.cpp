#include "src/update/http_get.h"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <strings.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "src/delivery/outbound.h"
#include "ymradb/util/http_client.h"

namespace tessivar::update {
namespace {

constexpr int kMaxRedirects = 10;

struct Transfer {
  const HttpStreamCallbacks* callbacks = nullptr;
  HttpHead head;
  bool head_seen = false;
  bool head_refused = false;
  bool data_refused = false;
  long last_status = 0;
  bool redirecting = false;      // the current answer is a redirect with a Location
  bool guard_addresses = false;  // a hop has left the first URL's origin
  bool refused_address = false;
};

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->last_status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->redirecting = false;
  } else if (is_redirect(t->last_status) && line.size() > 9 && ::strncasecmp(line.data(), "location:", 9) == 0) {
    t->redirecting = true;
  }
  return size * n;
}

// Once a hop has left the first URL's origin, connections go only where the outbound rules allow.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->guard_addresses &&
      delivery::outbound::is_denied_address(reinterpret_cast<const sockaddr*>(&addr->addr), addr->addrlen)) {
    t->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

// The head is final once the first body byte, or the end of an empty body, arrives.
bool deliver_head(Transfer& t, CURL* curl) {
  if (t.head_seen) return !t.head_refused;
  t.head_seen = true;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.head.status);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) t.head.content_length = static_cast<std::uint64_t>(length);
  if (t.callbacks->on_head && !t.callbacks->on_head(t.head)) t.head_refused = true;
  return !t.head_refused;
}

struct WriteCtx {
  Transfer* t;
  CURL* curl;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* w = static_cast<WriteCtx*>(user);
  if (w->t->redirecting) return size * n;  // the body of a redirect is not the answer
  if (!deliver_head(*w->t, w->curl)) return 0;
  if (size * n == 0) return 0;
  if (w->t->callbacks->on_data && !w->t->callbacks->on_data(std::string_view(data, size * n))) {
    w->t->data_refused = true;
    return 0;
  }
  return size * n;
}

// An absolute URL with a scheme and a host; anything else (a relative path, a bare host) is not
// handed to the client, which would guess.
bool usable_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : url.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  auto rest = url.substr(sep + 3);
  auto host_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, host_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

}  // namespace

std::string status_text(long status) {
  namespace http = boost::beast::http;
  auto s = http::int_to_status(static_cast<unsigned>(status));
  if (s == http::status::unknown) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(s)));
}

std::expected<HttpHead, HttpError> http_get(const std::string& url, std::chrono::milliseconds timeout,
                                            const HttpStreamCallbacks& callbacks) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!usable_url(url))
    return std::unexpected(HttpError{HttpError::Kind::Builder, "builder error: relative URL without a base"});
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(HttpError{HttpError::Kind::Builder, "builder error"});
  Transfer t;
  t.callbacks = &callbacks;
  WriteCtx w{&t, curl};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one hop at a time, so that each is checked before it is taken.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &w);
  // A hop within the first URL's origin is taken as it is; one that leaves it must meet the
  // outbound rules (no loopback or link-local host), as must every address connected to after it.
  CURLcode rc = CURLE_OK;
  std::string refusal;
  for (int hops = 0;; ++hops) {
    rc = curl_easy_perform(curl);
    if (rc != CURLE_OK || !t.redirecting) break;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) {
      t.redirecting = false;  // nothing to follow: the redirect is the answer
      break;
    }
    const std::string next(location);
    if (hops == kMaxRedirects) {
      refusal = fmt::format("error following redirect for url ({}): more than {} redirects", url, kMaxRedirects);
      break;
    }
    if (!ymradb::http::same_origin(url, next)) {
      if (auto allowed = delivery::outbound::check_outbound_url(next); !allowed) {
        refusal = fmt::format("error following redirect for url ({}): {}", url, allowed.error());
        break;
      }
      t.guard_addresses = true;
    }
    curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
  }
  if (rc == CURLE_OK && refusal.empty()) {
    t.redirecting = false;
    deliver_head(t, curl);  // an empty body calls no write
  }
  curl_easy_cleanup(curl);
  if (!refusal.empty()) return std::unexpected(HttpError{HttpError::Kind::Request, std::move(refusal)});
  if (t.refused_address)
    return std::unexpected(HttpError{
        HttpError::Kind::Request,
        fmt::format("error following redirect for url ({}): {}", url, delivery::outbound::kDenied)});

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.head_refused)) return t.head;
  if (t.data_refused)
    return std::unexpected(HttpError{HttpError::Kind::Body, callbacks.abort_message ? callbacks.abort_message() : "write failed"});
  const std::string cause = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (t.head_seen)
    return std::unexpected(HttpError{HttpError::Kind::Body, "request or response body error: " + cause});
  return std::unexpected(HttpError{HttpError::Kind::Request, fmt::format("error sending request for url ({}): {}", url, cause)});
}

}  // namespace tessivar::update
