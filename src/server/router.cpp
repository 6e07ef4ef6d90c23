/*
 * Keeps routes in a tree with one level per path segment and finds the route for a request.
 * Registration descends the tree, creating nodes, and stores a route on the node where its
 * template ends; the later setters find that route again by method and template. Matching splits
 * the request path the same way, walks the tree for a node that holds routes, and only then
 * compares methods. Matches point into the tree, so routes must be registered before matching
 * starts.
 */
#include "src/server/router.h"

#include <stdexcept>

#include "src/server/query.h"

namespace tessivar::server {

struct Router::Node {
  // The transparent comparator lets a string_view segment be looked up without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> rest;
  std::vector<Route> routes;  // in registration order; non-empty marks the end of a path
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defaulted here because destroying the unique_ptr needs the complete Node, which the header only
// declares.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

// Empty segments are kept: "/a/" gives "a" and "", and "/" gives one "". No leading slash gives no
// segments. The views point into the caller's path, which walk relies on.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Relies on the enumerators of Group being declared from least to most guarded.
int strictness(Group g) { return static_cast<int>(g); }

}  // namespace

// The node of a template, made as needed; `names` takes the parameter names in path order.
Router::Node* Router::node_for(std::string_view path_template, std::vector<std::string>* names) {
  Node* node = root_.get();
  for (auto seg : split_segments(path_template)) {
    // Tested before the plain parameter form, which would also accept "{*name}" and keep the star
    // in the name.
    if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}' && seg[1] == '*') {
      if (!node->rest) node->rest = std::make_unique<Node>();
      if (names) names->emplace_back(seg.substr(2, seg.size() - 3));
      node = node->rest.get();
    } else if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      if (!node->param) node->param = std::make_unique<Node>();
      if (names) names->emplace_back(seg.substr(1, seg.size() - 2));
      node = node->param.get();
    } else {
      auto it = node->literal.find(seg);
      if (it == node->literal.end()) it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  return node;
}

void Router::add(std::string_view method, std::string_view path_template, Group group, BodyKind body,
                 Handler handler, bool launch_secret) {
  std::vector<std::string> names;
  Node* node = node_for(path_template, &names);
  // Parameter names don't tell paths apart: "/x/{id}" and "/x/{key}" end at the same node, so the
  // same method on both throws.
  for (const auto& r : node->routes)
    if (r.method == method) throw std::logic_error("route registered twice: " + std::string(path_template));
  node->routes.push_back(
      Route{std::string(method), group, body, launch_secret, std::move(handler), std::move(names)});
  table_.emplace_back(std::string(method), std::string(path_template));
}

Route& Router::route_for(std::string_view method, std::string_view path_template) {
  // An unknown template leaves empty nodes behind before the throw; walk ignores them, since they
  // hold no routes.
  for (auto& r : node_for(path_template, nullptr)->routes)
    if (r.method == method) return r;
  throw std::logic_error("no route " + std::string(method) + " " + std::string(path_template));
}

void Router::mark_quick(std::string_view method, std::string_view path_template) {
  route_for(method, path_template).cost = Cost::Quick;
}

void Router::answer_quickly_when(std::string_view method, std::string_view path_template, QuickAnswer answer) {
  route_for(method, path_template).quick_answer = std::move(answer);
}

void Router::watch_body(std::string_view method, std::string_view path_template, BodyWatch watch) {
  route_for(method, path_template).body_watch = std::move(watch);
}

// Depth-first with backtracking: literal, then {param}, then {*rest}.
const Router::Node* Router::walk(const Node* node, const std::vector<std::string_view>& segs, std::size_t i,
                                 std::string_view path, std::vector<std::string_view>& values) {
  if (i == segs.size()) return node->routes.empty() ? nullptr : node;
  auto seg = segs[i];
  if (auto it = node->literal.find(seg); it != node->literal.end())
    if (auto found = walk(it->second.get(), segs, i + 1, path, values)) return found;
  if (node->param && !seg.empty()) {
    values.push_back(seg);
    if (auto found = walk(node->param.get(), segs, i + 1, path, values)) return found;
    // Undone so that a failed branch leaves no value behind. With "/a/b" and "/{x}/c", the path
    // "/a/c" fails under literal "a", then matches with x = "a".
    values.pop_back();
  }
  if (node->rest && !node->rest->routes.empty()) {
    // The rest of the path from this segment on, without its leading slash.
    auto rest = path.substr(static_cast<std::size_t>(seg.data() - path.data()));
    if (!rest.empty()) {
      values.push_back(rest);
      return node->rest.get();
    }
  }
  return nullptr;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  auto segs = split_segments(path);
  if (segs.empty()) return m;

  std::vector<std::string_view> values;
  const Node* node = walk(root_.get(), segs, 0, path, values);
  if (!node) return m;

  const Route* get = nullptr;
  for (const auto& r : node->routes) {
    // Taken over all the path's methods, so it is also set when the answer is 405.
    if (strictness(r.group) > strictness(m.strictest)) m.strictest = r.group;
    if (r.method == method) {
      m.kind = Match::Kind::Found;
      m.route = &r;
    }
    if (r.method == "GET") get = &r;
  }
  // An explicit HEAD route takes precedence over this fallback to GET.
  if (m.kind != Match::Kind::Found && method == "HEAD" && get) {
    m.kind = Match::Kind::Found;
    m.route = get;
    m.head = true;
  }
  if (m.kind == Match::Kind::Found) {
    m.params.reserve(values.size());
    // Names come from the matched route, as methods sharing a node may name parameters
    // differently. Decoding after the split keeps an encoded slash inside its segment.
    for (std::size_t i = 0; i < values.size() && i < m.route->param_names.size(); ++i)
      m.params.emplace_back(m.route->param_names[i], percent_decode(values[i]));
    return m;
  }
  m.kind = Match::Kind::MethodNotAllowed;
  for (const auto& r : node->routes) {
    if (!m.allow.empty()) m.allow += ',';
    m.allow += r.method;
    if (r.method == "GET") m.allow += ",HEAD";
  }
  return m;
}

}  // namespace tessivar::server
