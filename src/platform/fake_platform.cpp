/*
 * Serves monitor listings and captures from a fixed list, painting every captured pixel through a
 * callback, with settable failures for enumeration and the cursor. A capture starts from
 * list_monitors, so a set enumeration error fails it too and leaves the capture count unchanged.
 */
#include "src/platform/fake_platform.h"

#include <array>

namespace tessivar::platform {

FakePlatform::FakePlatform(std::vector<MonitorInfo> monitors, Painter painter)
    : monitors_(std::move(monitors)), painter_(std::move(painter)) {
  // Overwrites whatever index the caller filled in, so the index read from a listing is the one
  // capture_monitor takes.
  for (std::size_t i = 0; i < monitors_.size(); ++i) monitors_[i].index = static_cast<std::uint32_t>(i);
}

Result<std::vector<MonitorInfo>> FakePlatform::list_monitors() {
  if (enumeration_error_) return std::unexpected(enumerate_failed(*enumeration_error_));
  return monitors_;
}

Result<CaptureImage> FakePlatform::capture_monitor(std::size_t index) {
  auto monitors = list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  if (index >= monitors->size()) return std::unexpected(index_out_of_range(index, monitors->size()));
  const auto& m = (*monitors)[index];
  CaptureImage image{m.width, m.height, {}};
  image.pixels.resize(std::size_t{m.width} * m.height * 4);
  for (std::uint32_t y = 0; y < m.height; ++y) {
    for (std::uint32_t x = 0; x < m.width; ++x) {
      auto px = painter_(index, x, y);
      // Pixel (2, 1) of a monitor 10 wide starts at byte (1 * 10 + 2) * 4 = 48.
      std::copy(px.begin(), px.end(), image.pixels.begin() + (std::size_t{y} * m.width + x) * 4);
    }
  }
  ++captures_;
  return image;
}

Result<CursorPosition> FakePlatform::cursor_position() {
  if (!cursor_) return std::unexpected(PlatformError{"XQueryPointer failed"});
  return *cursor_;
}

}  // namespace tessivar::platform
