#include "ymradb/util/hash.h"

#include <cstring>

#include <blake3.h>
#include <zlib.h>

namespace ymradb::util {

static_assert(sizeof(blake3_hasher) <= 1912, "Blake3Hasher storage too small");

namespace {
blake3_hasher* as_hasher(std::uint8_t* p) { return reinterpret_cast<blake3_hasher*>(p); }
const blake3_hasher* as_hasher(const std::uint8_t* p) { return reinterpret_cast<const blake3_hasher*>(p); }
}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(as_hasher(state_)); }

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(as_hasher(state_), data.data(), data.size());
}

void Blake3Hasher::update(std::string_view data) { update(as_bytes(data)); }

Hash Blake3Hasher::finalize() const {
  Hash out{};
  blake3_hasher_finalize(as_hasher(state_), out.data(), out.size());
  return out;
}

Hash blake3(std::span<const std::uint8_t> data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Hash blake3(std::string_view data) { return blake3(as_bytes(data)); }

Hash blake3_prefixed(std::string_view prefix, std::span<const std::uint8_t> data) {
  Blake3Hasher h;
  h.update(prefix);
  h.update(data);
  return h.finalize();
}

std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> data) {
  // zlib takes uInt lengths; feed large spans in pieces.
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  uLong c = crc;
  while (n > 0) {
    uInt piece = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    c = ::crc32(c, p, piece);
    p += piece;
    n -= piece;
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32(std::span<const std::uint8_t> data) { return crc32(0, data); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace ymradb::util
