/*
 * Runs an HTTP request through libcurl, with a new easy handle for each call of perform, and
 * prepares statuses, bodies and URLs for display. The callbacks share one Exchange with perform:
 * they collect the body and content type, apply the address policy and size limit, and leave flags
 * that perform turns into a Failure. Redirects are followed in perform's own loop, on the same
 * handle and only within one origin.
 */
#include "ymradb/util/http_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "ymradb/util/log.h"

namespace ymradb::http {

namespace {

std::shared_ptr<spdlog::logger> client_log() {
  static auto l = log::get("ymradb::http");
  return l;
}

// Serves both the handle and the string lists, so each return path frees them.
struct Deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One per perform call, kept across its hops. The flags record why a callback stopped something,
// which curl's own error code does not tell. A set "refused" need not mean failure: curl may go on
// to another address of the host, and on success the flag is not read.
struct Exchange {
  const Options* options = nullptr;
  Response response;
  std::string current_type;
  bool refused = false;
  bool body_started = false;
  bool over_limit = false;
};

// curl delivers the body in pieces. The sum is tested before appending, so the stored body never
// exceeds the limit: with a limit of 10 and 8 bytes stored, a piece of 3 is dropped and the
// transfer ends. body_started is set even then.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->body_started = true;
  if (ex->response.body.size() + size * n > ex->options->max_body_bytes) {
    ex->over_limit = true;
    return 0;  // ends the transfer
  }
  ex->response.body.append(data, size * n);
  return size * n;
}

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(line[k])) != std::tolower(static_cast<unsigned char>(name[k]))) return false;
  return true;
}

// curl calls this for each header line, status lines included. Clearing the type at a status line
// keeps a final response without Content-Type from inheriting that of the redirect before it.
// Returning anything but the full size would end the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ex->current_type.clear();  // a new response (after a redirect or a 100)
  } else if (iequals_prefix(line, "content-type:")) {
    // 13 is the length of "content-type:".
    auto v = line.substr(13);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    ex->current_type = std::string(v);
  }
  ex->response.content_type = ex->current_type;
  return size * n;
}

// Called after name resolution, so allow_address judges the address about to be connected to, not
// the host name. A later hop that reuses the open connection needs no new socket and is not asked
// again. Without an allow_address, no address is refused.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->options->allow_address &&
      !ex->options->allow_address(reinterpret_cast<const sockaddr*>(&addr->addr), addr->addrlen)) {
    ex->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

constexpr int kMaxRedirects = 10;

// Equal length plus a matching prefix makes this a whole-name comparison that ignores case.
bool has_header(const Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k.size() == name.size() && iequals_prefix(k, name)) return true;
  return false;
}

}  // namespace

