#include "src/app/headless.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <system_error>

#include "src/imaging/image_encoding.h"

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

  // The capture goes to the encoder a strip at a time; bands are compressed while later ones
  // are captured, and no whole frame is ever held.
  struct EncoderSink final : platform::RowSink {
    std::uint32_t width = 0, height = 0;
    std::optional<imaging::PngStreamEncoder> encoder;
    void begin(std::uint32_t w, std::uint32_t h) override {
      width = w;
      height = h;
      encoder.emplace(w, h);
    }
    std::uint8_t* next_rows(std::uint32_t count) override { return encoder->next_rows(count); }
    void commit_rows(std::uint32_t count) override { encoder->commit_rows(count); }
  } sink;

  std::optional<platform::Rect> region;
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
    region = platform::Rect{left, top, width, height};
  }
  if (auto captured = platform.capture_into(index, region, sink); !captured) {
    return std::unexpected(captured.error().message);
  }
  // A rectangle that misses the monitor leaves nothing to write.
  if (region && (sink.width == 0 || sink.height == 0)) {
    return std::unexpected(fmt::format("region width/height must be > 0 (got w={}, h={})", sink.width, sink.height));
  }

  const std::filesystem::path fs_path(path);
  if (fs_path.has_parent_path()) {
    std::error_code ignored;  // a failure shows up as the write's own error below
    std::filesystem::create_directories(fs_path.parent_path(), ignored);
  }
  if (!sink.encoder) sink.begin(0, 0);  // a capture that gave no size has nothing to encode
  // The file is opened with the first bytes to write: an image the encoder refuses leaves any file
  // at the path as it was.
  int fd = -1;
  auto write_all = [&](std::span<const std::span<const std::uint8_t>> pieces) -> std::expected<void, std::string> {
    if (fd < 0) fd = ::open(fs_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::generic_category().message(errno));
    for (auto piece : pieces) {
      for (std::size_t at = 0; at < piece.size();) {
        const ssize_t n = ::write(fd, piece.data() + at, piece.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::generic_category().message(errno));
        at += static_cast<std::size_t>(n);
      }
    }
    return {};
  };
  auto written = sink.encoder->finish(write_all);
  if (fd >= 0 && ::close(fd) != 0 && written) written = std::unexpected(std::generic_category().message(errno));
  if (!written) {
    if (fd >= 0) ::unlink(fs_path.c_str());  // half a PNG is of no use to anyone
    return std::unexpected(fmt::format("failed to write PNG to {}: {}", path, written.error()));
  }
  out << path << '\n';
  out.flush();
  return {};
}

}  // namespace tessivar::app
