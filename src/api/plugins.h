#pragma once
// Installed plug-ins: the catalogue built from the plug-in folders, single plug-in files and
// uninstalling. Folders: /plugins/internal/<plugin id>/ (built in, read-only over the API) and
// /plugins/npm/<package name>/ ("@scope/name" one folder deeper).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

struct CatalogueEntry {
  std::string scope;  // "internal" or "npm"
  std::string id;     // the folder name: the plug-in id or the package name
  bool is_signed = false;
  std::optional<std::uint32_t> manifest_version;
  bool needs_update = false;  // a version-1 manifest
  std::vector<std::string> fetch;               // signed entries only
  std::optional<std::string> subprocess_entry;  // signed entries only
  std::optional<std::string> version;           // package.json "version"
};

// Keys in ascending byte order; absent members are left out, needs_update only when true.
nlohmann::json to_json(const CatalogueEntry& entry);

// Every listed plug-in: the internal ones, then the npm ones, each scope in listing order. npm
// packages are verified on every call; unsigned ones are left out (and logged) unless
// `allow_unsigned`, except version-1 manifests, which stay listed for update.
std::vector<CatalogueEntry> scan_plugins(state::StateStore& db, bool allow_unsigned);

// The catalogue's entry of one plug-in folder, by the same rules as the list: nothing when the
// folder holds no file or the plug-in would be hidden.
std::optional<CatalogueEntry> find_plugin(state::StateStore& db, bool allow_unsigned, std::string_view scope,
                                          std::string_view id);

// The content type of a plug-in file by how its path ends (case-sensitive).
std::string_view content_type_for_path(std::string_view path);

// Whether `name` is an npm package name ("name" or "@scope/name"; lower case, URL-safe, at most
// 214 bytes, no leading "." or "_"), which keeps it one plug-in folder under its scope.
bool is_package_name(std::string_view name);
// Whether a path inside a plug-in folder stays inside it: valid UTF-8, non-empty segments, none
// "." or "..", no backslash or NUL.
bool is_plugin_file_path(std::string_view path);

// GET /api/v1/plugins/list.
void list_plugins(const server::AppState& state, server::Request& request, server::Responder respond);
// GET and PUT /api/v1/plugins/{scope}/{plugin_id}/{*file_path}.
void get_plugin_file(const server::AppState& state, server::Request& request, server::Responder respond);
void put_plugin_file(const server::AppState& state, server::Request& request, server::Responder respond);
// POST /api/v1/plugins/uninstall: {"files_removed","name","uninstalled"}.
void uninstall_plugin(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
