/*
 * Numbers captures, encodes their pixels as PNG and files the result under the capture's id.
 * Encoding takes no slot lock, so a newer capture may have arrived by then.
 */
#include "src/app/capture.h"

#include <atomic>

#include "src/imaging/image_encoding.h"

namespace tessivar::app {

std::uint64_t next_capture_id() {
  // Relaxed order suffices: ids must be unique, but they publish no other data.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

bool store_capture_png(LatestCaptureSlot& slot, std::uint64_t id, std::vector<std::uint8_t> png) {
  std::lock_guard lock(slot.mutex);
  // If the slot moved on to 8 while 7 was being encoded, the PNG of 7 is dropped.
  if (!slot.value || slot.value->capture_id != id) return false;
  slot.value->png = std::move(png);
  return true;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width, std::uint32_t height) {
  return imaging::encode_rgba_png(rgba, width, height);
}

}  // namespace tessivar::app
