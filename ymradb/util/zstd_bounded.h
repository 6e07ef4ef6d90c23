#pragma once
// zstd decompression with a ceiling: stored data is never inflated beyond what its writer can
// have produced, so a damaged or hostile frame cannot claim gigabytes of memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace ymradb::util {

// The decompressed bytes of every frame in `src`, or why not: the decoder's error name, or
// "decompressed size exceeds {limit} bytes" as soon as the output (or a frame's declared size)
// would pass `limit`.
struct ZstdError {
  std::string message;
  bool too_large = false;  // the data would pass the limit (as opposed to a damaged frame)
};

std::expected<std::vector<std::uint8_t>, ZstdError> zstd_decompress_bounded(std::span<const std::uint8_t> src,
                                                                             std::size_t limit);

// Decompresses every frame of `src` into `dst`: true when they fill it exactly; false when the
// data is damaged or decompresses to any other size (never writing past `dst`).
bool zstd_decompress_exact(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);

}  // namespace ymradb::util
