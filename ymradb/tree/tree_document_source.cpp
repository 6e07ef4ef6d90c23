/*
 * Serves permission documents from the file tree and keeps one set of permission caches per engine
 * in a process-wide map. The map is keyed by engine address, and a weak reference in each slot
 * tells a live engine from a released one whose address was reused. A single mutex guards the map,
 * not the caches handed out.
 */
#include "ymradb/tree/tree_document_source.h"

#include <mutex>
#include <unordered_map>

#include "ymradb/tree/directory_ops.h"

namespace ymradb::engine {

Result<std::string> TreeDocumentSource::read_document(std::string_view path) {
  auto stream = directory_ops::open_file_stream(engine_, path);
  if (!stream) return fail(stream.error());
  auto bytes = stream->read_to_end();
  if (!bytes) return fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

Result<std::vector<ListedChild>> TreeDocumentSource::list_folder(std::string_view path) {
  auto children = directory_ops::list_directory(engine_, path);
  if (!children) return fail(children.error());
  std::vector<ListedChild> out;
  out.reserve(children->size());
  for (const auto& c : *children) out.push_back({c.name, c.entry_type == 3});
  return out;
}

namespace {

struct Slot {
  // Weak, so that a slot does not keep its engine open.
  std::weak_ptr<StorageEngine> owner;
  bool managed = false;
  std::shared_ptr<PermissionCaches> caches;
};

std::mutex g_mu;
std::unordered_map<const StorageEngine*, Slot> g_caches;

}  // namespace

std::shared_ptr<PermissionCaches> permission_caches(StorageEngine& engine) {
  std::lock_guard lock(g_mu);
  auto it = g_caches.find(&engine);
  // A slot whose engine was released belongs to an earlier engine at the same address.
  if (it != g_caches.end() && (!it->second.managed || !it->second.owner.expired())) return it->second.caches;
  // Runs only when a lookup misses, so the caches of a released engine may stay until then.
  std::erase_if(g_caches, [](const auto& kv) { return kv.second.managed && kv.second.owner.expired(); });
  Slot s;
  s.owner = engine.weak_from_this();
  // An engine not held by a shared_ptr gives an empty weak reference, which looks expired from the
  // start. The flag keeps such a slot from being dropped on every lookup.
  s.managed = !s.owner.expired();
  s.caches = std::make_shared<PermissionCaches>();
  g_caches[&engine] = s;
  return s.caches;
}

void permission_document_changed(StorageEngine& engine, std::string_view path) {
  // Testing the path first spares unrelated writes the lock and the creation of caches.
  if (PermissionCaches::concerns(path)) permission_caches(engine)->document_changed(path);
}

}  // namespace ymradb::engine
