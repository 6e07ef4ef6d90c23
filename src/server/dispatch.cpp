/*
 * Takes a request from its header to its handler in two stages. decide() needs no body: it checks
 * Host, matches the route, applies the guards of the route's group and looks at the content type,
 * and yields either a finished answer or the route with the request's parameters filled in.
 * try_quick() and run() come after it, once the body is read, and measure a JSON body's nesting
 * before the route's own functions see it. The checks compare against port_, so set_port() belongs
 * before the first request.
 */
#include "src/server/dispatch.h"

#include <algorithm>

#include "src/security/launch_secret.h"
#include "src/server/auth_middleware.h"
#include "src/server/json_body.h"
#include "src/server/origin.h"

namespace tessivar::server {

Response body_too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

Response body_read_failed(std::string_view cause) {
  return Response::text(400, "Failed to buffer the request body: " + std::string(cause));
}

bool is_json_content_type(std::optional<std::string_view> ct) {
  if (!ct) return false;
  std::string_view v = *ct;
  auto semi = v.find(';');
  // Without a ";" the position is npos and the whole value is taken; "application/json;
  // charset=utf-8" leaves "application/json".
  std::string_view essence = v.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The size test keeps the subtraction from wrapping and asks for something before the suffix:
  // "problem+json" passes, a bare "+json" does not.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<Response> token_guard(const AppState& state, const Request& request) {
  if (state.allow_unsigned_plugins) return std::nullopt;
  auto token = auth_middleware::bearer_token(request);
  // The query is consulted only when the header gives no token, so a bad token in the header is
  // refused even if the query holds a good one.
  if (!token) token = auth_middleware::token_from_query(request.target);
  if (!token) return Response::text(403, std::string(kNoToken));
  if (!state.plugin_tokens->verify(*token)) return Response::text(403, std::string(kBadToken));
  return std::nullopt;
}

Dispatcher::Dispatcher(AppState state, Router router, std::uint16_t port)
    : state_(std::move(state)), router_(std::move(router)), port_(port) {}

// The first refusal wins, in the order origin, token, launch secret. A null `route` (the 405 case)
// skips the launch secret, which belongs to a single route.
std::optional<Response> Dispatcher::guards(Group group, const Route* route, const Request& request) const {
  if (group == Group::Main || group == Group::Dangerous) {
    if (auto reason = origin::check_origin(request.header("origin"), request.header("host"), port_))
      return Response::text(403, std::string(*reason));
  }
  if (group == Group::Dangerous) {
    if (auto refused = token_guard(state_, request)) return refused;
  }
  if (route && route->launch_secret &&
      !security::launch_secret::matches(request.header(security::launch_secret::kHeader), *state_.launch_secret))
    return Response::text(403, std::string(security::launch_secret::kRefusal));
  return std::nullopt;
}

Dispatcher::Decision Dispatcher::decide(Request& request) const {
  Decision d;
  // The host check reads one Host; with two, which site the request names is a guess, so HTTP/1.1's
  // answer for it is kept.
  if (std::count_if(request.headers.begin(), request.headers.end(), [](const auto& h) { return iequals(h.first, "host"); }) > 1) {
    d.answer = Response::text(400, "more than one Host header");
    return d;
  }
  if (auto reason = origin::check_host(request.header("host"), port_)) {
    d.answer = Response::text(403, std::string(*reason));
    return d;
  }
  auto m = router_.match(request.method, request.path());
  switch (m.kind) {
    case Router::Match::Kind::NotFound:
      d.answer = Response::empty(404);
      return d;
    case Router::Match::Kind::MethodNotAllowed:
      // The guards run before the 405, so a caller they refuse gets 403 and does not see the Allow
      // list.
      if (auto refused = guards(m.strictest, nullptr, request)) {
        d.answer = std::move(refused);
      } else {
        d.answer = Response::empty(405);
        d.answer->with_header("allow", m.allow);
      }
      return d;
    case Router::Match::Kind::Found:
      break;
  }
  if (auto refused = guards(m.route->group, m.route, request)) {
    d.answer = std::move(refused);
    return d;
  }
  const auto content_type = request.header("content-type");
  // With OptionalJson a request without a Content-Type goes through, but one that names another
  // type gets 415; with Json a missing header is refused too.
  const bool json_body =
      m.route->body == BodyKind::Json || (m.route->body == BodyKind::OptionalJson && content_type.has_value());
  if (json_body && !is_json_content_type(content_type)) {
    d.answer = Response::text(415, std::string(kNotJson));
    return d;
  }
  // Reached only after the last check, so a refused request keeps its params untouched.
  request.params = std::move(m.params);
  d.route = m.route;
  d.head = m.head;
  return d;
}

// Nothing comes back both when the route has no quick answer and when its function declines to
// give one.
std::optional<Response> Dispatcher::try_quick(const Route& route, Request& request) const {
  if (!route.quick_answer) return std::nullopt;
  if (route.body != BodyKind::None && is_json_content_type(request.header("content-type")))
    if (auto refused = json::refuse_deep_nesting(request.body)) return refused;
  return route.quick_answer(request);
}

void Dispatcher::run(const Route& route, Request& request, Responder respond) const {
  // The nesting of a JSON body is measured before any handler parses it, whatever the route.
  if (route.body != BodyKind::None && is_json_content_type(request.header("content-type")))
    if (auto refused = json::refuse_deep_nesting(request.body)) return respond(std::move(*refused));
  // `respond` is handed over only here; a refusal above has returned already, so the two cannot
  // both answer.
  route.handler(request, std::move(respond));
}

}  // namespace tessivar::server
