/*
 * Merges the result of a send into the list of failed destinations kept in a session's document.
 * It edits a copy of the list and writes it back at the end, so the document is untouched when
 * nothing changed.
 */
#include "src/delivery/delivery_record.h"

#include <algorithm>

namespace tessivar::delivery {

bool record_outcome(nlohmann::json& doc, const SendOutcome& outcome, std::string_view at) {
  if (!doc.is_object() || (outcome.delivered.empty() && outcome.failed.empty())) return false;
  const std::string key(kDeliveryFailureKey);
  nlohmann::json entries = nlohmann::json::array();
  // A missing or wrongly shaped record counts as an empty list.
  if (auto it = doc.find(key); it != doc.end() && it->is_object()) {
    if (auto list = it->find("failures"); list != it->end() && list->is_array()) entries = *list;
  }
  const auto same = [](const nlohmann::json& entry, const std::string& id) {
    return entry.is_object() && entry.value("destination", std::string()) == id;
  };
  bool changed = false;
  const auto drop = [&](const std::string& id) {
    const auto before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto& e) { return same(e, id); }),
                  entries.end());
    changed |= entries.size() != before;
  };
  for (const auto& id : outcome.delivered) drop(id);
  for (const auto& f : outcome.failed) {
    // Removing first keeps one entry per destination and puts the newest failure last: with A and
    // B stored, a new failure of A gives B, A.
    drop(f.destination_id);
    entries.push_back({{"destination", f.destination_id}, {"name", f.name}, {"error", f.error}, {"at", std::string(at)}});
    changed = true;
  }
  if (!changed) return false;
  if (entries.empty()) doc.erase(key);
  else doc[key] = {{"failures", std::move(entries)}, {"at", std::string(at)}};
  return true;
}

}  // namespace tessivar::delivery
