#pragma once
// Byte strings and little-endian field coding shared by the engine's record codecs.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Little-endian stores into / loads from raw memory (the caller has checked the bounds).
inline void put_u16(std::uint8_t* p, std::uint16_t v) { p[0] = std::uint8_t(v); p[1] = std::uint8_t(v >> 8); }
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Appending little-endian writers for building records.
inline void append_u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
inline void append_u16(Bytes& b, std::uint16_t v) { b.push_back(std::uint8_t(v)); b.push_back(std::uint8_t(v >> 8)); }
inline void append_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void append_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void append_bytes(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Cursor readers: each fails with UnexpectedEof (position unchanged) when fewer bytes remain.
namespace binary_utils {
Result<Bytes> read_bytes(ByteView data, std::size_t& pos, std::size_t n);
// Invalid UTF-8 fails with CorruptEntry at the advanced position: "Invalid UTF-8 string: {}".
Result<std::string> read_string(ByteView data, std::size_t& pos, std::size_t n);
Result<std::uint16_t> read_u16_le(ByteView data, std::size_t& pos);
Result<std::uint32_t> read_u32_le(ByteView data, std::size_t& pos);
Result<std::uint64_t> read_u64_le(ByteView data, std::size_t& pos);
// Empty when `s` is valid UTF-8, else the decoder's error text.
std::string utf8_error(ByteView s);
}  // namespace binary_utils

}  // namespace ymradb::engine
