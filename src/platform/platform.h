#pragma once
// The screen-capture platform: monitors, captures as RGBA, and the cursor. One object per process
// lives behind the screen-capture mutex (SharedPlatform).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::platform {

struct MonitorInfo {
  std::string name;  // "unknown" when the system gives none
  std::uint32_t index = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// RGBA, 4 bytes a pixel, rows top to bottom; pixels.size() == width * height * 4.
struct CaptureImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The platform's one error: a message text (with its cause already joined in).
struct PlatformError {
  std::string message;
};

template <typename T>
using Result = std::expected<T, PlatformError>;

// A rectangle in desktop pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Takes a capture as it arrives, a band of rows at a time from the top, so that no caller needs
// the whole image in memory: begin() gives the size, then the capture asks for room for its next
// rows, writes them there as RGBA (width * 4 bytes a row) and commits them.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void begin(std::uint32_t width, std::uint32_t height) = 0;
  virtual std::uint8_t* next_rows(std::uint32_t count) = 0;
  virtual void commit_rows(std::uint32_t count) = 0;
};

// A capture the display server still holds (an X pixmap), which other connections to the same
// server may read or copy while it lives.
struct ServerFrame {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CursorPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual Result<std::vector<MonitorInfo>> list_monitors() = 0;
  virtual Result<CaptureImage> capture_monitor(std::size_t index) = 0;
  // The first monitor holding the cursor, or 0 when none does.
  virtual Result<std::size_t> monitor_under_cursor();
  virtual Result<CursorPosition> cursor_position() = 0;
  // The part of the monitor inside the rectangle (desktop coordinates).
  virtual Result<CaptureImage> capture_region(std::size_t index, std::int32_t x, std::int32_t y,
                                              std::uint32_t width, std::uint32_t height);
  // The monitor, or the part of it inside `region`, into `sink`; the errors are those of
  // capture_monitor. This one captures whole and hands the image over in one band.
  virtual Result<void> capture_into(std::size_t index, std::optional<Rect> region, RowSink& sink);
  // capture_monitor, telling `held` of the capture as soon as the server holds it, before the
  // pixels are read back. Every held capture goes into the same pixmap, which lives on after
  // the call (a later capture writes over it, or replaces it with a larger one): whoever shows it
  // sees the next capture there once that is made. Its size may exceed the frame's; the frame is
  // its top-left corner. This one has no server copy and never calls `held`.
  virtual Result<CaptureImage> capture_monitor_held(std::size_t index, const std::function<void(const ServerFrame&)>& held);
  // Gets ready for the first capture_monitor_held, so that it costs what the later ones do.
  virtual Result<void> prepare_held();
};

// The part of `region` inside `monitor`, in desktop pixels; zero-sized when they do not meet.
Rect clip_to_monitor(const MonitorInfo& monitor, const Rect& region);

// The rectangle (x, y, width, height in desktop pixels) intersected with a monitor image whose
// top-left corner lies at (monitor_x, monitor_y); empty when they do not meet.
CaptureImage crop_to_region(const CaptureImage& image, std::int32_t monitor_x, std::int32_t monitor_y, std::int32_t x,
                            std::int32_t y, std::uint32_t width, std::uint32_t height);

// Error texts shared by the implementations.
PlatformError enumerate_failed(std::string_view cause);
PlatformError index_out_of_range(std::size_t index, std::size_t count);
PlatformError capture_failed(std::size_t index, std::string_view cause);

// Logs the monitors once at start-up (target tessivar::platform::x11); fails only when the
// monitors cannot be enumerated.
Result<void> log_monitors(Platform& platform);

// The platform object behind the screen-capture mutex. Holders lock `mutex` around every use.
struct SharedPlatformState {
  std::mutex mutex;  // the "screen-capture mutex"
  std::unique_ptr<Platform> platform;
};
using SharedPlatform = std::shared_ptr<SharedPlatformState>;

inline SharedPlatform make_shared_platform(std::unique_ptr<Platform> platform) {
  auto shared = std::make_shared<SharedPlatformState>();
  shared->platform = std::move(platform);
  return shared;
}

}  // namespace tessivar::platform
