/*
 * Brings stored state in line with the running program at start-up: the session index
 * configuration, the built-in plug-in modules, the process list left by the last run and the
 * syntax of destination templates. The steps share no state in memory and work through the
 * database handle. Index setup and template migration return the store's write errors to the
 * caller, while plug-in installation and process recovery log theirs and carry on.
 */
#include "src/app/bootstrap.h"

#include <span>

#include "src/app/store_records.h"
#include "src/app/template_migration.h"
#include "src/delivery/destination_types.h"
#include "src/embedded/static_files.h"
#include "ymradb/util/log.h"

namespace tessivar::app {
namespace {

constexpr std::string_view kSessionIndexPath = "/sessions/.ymradb-config/indexes.json";
constexpr std::string_view kActiveProcesses = "/processes/active.json";
constexpr std::string_view kDestinations = "/config/destinations.json";
// Records that the template migration has run: templates stored afterwards are the user's own
// text in the current syntax (a literal JSON body such as {"a": 1} must stay as written).
constexpr std::string_view kMigrationMarker = "/config/migrations.json";
constexpr std::string_view kTemplatesMigrated = "destination_templates";

}  // namespace

// Compared as a whole with the stored document. Key order inside an object does not matter to that
// comparison, but the order of the indexes array does, so moving an entry causes a rewrite and a
// reindex.
nlohmann::json session_index_config() {
  using nlohmann::json;
  auto trigram_of = [](const char* name, json source) {
    json def = {{"name", name}, {"type", "trigram"}};
    // A null source leaves the key out of the definition instead of storing a null.
    if (!source.is_null()) def["source"] = std::move(source);
    return def;
  };
  return json{{"glob", "*/session.json"},
              {"indexes", json::array({
                              json{{"name", "id"}, {"type", json::array({"string", "trigram"})}},
                              json{{"name", "created_at"}, {"type", "string"}},
                              trigram_of("comment_text", json::array({"comments", "", "text"})),
                              trigram_of("bubble_text", json::array({"bubbles", "", "text"})),
                              trigram_of("text_text", json::array({"texts", "", "text"})),
                              trigram_of("ocr_text", nullptr),
                              trigram_of("alternative_description", nullptr),
                          })}};
}

store::Status bootstrap_session_indexes(const store::Db& db) {
  auto log = ymradb::log::get("tessivar::api");
  const auto wanted = session_index_config();
  // A document that is absent or cannot be read counts as different and is written anew.
  if (auto stored = store::read_json(db, kSessionIndexPath); stored && *stored == wanted) {
    log->info("session index config unchanged");
    return {};
  }
  if (auto put = store::put_json(db, kSessionIndexPath, wanted); !put) return put;
  log->info("session index config updated — ymradb will reindex in background");
  return {};
}

// Built on the first call and kept until the process ends. The entries hold views, not copies, so
// the ids and module texts they point to must live as long. A type without an embedded module
// keeps its place with an empty text.
const std::vector<BuiltinPlugin>& builtin_plugins() {
  // The modules are the web interface's builtin-plugins/<id>/index.mjs, compiled into the program.
  static const std::vector<BuiltinPlugin> plugins = [] {
    std::vector<BuiltinPlugin> v;
    for (const auto& type : delivery::destination_types()) {
      if (!type.built_in) continue;
      auto entry = static_files::lookup("builtin-plugins/" + std::string(type.plugin_id) + "/index.mjs");
      v.push_back({type.plugin_id, entry ? entry->bytes : std::string_view{}});
    }
    return v;
  }();
  return plugins;
}

// Writes the modules without comparing them with what is stored, so the database follows the
// program's own version after an upgrade. One failed write does not keep the remaining plug-ins
// from being installed.
void install_builtin_plugins(const store::Db& db) {
  auto log = ymradb::log::get("tessivar::api");
  for (const auto& plugin : builtin_plugins()) {
    const std::string path = "/plugins/internal/" + std::string(plugin.id) + "/index.mjs";
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(plugin.module.data()), plugin.module.size());
    if (auto put = store::put_file(db, path, bytes, "application/javascript"); put) {
      log->info("built-in plugin installed: internal/{}", plugin.id);
    } else {
      log->warn("failed to install built-in plugin internal/{}: {}", plugin.id, put.error().message);
    }
  }
}

void recover_orphan_processes(const store::Db& db) {
  auto records = store::read_process_records(db, kActiveProcesses);
  // An unreadable list is treated like an empty one: nothing is logged and nothing is overwritten.
  if (!records || records->empty()) return;
  auto log = ymradb::log::get("tessivar::processes");
  log->info("[orphan-recovery] {} candidate(s) from previous lifecycle", records->size());
  for (const auto& r : *records) {
    // Child processes are not stopped here: the records are reported and the list is cleared.
    log->warn("[orphan-recovery] platform doesn't support pgid reap; leaving pid {} ({})", r.pid, r.kind);
  }
  // Emptied only after the report, so the next start does not list the same pids again; if this
  // write fails, it will.
  if (auto put = store::put_process_records(db, kActiveProcesses, {}); !put) {
    log->warn("[orphan-recovery] failed to truncate active.json: {}", put.error().message);
  }
}

// The list is written before the marker. If storing the list fails, the early return leaves the
// marker unset and the next start tries again.
store::Status migrate_destination_templates(const store::Db& db) {
  auto marker = store::read_json(db, kMigrationMarker);
  if (marker && marker->is_object() && marker->value(kTemplatesMigrated, false) == true) return {};
  if (auto list = store::read_json(db, kDestinations); list && list->is_array()) {
    if (const int changed = migrate_destination_list(*list); changed > 0) {
      // The doubled braces are format escapes: the log shows {{ field }}.
      ymradb::log::get("tessivar::template")
          ->info("[template] migrated {} destination template field(s) to {{{{ field }}}} syntax", changed);
      if (auto put = store::put_json(db, kDestinations, *list); !put) return put;
    }
  }
  // Keeps other keys of the marker document: {"other": true} gains destination_templates and loses
  // nothing. The marker is also set when there was no list to migrate, so templates added later
  // are left alone.
  nlohmann::json done = marker && marker->is_object() ? *marker : nlohmann::json::object();
  done[kTemplatesMigrated] = true;
  return store::put_json(db, kMigrationMarker, done);
}

}  // namespace tessivar::app
