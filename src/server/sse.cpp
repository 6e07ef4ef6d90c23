/*
 * Serializes events into event-stream blocks and wraps a stream body in the response that carries
 * them.
 */
#include "src/server/sse.h"

namespace tessivar::server::sse {

std::string frame(const Event& event) {
  std::string out;
  out.reserve(event.data.size() + 32);
  if (event.name) {
    out += "event: ";
    out += *event.name;
    out += '\n';
  }
  if (event.id) {
    out += "id: ";
    out += *event.id;
    out += '\n';
  }
  std::string_view data = event.data;
  while (true) {
    auto nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    // Tested after the write, so empty data still gives one data line, and "a\n" gives two, the
    // second empty.
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

Response stream_response(std::shared_ptr<StreamBody> body) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  r.stream = std::move(body);
  return r;
}

}  // namespace tessivar::server::sse
