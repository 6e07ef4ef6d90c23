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

#include "src/server/app_state.h"

namespace tessivar::app {

// The slot lives in the application state; a capture replaces the whole value.
using server::LatestCapture;
using server::LatestCaptureSlot;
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