// Compares scheme, host and port as curl's URL parser sees them. A URL that does not parse, or
// lacks one of the three, has no origin and equals nothing, not even itself.
bool same_origin(const std::string& a, const std::string& b) {
  auto origin = [](const std::string& url) -> std::optional<std::array<std::string, 3>> {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::array<std::string, 3> out;
    const CURLUPart parts[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    for (std::size_t i = 0; i < 3; ++i) {
      char* part = nullptr;
      // CURLU_DEFAULT_PORT fills in the scheme's port where the URL names none, so https without a
      // port equals https with ":443".
      if (curl_url_get(u.get(), parts[i], &part, i == 2 ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK || !part)
        return std::nullopt;
      out[i] = part;
      curl_free(part);
      for (auto& ch : out[i]) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
  };
  auto x = origin(a), y = origin(b);
  return x && y && *x == *y;
}

std::expected<Response, Failure> perform(const Request& request, const Options& options) {
  static std::once_flag once;
  // libcurl's global setup must come before the first handle; concurrent first callers wait here
  // until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, Deleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Failure{"failed to create an HTTP client"});
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.options = &options;

  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one hop at a time, so that each is seen before it is taken.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Both limits apply to each curl_easy_perform, so every hop starts afresh: ten redirects can
  // take up to eleven times total_timeout.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  std::unique_ptr<curl_slist, Deleter> resolve;
  for (const auto& entry : options.resolve) {
    // On success the append returns the head of the same list, so the old owner must let go before
    // reset, which would otherwise free the list still in use. On failure it returns null and the
    // list stays as it was.
    curl_slist* grown = curl_slist_append(resolve.get(), entry.c_str());
    if (grown) {
      (void)resolve.release();
      resolve.reset(grown);
    }
  }
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.send_body && (request.method != "GET" || !request.body.empty())) {
    // CURLOPT_POSTFIELDS below switches the request to POST; the custom method puts "GET" back on
    // the request line.
    if (request.method == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    // curl does not copy the body, so request must outlive the transfer. The explicit size lets
    // the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  std::unique_ptr<curl_slist, Deleter> headers;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  // curl reads "Name:" as an order to drop that header and "Name;" as a header to send with an
  // empty value. The loop below uses the first form to suppress curl's own defaults.
  for (const auto& [k, v] : request.headers) add(v.empty() ? k + ";" : k + ": " + v);
  // Only what the caller asked for goes out.
  for (const char* name : {"Content-Type", "Expect", "Accept"})
    if (!has_header(request, name)) add(std::string(name) + ":");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);

  // A hop keeps the method, the headers and the body (301 and 302 too), as the caller asked for
  // them: so it is taken only within the origin they were meant for. A redirect elsewhere fails
  // the exchange.
  CURLcode code = CURLE_OK;
  std::optional<std::string> elsewhere;
  for (int hops = 0;; ++hops) {
    code = curl_easy_perform(c);
    if (code != CURLE_OK || !options.follow_redirects) break;
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // curl resolves a relative Location against the current URL, so this is absolute, and null
    // when there is no redirect. The string belongs to the handle, hence the copy in next.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr || !(status == 301 || status == 302 || status == 303 || status == 307 || status == 308))
      break;
    const std::string next(location);
    char* current = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &current);
    // Each hop is compared with the one before; as origins must be equal each time, the chain
    // never leaves the first one.
    if (current == nullptr || !same_origin(current, next)) {
      elsewhere = loggable_url(next);
      break;
    }
    // Reached when the eleventh response is yet another redirect. curl knows nothing of this
    // count, so its error text is written by hand.
    if (hops == kMaxRedirects) {
      code = CURLE_TOO_MANY_REDIRECTS;
      std::snprintf(errbuf, sizeof errbuf, "Maximum (%d) redirects followed", kMaxRedirects);
      break;
    }
    curl_easy_setopt(c, CURLOPT_URL, next.c_str());
    // Drops the redirect's own body, so the size limit counts for each response alone and a later
    // failure is not reported as answered because of an earlier hop.
    ex.response.body.clear();
    ex.body_started = false;
  }
  if (code != CURLE_OK) {
    if (code == CURLE_OPERATION_TIMEDOUT)
      client_log()->warn("request to {} timed out (connect limit {} ms, total limit {} ms)", loggable_url(request.url),
                         options.connect_timeout.count(), options.total_timeout.count());
    Failure f;
    f.refused_address = ex.refused;
    f.answered = ex.body_started;
    f.body_limit = ex.over_limit;
    // The callbacks' reasons come first, since curl would only report a failed connection or
    // write. Its general text for the code is used when errbuf was left empty.
    f.text = ex.refused      ? std::string("connection refused by the outbound address policy")
             : ex.over_limit ? fmt::format("response body exceeds the limit of {} bytes", options.max_body_bytes)
             : errbuf[0] != '\0' ? std::string(errbuf)
                                 : std::string(curl_easy_strerror(code));
    return std::unexpected(std::move(f));
  }
  if (elsewhere) return std::unexpected(Failure{"redirect to another origin not followed: " + *elsewhere});
  // Read after the loop, so it is the last hop's status; with follow_redirects off, a 3xx is
  // returned like any other response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

std::string loggable_body(std::string_view body) {
  if (body.size() <= kLoggedBodyBytes) return std::string(body);
  // Steps back over UTF-8 continuation bytes so that no character is split: if the limit falls on
  // the second byte of a two-byte character, the cut moves one byte down.
  std::size_t cut = kLoggedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes in all)", body.substr(0, cut), body.size());
}

// Removes the query, fragment and user info, where credentials may stand: after the scheme,
// "user:pass@host/x?k=1" becomes "host/x".
std::string loggable_url(std::string_view url) {
  std::string out(url);
  // Cut first, so that a "/" or "@" inside the query cannot mislead the search for the host.
  if (auto cut = out.find_first_of("?#"); cut != std::string::npos) out.resize(cut);
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    const auto host_start = scheme + 3;
    const auto host_end = out.find('/', host_start);
    // Takes the last "@" before the path, so a password that itself contains "@" goes entirely,
    // while an "@" in the path stays.
    const auto at = out.rfind('@', host_end == std::string::npos ? out.size() : host_end);
    if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
  }
  return out;
}

}  // namespace ymradb::http
