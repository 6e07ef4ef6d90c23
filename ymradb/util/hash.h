#pragma once
// BLAKE3 (the database's digest, identifier 1) and CRC-32 (IEEE 802.3, as zlib computes it).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ymradb::util {

inline constexpr std::size_t kHashLen = 32;
using Hash = std::array<std::uint8_t, kHashLen>;

Hash blake3(std::span<const std::uint8_t> data);
Hash blake3(std::string_view data);
// BLAKE3 of `prefix` followed by `data`, without concatenating first.
Hash blake3_prefixed(std::string_view prefix, std::span<const std::uint8_t> data);
// out[i] = BLAKE3 of the byte prefixes[i] followed by bodies[i], for n messages. Messages of one
// chunk (up to 1 KiB) are hashed side by side by the SIMD kernels, several times faster than one
// by one for the short entries of a log; longer ones are hashed the usual way.
void blake3_prefixed_many(const std::uint8_t* prefixes, const std::span<const std::uint8_t>* bodies, std::size_t n,
                          Hash* out);

// Incremental BLAKE3.
class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Hash finalize() const;

 private:
  alignas(8) std::uint8_t state_[1912];  // sizeof(blake3_hasher), checked in hash.cpp
};

std::uint32_t crc32(std::span<const std::uint8_t> data);
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> data);

// Lower-case hexadecimal.
std::string to_hex(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ymradb::util
