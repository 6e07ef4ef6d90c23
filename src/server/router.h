#pragma once
// Path routing: templates of literal segments, `{name}` (one segment) and `{*name}` (the rest of
// the path, last). A literal segment wins over `{name}`, which wins over `{*name}`; the path must
// match whole, and a trailing slash makes another path. Methods are looked at only once a path
// has matched, so a path that serves other methods answers 405, never another route.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/server/http.h"

namespace tessivar::server {

// The three route groups differ only in the guards in front of their handlers.
enum class Group : std::uint8_t {
  None,       // the web user interface: no guard
  ReadOnly,   // A: no guard
  Main,       // B: origin guard
  Dangerous,  // C: origin guard, then token guard
};

// Whether and how a handler takes the request body.
enum class BodyKind : std::uint8_t {
  None,   // the body is not read
  Json,   // Content-Type must be JSON; read up to the body limit
  OptionalJson,  // no Content-Type: no body (not read); otherwise as Json
  Bytes,  // read up to the body limit as it is
};

using Handler = std::function<void(Request&, Responder)>;

// Where a handler runs. A quick one answers from what is at hand (memory, a small document, a
// flag raised for a worker) and runs on the server's own threads. Any other may read or write
// much of the database or wait on the disk or the network, and runs on the runtime's handler
// pool, so that quick requests never queue behind it.
enum class Cost : std::uint8_t { Quick, Heavy };

// A heavy route's answer when it is at hand (kept from an earlier request, say), tried on the
// server's threads before the handler is sent to the pool; nothing lets the handler run.
using QuickAnswer = std::function<std::optional<Response>(Request&)>;

// A watcher for a request's body as it arrives (its head read and its guards passed), or none.
using BodyWatch = std::function<std::shared_ptr<BodyWatcher>(const Request&)>;

struct Route {
  std::string method;
  Group group = Group::ReadOnly;
  BodyKind body = BodyKind::None;
  bool launch_secret = false;  // token-minting routes demand the launch secret
  Handler handler;
  std::vector<std::string> param_names;  // of the template, in path order
  Cost cost = Cost::Heavy;
  QuickAnswer quick_answer;  // heavy routes only
  BodyWatch body_watch;      // bodies of declared length only
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void add(std::string_view method, std::string_view path_template, Group group, BodyKind body, Handler handler,
           bool launch_secret = false);
  // Lets a registered route run on the server's threads (Cost::Quick).
  void mark_quick(std::string_view method, std::string_view path_template);
  // Gives a registered heavy route an answer tried on the server's threads first.
  void answer_quickly_when(std::string_view method, std::string_view path_template, QuickAnswer answer);
  // Gives a registered route a watcher of its bodies as they arrive.
  void watch_body(std::string_view method, std::string_view path_template, BodyWatch watch);

  struct Match {
    enum class Kind { NotFound, Found, MethodNotAllowed };
    Kind kind = Kind::NotFound;
    const Route* route = nullptr;  // Found
    bool head = false;             // Found: HEAD served by the GET route
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;                 // MethodNotAllowed: "GET,HEAD,POST"
    Group strictest = Group::None;     // the strictest group among the path's methods
  };
  Match match(std::string_view method, std::string_view path) const;

  // Every (method, template) pair, in registration order.
  const std::vector<std::pair<std::string, std::string>>& routes() const { return table_; }

 private:
  struct Node;
  Node* node_for(std::string_view path_template, std::vector<std::string>* names);
  Route& route_for(std::string_view method, std::string_view path_template);
  static const Node* walk(const Node* node, const std::vector<std::string_view>& segs, std::size_t i,
                          std::string_view path, std::vector<std::string_view>& values);
  std::unique_ptr<Node> root_;
  std::vector<std::pair<std::string, std::string>> table_;
};

}  // namespace tessivar::server
