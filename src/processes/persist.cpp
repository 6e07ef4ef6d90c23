/*
 * Copies the registry's records, then stores them as one JSON array.
 */
#include "src/processes/persist.h"

#include "ymradb/util/log.h"

namespace tessivar::processes {

void persist_active(const ProcessRegistry& registry, state::StateStore& db) {
  // Taken before registry.mutex and held through the write. The caller must hold neither lock,
  // since both are acquired here.
  std::lock_guard order(registry.persist_mutex);
  std::vector<ActiveProcessRecord> records;
  {
    std::shared_lock lock(registry.mutex);
    records = snapshot_records(registry);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(to_json(r));
  if (auto put = db.put_json(kActiveProcessesPath, list); !put)
    ymradb::log::get("tessivar::api")->warn("persist active processes: {}", put.error());
}

}  // namespace tessivar::processes
