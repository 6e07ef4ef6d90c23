#pragma once
// Byte-string helpers of index values: numbers inside values are big-endian, and raw values
// compare in byte order (a proper prefix first).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ymradb/storage/binary_utils.h"

namespace ymradb::index::value_bytes {

// The first n (at most 8) bytes as a big-endian number; the caller has checked the length.
inline std::uint64_t read_be(engine::ByteView v, std::size_t n) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x = (x << 8) | v[i];
  return x;
}

inline engine::Bytes be64(std::uint64_t x) {
  engine::Bytes out(8);
  for (int i = 7; i >= 0; --i, x >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x);
  return out;
}

inline int compare(engine::ByteView a, engine::ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n > 0)
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace ymradb::index::value_bytes
