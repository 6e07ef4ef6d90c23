#include "src/platform/platform.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "ymradb/util/log.h"

namespace tessivar::platform {

PlatformError enumerate_failed(std::string_view cause) {
  return {fmt::format("failed to enumerate monitors: {}", cause)};
}
PlatformError index_out_of_range(std::size_t index, std::size_t count) {
  return {fmt::format("monitor index {} out of range (have {})", index, count)};
}
PlatformError capture_failed(std::size_t index, std::string_view cause) {
  return {fmt::format("failed to capture monitor {}: {}", index, cause)};
}

Result<std::size_t> Platform::monitor_under_cursor() {
  auto monitors = list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  auto cursor = cursor_position();
  if (!cursor) return std::unexpected(cursor.error());
  for (const auto& m : *monitors) {
    const std::int64_t cx = cursor->x, cy = cursor->y;
    if (m.x <= cx && cx < std::int64_t{m.x} + m.width && m.y <= cy && cy < std::int64_t{m.y} + m.height) {
      return static_cast<std::size_t>(m.index);
    }
  }
  return std::size_t{0};
}

Result<CaptureImage> Platform::capture_region(std::size_t index, std::int32_t x, std::int32_t y,
                                              std::uint32_t width, std::uint32_t height) {
  auto monitors = list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  if (index >= monitors->size()) return std::unexpected(index_out_of_range(index, monitors->size()));
  const auto& m = (*monitors)[index];
  auto image = capture_monitor(index);
  if (!image) return std::unexpected(image.error());
  return crop_to_region(*image, m.x, m.y, x, y, width, height);
}

CaptureImage crop_to_region(const CaptureImage& image, std::int32_t monitor_x, std::int32_t monitor_y, std::int32_t x,
                            std::int32_t y, std::uint32_t width, std::uint32_t height) {
  // Intersect [x, x+width) x [y, y+height) with the monitor's rectangle, in 64-bit arithmetic so
  // that no edge overflows.
  auto span = [](std::int64_t start, std::int64_t length, std::int64_t origin, std::int64_t size) {
    std::int64_t lo = std::max(start - origin, std::int64_t{0});
    std::int64_t hi = std::min(start - origin + length, size);
    lo = std::min(lo, size);
    return std::pair{lo, std::max(hi - lo, std::int64_t{0})};
  };
  auto [left, w] = span(x, width, monitor_x, image.width);
  auto [top, h] = span(y, height, monitor_y, image.height);
  CaptureImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  const std::size_t src_stride = std::size_t{image.width} * 4;
  const std::size_t dst_stride = static_cast<std::size_t>(w) * 4;
  for (std::int64_t row = 0; row < h; ++row) {
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(row) * dst_stride,
                image.pixels.data() + static_cast<std::size_t>(top + row) * src_stride + static_cast<std::size_t>(left) * 4,
                dst_stride);
  }
  return out;
}

Result<void> log_monitors(Platform& platform) {
  auto monitors = platform.list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  auto log = ymradb::log::get("tessivar::platform::x11");
  if (monitors->empty()) {
    log->warn("no monitors found at startup — screen capture will be unavailable until at least one monitor reconnects");
    return {};
  }
  log->info("found {} monitor(s)", monitors->size());
  for (const auto& m : *monitors) {
    log->info("  monitor {}: {} ({}x{} at {},{})", m.index, m.name, m.width, m.height, m.x, m.y);
  }
  return {};
}

}  // namespace tessivar::platform
