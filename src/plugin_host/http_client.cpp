/*
 * Runs one blocking libcurl exchange per perform call and turns libcurl's C callbacks into the
 * caller's head and data functions. A Transfer on perform's stack links the two: header_cb
 * collects header lines and hands over the finished head, write_cb passes body pieces on,
 * open_socket_cb asks about addresses and progress_cb polls the cancel flag. A stop requested by
 * the caller is recorded in the Transfer, so perform can tell it from a real failure. Each
 * exchange has its own easy handle, while DNS results, connections and TLS sessions live in the
 * Client's share handle, which must outlive them.
 */
#include "src/plugin_host/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

namespace tessivar::plugin_host::http {

// For a cap of 4u << 20 the text ends in "4194304 bytes".
std::string over_cap_text(std::size_t cap) { return fmt::format("response body exceeds the limit of {} bytes", cap); }

namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up stay
  // above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Changes ASCII letters only, whatever the process locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// State of one exchange, reached by the callbacks through their user pointer. The pointers borrow
// perform's arguments, so they are valid only while perform runs.
struct Transfer {
  CURL* easy = nullptr;
  const std::function<bool(const sockaddr*, socklen_t)>* allow_address = nullptr;
  const std::function<bool(Head&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  Head head;
  bool head_done = false;
  bool stopped = false;  // the caller asked to stop: not a failure
};

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (t->head_done) return line.size();  // trailers after a chunked body
  // Each status line starts a new head, which discards headers collected from an interim answer.
  if (line.starts_with("HTTP/")) {
    t->head = Head{};
    return line.size();
  }
  // The empty line ends a header block. Chunked coding overrides Content-Length, so the length is
  // left unset when both are present, and also when the value holds anything but digits.
  if (trim_ows(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return line.size();  // an interim answer (100 Continue): the real head follows
    t->head.status = static_cast<int>(code);
    bool chunked = false;
    std::optional<std::int64_t> length;
    for (const auto& [k, v] : t->head.headers) {
      if (k == "transfer-encoding" && lower(v).find("chunked") != std::string::npos) chunked = true;
      if (k == "content-length") {
        std::int64_t x = 0;
        bool ok = !v.empty();
        for (char c : v) {
          if (c < '0' || c > '9') ok = false;
          else x = x * 10 + (c - '0');
        }
        if (ok) length = x;
      }
    }
    if (!chunked) t->head.content_length = length;
    // Set before the caller sees the head, so an error from here on counts as a Body failure.
    t->head_done = true;
    if (!(*t->on_head)(t->head)) {
      t->stopped = true;
      return 0;
    }
    return line.size();
  }
  auto colon = line.find(':');
  // Lines with no colon or with an empty name are skipped and do not fail the exchange.
  if (colon == std::string_view::npos || colon == 0) return line.size();
  t->head.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return line.size();
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!(*t->on_data)(std::string_view(data, size * n))) {
    // Returning less than was offered makes libcurl end with a write error; this flag lets perform
    // report success instead.
    t->stopped = true;
    return 0;
  }
  return size * n;
}

curl_socket_t open_socket_cb(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  // An empty rule allows every address. A refused address gets no socket, so libcurl treats it as
  // a failed connection attempt.
  if (*t->allow_address && !(*t->allow_address)(reinterpret_cast<const sockaddr*>(&addr->addr), addr->addrlen))
    return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero result makes libcurl abort the transfer; a null flag means the exchange cannot be
  // cancelled.
  return t->cancel && t->cancel->load() ? 1 : 0;
}

// libcurl keeps the pointer and does not copy the list, so a HeaderList must live until the
// transfer is over.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

// Refusing CR and LF keeps a value from starting another header line. Bytes from 0x80 up are
// allowed here, unlike in visible_header_value.
bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool valid_method(std::string_view method) { return valid_header_name(method); }

bool visible_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// One mutex per kind of shared data. The access mode is ignored, so readers take the lock
// exclusively too.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

Client::Client(bool direct, std::vector<std::string> resolve)
    : shared_(std::make_unique<Shared>()), direct_(direct), resolve_(std::move(resolve)) {
  // libcurl's global setup is process-wide, so it runs once however many clients are made, and
  // before the first share handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// No perform may still be running. The mutexes are members of Shared and are destroyed after this
// body, so the cleanup can still lock them.
Client::~Client() { curl_share_cleanup(shared_->share); }

std::expected<void, Failure> Client::perform(const Request& request, const std::function<bool(Head&)>& on_head,
                                             const std::function<bool(std::string_view)>& on_data,
                                             const std::atomic<bool>* cancel) const {
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - std::chrono::steady_clock::now());
  // libcurl reads a timeout of 0 as no timeout. With 0.4 ms left the cast gives 0, so the call has
  // to end here.
  if (remaining.count() <= 0) return std::unexpected(Failure{Failure::Stage::Send, "operation timed out"});
  Transfer t;
  t.easy = curl_easy_init();
  if (!t.easy) return std::unexpected(Failure{Failure::Stage::Send, "cannot create a transfer"});
  t.allow_address = &request.allow_address;
  t.on_head = &on_head;
  t.on_data = &on_data;
  t.cancel = cancel;
  CURL* e = t.easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would not suit calls from several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the head
  // The "*" also overrides proxies named in the environment.
  if (direct_) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  HeaderList resolve;
  for (const auto& entry : resolve_) resolve.add(entry);
  if (resolve.list) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default, and without them the cancel flag would never be looked at.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Bodies arrive as the server sent them: no content coding is asked for or undone.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);

  // GET without a body is libcurl's default. GET with a body needs its name set, because giving
  // POSTFIELDS would otherwise turn it into POST.
  const std::string& m = request.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || request.body) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (request.body) {
    // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so
    // request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
  }
  HeaderList headers;
  headers.add("Expect:");  // no 100-continue round trip before large bodies
  for (const auto& [k, v] : request.headers) {
    // "Name;" sends an empty value; "Name:" would remove the header.
    headers.add(v.empty() ? k + ";" : k + ": " + v);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

  CURLcode rc = curl_easy_perform(e);
  curl_easy_cleanup(e);
  if (rc == CURLE_OK || t.stopped) return {};
  // The error buffer holds the more detailed text when libcurl filled it; otherwise the general
  // text for the code is used.
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_ABORTED_BY_CALLBACK) text = "cancelled";
  return std::unexpected(Failure{t.head_done ? Failure::Stage::Body : Failure::Stage::Send, std::move(text)});
}

}  // namespace tessivar::plugin_host::http
