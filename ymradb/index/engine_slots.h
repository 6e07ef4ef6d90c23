#pragma once
// State that belongs to one open database (configuration cache, index cache), kept beside the
// engine and released with it. One slot per engine and type.
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>

namespace ymradb::engine {
class StorageEngine;
}

namespace ymradb::index {

namespace detail {
std::shared_ptr<void> engine_slot(engine::StorageEngine& engine, std::type_index type,
                                  const std::function<std::shared_ptr<void>()>& make);
}

template <class T, class Make>
std::shared_ptr<T> engine_slot(engine::StorageEngine& engine, Make&& make) {
  return std::static_pointer_cast<T>(detail::engine_slot(
      engine, std::type_index(typeid(T)), [&]() -> std::shared_ptr<void> { return make(); }));
}

// Every live slot of type T (for the flush at shutdown of all databases).
namespace detail {
std::shared_ptr<void> find_engine_slot(const engine::StorageEngine& engine, std::type_index type);
}
template <class T>
std::shared_ptr<T> find_engine_slot(const engine::StorageEngine& engine) {
  return std::static_pointer_cast<T>(detail::find_engine_slot(engine, std::type_index(typeid(T))));
}

}  // namespace ymradb::index
