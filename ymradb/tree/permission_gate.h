#pragma once
// The permission gate in front of the file tree for callers other than the host itself (the
// plug-in host's path check): one normalised path serves the system-folder test, the API key's
// rules, the stored permissions and, returned to the caller, the operation itself.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ymradb/tree/event_bus.h"
#include "ymradb/tree/permission_resolver.h"
#include "ymradb/util/clock.h"

namespace ymradb::engine::permission_gate {

// Matches an API key rule's glob against a whole absolute path.
using GlobMatch = std::function<bool(std::string_view glob, std::string_view path)>;

struct Gate {
  DocumentSource& source;
  PermissionCaches& caches;
  const util::Clock& clock;
  GlobMatch glob_match;
  // The context's API-key id was authenticated by whoever made the context (a plug-in context
  // made by the host): the key counts without its secret.
  bool key_id_authenticated = false;
};

// Allowed: the normalised path the operation must use. Refused: the message for the caller
// ("Permission denied: /docs/a.txt", "API key expired", ...).
//
// Only the host's own context (user "system") passes unchecked; a user id is never root, whatever
// its value. A directory's ".ymradb-permissions" document is created, changed or deleted by the
// system context only. An API key counts only with its secret (checked against the stored digest),
// unless the gate says its maker authenticated the key id.
std::expected<std::string, std::string> check_path_access(Gate& gate, const RequestContext* context,
                                                          std::string_view path, Operation op,
                                                          std::optional<std::string_view> api_key_secret);

// A rule reaching below the path lets a key read and list the folders on the way there.
bool rule_covers_ancestor(const std::vector<KeyRule>& rules, std::string_view path);
// Whether the flag string grants the operation's letter (the one strict flag parser).
bool flags_grant(std::string_view flags, Operation op);

}  // namespace ymradb::engine::permission_gate
