/*
 * Keeps the map of live children and hands out shared handles to its entries. Lookups take the
 * lock shared, changes take it exclusively, and snapshot_records takes none itself. A found entry
 * stays valid for its holder after it has been removed from the map.
 */
#include "src/processes/process_registry.h"

#include <unistd.h>

namespace tessivar::processes {

std::optional<ProcessKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<ProcessKind>(i);
  return std::nullopt;
}

StdinPipe::~StdinPipe() {
  if (fd >= 0) ::close(fd);
}

ActiveProcessRecord ProcessEntry::record() const {
  return {id, pid, pgid, std::string(kind_name(kind)), mode, plugin_id, spawned_at};
}

std::shared_ptr<ProcessEntry> ProcessRegistry::find(std::string_view id) const {
  std::shared_lock lock(mutex);
  auto it = entries.find(id);
  return it == entries.end() ? nullptr : it->second;
}

std::size_t ProcessRegistry::size() const {
  std::shared_lock lock(mutex);
  return entries.size();
}

void ProcessRegistry::insert(std::shared_ptr<ProcessEntry> entry) {
  std::unique_lock lock(mutex);
  // The key is a copy, so the entry keeps its own id; an entry already under that id is replaced.
  auto id = entry->id;
  entries[std::move(id)] = std::move(entry);
}

std::shared_ptr<ProcessEntry> ProcessRegistry::remove(std::string_view id, const ProcessEntry* only) {
  std::unique_lock lock(mutex);
  auto it = entries.find(id);
  // A newer entry under a reused id survives a caller that names the old one.
  if (it == entries.end() || (only != nullptr && it->second.get() != only)) return nullptr;
  auto entry = std::move(it->second);
  entries.erase(it);
  return entry;
}

std::vector<ActiveProcessRecord> snapshot_records(const ProcessRegistry& registry) {
  std::vector<ActiveProcessRecord> out;
  out.reserve(registry.entries.size());
  for (const auto& [id, entry] : registry.entries) out.push_back(entry->record());
  return out;
}

}  // namespace tessivar::processes
