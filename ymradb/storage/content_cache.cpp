/*
 * Keeps a list in order of use and an index into it, both under one mutex. The index keys are
 * views of the strings inside the list nodes, so an index entry is usable only while its node
 * lives.
 */
#include "ymradb/storage/content_cache.h"

namespace ymradb::engine {
namespace {
std::string_view as_key(ByteView k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }
}  // namespace

void ContentCache::insert(ByteView key, ByteView value) {
  Node node{std::string(as_key(key)), Bytes(value.begin(), value.end())};
  const std::size_t c = cost(node);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(as_key(key)); it != index_.end()) {
    bytes_ -= cost(*it->second);
    lru_.erase(it->second);
    index_.erase(it);
  }
  // The old entry is already gone, so an oversized replacement leaves the key absent.
  if (c > max_bytes_) return;
  lru_.push_front(std::move(node));
  index_.emplace(lru_.front().key, lru_.begin());
  bytes_ += c;
  evict_locked();
}

std::optional<Bytes> ContentCache::get(ByteView key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(as_key(key));
  if (it == index_.end()) return std::nullopt;
  // Splicing relinks the node without moving it, so the stored iterator and key view stay valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->value;
}

void ContentCache::evict_locked() {
  while (bytes_ > max_bytes_ && !lru_.empty()) {
    auto& last = lru_.back();
    bytes_ -= cost(last);
    // Must precede pop_back, which frees the string this key views.
    index_.erase(last.key);
    lru_.pop_back();
  }
}

std::size_t ContentCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::size_t ContentCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace ymradb::engine
