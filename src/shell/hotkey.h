#pragma once
// Global shortcut texts: "Ctrl+Backquote", "shift+control+KeyS", "Alt+F4". Modifier and key names
// are joined by "+" and read without regard to case; keys are the W3C UI Events code names
// (KeyA, Digit1, Backquote, ...) or their usual short forms ("A", "1", "`", "Esc", "Up").
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessivar::shell {

struct Hotkey {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
  std::string code;  // W3C code name, e.g. "Backquote"

  bool operator==(const Hotkey&) const = default;
};

// The parser's errors are the texts the hotkey worker and the set-up log.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text);

// The fixed text form of a pressed shortcut: "shift+", "control+", "alt+", "super+" for each held
// modifier in that order, then the code name ("control+Backquote").
std::string hotkey_text(const Hotkey& hotkey);

// The X key symbol of the shortcut's key as that key types it without Shift on a US layout
// ("grave", "s", "1", "KP_7"): the keyboard map turns it into the key code to grab.
std::string hotkey_keysym(const Hotkey& hotkey);

}  // namespace tessivar::shell
