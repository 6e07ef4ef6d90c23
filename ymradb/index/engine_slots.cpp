/*
 * Hands out one shared object per engine address and type, made on first request and kept in a
 * global table under one mutex. Each engine's entry refers to it weakly, so a request for a new
 * engine at a reused address starts afresh.
 */
#include "ymradb/index/engine_slots.h"

#include <map>
#include <unordered_map>

#include "ymradb/storage/storage_engine.h"

namespace ymradb::index::detail {
namespace {

struct Slots {
  std::weak_ptr<engine::StorageEngine> owner;
  bool managed = false;
  std::map<std::type_index, std::shared_ptr<void>> by_type;
};

std::mutex g_mu;
std::unordered_map<const engine::StorageEngine*, Slots> g_slots;

}  // namespace

std::shared_ptr<void> engine_slot(engine::StorageEngine& engine, std::type_index type,
                                  const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(g_mu);
  auto it = g_slots.find(&engine);
  // A slot whose engine was released belongs to an earlier engine at the same address.
  if (it != g_slots.end() && it->second.managed && it->second.owner.expired()) {
    g_slots.erase(it);
    it = g_slots.end();
  }
  if (it == g_slots.end()) {
    std::erase_if(g_slots, [](const auto& kv) { return kv.second.managed && kv.second.owner.expired(); });
    Slots s;
    s.owner = engine.weak_from_this();
    // False for an engine that no shared_ptr owns; its entry then never expires.
    s.managed = !s.owner.expired();
    it = g_slots.emplace(&engine, std::move(s)).first;
  }
  auto& slot = it->second.by_type[type];
  // Runs with g_mu held, so make must not ask for a slot itself.
  if (!slot) slot = make();
  return slot;
}

std::shared_ptr<void> find_engine_slot(const engine::StorageEngine& engine, std::type_index type) {
  std::lock_guard lock(g_mu);
  auto it = g_slots.find(&engine);
  if (it == g_slots.end()) return nullptr;
  auto t = it->second.by_type.find(type);
  return t == it->second.by_type.end() ? nullptr : t->second;
}

}  // namespace ymradb::index::detail
