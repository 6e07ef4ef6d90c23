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
  // Copies the monitor into a pixmap in the server (no pixels leave it), hands that to `held`,
  // then reads the pixels back from the pixmap, so both are the same picture.
  Result<CaptureImage> capture_monitor_held(std::size_t index,
                                            const std::function<void(const ServerFrame&)>& held) override;

  // Makes the pixmap of the held captures (as large as the largest monitor) and the transfer
  // buffer now, so that the first held capture costs what the later ones do.
  Result<void> prepare_held() override;

  // Test aid: force the XGetImage path.
  void set_use_shm(bool use) { use_shm_ = use; }

 private:
  struct Connection;
  Result<Connection*> connection();
  // The rectangle (coordinates of `from`, the root window when 0) into `sink`, which has had
  // begin() already.
  std::expected<void, std::string> stream(Connection& c, const Rect& r, RowSink& sink, unsigned long from = 0);
  // Rows from the top through the connection's reused shared-memory strip, until one fails or
  // shared memory cannot be used; returns how many arrived.
  std::uint32_t stream_shm(Connection& c, const Rect& r, RowSink& sink, unsigned long from);
  std::expected<unsigned long, std::string> held_pixmap(Connection& c, std::uint32_t width, std::uint32_t height);

  std::string display_name_;
  std::unique_ptr<Connection> conn_;
  bool use_shm_ = true;
};

}  // namespace tessivar::platform
