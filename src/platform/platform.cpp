/*
 * Builds the shared behaviour of a platform on top of three primitives: listing monitors,
 * capturing one whole, and reading the cursor. Region captures list the monitors for the desktop
 * origin, capture the whole monitor, then crop the image; sink captures go through one of those
 * two paths and pass on the result. The first error ends each operation and is returned unchanged.
 * Cropping and clipping share one interval calculation, so both treat edges alike.
 */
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
    // Right and bottom edges are exclusive, so touching monitors never both match: with 1920-wide
    // monitors at x 0 and 1920, a cursor at x 1920 belongs to the second. The sums are 64-bit
    // because x + width can exceed 32 bits.
    if (m.x <= cx && cx < std::int64_t{m.x} + m.width && m.y <= cy && cy < std::int64_t{m.y} + m.height) {
      return static_cast<std::size_t>(m.index);
    }
  }
  // An empty list ends here as well, so a returned 0 does not prove that a monitor exists.
  return std::size_t{0};
}

Result<CaptureImage> Platform::capture_monitor_held(std::size_t index, const std::function<void(const ServerFrame&)>&) {
  return capture_monitor(index);
}

Result<void> Platform::prepare_held() { return {}; }

Result<CaptureImage> Platform::capture_region(std::size_t index, std::int32_t x, std::int32_t y,
                                              std::uint32_t width, std::uint32_t height) {
  auto monitors = list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  if (index >= monitors->size()) return std::unexpected(index_out_of_range(index, monitors->size()));
  // The image carries no position, so the desktop origin needed for cropping comes from this
  // listing.
  const auto& m = (*monitors)[index];
  auto image = capture_monitor(index);
  if (!image) return std::unexpected(image.error());
  return crop_to_region(*image, m.x, m.y, x, y, width, height);
}

Result<void> Platform::capture_into(std::size_t index, std::optional<Rect> region, RowSink& sink) {
  auto image = region ? capture_region(index, region->x, region->y, region->width, region->height)
                      : capture_monitor(index);
  if (!image) return std::unexpected(image.error());
  // The sink is told the clipped size, which can be smaller than the requested region. For an
  // empty capture begin() is the sole call it gets.
  sink.begin(image->width, image->height);
  if (image->width == 0 || image->height == 0) return {};
  std::memcpy(sink.next_rows(image->height), image->pixels.data(), image->pixels.size());
  sink.commit_rows(image->height);
  return {};
}

namespace {

// [start, start + length) within [origin, origin + size), as an offset from origin and a length;
// 64-bit so that no edge overflows.
std::pair<std::int64_t, std::int64_t> clip_span(std::int64_t start, std::int64_t length, std::int64_t origin,
                                                std::int64_t size) {
  // A span from -100 of length 300 over a size of 1920 at origin 0 gives lo 0 and hi 200, so
  // offset 0 and length 200.
  std::int64_t lo = std::max(start - origin, std::int64_t{0});
  std::int64_t hi = std::min(start - origin + length, size);
  // A span starting past the far edge is pinned to it: start 2000 over size 1920 gives offset
  // 1920, length 0. One ending before the origin has a negative hi, which the max below turns into
  // length 0.
  lo = std::min(lo, size);
  return {lo, std::max(hi - lo, std::int64_t{0})};
}

}  // namespace

// Clips in monitor offsets, then adds the origin back. For a monitor at x 1920, 1280 wide, a
// region at x 1800 of width 400 becomes x 1920, width 280.
Rect clip_to_monitor(const MonitorInfo& monitor, const Rect& region) {
  auto [left, w] = clip_span(region.x, region.width, monitor.x, monitor.width);
  auto [top, h] = clip_span(region.y, region.height, monitor.y, monitor.height);
  return Rect{static_cast<std::int32_t>(monitor.x + left), static_cast<std::int32_t>(monitor.y + top),
              static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

CaptureImage crop_to_region(const CaptureImage& image, std::int32_t monitor_x, std::int32_t monitor_y, std::int32_t x,
                            std::int32_t y, std::uint32_t width, std::uint32_t height) {
  // The limits are the image's own dimensions, so the row copies below stay inside its pixels as
  // long as it keeps the width * height * 4 rule.
  auto [left, w] = clip_span(x, width, monitor_x, image.width);
  auto [top, h] = clip_span(y, height, monitor_y, image.height);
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
  // Having no monitors is a warning and still a success, so start-up code that checks the result
  // carries on.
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
