/*
 * Performs one outbound HTTP request or runs one local program for a caller and reports the
 * outcome as JSON. Each handler decodes its body, does its checks on the calling thread and then
 * moves everything it needs, the responder included, into a blocking task that does the slow part
 * and answers. For HTTP the order is fixed: URL policy, method, filling of masked headers, header
 * check, connection guard, exchange. A remote error status or a non-zero exit code is still a
 * successful delivery, answered with 200 and carried in the result.
 */
#include "src/api/delivery.h"

#include <fmt/format.h>

#include "src/api/destinations.h"
#include "src/delivery/command_delivery.h"
#include "src/delivery/outbound.h"
#include "src/delivery/template.h"
#include "src/server/json_body.h"
#include "src/server/runtime.h"
#include "ymradb/util/log.h"

namespace tessivar::api {

namespace rj = ymradb::json;
using server::Response;

namespace {

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

Response compact(const nlohmann::ordered_json& value) {
  return Response::json(200, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A header line the caller asked for, refused when it could end the line early or is no header.
bool valid_header(const std::string& name, const std::string& value) {
  // A name must be printable ASCII without space or colon. A value is freer: tabs and bytes above
  // 0x7f pass, and just CR, LF and NUL are refused.
  if (name.empty()) return false;
  for (unsigned char ch : name)
    if (ch <= 0x20 || ch >= 0x7f || ch == ':') return false;
  for (unsigned char ch : value)
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  return true;
}

}  // namespace

std::optional<rj::Error> read_json(const rj::Cursor& c, DeliverHttpRequest& r) {
  const rj::Field fields[] = {
      json::string_field("url", r.url),
      json::string_field("method", r.method),
      {"headers", rj::Presence::Required,
       [&r](const rj::Cursor& h) -> std::optional<rj::Error> {
         // The headers are a list of pairs and not a map, so they keep the order of the document.
         // Clearing first means that the record ends up with this object's members alone.
         r.headers.clear();
         return h.for_each_member("a map", [&r](const std::string& key, const rj::Cursor& v) -> std::optional<rj::Error> {
           auto text = v.string();
           if (!text) return text.error();
           r.headers.emplace_back(key, std::move(*text));
           return std::nullopt;
         });
       }},
      json::string_field("body", r.body),
      json::optional_string_field("destination_id", r.destination_id),
  };
  return rj::read_record(c, "struct DeliverHTTPRequest", fields);
}

std::optional<rj::Error> read_json(const rj::Cursor& c, DeliverCommandRequest& r) {
  const rj::Field fields[] = {
      json::string_field("command", r.command),
      json::string_list_field("args", r.args),
      json::optional_string_field("stdin", r.stdin_text),
  };
  return rj::read_record(c, "struct DeliverCommandRequest", fields);
}

void deliver_http(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<DeliverHttpRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  // Log lines carry the URL without its user info and query.
  const std::string shown = ymradb::http::loggable_url(body->url);
  api_log()->info("deliver/http: {} {}", body->method, shown);
  auto allowed = delivery::outbound::check_outbound_url(body->url);
  if (!allowed) {
    api_log()->warn("deliver/http: blocked outbound URL {} ({})", shown, allowed.error());
    return respond(Response::text(403, std::string(allowed.error())));
  }
  // Upper-cased before the comparison, so "post" is accepted and goes out as "POST".
  const std::string method = delivery::template_text::to_upper(body->method);
  if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE")
    return respond(Response::text(400, "unsupported HTTP method: " + method));
  if (body->destination_id)
    if (auto refused = fill_masked_headers(state, request, *body->destination_id, body->url, body->headers))
      return respond(std::move(*refused));
  // Runs after the masks are filled, so stored header values pass through the same check as posted
  // ones.
  for (const auto& [name, value] : body->headers)
    if (!valid_header(name, value))
      return respond(Response::text(502, fmt::format("HTTP request failed: invalid header {:?}", name)));

  ymradb::http::Request out;
  out.method = method;
  // What goes out is the URL that the policy check returned, not the text from the body.
  out.url = std::move(allowed->url);
  out.headers = std::move(body->headers);
  out.body = std::move(body->body);
  ymradb::http::Options options;
  std::vector<std::string> trusted;
  if (state.outbound) {
    // A copy, since guard_connections changes the options for this one request; the shared
    // settings stay as they were.
    options = state.outbound->http;
    trusted = state.outbound->trusted_addresses;
  }
  // Applied with or without outbound settings in the state; without them the list of trusted
  // addresses is empty.
  delivery::outbound::guard_connections(options, std::move(trusted));
  // The exchange blocks for as long as the remote end takes: it runs off the server's threads.
  server::Runtime::spawn_blocking([out = std::move(out), options = std::move(options), respond = std::move(respond)] {
    auto answer = ymradb::http::perform(out, options);
    // Only an exchange that brought no answer is a 502. A remote 404 goes on below and is reported
    // as {"status":404,...} under a 200.
    if (!answer) return respond(Response::text(502, "HTTP request failed: " + answer.error().text));
    api_log()->info("deliver/http: response status {}", answer->status);
    nlohmann::ordered_json result;
    result["status"] = answer->status;
    result["body"] = delivery::outbound::decode_body(answer->body, answer->content_type);
    respond(compact(result));
  });
}

void deliver_command(const server::AppState&, server::Request& request, server::Responder respond) {
  auto body = json::decode<DeliverCommandRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  // The arguments may carry rendered session text: the log shows how many there are.
  api_log()->info("deliver/command: {} ({} argument(s))", body->command, body->args.size());
  server::Runtime::spawn_blocking([body = std::move(*body), respond = std::move(respond)] {
    auto ran = delivery::run_command(body.command, body.args, body.stdin_text);
    // Covers a program that could not be started, fed or waited for; the stage picks the wording.
    // A program that ran and exited with 3 is no failure here: it gives a 200 with exit_code 3.
    if (!ran) {
      using Stage = delivery::CommandFailure::Stage;
      const auto& f = ran.error();
      const char* prefix = f.stage == Stage::Spawn   ? "failed to spawn command: "
                           : f.stage == Stage::Stdin ? "failed to write stdin: "
                                                     : "failed to wait on command: ";
      return respond(Response::text(500, prefix + f.text));
    }
    api_log()->info("deliver/command: exit code {}",
                    ran->exit_code ? fmt::format("Some({})", *ran->exit_code) : std::string("None"));
    nlohmann::ordered_json result;
    // Program output can be arbitrary bytes, while JSON strings must be valid Unicode, hence the
    // lossy conversion.
    result["stdout"] = delivery::outbound::utf8_lossy(ran->stdout_bytes);
    result["stderr"] = delivery::outbound::utf8_lossy(ran->stderr_bytes);
    // Null when the run ended without an exit code, so a client can tell that from an exit with 0.
    result["exit_code"] = ran->exit_code ? nlohmann::ordered_json(*ran->exit_code) : nlohmann::ordered_json(nullptr);
    respond(compact(result));
  });
}

}  // namespace tessivar::api
