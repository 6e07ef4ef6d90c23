#pragma once
// The plug-in host's HTTP client (libcurl): one blocking exchange at a time per calling thread,
// the answer's head and body handed to callbacks as they arrive, connections shared for reuse.
// Plug-in host functions run exchanges on worker threads and never block the Lua thread.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::plugin_host::http {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUserAgent = "tessivar-plugin-host/0.11.1";
inline constexpr std::chrono::seconds kTotalLimit{30};
// Answers this process holds whole are capped: whoever answers at the API address may not be the
// instance. A JSON answer of the instance (the token), and one file of a plug-in package (the
// npm install's cap per file).
inline constexpr std::size_t kJsonAnswerCap = 4u << 20;
inline constexpr std::size_t kPackageFileCap = 32u << 20;

// The failure text of an answer longer than `cap`.
std::string over_cap_text(std::size_t cap);

struct Head {
  int status = 0;
  HeaderPairs headers;  // names in lower case, in order of arrival, values as received
  std::optional<std::int64_t> content_length;  // only for a body delimited by Content-Length
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderPairs headers;
  std::optional<std::string> body;
  std::chrono::steady_clock::time_point deadline;
  // Called with every address a connection is about to be opened to; false refuses it (a Send
  // failure). A connection kept from an earlier exchange to the same host was checked when opened.
  std::function<bool(const sockaddr*, socklen_t)> allow_address;
};

struct Failure {
  enum class Stage { Send, Body } stage = Stage::Send;
  std::string text;  // the client's description of what failed
};

// Whether a header name / value may be sent (RFC 9110 token; no control characters but tab).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);
// Whether a method is an HTTP token.
bool valid_method(std::string_view method);
// Values a plug-in may see: every byte a tab or in 0x20..0x7E.
bool visible_header_value(std::string_view value);

class Client {
 public:
  // `direct`: never through a proxy (for the main application on this machine). `resolve`:
  // "host:port:address" entries resolved without DNS (test peers).
  explicit Client(bool direct = false, std::vector<std::string> resolve = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. `on_head` returning false drops the rest of the answer (success); `on_data`
  // returning false stops reading (success). Redirects are not followed here. `cancel` set from
  // another thread ends the exchange as a Body failure.
  std::expected<void, Failure> perform(const Request& request, const std::function<bool(Head&)>& on_head,
                                       const std::function<bool(std::string_view)>& on_data,
                                       const std::atomic<bool>* cancel = nullptr) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  bool direct_ = false;
  std::vector<std::string> resolve_;
};

}  // namespace tessivar::plugin_host::http
