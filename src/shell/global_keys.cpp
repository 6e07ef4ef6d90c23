#include "src/shell/global_keys.h"

#include <algorithm>
#include <array>

#include "src/shell/desktop_libs.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace tessivar::shell {

namespace {

// Auto-repeat comes every few tens of milliseconds after a first delay under a second; a key seen
// down for longer without a press is taken to have come up unseen (its release went elsewhere).
constexpr unsigned long kLongestRepeatGapMs = 2000;

constexpr unsigned kCoreModifiers = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask |
                                    Mod5Mask;

GdkDisplay* gdk_display() { return desktop().gdk_display_get_default(); }
Display* x_display() { return desktop().gdk_x11_display_get_xdisplay(gdk_display()); }

// The real modifier a modifier key sets, as the keyboard map says, or `fallback`.
unsigned modifier_of(Display* d, KeySym key, unsigned fallback) {
  const unsigned mask = XkbKeysymToModifiers(d, key) & kCoreModifiers & ~(ShiftMask | LockMask | ControlMask);
  return mask != 0 ? mask : fallback;
}

}  // namespace

GlobalKeys::~GlobalKeys() {
  if (root_ != nullptr) desktop().gdk_window_remove_filter(root_, &GlobalKeys::filter, this);
}

void GlobalKeys::connect() {
  if (root_ != nullptr) return;
  Display* d = x_display();
  const unsigned num_lock = XkbKeysymToModifiers(d, XK_Num_Lock) & kCoreModifiers;
  ignored_ = LockMask | num_lock;
  alt_ = modifier_of(d, XK_Alt_L, Mod1Mask);
  super_ = modifier_of(d, XK_Super_L, Mod4Mask);
  // Held keys then repeat as presses alone, without a release before each (GDK asks for this
  // too; asked again, so the press filter never depends on it).
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(d, True, &detectable);
  detectable_ = detectable != False;
  root_ = desktop().gdk_get_default_root_window();
  desktop().gdk_window_add_filter(root_, &GlobalKeys::filter, this);
}

// The grab is made once for every combination of the ignored locks, since X matches the
// modifiers of a passive grab exactly.
void GlobalKeys::grab_all(const Grab& g, bool on) {
  Display* d = x_display();
  const Window root = DefaultRootWindow(d);
  const unsigned num_lock = ignored_ & ~LockMask;
  for (unsigned locks : std::array{0u, static_cast<unsigned>(LockMask), num_lock, LockMask | num_lock}) {
    if (on)
      XGrabKey(d, static_cast<int>(g.keycode), g.modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    else
      XUngrabKey(d, static_cast<int>(g.keycode), g.modifiers | locks, root);
  }
}

std::expected<void, std::string> GlobalKeys::grab(const Hotkey& hotkey) {
  const auto same = [&](const Grab& g) { return g.hotkey == hotkey; };
  if (std::ranges::any_of(grabs_, same)) return std::unexpected(hotkey_text(hotkey) + " is already registered");
  const KeySym sym = XStringToKeysym(hotkey_keysym(hotkey).c_str());
  if (sym == NoSymbol) return std::unexpected("the key of " + hotkey_text(hotkey) + " has no X11 key symbol");
  connect();
  Display* d = x_display();
  const KeyCode keycode = XKeysymToKeycode(d, sym);
  if (keycode == 0) return std::unexpected("the key of " + hotkey_text(hotkey) + " is not on this keyboard");

  Grab g{hotkey, keycode, 0};
  if (hotkey.shift) g.modifiers |= ShiftMask;
  if (hotkey.control) g.modifiers |= ControlMask;
  if (hotkey.alt) g.modifiers |= alt_;
  if (hotkey.super) g.modifiers |= super_;

  // Another client's grab of the same combination answers BadAccess, which only a round trip
  // brings back: the trap waits for it.
  desktop().gdk_x11_display_error_trap_push(gdk_display());
  grab_all(g, true);
  if (desktop().gdk_x11_display_error_trap_pop(gdk_display()) != 0) {
    desktop().gdk_x11_display_error_trap_push(gdk_display());
    grab_all(g, false);  // the combinations that did succeed
    desktop().gdk_x11_display_error_trap_pop_ignored(gdk_display());
    return std::unexpected("cannot grab " + hotkey_text(hotkey) + ": the key is held by another client");
  }
  grabs_.push_back(std::move(g));
  return {};
}

std::expected<void, std::string> GlobalKeys::ungrab(const Hotkey& hotkey) {
  auto it = std::ranges::find_if(grabs_, [&](const Grab& g) { return g.hotkey == hotkey; });
  if (it == grabs_.end()) return std::unexpected(hotkey_text(hotkey) + " is not registered");
  desktop().gdk_x11_display_error_trap_push(gdk_display());
  grab_all(*it, false);
  desktop().gdk_x11_display_error_trap_pop_ignored(gdk_display());
  grabs_.erase(it);
  return {};
}

// A repeat comes as a press while the key is still down (detectable auto-repeat), or, where the
// server cannot say so, as a release and a press with one time stamp. Where it can, a release and
// a press with one time stamp are two presses: a stalled server stamps a backlog in one millisecond.
bool GlobalKeys::is_repeat(unsigned keycode, unsigned long time) {
  const bool held = held_.keycode == keycode && time - held_.pressed_at <= kLongestRepeatGapMs;
  const bool paired = !detectable_ && held_.released_keycode == keycode && held_.released_at == time;
  held_.keycode = keycode;
  held_.pressed_at = time;
  return held || paired;
}

void GlobalKeys::note_release(unsigned keycode, unsigned long time) {
  if (held_.keycode == keycode) held_.keycode = 0;
  held_.released_keycode = keycode;
  held_.released_at = time;
}

GdkFilterReturn GlobalKeys::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(xevent);
  auto* self = static_cast<GlobalKeys*>(data);
  if (event->type == KeyRelease) {
    self->note_release(event->xkey.keycode, event->xkey.time);
    return GDK_FILTER_CONTINUE;
  }
  if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
  const unsigned state = event->xkey.state & kCoreModifiers & ~self->ignored_;
  for (const auto& g : self->grabs_) {
    if (g.keycode == event->xkey.keycode && g.modifiers == state) {
      if (self->is_repeat(g.keycode, event->xkey.time)) break;
      const Hotkey pressed = g.hotkey;  // the handler may change the grabs
      self->on_press_(pressed);
      break;
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace tessivar::shell
