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

  // Test aid: force the XGetImage path.
  void set_use_shm(bool use) { use_shm_ = use; }

 private:
  struct Connection;
  Result<Connection*> connection();
  Result<CaptureImage> grab(Connection& c, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
  // Fills `out` (sized already) through the connection's reused shared-memory strip; false when
  // shared memory cannot be used.
  bool grab_in_strips(Connection& c, std::int32_t x, std::int32_t y, CaptureImage& out);

  std::string display_name_;
  std::unique_ptr<Connection> conn_;
  bool use_shm_ = true;
};

}  // namespace tessivar::platform
