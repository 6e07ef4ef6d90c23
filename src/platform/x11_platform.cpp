#include "src/platform/x11_platform.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <atomic>
#include <mutex>

namespace tessivar::platform {
namespace {

// Xlib's default error handler ends the process. Ours records an error for the thread whose
// trapped requests caused it (errors arrive during that thread's XSync) and hands every other
// error to the handler that was installed before it (a toolkit's, for its own connection).
struct XErrorSlot {
  Display* dpy = nullptr;
  bool raised = false;
  std::string text;
};
thread_local XErrorSlot* t_error_slot = nullptr;
std::atomic<XErrorHandler> g_previous_handler{nullptr};

int on_x_error(Display* dpy, XErrorEvent* event) {
  XErrorSlot* slot = t_error_slot;
  if (slot == nullptr || slot->dpy != dpy) {
    XErrorHandler previous = g_previous_handler.load();
    return previous != nullptr ? previous(dpy, event) : 0;
  }
  if (!slot->raised) {
    char buf[256] = {};
    XGetErrorText(dpy, event->error_code, buf, sizeof buf);
    slot->raised = true;
    slot->text = fmt::format("X error {} (request {}.{})", buf, static_cast<int>(event->request_code),
                             static_cast<int>(event->minor_code));
  }
  return 0;
}

// Puts our handler in place (again, if someone replaced it since), chaining to the one before.
void install_error_handler() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  XErrorHandler previous = XSetErrorHandler(on_x_error);
  if (previous != on_x_error) g_previous_handler.store(previous);
}

// Catches the X errors of the requests made while it lives; check() syncs first so that every
// error of those requests has arrived.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : dpy_(dpy), previous_(t_error_slot) {
    slot_.dpy = dpy;
    install_error_handler();
    t_error_slot = &slot_;
  }
  ~ErrorTrap() { t_error_slot = previous_; }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // The error text, if any request failed.
  std::optional<std::string> check() {
    XSync(dpy_, False);
    if (slot_.raised) return slot_.text;
    return std::nullopt;
  }

 private:
  Display* dpy_;
  XErrorSlot slot_;
  XErrorSlot* previous_;
};

// Maps every page of a fresh buffer in one call instead of one fault per page while it is
// filled (a frame is thousands of pages). Only a hint: older kernels refuse it and nothing changes.
void prefault(void* addr, std::size_t len) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(addr) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(addr) + len) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// An image of a pixmap comes without channel masks (a pixmap has no visual of its own); one of
// the screen's depth has the screen's.
void with_screen_channels(Display* dpy, XImage& img) {
  if (img.red_mask != 0 || img.green_mask != 0 || img.blue_mask != 0) return;
  const Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
  img.red_mask = visual->red_mask;
  img.green_mask = visual->green_mask;
  img.blue_mask = visual->blue_mask;
}

// Converts one ZPixmap image to RGBA with alpha 255.
void to_rgba(const XImage& img, std::uint8_t* out) {
  const auto w = static_cast<std::size_t>(img.width);
  const auto h = static_cast<std::size_t>(img.height);
  const bool bgrx = std::endian::native == std::endian::little && img.bits_per_pixel == 32 && img.byte_order == LSBFirst && img.red_mask == 0xff0000 &&
                    img.green_mask == 0xff00 && img.blue_mask == 0xff;
  if (bgrx) {
    // The common case: X gives B, G, R, pad; swap to R, G, B and set alpha.
    for (std::size_t row = 0; row < h; ++row) {
      // 32-bit pixels are 4-byte aligned in the image; rows may be padded (bytes_per_line).
      const auto* __restrict src =
          reinterpret_cast<const std::uint32_t*>(img.data + row * static_cast<std::size_t>(img.bytes_per_line));
      auto* __restrict dst = reinterpret_cast<std::uint32_t*>(out + row * w * 4);
      for (std::size_t i = 0; i < w; ++i) {
        const std::uint32_t p = src[i];  // 0xXXRRGGBB on a little-endian host
        dst[i] = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
      }
    }
    return;
  }
  // Any other visual: read each pixel through Xlib and scale its channels to 8 bits.
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
    if (mask == 0) return 0;
    int shift = std::countr_zero(mask);
    unsigned long bits = mask >> shift;
    unsigned long v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>(v * 255 / bits);
  };
  auto& mutable_img = const_cast<XImage&>(img);
  for (std::size_t row = 0; row < h; ++row) {
    for (std::size_t i = 0; i < w; ++i) {
      unsigned long p = XGetPixel(&mutable_img, static_cast<int>(i), static_cast<int>(row));
      std::uint8_t* d = out + (row * w + i) * 4;
      d[0] = channel(p, img.red_mask);
      d[1] = channel(p, img.green_mask);
      d[2] = channel(p, img.blue_mask);
      d[3] = 255;
    }
  }
}

}  // namespace

