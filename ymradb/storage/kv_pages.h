#pragma once
// Index slots (KVEntry) and the bucket page format: up to 32 slots per page under a CRC.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {

inline constexpr std::uint32_t kPageMagic = 0x6B2E4C19;
inline constexpr std::size_t kSlotsPerPage = 32;
inline constexpr std::uint8_t kDeletedFlag = 0x20;

inline constexpr std::size_t page_size(std::size_t h) { return 426 + 32 * h; }

// The hash of a slot: a copy of the entry's key (a digest in practice). Digests of up to 32 bytes
// are held inline so that slots copy without allocating; longer keys go to the heap, their pointer
// in the place of the inline bytes (a slot of a million is 16 bytes smaller than with a shared
// pointer beside them).
class SlotHash {
 public:
  SlotHash() noexcept : inline_{} {}
  explicit SlotHash(ByteView b) : len_(static_cast<std::uint32_t>(b.size())) {
    if (b.size() <= kInline) {
      inline_ = {};
      if (!b.empty()) std::memcpy(inline_.data(), b.data(), b.size());
    } else {
      heap_ = new std::uint8_t[b.size()];
      std::memcpy(heap_, b.data(), b.size());
    }
  }
  SlotHash(const SlotHash& o) : SlotHash(o.view()) {}
  SlotHash(SlotHash&& o) noexcept : len_(o.len_) {
    take(o);
  }
  SlotHash& operator=(const SlotHash& o) {
    if (this != &o) *this = SlotHash(o);
    return *this;
  }
  SlotHash& operator=(SlotHash&& o) noexcept {
    if (this != &o) {
      release();
      len_ = o.len_;
      take(o);
    }
    return *this;
  }
  ~SlotHash() { release(); }

  ByteView view() const { return on_heap() ? ByteView(heap_, len_) : ByteView(inline_.data(), len_); }
  std::size_t size() const { return len_; }
  Bytes to_bytes() const {
    auto v = view();
    return Bytes(v.begin(), v.end());
  }
  friend bool operator==(const SlotHash& a, const SlotHash& b) {
    if (a.len_ != b.len_) return false;
    auto x = a.view(), y = b.view();
    return std::memcmp(x.data(), y.data(), x.size()) == 0;
  }
  bool equals(ByteView b) const {
    auto v = view();
    return v.size() == b.size() && std::memcmp(v.data(), b.data(), b.size()) == 0;
  }
  std::size_t hash_code() const {
    auto v = view();
    if (v.size() >= 8) {
      std::uint64_t x;
      std::memcpy(&x, v.data(), 8);
      return static_cast<std::size_t>(x);
    }
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }

 private:
  static constexpr std::size_t kInline = 32;
  bool on_heap() const { return len_ > kInline; }
  void release() {
    if (on_heap()) delete[] heap_;
  }
  // The bytes of `o` (whose length this has already), which is left empty.
  void take(SlotHash& o) noexcept {
    if (o.on_heap()) {
      heap_ = o.heap_;
    } else {
      inline_ = o.inline_;
    }
    o.len_ = 0;
    o.inline_ = {};
  }
  union {
    std::array<std::uint8_t, kInline> inline_;
    std::uint8_t* heap_;
  };
  std::uint32_t len_ = 0;
};
static_assert(sizeof(SlotHash) == 40);

struct SlotHashHasher {
  std::size_t operator()(const SlotHash& h) const { return h.hash_code(); }
};

struct KVEntry {
  SlotHash hash;
  std::uint8_t kind = 0;  // low nibble: KV kind; 0x20: deleted
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  std::uint8_t kv_kind() const { return kind & 0x0F; }
  bool deleted() const { return (kind & kDeletedFlag) != 0; }
  friend bool operator==(const KVEntry&, const KVEntry&) = default;
};

namespace KVPage {
// Exactly page_size(h) bytes; the first 32 slots only; hashes padded or cut to h.
Bytes serialize(const std::vector<KVEntry>& slots, std::size_t h);
// The same page written into `page` (page_size(h) bytes, zero on entry).
void serialize_into(std::span<std::uint8_t> page, std::span<const KVEntry> slots, std::size_t h);
// CorruptEntry (offset 0) with the page's reason when the bytes are not a good page.
Result<std::vector<KVEntry>> parse(ByteView page, std::size_t h);
}  // namespace KVPage

namespace kv_pages {
// The smallest stage 0..8 whose slot capacity exceeds n; 9 when none does.
std::uint64_t stage_for_size(std::uint64_t n, std::size_t h);
// A key's position on [0, 1): its leading 8 bytes read big-endian, times 2^-64 (0 when shorter).
double key_position(ByteView key);
// floor(x * n) with saturation, limited to n - 1 (0 when n is 0).
std::uint64_t bucket_of_position(double x, std::uint64_t n);
// The bucket page of a key among n.
inline std::uint64_t bucket_of(ByteView key, std::uint64_t n) { return bucket_of_position(key_position(key), n); }
}  // namespace kv_pages

}  // namespace ymradb::engine
