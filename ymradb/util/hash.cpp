#include "ymradb/util/hash.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <blake3.h>
#include <zlib.h>

// The library's own kernels, which its one-message interface does not reach: the compression of
// one block, and of the same number of whole blocks of many inputs at once.
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLAKE3_BLOCK_LEN], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
}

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

namespace {

constexpr std::uint8_t kChunkStart = 1, kChunkEnd = 2, kRoot = 8;  // the library's block flags
constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::size_t kLanes = 16;  // the widest kernel's inputs per call

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

void blake3_prefixed_many(const std::uint8_t* prefixes, const std::span<const std::uint8_t>* bodies, std::size_t n,
                          Hash* out) {
  // A one-chunk message is its whole blocks, chained from the key with CHUNK_START on the first,
  // then its last block (1..64 bytes) with CHUNK_END and ROOT, whose chaining value is the digest.
  // Messages with as many whole blocks go through the many-input kernel together.
  constexpr std::size_t kMaxWhole = BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN - 1;
  constexpr std::size_t kLong = kMaxWhole + 1;  // more than one chunk: the hasher's way
  auto group_of = [&](std::size_t i) {
    return 1 + bodies[i].size() > BLAKE3_CHUNK_LEN ? kLong : bodies[i].size() / BLAKE3_BLOCK_LEN;
  };
  // The messages ordered by their number of whole blocks, in one counting pass.
  std::array<std::size_t, kLong + 2> start{};
  for (std::size_t i = 0; i < n; ++i) ++start[group_of(i) + 2];
  for (std::size_t g = 2; g < start.size(); ++g) start[g] += start[g - 1];
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[start[group_of(i) + 1]++] = i;  // start[g + 1]: group g's end
  for (std::size_t j = start[kLong]; j < n; ++j) {
    const std::size_t i = order[j];
    Blake3Hasher h;
    h.update(std::span(prefixes + i, 1));
    h.update(bodies[i]);
    out[i] = h.finalize();
  }
  alignas(64) std::uint8_t inputs[kLanes][BLAKE3_CHUNK_LEN - BLAKE3_BLOCK_LEN];
  const std::uint8_t* lanes[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) lanes[l] = inputs[l];
  std::uint8_t cvs[kLanes * 32];
  for (std::size_t j = 0; j < start[kLong];) {
    const std::size_t whole = group_of(order[j]);
    const std::size_t k = std::min(kLanes, start[whole + 1] - j);
    const std::size_t* group = order.data() + j;
    j += k;
    if (whole > 0) {
      for (std::size_t l = 0; l < k; ++l) {
        const std::size_t m = group[l];
        inputs[l][0] = prefixes[m];
        std::memcpy(inputs[l] + 1, bodies[m].data(), whole * BLAKE3_BLOCK_LEN - 1);
      }
      blake3_hash_many(lanes, k, whole, kIv, 0, false, 0, kChunkStart, 0, cvs);
    }
    for (std::size_t l = 0; l < k; ++l) {
      const std::size_t m = group[l];
      std::uint32_t cv[8];
      for (int w = 0; w < 8; ++w) cv[w] = whole > 0 ? load_le32(cvs + l * 32 + 4 * w) : kIv[w];
      const std::size_t from = whole * BLAKE3_BLOCK_LEN, len = 1 + bodies[m].size() - from;
      alignas(16) std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
      if (from == 0) {
        block[0] = prefixes[m];
        std::memcpy(block + 1, bodies[m].data(), len - 1);
      } else {
        std::memcpy(block, bodies[m].data() + from - 1, len);
      }
      blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(len), 0,
                               kChunkEnd | kRoot | (whole == 0 ? kChunkStart : 0));
      for (int w = 0; w < 8; ++w)
        for (int b = 0; b < 4; ++b) out[m][4 * w + b] = static_cast<std::uint8_t>(cv[w] >> (8 * b));
    }
  }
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
