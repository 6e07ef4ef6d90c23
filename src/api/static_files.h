#pragma once
// The routes that serve the web user interface compiled into the program (/, /client, /overlay,
// /static/{*path}); the table of its files is embedded/static_files.h.
#include <string_view>

#include "src/embedded/static_files.h"
#include "src/server/http.h"

namespace tessivar::static_files {

// The content type of a /static/ answer, by the requested path's suffix (case-sensitive).
std::string_view content_type_for(std::string_view path);

void serve_root(server::Request& request, server::Responder respond);
void serve_client(server::Request& request, server::Responder respond);
void serve_overlay(server::Request& request, server::Responder respond);
void serve_static(server::Request& request, server::Responder respond);

}  // namespace tessivar::static_files
