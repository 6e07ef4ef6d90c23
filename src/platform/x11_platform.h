#pragma once
// The X11 platform: monitors from XRandR, pixels through XShm (XGetImage when shared memory is not
// available), the cursor from XQueryPointer. X errors become error values instead of ending the
// process.
#include <memory>
#include <optional>
#include <string>

#include "src/platform/platform.h"

namespace tessivar::platform {

class X11Platform final : public Platform {
 public:
  // `display_name` empty: the DISPLAY environment variable. The connection opens on first use.
  explicit X11Platform(std::string display_name = {});
  ~X11Platform() override;
  X11Platform(const X11Platform&) = delete;
  X11Platform& operator=(const X11Platform&) = delete;

  Result<std::vector<MonitorInfo>> list_monitors() override;
  Result<CaptureImage> capture_monitor(std::size_t index) override;
  Result<CursorPosition> cursor_position() override;
  // Streams straight from the server in strips of rows: the region alone is fetched, and no
  // frame-sized buffer is made.
  Result<void> capture_into(std::size_t index, std::optional<Rect> region, RowSink& sink) override;

  // Test aid: force the XGetImage path.
  void set_use_shm(bool use) { use_shm_ = use; }

 private:
  struct Connection;
  Result<Connection*> connection();
  // The rectangle (root window coordinates) into `sink`, which has had begin() already.
  std::expected<void, std::string> stream(Connection& c, const Rect& r, RowSink& sink);
  // Rows from the top through the connection's reused shared-memory strip, until one fails or
  // shared memory cannot be used; returns how many arrived.
  std::uint32_t stream_shm(Connection& c, const Rect& r, RowSink& sink);

  std::string display_name_;
  std::unique_ptr<Connection> conn_;
  bool use_shm_ = true;
};

}  // namespace tessivar::platform
