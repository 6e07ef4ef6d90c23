#pragma once
// Global shortcuts on X11: a passive grab on the root window of the key a shortcut names, with
// exactly its modifiers, and a press matched by key code and modifiers. Matching the key rather
// than the symbol it types is what lets Shift be part of a shortcut: Shift turns s into S and 1
// into exclam. Caps Lock and Num Lock are left out of both the grab and the match. A held key
// is one press: the keyboard's auto-repeat is not.
// Main thread of the shell only, after GTK is initialised.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <gdk/gdk.h>

#include "src/shell/hotkey.h"

namespace tessivar::shell {

class GlobalKeys {
 public:
  using Handler = std::function<void(const Hotkey&)>;

  explicit GlobalKeys(Handler on_press) : on_press_(std::move(on_press)) {}
  ~GlobalKeys();
  GlobalKeys(const GlobalKeys&) = delete;
  GlobalKeys& operator=(const GlobalKeys&) = delete;

  // Fails when the shortcut is grabbed here already, its key is not on the keyboard, or another
  // client holds the combination.
  std::expected<void, std::string> grab(const Hotkey& hotkey);
  std::expected<void, std::string> ungrab(const Hotkey& hotkey);

 private:
  struct Grab {
    Hotkey hotkey;
    unsigned keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
  };

  // The grabbed key that went down last and has not come up, with the server time of its last
  // press (a repeat refreshes it), and when it last came up.
  struct Held {
    unsigned keycode = 0;
    unsigned long pressed_at = 0;
    unsigned released_keycode = 0;
    unsigned long released_at = 0;
  };
  // Whether a press of `keycode` at server time `time` is the auto-repeat of a key held down.
  bool is_repeat(unsigned keycode, unsigned long time);
  void note_release(unsigned keycode, unsigned long time);

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  void connect();
  void grab_all(const Grab& g, bool on);

  Handler on_press_;
  std::vector<Grab> grabs_;
  GdkWindow* root_ = nullptr;  // once the filter is installed
  unsigned ignored_ = 0;  // Caps Lock and Num Lock
  bool detectable_ = false;  // the server marks auto-repeat itself
  unsigned alt_ = 0;
  unsigned super_ = 0;
  Held held_;
};

}  // namespace tessivar::shell
