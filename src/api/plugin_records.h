#pragma once
// Request records of the plug-in and process routes, each with its strict reader: an object
// (members by name, unknown members skipped, a repeated member refused) or an array of the field
// values in order. The session-token and plug-in-state records live in tokens.h.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/security/sig_records.h"
#include "src/server/http.h"
#include "ymradb/util/json_reader.h"

namespace tessivar::api {

struct PluginInstallRequest {
  std::string name;
};

struct PluginUninstallRequest {
  std::string name;
};

struct PluginInstallFromSourceRequest {
  std::string name;
  std::optional<std::string> source;
  std::optional<std::map<std::string, std::string>> files;
  std::optional<std::string> package;
  std::optional<std::string> signature;
};

struct PluginIssueTokenRequest {
  std::string plugin_id;
  std::optional<security::sig::SignaturePayload> manifest_payload;
  std::optional<std::string> manifest_signature;
};

struct ProcessSpawnRequest {
  std::optional<std::string> mode;
  std::optional<std::string> plugin_id;  // "pluginId"
  std::vector<std::string> argv;
  std::vector<std::string> env_allow;  // "envAllow"
};

struct ProcessSendRequest {
  std::string data;
};

struct HideOverlayRequest {
  bool restore_prompt = false;  // "restorePrompt"
};

struct SearchPluginsQuery {
  std::optional<std::string> q;
};

std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, PluginInstallRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, PluginUninstallRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, PluginInstallFromSourceRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, PluginIssueTokenRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, ProcessSpawnRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, ProcessSendRequest& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, HideOverlayRequest& r);

// The query string (empty when the URL has none); a repeated `q` is refused with 400.
std::expected<SearchPluginsQuery, server::Response> read_search_query(const server::Request& request);

}  // namespace tessivar::api
