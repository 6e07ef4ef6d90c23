/*
 * Walks a JSON array of destinations and passes two text fields of each pluginConfig through
 * upgrade_legacy_placeholders, stepping over entries of another shape.
 */
#include "src/app/template_migration.h"

#include "src/delivery/template.h"

namespace tessivar::app {

int migrate_destination_list(nlohmann::json& destinations) {
  if (!destinations.is_array()) return 0;
  int changed = 0;
  for (auto& destination : destinations) {
    if (!destination.is_object()) continue;
    auto config = destination.find("pluginConfig");
    if (config == destination.end() || !config->is_object()) continue;
    for (const char* field : {"template", "subject"}) {
      auto value = config->find(field);
      if (value == config->end() || !value->is_string()) continue;
      const auto& old_text = value->get_ref<const std::string&>();
      std::string new_text = delivery::template_text::upgrade_legacy_placeholders(old_text);
      // Text that comes back equal is neither written nor counted; a destination with both fields
      // rewritten adds 2.
      if (new_text != old_text) {
        *value = std::move(new_text);
        ++changed;
      }
    }
  }
  return changed;
}

}  // namespace tessivar::app
