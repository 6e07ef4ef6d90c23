#pragma once
// A platform for tests: fixed monitors whose captures are frames drawn in memory.
#include <array>
#include <functional>
#include <optional>

#include "src/platform/platform.h"

namespace tessivar::platform {

class FakePlatform final : public Platform {
 public:
  // Colour of the pixel at (x, y) inside monitor `index`, as RGBA.
  using Painter = std::function<std::array<std::uint8_t, 4>(std::size_t index, std::uint32_t x, std::uint32_t y)>;

  FakePlatform(std::vector<MonitorInfo> monitors, Painter painter);

  Result<std::vector<MonitorInfo>> list_monitors() override;
  Result<CaptureImage> capture_monitor(std::size_t index) override;
  Result<CursorPosition> cursor_position() override;

  void set_cursor(std::optional<CursorPosition> cursor) { cursor_ = cursor; }  // nullopt: reading fails
  void set_enumeration_error(std::optional<std::string> error) { enumeration_error_ = std::move(error); }
  int captures() const { return captures_; }

 private:
  std::vector<MonitorInfo> monitors_;
  Painter painter_;
  std::optional<CursorPosition> cursor_{CursorPosition{0, 0}};
  std::optional<std::string> enumeration_error_;
  int captures_ = 0;
};

}  // namespace tessivar::platform
