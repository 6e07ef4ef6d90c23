/*
 * Answers the page and asset requests of the web interface from a table of files held in memory.
 * The page routes share one helper that serves a fixed file name, and only the root route picks
 * that name, from its parsed query. The asset route looks up the requested path itself and labels
 * the bytes by suffix. No handler keeps state.
 */
#include "src/api/static_files.h"

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "src/server/query.h"
#include "ymradb/util/text.h"

namespace tessivar::static_files {

namespace {

server::Response not_found(std::string body) {
  server::Response r;
  r.status = 404;
  r.body = std::move(body);
  return r;
}

server::Response page(std::string_view file) {
  auto entry = lookup(file);
  if (!entry) return not_found(std::string(file) + " not found");
  server::Response r;
  r.headers.emplace_back("content-type", "text/html; charset=utf-8");
  r.body = std::string(entry->bytes);
  return r;
}

// The root's query holds one optional text field, `overlay`; other keys are ignored. Values are
// form-decoded ("+" is a blank). Giving `overlay` twice is refused as a duplicate field.
struct RootQuery {
  std::optional<std::string> overlay;
};

// Blanks are restored before the percent escapes, so an escaped plus survives: "a+b%2Bc" becomes
// "a b+c". In the other order it would turn into a blank.
std::string form_decode(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return server::percent_decode(plus);
}

std::expected<RootQuery, std::string> read_root_query(std::string_view query) {
  RootQuery q;
  for (const auto& [key, value] : server::query_pairs(query)) {
    // The key is decoded before it is compared, so an escaped spelling of `overlay` counts too,
    // also as a duplicate.
    if (form_decode(key) != "overlay") continue;
    if (q.overlay) return std::unexpected("duplicate field `overlay`");
    q.overlay = form_decode(value);
  }
  return q;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".mjs", "application/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  // The suffixes include the dot and none ends in another, so their order is free: "app.mjs" does
  // not match ".js".
  for (const auto& [suffix, type] : kTypes)
    if (path.ends_with(suffix)) return type;
  return "application/octet-stream";
}

void serve_root(server::Request& request, server::Responder respond) {
  auto query = read_root_query(request.query().value_or(""));
  if (!query) {
    respond(server::Response::text(400, "Failed to deserialize query string: " + query.error()));
    return;
  }
  // An absent `overlay` compares unequal to both texts, so it selects client.html, as does "TRUE".
  const bool overlay = query->overlay == "1" || query->overlay == "true";
  respond(page(overlay ? "index.html" : "client.html"));
}

void serve_client(server::Request&, server::Responder respond) { respond(page("client.html")); }

void serve_overlay(server::Request&, server::Responder respond) { respond(page("index.html")); }

void serve_static(server::Request& request, server::Responder respond) {
  auto path = request.param("path");
  if (!ymradb::util::valid_utf8(path)) {
    respond(server::Response::text(400, "Invalid URL: Invalid UTF-8 in `path`"));
    return;
  }
  auto entry = lookup(path);
  if (!entry) {
    respond(not_found("not found"));
    return;
  }
  server::Response r;
  r.headers.emplace_back("content-type", std::string(content_type_for(path)));
  // With no-cache a browser may store the file but must ask again before reusing it.
  r.headers.emplace_back("cache-control", "no-cache");
  r.body = std::string(entry->bytes);
  respond(std::move(r));
}

}  // namespace tessivar::static_files
