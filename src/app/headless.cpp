#include "src/app/headless.h"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <system_error>

#include "src/app/capture.h"

namespace tessivar::app {

std::string default_snap_name(std::int64_t unix_secs) {
  return fmt::format("tessivar-snap-{}.png", std::max<std::int64_t>(unix_secs, 0));
}

std::expected<void, std::string> run_snap(const CliOptions& options, platform::Platform& platform, std::ostream& out,
                                          std::int64_t unix_secs) {
  const std::string path = options.output.value_or(default_snap_name(unix_secs));

  if (auto probe = platform::log_monitors(platform); !probe) return std::unexpected(probe.error().message);
  auto monitors = platform.list_monitors();
  if (!monitors) return std::unexpected(monitors.error().message);
  if (monitors->empty()) return std::unexpected(std::string("no monitors found — cannot take a screenshot"));

  std::size_t index = 0;
  if (options.screen) {
    if (*options.screen >= monitors->size()) {
      return std::unexpected(fmt::format("-screen {} out of range — only {} monitor(s) detected (0..{})",
                                         *options.screen, monitors->size(), monitors->size() - 1));
    }
    index = static_cast<std::size_t>(*options.screen);
  } else if (auto under = platform.monitor_under_cursor(); under && *under < monitors->size()) {
    // The cursor's monitor comes from a fresh enumeration; a position outside this list means
    // the monitors changed in between, and the first one is taken.
    index = *under;
  }
  const auto& monitor = (*monitors)[index];

  platform::Result<platform::CaptureImage> image;
  if (options.has_region()) {
    // -x and -y are desktop coordinates, like the region capture's; left out, they are the
    // monitor's own corner. For a monitor at the desktop's origin this is the plain reading
    // (offsets from 0).
    const std::int32_t left = options.x.value_or(monitor.x);
    const std::int32_t top = options.y.value_or(monitor.y);
    // Without a width or height the region reaches the monitor's far edge.
    auto remaining = [](std::int32_t origin, std::uint32_t size, std::int32_t start) {
      std::int64_t rest = std::int64_t{origin} + size - start;
      return static_cast<std::uint32_t>(std::clamp<std::int64_t>(rest, 0, UINT32_MAX));
    };
    const std::uint32_t width = options.width.value_or(remaining(monitor.x, monitor.width, left));
    const std::uint32_t height = options.height.value_or(remaining(monitor.y, monitor.height, top));
    if (width == 0 || height == 0) {
      return std::unexpected(fmt::format("region width/height must be > 0 (got w={}, h={})", width, height));
    }
    image = platform.capture_region(index, left, top, width, height);
    // A rectangle that misses the monitor leaves nothing to write.
    if (image && (image->width == 0 || image->height == 0)) {
      return std::unexpected(
          fmt::format("region width/height must be > 0 (got w={}, h={})", image->width, image->height));
    }
  } else {
    image = platform.capture_monitor(index);
  }
  if (!image) return std::unexpected(image.error().message);

  const std::filesystem::path fs_path(path);
  if (fs_path.has_parent_path()) {
    std::error_code ignored;  // a failure shows up as the write's own error below
    std::filesystem::create_directories(fs_path.parent_path(), ignored);
  }
  auto png = encode_png(image->pixels, image->width, image->height);
  if (!png) return std::unexpected(fmt::format("failed to write PNG to {}: {}", path, png.error()));

  std::ofstream file(fs_path, std::ios::binary | std::ios::trunc);
  if (file) file.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  if (file) file.close();
  if (!file) {
    std::error_code ec(errno, std::generic_category());
    return std::unexpected(fmt::format("failed to write PNG to {}: {}", path, ec.message()));
  }
  out << path << '\n';
  out.flush();
  return {};
}

}  // namespace tessivar::app
