#pragma once
// The most recent capture, shared by the capture road and the screenshot endpoints, and the PNG
// encoder every capture uses.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessivar::app {

// Pixels of a capture, shared by the slot, the PNG encoder and the answers that send them: a
// frame is never copied once captured.
using SharedPixels = std::shared_ptr<const std::vector<std::uint8_t>>;

// The most recent capture (raw RGBA, rows top to bottom) and its PNG once encoded.
struct LatestCapture {
  SharedPixels rgba;
  std::uint64_t capture_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::vector<std::uint8_t>> png;
};

// The application state holds the one slot; a capture replaces the whole value.
struct LatestCaptureSlot {
  std::mutex mutex;
  std::optional<LatestCapture> value;
};
using SharedLatestCapture = std::shared_ptr<LatestCaptureSlot>;

// Process-wide capture ids: 1, 2, 3, ... (a failed capture takes none).
std::uint64_t next_capture_id();

// Stores `png` for capture `id` only while the slot still holds that capture; false otherwise.
bool store_capture_png(LatestCaptureSlot& slot, std::uint64_t id, std::vector<std::uint8_t> png);

// Encodes capture pixels (exactly width * height * 4 bytes of RGBA) as PNG with the screenshot
// settings: Sub filter on every row, fast deflate.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width, std::uint32_t height);

}  // namespace tessivar::app