namespace {

// One shared-memory segment of about 1 MiB, attached to the server once and reused by every
// capture on the connection: the image comes over in strips of rows through it. A fresh
// frame-sized segment would cost far more than the copy, as the server touches every page of it.
struct ShmStrip {
  static constexpr std::size_t kBytes = std::size_t{1} << 20;
  XShmSegmentInfo shm{};
  std::size_t size = 0;
  bool attached = false;

  // The segment, made (or made larger) when it cannot hold `row_bytes` at least once.
  bool ensure(Display* dpy, std::size_t row_bytes) {
    if (attached && row_bytes <= size) return true;
    release(dpy);
    const std::size_t want = std::max(kBytes, row_bytes);
    ErrorTrap trap(dpy);
    shm.shmid = shmget(IPC_PRIVATE, want, IPC_CREAT | 0600);
    if (shm.shmid < 0) return false;
    void* addr = shmat(shm.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm.shmid, IPC_RMID, nullptr);
      return false;
    }
    prefault(addr, want);
    shm.shmaddr = static_cast<char*>(addr);
    shm.readOnly = False;
    attached = XShmAttach(dpy, &shm) != 0 && !trap.check();
    // Removed now so the segment goes away with the last detach, whatever happens later.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(shm.shmaddr);
      shm = {};
      return false;
    }
    size = want;
    return true;
  }

  void release(Display* dpy) {
    if (!attached) return;
    ErrorTrap trap(dpy);
    XShmDetach(dpy, &shm);
    (void)trap.check();
    shmdt(shm.shmaddr);
    shm = {};
    size = 0;
    attached = false;
  }
};

}  // namespace

struct X11Platform::Connection {
  Display* dpy = nullptr;
  bool has_randr = false;
  bool has_shm = false;
  ShmStrip strip;
  // The pixmap every capture_monitor_held copies into, kept from one capture to the next: the
  // server fills a fresh pixmap's memory page by page on its first copy, which cost more than the
  // copy itself (tens of milliseconds at 1080p), and another connection may go on painting it.
  Pixmap held = 0;
  std::uint32_t held_width = 0;
  std::uint32_t held_height = 0;
  ~Connection() {
    if (dpy == nullptr) return;
    strip.release(dpy);
    if (held != 0) XFreePixmap(dpy, held);
    XCloseDisplay(dpy);
  }
};

X11Platform::X11Platform(std::string display_name) : display_name_(std::move(display_name)) {}
X11Platform::~X11Platform() = default;

Result<X11Platform::Connection*> X11Platform::connection() {
  if (conn_) return conn_.get();
  Display* dpy = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
  if (dpy == nullptr) {
    const char* name = display_name_.empty() ? std::getenv("DISPLAY") : display_name_.c_str();
    return std::unexpected(PlatformError{fmt::format("cannot open X display {}", name ? name : "(DISPLAY not set)")});
  }
  auto c = std::make_unique<Connection>();
  c->dpy = dpy;
  int event_base = 0, error_base = 0;
  c->has_randr = XRRQueryExtension(dpy, &event_base, &error_base) != 0;
  c->has_shm = XShmQueryExtension(dpy) != 0;
  conn_ = std::move(c);
  return conn_.get();
}

Result<std::vector<MonitorInfo>> X11Platform::list_monitors() {
  auto c = connection();
  if (!c) return std::unexpected(enumerate_failed(c.error().message));
  Display* dpy = (*c)->dpy;
  Window root = DefaultRootWindow(dpy);
  std::vector<MonitorInfo> out;
  ErrorTrap trap(dpy);
  if ((*c)->has_randr) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
    if (auto err = trap.check()) {
      if (monitors != nullptr) XRRFreeMonitors(monitors);
      return std::unexpected(enumerate_failed(*err));
    }
    for (int i = 0; i < count; ++i) {
      const auto& m = monitors[i];
      MonitorInfo info;
      info.index = static_cast<std::uint32_t>(i);
      info.name = "unknown";
      if (m.name != None) {
        if (char* name = XGetAtomName(dpy, m.name)) {
          info.name = name;
          XFree(name);
        }
      }
      info.x = m.x;
      info.y = m.y;
      info.width = static_cast<std::uint32_t>(m.width);
      info.height = static_cast<std::uint32_t>(m.height);
      out.push_back(std::move(info));
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    (void)trap.check();  // a failed name lookup only leaves "unknown"
    if (!out.empty()) return out;
  }
  // Without RandR (or with no monitor reported) the whole screen is the one monitor.
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(dpy, root, &attrs) == 0 || trap.check()) {
    return std::unexpected(enumerate_failed("cannot read the root window's size"));
  }
  out.push_back(MonitorInfo{"unknown", 0, 0, 0, static_cast<std::uint32_t>(attrs.width),
                            static_cast<std::uint32_t>(attrs.height)});
  return out;
}

