#include "ymradb/index/file_keys.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ymradb::index::file_keys {
namespace {

// Keys are digests: their leading bytes are as good a hash as any.
struct DigestHash {
  std::size_t operator()(std::string_view s) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, s.data(), std::min(sizeof h, s.size()));
    return s.size() >= sizeof h ? h : std::hash<std::string_view>()(s);
  }
};

// The keys' bytes, in blocks that never move (an index read from its image names 100,000 keys and
// more at once: one allocation per key would be most of the cost).
class KeyBytes {
 public:
  engine::ByteView put(engine::ByteView key) {
    if (key.size() > kBlock - used_) {
      blocks_.push_back(std::make_unique<std::uint8_t[]>(std::max(kBlock, key.size())));
      used_ = 0;
    }
    std::uint8_t* at = blocks_.back().get() + used_;
    if (!key.empty()) std::memcpy(at, key.data(), key.size());
    used_ += key.size();
    return {at, key.size()};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::size_t used_ = kBlock;
};

struct Table {
  std::shared_mutex mu;
  KeyBytes bytes;
  std::deque<engine::ByteView> keys;  // by number, viewing `bytes`
  std::unordered_map<std::string_view, std::uint32_t, DigestHash> numbers;
  std::deque<std::string> paths;  // by number, as far as learnt; each set once
};

Table& table() {
  static Table* t = new Table;  // lives as long as the process; numbers outlive every database
  return *t;
}

std::string_view view(engine::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::uint32_t intern(engine::ByteView key) {
  Table& t = table();
  {
    std::shared_lock lock(t.mu);
    if (auto it = t.numbers.find(view(key)); it != t.numbers.end()) return it->second;
  }
  std::unique_lock lock(t.mu);
  if (auto it = t.numbers.find(view(key)); it != t.numbers.end()) return it->second;
  const auto n = static_cast<std::uint32_t>(t.keys.size());
  t.keys.push_back(t.bytes.put(key));
  t.numbers.emplace(view(t.keys.back()), n);
  return n;
}

std::vector<std::uint32_t> intern_all(const std::vector<engine::ByteView>& keys) {
  Table& t = table();
  std::vector<std::uint32_t> out(keys.size(), UINT32_MAX);
  bool missing = false;
  {
    std::shared_lock lock(t.mu);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (auto it = t.numbers.find(view(keys[i])); it != t.numbers.end()) out[i] = it->second;
      else missing = true;
    }
  }
  if (!missing) return out;
  std::unique_lock lock(t.mu);
  t.numbers.reserve(t.numbers.size() + static_cast<std::size_t>(std::count(out.begin(), out.end(), UINT32_MAX)));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (out[i] != UINT32_MAX) continue;
    if (auto it = t.numbers.find(view(keys[i])); it != t.numbers.end()) {
      out[i] = it->second;
      continue;
    }
    const auto n = static_cast<std::uint32_t>(t.keys.size());
    t.keys.push_back(t.bytes.put(keys[i]));
    t.numbers.emplace(view(t.keys.back()), n);
    out[i] = n;
  }
  return out;
}

std::optional<std::uint32_t> find(engine::ByteView key) {
  Table& t = table();
  std::shared_lock lock(t.mu);
  if (auto it = t.numbers.find(view(key)); it != t.numbers.end()) return it->second;
  return std::nullopt;
}

engine::ByteView key(std::uint32_t number) {
  Table& t = table();
  std::shared_lock lock(t.mu);
  return t.keys.at(number);
}

std::uint32_t count() {
  Table& t = table();
  std::shared_lock lock(t.mu);
  return static_cast<std::uint32_t>(t.keys.size());
}

std::string_view path(std::uint32_t number) {
  Table& t = table();
  std::shared_lock lock(t.mu);
  return number < t.paths.size() ? std::string_view(t.paths[number]) : std::string_view();
}

std::vector<std::string_view> paths(const std::vector<std::uint32_t>& numbers) {
  Table& t = table();
  std::vector<std::string_view> out(numbers.size());
  std::shared_lock lock(t.mu);
  for (std::size_t i = 0; i < numbers.size(); ++i)
    if (numbers[i] < t.paths.size()) out[i] = t.paths[numbers[i]];
  return out;
}

void learn_path(std::uint32_t number, std::string_view path) {
  Table& t = table();
  std::unique_lock lock(t.mu);
  if (number >= t.keys.size() || path.empty()) return;
  if (number >= t.paths.size()) t.paths.resize(number + 1);
  // Views handed out stay valid: a learnt path is never written again.
  if (t.paths[number].empty()) t.paths[number] = path;
}

}  // namespace ymradb::index::file_keys
