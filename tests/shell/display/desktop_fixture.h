#pragma once
// The display tests' fixture: a private Xvfb, a session bus and openbox for each test.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "tests/app/display/xvfb.h"
#include "tests/shell/display/shell_program.h"

namespace tessivar {

// One Xvfb with a session bus and openbox for each test, painted a flat colour.
class Desktop : public ::testing::Test {
 protected:
  Desktop() : xvfb_(1920, 1080), painter_(xvfb_.display()) {
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    bus_ = std::make_unique<testing::SessionBus>();
    wm_ = std::make_unique<testing::WindowManager>();
    desktop_ = painter_.fill(0, 0, 1920, 1080, 0x3060a0);
  }

  // Mapped windows whose title matches `name` (a regular expression).
  int visible(const std::string& name) {
    auto out = testing::run_command("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
  // The program's windows that are mapped.
  int visible_windows() { return visible("^Tessivar$"); }
  static void key(const std::string& keys) { std::system(("xdotool key " + keys).c_str()); }

  // Puts the painted colour beneath every window, as a desktop background is, so that the
  // program's windows show and take the pointer.
  void paint_below() {
    XLowerWindow(painter_.display(), desktop_);
    XSync(painter_.display(), False);
  }

  // Waits until `n` of the program's windows are mapped: the window operations are posted to the
  // interface thread and the window manager maps them later, later still on a loaded machine.
  bool windows_become(int n) {
    for (int i = 0; i < 100; ++i) {
      if (visible_windows() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits until `main` is shown (or hidden).
  bool main_is(bool shown) {
    for (int i = 0; i < 300; ++i) {
      if ((visible_windows() > 0) == shown) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Closes `main`, when it is shown, through the window manager as its close button does: the
  // program hides it.
  bool hide_main() {
    auto ids = testing::run_command("xdotool search --onlyvisible --name '^Tessivar$' 2>/dev/null");
    if (ids.empty()) return true;
    Display* d = painter_.display();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = std::stoul(ids);
    e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager, as a user's click
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
    return main_is(false);
  }

  // Grabs a key on the root window the way another program holding a shortcut does.
  void grab_elsewhere(KeySym sym, unsigned modifiers) {
    Display* d = painter_.display();
    XGrabKey(d, XKeysymToKeycode(d, sym), modifiers, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
  }

  testing::Xvfb xvfb_;
  testing::Painter painter_;
  std::unique_ptr<testing::SessionBus> bus_;
  std::unique_ptr<testing::WindowManager> wm_;
  Window desktop_ = 0;
};

}  // namespace tessivar
