#pragma once
// Start-up bootstrap of stored state, run once on the main thread after the database opens.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/state/store.h"

namespace tessivar::app {

// The index configuration of /sessions/ (its .ymradb-config/indexes.json).
nlohmann::json session_index_config();

// Writes the session index configuration when the stored one differs (logged "updated"), else
// logs "session index config unchanged". The store's error when the write fails.
store::Status bootstrap_session_indexes(const store::Db& db);

// The built-in destination plug-ins (the built-in rows of delivery::destination_types()): id and
// module text, in install order.
struct BuiltinPlugin {
  std::string_view id;
  std::string_view module;
};
const std::vector<BuiltinPlugin>& builtin_plugins();

// Stores each built-in module under /plugins/internal/<id>/index.mjs; failures are logged.
void install_builtin_plugins(const store::Db& db);

// Logs the process records a previous run left in /processes/active.json and empties the list.
void recover_orphan_processes(const store::Db& db);

// Once per database (a marker document records it): rewrites the single-brace placeholders of the
// stored destinations' templates and subjects, writing the list back only when a field changed.
store::Status migrate_destination_templates(const store::Db& db);

}  // namespace tessivar::app