namespace {

// The whole frame in one buffer, for callers that keep it.
struct ImageSink final : RowSink {
  CaptureImage image;
  std::size_t filled = 0;  // bytes
  void begin(std::uint32_t width, std::uint32_t height) override {
    image.width = width;
    image.height = height;
    const std::size_t size = std::size_t{width} * height * 4;
    image.pixels.reserve(size);
    prefault(image.pixels.data(), size);
    image.pixels.resize(size);
  }
  std::uint8_t* next_rows(std::uint32_t) override { return image.pixels.data() + filled; }
  void commit_rows(std::uint32_t count) override { filled += std::size_t{count} * image.width * 4; }
};

}  // namespace

Result<CaptureImage> X11Platform::capture_monitor(std::size_t index) {
  ImageSink sink;
  if (auto r = capture_into(index, std::nullopt, sink); !r) return std::unexpected(r.error());
  return std::move(sink.image);
}

// The held pixmap, made (larger) when it cannot hold width x height; its pages are touched once
// here, so that the first copy into it costs what the later ones do.
std::expected<unsigned long, std::string> X11Platform::held_pixmap(Connection& c, std::uint32_t width,
                                                                   std::uint32_t height) {
  if (c.held != 0 && width <= c.held_width && height <= c.held_height) return c.held;
  Display* dpy = c.dpy;
  const std::uint32_t w = std::max(width, c.held_width);
  const std::uint32_t h = std::max(height, c.held_height);
  if (c.held != 0) XFreePixmap(dpy, c.held);  // a window showing it keeps its own reference
  c.held = 0;
  c.held_width = c.held_height = 0;
  ErrorTrap trap(dpy);
  Window root = DefaultRootWindow(dpy);
  Pixmap pixmap = XCreatePixmap(dpy, root, w, h, static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))));
  GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
  XSetForeground(dpy, gc, BlackPixel(dpy, DefaultScreen(dpy)));
  XFillRectangle(dpy, pixmap, gc, 0, 0, w, h);
  XFreeGC(dpy, gc);
  if (auto err = trap.check()) {
    XFreePixmap(dpy, pixmap);
    (void)trap.check();
    return std::unexpected(*err);
  }
  c.held = pixmap;
  c.held_width = w;
  c.held_height = h;
  return c.held;
}

Result<void> X11Platform::prepare_held() {
  auto monitors = list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  Connection& c = *conn_;
  std::uint32_t w = 0, h = 0;
  for (const auto& m : *monitors) {
    w = std::max(w, m.width);
    h = std::max(h, m.height);
  }
  if (w == 0 || h == 0) return {};
  if (auto made = held_pixmap(c, w, h); !made) return std::unexpected(capture_failed(0, made.error()));
  // The shared-memory strip the pixels come back through, attached now rather than then.
  if (use_shm_ && c.has_shm) {
    Visual* visual = DefaultVisual(c.dpy, DefaultScreen(c.dpy));
    XShmSegmentInfo probe{};
    if (XImage* img = XShmCreateImage(c.dpy, visual, static_cast<unsigned>(DefaultDepth(c.dpy, DefaultScreen(c.dpy))),
                                      ZPixmap, nullptr, &probe, w, 1)) {
      const auto row_bytes = static_cast<std::size_t>(img->bytes_per_line);
      img->data = nullptr;
      XDestroyImage(img);
      (void)c.strip.ensure(c.dpy, row_bytes);
    }
  }
  return {};
}

Result<CaptureImage> X11Platform::capture_monitor_held(std::size_t index,
                                                       const std::function<void(const ServerFrame&)>& held) {
  auto monitors = list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  if (index >= monitors->size()) return std::unexpected(index_out_of_range(index, monitors->size()));
  const auto& m = (*monitors)[index];
  Connection& c = *conn_;
  Display* dpy = c.dpy;
  if (m.width == 0 || m.height == 0) return capture_monitor(index);
  auto pixmap = held_pixmap(c, m.width, m.height);
  if (!pixmap) return capture_monitor(index);
  {
    ErrorTrap trap(dpy);
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;  // the windows on the screen, not the bare root
    values.graphics_exposures = False;
    GC gc = XCreateGC(dpy, *pixmap, GCSubwindowMode | GCGraphicsExposures, &values);
    XCopyArea(dpy, DefaultRootWindow(dpy), *pixmap, gc, m.x, m.y, m.width, m.height, 0, 0);
    XFreeGC(dpy, gc);
    // Synced: the copy is in the pixmap by the time other connections hear of it.
    if (trap.check()) return capture_monitor(index);
  }
  held(ServerFrame{*pixmap, m.width, m.height});
  ImageSink sink;
  sink.begin(m.width, m.height);
  if (auto done = stream(c, Rect{0, 0, m.width, m.height}, sink, *pixmap); !done)
    return std::unexpected(capture_failed(index, done.error()));
  return std::move(sink.image);
}

