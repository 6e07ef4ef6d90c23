#pragma once
// The bridge to the running main application's HTTP API: the plug-in token (obtained once through
// the issue-token handshake, renewed when the token is refused), authenticated requests, and the
// Lua functions built on it: tvr.tessivarFetch, tvr.session.* and tvr.config.*.
//
// Every operation here blocks its calling thread; the Lua functions run them on worker threads.
#include <lua.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/plugin_host/http_client.h"

namespace tessivar::plugin_host::tessivar_api {

inline constexpr std::string_view kDefaultBase = "http://127.0.0.1:9500";

struct BufferedResponse {
  int status = 0;
  http::HeaderPairs headers;
  std::string body;
};

class ApiContext {
 public:
  // `base`: TESSIVAR_API_BASE when set, valid and non-empty. `data_dir`: where the running main
  // application keeps its launch secret (TESSIVAR_DATA_DIR, else the per-user default).
  static std::shared_ptr<ApiContext> create(std::string plugin_id, std::string signature_envelope,
                                            std::optional<std::string> base, std::optional<std::string> data_dir,
                                            std::chrono::milliseconds limit = http::kTotalLimit);

  const std::string& plugin_id() const { return plugin_id_; }
  const std::string& base() const { return base_; }
  const http::Client& client() const { return client_; }

  std::expected<std::string, std::string> ensure_token(const std::atomic<bool>* cancel = nullptr);
  void clear_token();
  std::optional<std::string> cached_token();
  // When an exchange that starts now must be over.
  std::chrono::steady_clock::time_point deadline() const { return std::chrono::steady_clock::now() + limit_; }

  // One request with the token; the answer's head goes to on_head (whatever its status) and its
  // body to on_data. The error text when it could not be sent; the failure's stage tells a
  // failure before the head from one while the body was read.
  std::expected<void, http::Failure> authed_request(std::string_view method, std::string_view path,
                                                  const http::HeaderPairs& headers, const std::optional<std::string>& body,
                                                  const std::function<bool(http::Head&)>& on_head,
                                                  const std::function<bool(std::string_view)>& on_data,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::atomic<bool>* cancel = nullptr);

  // The buffered call: path rule, at most two attempts (a refused token is renewed once), whole body
  // up to the buffered fetch's cap.
  std::expected<BufferedResponse, std::string> call_json(std::string_view path, std::string_view method,
                                                         const http::HeaderPairs& headers,
                                                         const std::optional<std::string>& body,
                                                         const std::atomic<bool>* cancel = nullptr);

 private:
  std::string url_for(std::string_view path) const;
  std::optional<std::string> read_launch_secret() const;

  std::string plugin_id_;
  std::string base_;
  std::string signature_envelope_;
  std::optional<std::string> data_dir_;
  std::chrono::milliseconds limit_{http::kTotalLimit};
  http::Client client_{/*direct=*/true};  // the token never passes through a proxy
  std::mutex token_mutex_;
  std::optional<std::string> token_;
};

// Who serves the API at `base`, judged by the listening sockets that would take a connection to
// it: this process's user (Own), nobody (None), or unknown (Unchecked: the base is not on this
// machine's loopback, where owners can be read). The error when another user's socket listens
// there: that program must not learn the launch secret.
enum class ApiServer { Own, None, Unchecked };
std::expected<ApiServer, std::string> api_server(std::string_view base);

// The issue-token body for a plug-in and its .tessivar-sig bytes.
std::expected<std::string, std::string> handshake_body(std::string_view plugin_id, std::string_view envelope);
// Answer headers as pairs: names in order of first arrival, one name's values together, visible
// values only.
http::HeaderPairs response_header_pairs(const http::HeaderPairs& headers);
// A delay scaled by a random factor in [0.8, 1.2).
std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay);
// Whether the main application refused the token: 401, or its token guard's 403 text.
bool token_refused(int status, std::string_view body);
// Unreserved bytes (letters, digits, "-", "_", "~" and, with keep_dots, ".") kept, every other
// byte "%XX" in upper case.
std::string percent_encode(std::string_view text, bool keep_dots = true);
// An id as one path segment.
std::string path_segment(std::string_view id);
// The path message of a path that does not begin with '/'.
std::string path_rule_error(std::string_view path);

void install_tessivar_fetch(lua_State* L, std::shared_ptr<ApiContext> ctx);
void install_session(lua_State* L, std::shared_ptr<ApiContext> ctx);
void install_config(lua_State* L, std::shared_ptr<ApiContext> ctx, std::string plugin_id);

}  // namespace tessivar::plugin_host::tessivar_api
