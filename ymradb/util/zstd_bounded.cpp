/*
 * Decompresses zstd data in two ways: streaming into a growing vector under a size limit, or in
 * one call into a buffer of known size. The streaming path checks the declared size first and then
 * the running total before each append, so the result never passes the limit.
 */
#include "ymradb/util/zstd_bounded.h"

#include <memory>

#include <zstd.h>

namespace ymradb::util {

std::expected<std::vector<std::uint8_t>, ZstdError> zstd_decompress_bounded(std::span<const std::uint8_t> src,
                                                                             std::size_t limit) {
  auto too_big = [&] {
    return std::unexpected(ZstdError{"decompressed size exceeds " + std::to_string(limit) + " bytes", true});
  };
  unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
  // Empty input also ends here, since it is too short to hold a frame header.
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::unexpected(ZstdError{std::string("Unknown frame descriptor")});
  // This covers only the first frame's declared size; later frames and undeclared sizes are caught
  // by the running total.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit) return too_big();

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(ZstdError{std::string("Allocation error : not enough memory")});
  std::vector<std::uint8_t> out;
  out.reserve(declared != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<std::size_t>(declared) : 0);
  // Decode into a buffer one byte larger than the limit: filling it proves the data too large.
  std::vector<std::uint8_t> buf(std::min<std::size_t>(ZSTD_DStreamOutSize(), limit + 1));
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  std::size_t last = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return std::unexpected(ZstdError{std::string(ZSTD_getErrorName(last))});
    // Tested before the copy: with a limit of 100, 60 bytes held and 50 new ones fail without
    // being appended.
    if (out.size() + o.pos > limit) return too_big();
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
  }
  // Flush what the decoder still holds once the input is used up.
  while (last != 0) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return std::unexpected(ZstdError{std::string(ZSTD_getErrorName(last))});
    if (out.size() + o.pos > limit) return too_big();
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
    // With no input left and no output produced, further calls could not progress, so this also
    // keeps the loop from running forever.
    if (o.pos == 0) return std::unexpected(ZstdError{std::string("Src size is incorrect")});  // truncated frame
  }
  return out;
}

bool zstd_decompress_exact(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
  // A context per thread: creating one allocates more than a chunk's worth of memory.
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // The context is created once per thread, so after a failed creation each later call on that
  // thread returns false too.
  if (!ctx) return false;
  const std::size_t n = ZSTD_decompressDCtx(ctx.get(), dst.data(), dst.size(), src.data(), src.size());
  // Output larger than dst is reported as a decoder error; the size comparison catches output that
  // is too short.
  return !ZSTD_isError(n) && n == dst.size();
}

}  // namespace ymradb::util