Result<void> X11Platform::capture_into(std::size_t index, std::optional<Rect> region, RowSink& sink) {
  auto monitors = list_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  if (index >= monitors->size()) return std::unexpected(index_out_of_range(index, monitors->size()));
  const auto& m = (*monitors)[index];
  const Rect whole{m.x, m.y, m.width, m.height};
  const Rect r = region ? clip_to_monitor(m, *region) : whole;
  sink.begin(r.width, r.height);
  if (r.width == 0 || r.height == 0) return {};
  if (auto done = stream(*conn_, r, sink); !done) return std::unexpected(capture_failed(index, done.error()));
  return {};
}

std::expected<void, std::string> X11Platform::stream(Connection& c, const Rect& r, RowSink& sink, unsigned long from) {
  if (from == 0) from = DefaultRootWindow(c.dpy);
  std::uint32_t row = use_shm_ && c.has_shm ? stream_shm(c, r, sink, from) : 0;
  // Shared memory is not available here (a remote display, for one), or it failed part way: the
  // rest comes through XGetImage, which also reports the error of a rectangle the server refuses.
  Display* dpy = c.dpy;
  const std::uint32_t rows_per_strip =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>(ShmStrip::kBytes / (std::size_t{r.width} * 4)));
  ErrorTrap trap(dpy);
  for (; row < r.height; row += rows_per_strip) {
    const std::uint32_t rows = std::min(rows_per_strip, r.height - row);
    XImage* img = XGetImage(dpy, from, r.x, r.y + static_cast<std::int32_t>(row), r.width, rows, AllPlanes, ZPixmap);
    if (auto err = trap.check(); err || img == nullptr) {
      if (img != nullptr) XDestroyImage(img);
      return std::unexpected(err.value_or("XGetImage failed"));
    }
    with_screen_channels(dpy, *img);
    to_rgba(*img, sink.next_rows(rows));
    sink.commit_rows(rows);
    XDestroyImage(img);
  }
  return {};
}

std::uint32_t X11Platform::stream_shm(Connection& c, const Rect& r, RowSink& sink, unsigned long from) {
  Display* dpy = c.dpy;
  Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
  const auto depth = static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy)));
  // An image header of one row tells the row size this visual needs.
  XShmSegmentInfo probe{};
  XImage* img = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &probe, r.width, 1);
  if (img == nullptr) return 0;
  const auto row_bytes = static_cast<std::size_t>(img->bytes_per_line);
  img->data = nullptr;
  XDestroyImage(img);
  if (!c.strip.ensure(dpy, row_bytes)) return 0;

  const std::uint32_t rows_per_strip = static_cast<std::uint32_t>(
      std::min<std::size_t>(r.height, std::max<std::size_t>(1, c.strip.size / row_bytes)));
  img = XShmCreateImage(dpy, visual, depth, ZPixmap, c.strip.shm.shmaddr, &c.strip.shm, r.width, rows_per_strip);
  if (img == nullptr) return 0;
  ErrorTrap trap(dpy);
  std::uint32_t row = 0;
  while (row < r.height) {
    // The last strip asks for fewer rows through the same image header.
    const std::uint32_t rows = std::min(rows_per_strip, r.height - row);
    img->height = static_cast<int>(rows);
    // A refused request answers with an error instead of the reply, so it is known here.
    if (XShmGetImage(dpy, from, img, r.x, r.y + static_cast<std::int32_t>(row), AllPlanes) == 0) break;
    with_screen_channels(dpy, *img);
    to_rgba(*img, sink.next_rows(rows));
    sink.commit_rows(rows);
    row += rows;
  }
  (void)trap.check();
  img->data = nullptr;
  XDestroyImage(img);
  return row;
}

Result<CursorPosition> X11Platform::cursor_position() {
  auto c = connection();
  if (!c) return std::unexpected(PlatformError{"XQueryPointer failed"});
  Display* dpy = (*c)->dpy;
  ErrorTrap trap(dpy);
  Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  Bool same = XQueryPointer(dpy, DefaultRootWindow(dpy), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  if (trap.check() || !same) return std::unexpected(PlatformError{"XQueryPointer failed"});
  return CursorPosition{root_x, root_y};
}

}  // namespace tessivar::platform
