#pragma once
// PNG encoding of captures and re-encoding of stored screenshots into previews.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tessivar::imaging {

// Raw RGBA (exactly width * height * 4 bytes) to a PNG file's bytes: 8-bit RGBA, not interlaced,
// every row filtered with Sub, fast deflate; chunks IHDR, IDAT, IEND only. Errors carry the
// encoder's message.
std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_png(std::span<const std::uint8_t> pixels,
                                                                      std::uint32_t width, std::uint32_t height);

// Encodes an RGBA image that arrives a band of rows at a time (a capture in progress) with the
// settings of encode_rgba_png. Bands are filtered and deflated on worker threads while the caller
// produces the next ones; only a few bands of input are ever held, and the compressed bands
// until finish() writes them.
class PngStreamEncoder {
 public:
  PngStreamEncoder(std::uint32_t width, std::uint32_t height);
  ~PngStreamEncoder();
  PngStreamEncoder(const PngStreamEncoder&) = delete;
  PngStreamEncoder& operator=(const PngStreamEncoder&) = delete;

  // Room for the next `count` rows (width * 4 bytes each), to fill and then commit.
  std::uint8_t* next_rows(std::uint32_t count);
  void commit_rows(std::uint32_t count);

  // Takes the file's bytes in order, a few pieces at a time.
  using Writer = std::function<std::expected<void, std::string>(std::span<const std::span<const std::uint8_t>>)>;
  // Once every row is committed: waits for the bands in order and writes the PNG through
  // `write`. Errors carry the encoder's message or the writer's own.
  std::expected<void, std::string> finish(const Writer& write);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes an image (PNG or JPEG, told by its content; refused before decoding when its pixels
// would pass 512 MiB), scales it (Lanczos3) to fit a square box of side `box`, keeping the aspect
// ratio, and writes it as PNG in the decoded colour type with fast deflate and adaptive row
// filters. Errors: "decode: ..." or "encode: ...".
std::expected<std::vector<std::uint8_t>, std::string> reencode_png(std::span<const std::uint8_t> bytes,
                                                                   std::uint32_t box);

// A decoded image, for tests and callers that need the pixels: `channels` bytes per pixel (RGBA
// from decode_png).
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint32_t channels = 4;
};
// Decodes a PNG to RGBA; refuses images that need more than 512 MiB.
std::expected<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace tessivar::imaging
