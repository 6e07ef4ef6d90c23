#pragma once
// Destinations and delivery over HTTP: the destination list, the auto-send list, sending one
// destination on demand, template rendering, file delivery and the channels.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/server/app_state.h"
#include "src/server/http.h"
#include "ymradb/util/json_reader.h"

namespace tessivar::api {

// The bodies of POST /api/v1/destinations and PUT /api/v1/destinations/{id} (an "id" is ignored).
struct CreateDestinationRequest {
  std::string name;
  std::string plugin_id;
  nlohmann::json plugin_config;
  bool enabled = false;
};
struct UpdateDestinationRequest : CreateDestinationRequest {};

struct AutoSendRequest {
  std::vector<std::string> destination_ids;
  bool enabled = true;
};

struct SendToDestinationRequest {
  std::string session_id;  // "sessionID"
};

struct DeliverFileRequest {
  std::string session_id;
  std::string path;
  std::optional<std::string> template_text;  // "template"
  // The destination sent for, when the page names it: its outcome is kept with the session.
  std::optional<std::string> destination_id;
};

struct ChannelSendRequest {
  std::vector<std::string> names;
  std::string content;
  nlohmann::json meta;
};

std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, CreateDestinationRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, UpdateDestinationRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, AutoSendRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, SendToDestinationRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, DeliverFileRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, ChannelSendRequest& r);

// The secret headers of a web hook's send posted as the mask (the page holds the list as GET
// shows it) take the values stored with destination `id`, under the rule a PUT keeps them by: only
// while `url` is the destination's own. The refusal to answer, or nothing.
std::optional<server::Response> fill_masked_headers(const server::AppState& state, const server::Request& request,
                                                    const std::string& id, const std::string& url,
                                                    std::vector<std::pair<std::string, std::string>>& headers);

void list_destinations(const server::AppState& state, server::Request& request, server::Responder respond);
void create_destination(const server::AppState& state, server::Request& request, server::Responder respond);
void update_destination(const server::AppState& state, server::Request& request, server::Responder respond);
void delete_destination(const server::AppState& state, server::Request& request, server::Responder respond);
void get_auto_send(const server::AppState& state, server::Request& request, server::Responder respond);
void set_auto_send(const server::AppState& state, server::Request& request, server::Responder respond);
void send_to_destination(const server::AppState& state, server::Request& request, server::Responder respond);
void render_template(const server::AppState& state, server::Request& request, server::Responder respond);
void deliver_file(const server::AppState& state, server::Request& request, server::Responder respond);

void channel_events(const server::AppState& state, server::Request& request, server::Responder respond);
void list_channels(const server::AppState& state, server::Request& request, server::Responder respond);
void send_to_channels(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
