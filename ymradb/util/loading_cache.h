#pragma once
// A read-through cache: a key's value is loaded on first use and then served from memory. When
// several threads miss one key together, one runs the loader and the others wait for its result.
//
// Hits take only the shared lock of the map. Each key being loaded has a mutex of its own, held
// across the re-check, the loader call and the store, so misses of one key queue while misses of
// different keys load in parallel; the map lock and the in-flight lock are never held together
// and never held while the loader runs (a loader may use other caches, but must not ask its own
// cache for the key it is loading).
//
// A failed load is not stored: the caller gets the error and the next request loads again.
// Entries are never evicted. invalidate()/clear() exist for callers whose source documents
// change: a load that started before an invalidation is returned to its caller but not stored,
// so a stale value can never outlive the invalidation that was meant to remove it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace ymradb::util {

template <class K, class V, class E, class Context, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LoadingCache {
 public:
  using Loader = std::function<std::expected<V, E>(Context&, const K&)>;

  explicit LoadingCache(Loader loader) : loader_(std::move(loader)) {}
  LoadingCache(const LoadingCache&) = delete;
  LoadingCache& operator=(const LoadingCache&) = delete;

  std::expected<V, E> get_or_load(const K& key, Context& context) {
    if (auto hit = lookup(key)) return std::move(*hit);

    std::shared_ptr<std::mutex> loader_lock;
    {
      std::lock_guard in_flight_guard(in_flight_mutex_);
      auto& slot = in_flight_[key];
      if (!slot) slot = std::make_shared<std::mutex>();
      loader_lock = slot;
    }

    std::unique_lock key_guard(*loader_lock);
    // Whoever held the key's lock before us may have loaded it meanwhile.
    if (auto hit = lookup(key)) {
      unregister(key, loader_lock);
      return std::move(*hit);
    }
    std::uint64_t generation = generation_.load(std::memory_order_acquire);
    std::expected<V, E> result = [&]() -> std::expected<V, E> {
      try {
        return loader_(context, key);
      } catch (...) {
        unregister(key, loader_lock);
        throw;
      }
    }();
    if (result) {
      std::unique_lock write(entries_mutex_);
      if (generation_.load(std::memory_order_acquire) == generation) entries_.insert_or_assign(key, *result);
    }
    unregister(key, loader_lock);
    return result;
  }

  // Forgets one key (its next request loads again).
  void invalidate(const K& key) {
    std::unique_lock write(entries_mutex_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    entries_.erase(key);
  }

  // Forgets every key for which `pred(key)` holds.
  template <class Pred>
  void invalidate_if(Pred pred) {
    std::unique_lock write(entries_mutex_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    std::erase_if(entries_, [&](const auto& kv) { return pred(kv.first); });
  }

  void clear() {
    std::unique_lock write(entries_mutex_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    entries_.clear();
  }

  std::size_t size() const {
    std::shared_lock read(entries_mutex_);
    return entries_.size();
  }
  bool contains(const K& key) const {
    std::shared_lock read(entries_mutex_);
    return entries_.contains(key);
  }
  // Keys whose load has started and not finished.
  std::size_t loads_in_flight() const {
    std::lock_guard guard(in_flight_mutex_);
    return in_flight_.size();
  }

 private:
  std::optional<V> lookup(const K& key) const {
    std::shared_lock read(entries_mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Drops the key's in-flight entry (threads still waiting keep their own reference to the lock).
  void unregister(const K& key, const std::shared_ptr<std::mutex>& lock) {
    std::lock_guard guard(in_flight_mutex_);
    auto it = in_flight_.find(key);
    if (it != in_flight_.end() && it->second == lock) in_flight_.erase(it);
  }

  Loader loader_;
  mutable std::shared_mutex entries_mutex_;
  std::unordered_map<K, V, Hash, Eq> entries_;
  mutable std::mutex in_flight_mutex_;
  std::unordered_map<K, std::shared_ptr<std::mutex>, Hash, Eq> in_flight_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace ymradb::util
