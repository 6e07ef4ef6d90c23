/*
 * Computes the icon pixel by pixel, as rows from top to bottom with four bytes a pixel. Colour is
 * not multiplied by alpha, so soft edge pixels keep their full colour.
 */
#include "src/shell/icon.h"

#include <algorithm>
#include <cmath>

namespace tessivar::shell {

std::vector<std::uint8_t> app_icon_rgba() {
  constexpr int n = static_cast<int>(kIconSize);
  constexpr double margin = 16, radius = 48;
  std::vector<std::uint8_t> px(std::size_t{kIconSize} * kIconSize * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Distance outside the rounded tile (negative inside), for a one-pixel soft edge.
      const double cx = std::clamp<double>(x + 0.5, margin + radius, n - margin - radius);
      // The clamped point lies in the square from 64 to 192, so distance from it rounds only the
      // corners. In the middle rows x = 15 gives outside 0.5 and alpha 0, x = 16 gives -0.5 and
      // alpha 1.
      const double cy = std::clamp<double>(y + 0.5, margin + radius, n - margin - radius);
      const double outside = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - radius;
      const double alpha = std::clamp(0.5 - outside, 0.0, 1.0);
      // Skipped pixels keep the zero fill, fully transparent.
      if (alpha <= 0) continue;
      // Vertical gradient, with white corner marks of a frame inside the tile.
      const double t = static_cast<double>(y) / n;
      std::uint8_t r = static_cast<std::uint8_t>(40 + 30 * t), g = static_cast<std::uint8_t>(110 + 40 * t), b = 220;
      const int ix = x - 64, iy = y - 64;
      const bool on_frame = ix >= 0 && iy >= 0 && ix < 128 && iy < 128 &&
                            (ix < 14 || iy < 14 || ix >= 114 || iy >= 114) &&
                            ((ix < 44 || ix >= 84) && (iy < 44 || iy >= 84));
      if (on_frame) r = g = b = 255;
      auto* p = &px[(static_cast<std::size_t>(y) * n + x) * 4];
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return px;
}

}  // namespace tessivar::shell
