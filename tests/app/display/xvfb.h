#pragma once
// A private Xvfb server for one test, and a small X client that draws solid rectangles and
// declares RandR monitors (they live as long as the client's connection).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivar::testing {

class Xvfb {
 public:
  Xvfb(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      std::string fd = std::to_string(fds[1]);
      // -displayfd picks a free display number and writes it once the server is ready.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) throw std::runtime_error("cannot open " + display);
  }
  ~Painter() { XCloseDisplay(dpy_); }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // A borderless window filled with 0xRRGGBB, above the earlier ones.
  Window fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;  // TrueColor 24-bit: the pixel value is 0xRRGGBB
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  // Declares RandR monitors; the first takes the screen's output so that the automatic monitor
  // goes away.
  struct Rect {
    const char* name;
    int x, y, w, h;
  };
  void set_monitors(const std::vector<Rect>& rects) {
    Window root = DefaultRootWindow(dpy_);
    XRRScreenResources* res = XRRGetScreenResources(dpy_, root);
    for (std::size_t i = 0; i < rects.size(); ++i) {
      XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, i == 0 ? 1 : 0);
      if (i == 0) m->outputs[0] = res->outputs[0];
      m->name = XInternAtom(dpy_, rects[i].name, False);
      m->x = rects[i].x;
      m->y = rects[i].y;
      m->width = rects[i].w;
      m->height = rects[i].h;
      m->mwidth = rects[i].w / 4;
      m->mheight = rects[i].h / 4;
      XRRSetMonitor(dpy_, root, m);
      XRRFreeMonitors(m);
    }
    XRRFreeScreenResources(res);
    XSync(dpy_, False);
  }

  // One more monitor, without an output.
  void add_monitor(const Rect& r) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, 0);
    m->name = XInternAtom(dpy_, r.name, False);
    m->x = r.x;
    m->y = r.y;
    m->width = r.w;
    m->height = r.h;
    m->mwidth = r.w / 4;
    m->mheight = r.h / 4;
    XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), m);
    XRRFreeMonitors(m);
    XSync(dpy_, False);
  }

  void delete_monitor(const char* name) {
    XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, name, False));
    XSync(dpy_, False);
  }

  Display* display() { return dpy_; }

  void move_pointer(int x, int y) {
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

}  // namespace tessivar::testing
