#pragma once
// A bounded least-recently-used map from content keys to values. Entries are immutable and
// content-addressed, so dropping one only costs a later log read; nothing visible changes.
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ymradb/storage/binary_utils.h"

namespace ymradb::engine {

class ContentCache {
 public:
  static constexpr std::size_t kDefaultMaxBytes = 64u << 20;

  explicit ContentCache(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // Inserts or replaces; a value larger than the whole budget is not kept.
  void insert(ByteView key, ByteView value);
  std::optional<Bytes> get(ByteView key);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Node {
    std::string key;
    Bytes value;
  };
  using List = std::list<Node>;
  static std::size_t cost(const Node& n) { return n.key.size() + n.value.size() + 64; }
  void evict_locked();

  mutable std::mutex mu_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  List lru_;  // most recent first
  std::unordered_map<std::string_view, List::iterator> index_;
};

}  // namespace ymradb::engine
