#pragma once
// The web user interface compiled into the program: one read-only table of files sorted by path,
// and the routes that serve it (/, /client, /overlay, /static/{*path}).
#include <optional>
#include <span>
#include <string_view>

#include "src/server/http.h"

namespace tessivar::static_files {

struct Entry {
  std::string_view path;  // relative to the web root, forward slashes, no leading slash
  std::string_view bytes;
};

// Every entry, sorted by path in byte order.
std::span<const Entry> entries();

// The entry whose path equals `path` exactly once backslashes are read as slashes.
std::optional<Entry> lookup(std::string_view path);

// The content type of a /static/ answer, by the requested path's suffix (case-sensitive).
std::string_view content_type_for(std::string_view path);

void serve_root(server::Request& request, server::Responder respond);
void serve_client(server::Request& request, server::Responder respond);
void serve_overlay(server::Request& request, server::Responder respond);
void serve_static(server::Request& request, server::Responder respond);

}  // namespace tessivar::static_files
