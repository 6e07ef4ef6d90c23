#pragma once
// Direct delivery for the pages and token holders: one outbound HTTP request under the outbound
// URL policy, and one local program run with its input and outputs.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/server/app_state.h"
#include "src/server/http.h"
#include "ymradb/util/json_reader.h"

namespace tessivar::api {

struct DeliverHttpRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order given
  std::string body;
  // The destination sent for, when the page names it: a header posted as the mask takes its
  // stored value while the URL is the destination's own.
  std::optional<std::string> destination_id;
};

struct DeliverCommandRequest {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;  // "stdin"
};

std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, DeliverHttpRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, DeliverCommandRequest& r);

void deliver_http(const server::AppState& state, server::Request& request, server::Responder respond);
void deliver_command(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
