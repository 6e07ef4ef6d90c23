#pragma once
// The synthetic desktop the capture benchmarks draw on a private Xvfb: flat panels, text-like
// runs and a photo-like gradient, so PNG sizes and timings resemble a real screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessivar::bench {

// Paints the synthetic desktop onto the root window's area with one override-redirect window; with
// `below_all` the window lies beneath every other, as a desktop background does, so that windows
// mapped later show above it. Returns the window.
inline Window paint_desktop(const std::string& display, int w, int h, bool below_all = false) {
  Display* dpy = XOpenDisplay(display.c_str());
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  std::mt19937 rng(42);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t c;
      if (x < w / 3) {
        // Photo-like: smooth gradient with a little noise.
        c = (static_cast<std::uint32_t>((x * 255) / (w / 3)) << 16) | (static_cast<std::uint32_t>((y * 255) / h) << 8) |
            (rng() & 0x0f);
      } else if ((y / 18) % 2 == 0 && (x / 7) % 9 != 0) {
        // Text-like rows: dark strokes on white.
        c = (rng() % 5 == 0) ? 0x202020 : 0xffffff;
      } else {
        c = ((x / 240) % 2) ? 0xf0f0f0 : 0x3070c0;  // flat panels
      }
      px[static_cast<std::size_t>(y) * w + x] = c;
    }
  }
  XSetWindowAttributes a{};
  a.override_redirect = True;
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect, &a);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()), w, h, 32, 0);
  XPutImage(dpy, win, DefaultGC(dpy, 0), img, 0, 0, 0, 0, w, h);
  XSync(dpy, False);
  img->data = nullptr;
  XDestroyImage(img);
  if (below_all) XLowerWindow(dpy, win);
  XSync(dpy, False);
  // Keep the connection (and the window) for the process's lifetime.
  return win;
}

}  // namespace tessivar::bench
