#pragma once
// Server-sent events: the wire form of one event, the keep-alive block, and the answer that
// carries a stream.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/server/http.h"

namespace tessivar::server::sse {

// Written after 15 s without any block.
inline constexpr std::string_view kKeepAlive = ":\n\n";

struct Event {
  std::optional<std::string> name;
  std::optional<std::string> id;
  std::string data;
};

// "event: <name>\n", "id: <id>\n", one "data: <line>\n" per line of the data, then "\n".
std::string frame(const Event& event);

// 200 with Content-Type "text/event-stream" and Cache-Control "no-cache", streaming `body`.
Response stream_response(std::shared_ptr<StreamBody> body);

// A stream body whose keep-alive block is kKeepAlive.
class EventStream : public StreamBody {
 public:
  std::string keep_alive() const override { return std::string(kKeepAlive); }
};

}  // namespace tessivar::server::sse
