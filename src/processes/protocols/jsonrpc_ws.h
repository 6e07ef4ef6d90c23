#pragma once
// JSON-RPC 2.0 over one WebSocket connection, the client end a Lua plug-in opens: the message
// record and its text form, the link (ids, the writer, the table of waiting requests, the reader).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessivar::processes::jsonrpc_ws {

// One message. Written: `params` always present (null included), `id` only on requests. Read:
// null `id`, `method`, `params` and `error` read as absent; a null `result` stays present.
struct JsonRpcMessage {
  std::string jsonrpc = "2.0";
  std::optional<nlohmann::json> id;
  std::optional<std::string> method;
  std::optional<nlohmann::json> params;
  std::optional<nlohmann::json> result;
  std::optional<nlohmann::json> error;

  // The id of a reply: an unsigned integer id with a `result` or an `error`.
  std::optional<std::uint64_t> reply_id() const;
};

// Compact JSON, members in record order; the writer's description when a value cannot be written.
std::expected<std::string, std::string> to_json_text(const JsonRpcMessage& message);
// The record of a text (object or six-element array form); the reader's description of the first
// problem otherwise.
std::expected<JsonRpcMessage, std::string> parse_message(std::string_view text);

struct Error {
  enum class Kind { InvalidData, BrokenPipe, ConnectionAborted, TimedOut } kind = Kind::InvalidData;
  std::string message;
};

// The roots a wss:// server's certificate must lead to: the system's store unless a PEM bundle
// replaces it (tests trust a certificate they made).
struct TrustRoots {
  std::optional<std::string> pem;
};

class JsonRpcWsClient {
 public:
  ~JsonRpcWsClient();
  // The URL must begin with "ws://" or "wss://"; "invalid url: {}" or "connect failed: {}".
  static std::expected<std::shared_ptr<JsonRpcWsClient>, std::string> connect(std::string_view url,
                                                                              const TrustRoots& roots = {});

  // Both may run from several threads at once; each gives up at `deadline` (TimedOut). `cancel`
  // set from another thread abandons the call the same way.
  std::expected<JsonRpcMessage, Error> request(std::string method, nlohmann::json params,
                                               std::chrono::steady_clock::time_point deadline,
                                               const std::atomic<bool>* cancel = nullptr);
  std::expected<void, Error> notify(std::string method, nlohmann::json params,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::atomic<bool>* cancel = nullptr);

  // Requests registered and not yet answered, abandoned or failed (tests watch for leaks).
  std::size_t pending_count() const;

  struct Link;

 private:
  explicit JsonRpcWsClient(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  std::shared_ptr<Link> link_;
};

}  // namespace tessivar::processes::jsonrpc_ws
