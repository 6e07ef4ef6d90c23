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
    painter_.fill(0, 0, 1920, 1080, 0x3060a0);
  }

  // Mapped windows whose title matches `name` (a regular expression).
  int visible(const std::string& name) {
    auto out = testing::run_command("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
  // The program's windows that are mapped.
  int visible_windows() { return visible("^Tessivar$"); }
  static void key(const std::string& keys) { std::system(("xdotool key " + keys).c_str()); }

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
};

}  // namespace tessivar
