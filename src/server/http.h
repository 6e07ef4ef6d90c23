#pragma once
// The server's own request and answer types. Handlers and guards see only these; Beast stays
// inside the server's translation unit.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::server {

// Header names compare without regard to ASCII letter case.
bool iequals(std::string_view a, std::string_view b);

// A request target fit for a log line: the path, with any query replaced by "?<redacted>"
// (queries may carry tokens).
std::string loggable_target(std::string_view target);

// Looks at a body of declared length while it arrives, on the server's thread, so that a handler
// finds work done that would otherwise wait for the last byte. `so_far` is the body's first bytes
// read up to now, in the buffer the whole body is read into (it does not move). What it made is
// only a head start: the handler still reads the whole body, and decides on it alone.
class BodyWatcher {
 public:
  virtual ~BodyWatcher() = default;
  virtual void arrived(std::string_view so_far) = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::vector<std::pair<std::string, std::string>> params;   // path parameters, percent-decoded
  std::string body;                                          // read only for routes that take one
  std::shared_ptr<BodyWatcher> watcher;                      // the route's, while it read the body

  std::string_view path() const;
  // The text after "?", or nothing when the target has no "?".
  std::optional<std::string_view> query() const;
  // The first value of a header, or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  // A path parameter by name ("" when absent).
  std::string_view param(std::string_view name) const;
};

// A body produced over time (server-sent events). poll() returns the bytes ready now; when it
// returns nothing it has arranged for `wake` to be called once more data may be there.
class StreamBody {
 public:
  enum class State { Ready, Pending, Done };
  struct Poll {
    State state = State::Pending;
    std::string bytes;  // with Ready, and the last bytes with Done
  };
  virtual ~StreamBody() = default;
  virtual Poll poll(std::function<void()> wake) = 0;
  // Bytes to send after `idle` of silence (the keep-alive); empty for none.
  virtual std::string keep_alive() const { return {}; }
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is these bytes, sent from where they lie (`body` is ignored): large answers
  // of shared data go out without a copy.
  std::shared_ptr<const std::vector<std::uint8_t>> shared_body;
  std::shared_ptr<StreamBody> stream;  // when set, `body` is ignored and the answer is streamed

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response json(unsigned status, std::string body);  // application/json
  Response& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// Handlers answer through a Responder, exactly once, from any thread.
using Responder = std::function<void(Response)>;

}  // namespace tessivar::server
