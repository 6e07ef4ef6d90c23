/*
 * Sends short blocking requests with libcurl and reads the state of another instance from whether
 * it answers at all. http_status() does the transfer; the other functions build URLs from the base
 * address and either check the status or probe until no answer comes.
 */
#include "src/app/local_http.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "ymradb/util/log.h"

namespace tessivar::app {
namespace {

// Returning the full size tells libcurl the body was consumed; a smaller count would abort the
// transfer, and without a callback the body would go to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::optional<long> http_status(std::string_view method, const std::string& url, std::chrono::milliseconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // the peer is on this machine: never through a proxy
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (method == "POST") {
    // POST alone would make libcurl read the body from its read callback; the fields with size 0
    // give an empty body.
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  }
  std::optional<long> status;
  // An error status such as 404 or 500 still counts as an answer, so callers that only test for a
  // value treat the server as running.
  if (curl_easy_perform(curl) == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    status = code;
  }
  curl_easy_cleanup(curl);
  return status;
}

bool request_remote_capture(std::string_view base_url) {
  auto status = http_status("POST", std::string(base_url) + "/api/v1/overlay/show", std::chrono::seconds(2));
  return status && *status >= 200 && *status <= 299;
}

void wait_for_replacement(std::uint32_t pid, std::string_view base_url, int probes, std::chrono::milliseconds pause) {
  auto log = ymradb::log::get("tessivar");
  log->info("replacement launch: waiting for prior tessivar pid {} to exit", pid);
  const std::string url = std::string(base_url) + "/";
  for (int i = 0; i < probes; ++i) {
    // The pid is only logged; silence for 300 ms counts as gone. With the defaults, 80 answered
    // probes pause for 20 s in total before startup continues anyway.
    if (!http_status("GET", url, std::chrono::milliseconds(300))) {
      log->info("replacement launch: prior tessivar server is gone");
      return;
    }
    std::this_thread::sleep_for(pause);
  }
  log->warn("replacement launch: prior tessivar pid {} still appears reachable after timeout; continuing startup", pid);
}

void stop_running_instance(std::string_view base_url, int probes, std::chrono::milliseconds pause) {
  if (!http_status("POST", std::string(base_url) + "/api/v1/shutdown", std::chrono::seconds(2))) return;
  ymradb::log::get("tessivar")->info("requested existing instance to shut down");
  const std::string url = std::string(base_url) + "/";
  for (int i = 0; i < probes; ++i) {
    // Pauses before the first probe, giving the instance that just answered time to close its
    // server.
    std::this_thread::sleep_for(pause);
    if (!http_status("GET", url, std::chrono::seconds(2))) return;
  }
}

}  // namespace tessivar::app
