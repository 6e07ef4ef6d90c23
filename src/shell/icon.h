#pragma once
// The program's icon, drawn in code: 256 x 256 RGBA, a rounded blue tile with the corner marks of
// a capture frame, transparent around the tile. Used as the default window icon and for the tray.
#include <cstdint>
#include <vector>

namespace tessivar::shell {

inline constexpr std::uint32_t kIconSize = 256;

std::vector<std::uint8_t> app_icon_rgba();

}  // namespace tessivar::shell
