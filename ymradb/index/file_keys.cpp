#include "ymradb/index/file_keys.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ymradb::index::file_keys {
namespace {

std::string_view view(engine::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Keys are digests: their leading bytes are as good a hash as any.
struct DigestHash {
  std::size_t operator()(std::string_view s) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, s.data(), std::min(sizeof h, s.size()));
    return s.size() >= sizeof h ? h : std::hash<std::string_view>()(s);
  }
};

// Keys' (and paths') bytes, in blocks that never move (an index read from its image names 100,000
// keys and more at once: one allocation per key would be most of the cost).
class KeyBytes {
 public:
  engine::ByteView put(engine::ByteView key) {
    if (key.size() > size_ - used_) {
      size_ = std::max(kBlock, key.size());
      blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size_));  // each byte is written before it is read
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
  std::size_t size_ = 0, used_ = 0;  // of the last block
};

// Numbers by key, by open addressing (a power of two of slots, at most half of them used): an
// index read from its image numbers 100,000 keys and more at once, and a node per key would cost
// an allocation each.
class Numbers {
 public:
  // The key's number; UINT32_MAX when it has none.
  std::uint32_t find(std::string_view key, const std::vector<engine::ByteView>& keys) const {
    if (slots_.empty()) return UINT32_MAX;
    const std::size_t h = DigestHash()(key);
    for (std::size_t i = h & mask(); slots_[i].number != UINT32_MAX; i = (i + 1) & mask())
      if (slots_[i].tag == tag_of(h) && view(keys[slots_[i].number]) == key) return slots_[i].number;
    return UINT32_MAX;
  }
  // Room for `count` numbers in all.
  void reserve(std::size_t count, const std::vector<engine::ByteView>& keys) {
    if (2 * count <= slots_.size()) return;
    std::size_t size = 64;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, Slot{});
    for (std::uint32_t n = 0; n < keys.size(); ++n) place(DigestHash()(view(keys[n])), n);
  }
  // Numbers keys[n], just added.
  void add(std::uint32_t n, const std::vector<engine::ByteView>& keys) {
    if (2 * keys.size() > slots_.size()) reserve(2 * keys.size(), keys);  // places every key, this one too
    else place(DigestHash()(view(keys[n])), n);
  }

 private:
  struct Slot {
    std::uint32_t number = UINT32_MAX;  // UINT32_MAX: free
    std::uint32_t tag = 0;              // high bits of the key's hash, to pass most others by
  };
  static std::uint32_t tag_of(std::size_t h) { return static_cast<std::uint32_t>(h >> 32); }
  std::size_t mask() const { return slots_.size() - 1; }
  void place(std::size_t h, std::uint32_t n) {
    std::size_t i = h & mask();
    while (slots_[i].number != UINT32_MAX) i = (i + 1) & mask();
    slots_[i] = {n, tag_of(h)};
  }
  std::vector<Slot> slots_;
};

struct Table {
  std::shared_mutex mu;
  KeyBytes bytes;
  std::vector<engine::ByteView> keys;  // by number, viewing `bytes`
  Numbers numbers;
  // By number, as far as learnt, each set once; viewing `path_bytes` (a first search learns the
  // paths of tens of thousands of candidates: a string each would be an allocation each).
  std::vector<std::string_view> paths;
  KeyBytes path_bytes;
  std::uint32_t find(engine::ByteView key) const { return numbers.find(view(key), keys); }
  std::uint32_t add(engine::ByteView key) {
    const auto n = static_cast<std::uint32_t>(keys.size());
    keys.push_back(bytes.put(key));
    numbers.add(n, keys);
    return n;
  }
};

Table& table() {
  static Table* t = new Table;  // lives as long as the process; numbers outlive every database
  return *t;
}

}  // namespace

std::uint32_t intern(engine::ByteView key) {
  Table& t = table();
  {
    std::shared_lock lock(t.mu);
    if (const std::uint32_t n = t.find(key); n != UINT32_MAX) return n;
  }
  std::unique_lock lock(t.mu);
  if (const std::uint32_t n = t.find(key); n != UINT32_MAX) return n;
  return t.add(key);
}

std::vector<std::uint32_t> intern_all(const std::vector<engine::ByteView>& keys) {
  Table& t = table();
  std::vector<std::uint32_t> out(keys.size(), UINT32_MAX);
  bool missing = false;
  {
    std::shared_lock lock(t.mu);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      out[i] = t.find(keys[i]);
      missing = missing || out[i] == UINT32_MAX;
    }
  }
  if (!missing) return out;
  std::unique_lock lock(t.mu);
  const auto more = static_cast<std::size_t>(std::count(out.begin(), out.end(), UINT32_MAX));
  // Grown by doubling: an image's keys come a batch at a time, and a table grown by each batch
  // alone would be copied into fresh memory once a batch.
  if (t.keys.size() + more > t.keys.capacity()) t.keys.reserve(std::max(t.keys.size() + more, 2 * t.keys.capacity()));
  t.numbers.reserve(t.keys.size() + more, t.keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (out[i] != UINT32_MAX) continue;
    out[i] = t.find(keys[i]);
    if (out[i] == UINT32_MAX) out[i] = t.add(keys[i]);
  }
  return out;
}

std::optional<std::uint32_t> find(engine::ByteView key) {
  Table& t = table();
  std::shared_lock lock(t.mu);
  if (const std::uint32_t n = t.find(key); n != UINT32_MAX) return n;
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
  if (number >= t.paths.size()) t.paths.resize(std::max<std::size_t>(number + 1, t.keys.size()));
  // Views handed out stay valid: a learnt path is never written again, and its bytes never move.
  if (t.paths[number].empty()) t.paths[number] = view(t.path_bytes.put({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()}));
}

}  // namespace ymradb::index::file_keys
