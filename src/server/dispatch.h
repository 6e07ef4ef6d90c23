#pragma once
// What happens to a request between its header and its handler: the host check, routing, the
// guards of the route's group, the 405 answer, and the JSON content-type check. Beast-free, so it
// is tested without sockets; the server reads the body and calls run().
#include <cstdint>
#include <optional>

#include "src/server/app_state.h"
#include "src/server/http.h"
#include "src/server/router.h"

namespace tessivar::server {

// Request bodies above this size are refused (where a handler reads one).
inline constexpr std::uint64_t kBodyLimit = 52'428'800;

inline constexpr std::string_view kNoToken = "dangerous endpoint requires plugin token or --unsafe-allow-unsigned-plugins";
inline constexpr std::string_view kBadToken = "invalid or expired plugin token";
inline constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";

// The texts of a body that cannot be read.
Response body_too_large();                    // 413 "... length limit exceeded"
Response body_read_failed(std::string_view cause);  // 400

// Whether a Content-Type names JSON: application/json, or application/<x>+json, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The token guard's verdict for a request of the dangerous routes: nothing, or the 403 answer.
std::optional<Response> token_guard(const AppState& state, const Request& request);

class Dispatcher {
 public:
  Dispatcher(AppState state, Router router, std::uint16_t port);

  struct Decision {
    std::optional<Response> answer;  // answered here: 403, 404, 405, 415
    const Route* route = nullptr;
    bool head = false;
  };
  // Fills request.params on a match.
  Decision decide(Request& request) const;

  void run(const Route& route, Request& request, Responder respond) const;
  // The route's quick answer (or the refusal of its body), when there is one.
  std::optional<Response> try_quick(const Route& route, Request& request) const;

  const AppState& state() const { return state_; }
  // The server's port, for the origin and host checks; set once bound, before serving.
  void set_port(std::uint16_t port) { port_ = port; }
  std::uint16_t port() const { return port_; }

 private:
  std::optional<Response> guards(Group group, const Route* route, const Request& request) const;

  AppState state_;
  Router router_;
  std::uint16_t port_;
};

}  // namespace tessivar::server
