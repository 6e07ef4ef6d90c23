/*
 * Turns shortcut text into a Hotkey and back, and names the X key symbol for it. Parsing splits
 * the text at each plus sign, reads the tokens before the last as modifiers and passes the last
 * one to key_code, which brings every accepted spelling to one code name. The two output functions
 * rely on that single spelling: they copy the code or compare it exactly, with no case folding. No
 * state is kept between calls; the tables are compile-time constants.
 */
#include "src/shell/hotkey.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cctype>
#include <vector>

namespace tessivar::shell {

namespace {

// Both directions search by `code`: key_code ignores case and returns the table's own spelling,
// while hotkey_keysym needs an exact match and returns `keysym`.
struct KeyName {
  std::string_view code;    // W3C code name
  std::string_view keysym;  // X keysym name
};

// Keys that are not letters, digits or function keys.
constexpr std::array<KeyName, 44> kKeys{{
    {"Backquote", "grave"},        {"Minus", "minus"},
    {"Equal", "equal"},            {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Backslash", "backslash"},
    {"Semicolon", "semicolon"},    {"Quote", "apostrophe"},
    {"Comma", "comma"},            {"Period", "period"},
    {"Slash", "slash"},            {"Space", "space"},
    {"Enter", "Return"},           {"Tab", "Tab"},
    {"Escape", "Escape"},          {"Backspace", "BackSpace"},
    {"Delete", "Delete"},          {"Insert", "Insert"},
    {"Home", "Home"},              {"End", "End"},
    {"PageUp", "Page_Up"},         {"PageDown", "Page_Down"},
    {"ArrowUp", "Up"},             {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},         {"ArrowRight", "Right"},
    {"PrintScreen", "Print"},      {"ScrollLock", "Scroll_Lock"},
    {"Pause", "Pause"},            {"NumLock", "Num_Lock"},
    {"CapsLock", "Caps_Lock"},     {"NumpadAdd", "KP_Add"},
    {"NumpadSubtract", "KP_Subtract"}, {"NumpadMultiply", "KP_Multiply"},
    {"NumpadDivide", "KP_Divide"}, {"NumpadDecimal", "KP_Decimal"},
    {"NumpadEnter", "KP_Enter"},   {"NumpadEqual", "KP_Equal"},
    {"AudioVolumeUp", "XF86AudioRaiseVolume"}, {"AudioVolumeDown", "XF86AudioLowerVolume"},
    {"AudioVolumeMute", "XF86AudioMute"}, {"MediaPlayPause", "XF86AudioPlay"},
    {"MediaTrackNext", "XF86AudioNext"}, {"MediaTrackPrevious", "XF86AudioPrev"},
}};

// Short forms accepted beside the code names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kAliases{{
    {"`", "Backquote"},  {"-", "Minus"},      {"=", "Equal"},      {"[", "BracketLeft"},
    {"]", "BracketRight"}, {"\\", "Backslash"}, {";", "Semicolon"},  {"'", "Quote"},
    {",", "Comma"},      {".", "Period"},     {"/", "Slash"},      {"Esc", "Escape"},
    {"Return", "Enter"}, {"Up", "ArrowUp"},   {"Down", "ArrowDown"}, {"Left", "ArrowLeft"},
    {"Right", "ArrowRight"}, {"Del", "Delete"}, {"PrintScr", "PrintScreen"}, {"Plus", "Equal"},
    {"Grave", "Backquote"}, {"Backtick", "Backquote"}, {"PgUp", "PageUp"}, {"PgDn", "PageDown"},
}};

// ASCII names are compared without regard to case. The size check comes first because std::equal
// is given no end for `b` and would read past a shorter one. The casts keep bytes above 127 from
// reaching std::tolower as negative values, which is undefined.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty string counts as not numeric.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The W3C code name for a key token, or nothing.
std::optional<std::string> key_code(std::string_view token) {
  // A literal "+" never arrives here from parse_hotkey, which splits on it; the alias "Plus" names
  // that key and gives "Equal".
  for (auto [alias, code] : kAliases)
    if (iequal(token, alias)) return std::string(code);
  for (const auto& k : kKeys)
    if (iequal(token, k.code)) return std::string(k.code);
  // The letter is stored in upper case whatever the input, so "s", "S" and "keys" all become
  // "KeyS" and compare equal as hotkeys.
  auto letter = [](char c) { return std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  if (token.size() == 1 && std::isalpha(static_cast<unsigned char>(token[0]))) return letter(token[0]);
  if (token.size() == 4 && iequal(token.substr(0, 3), "Key") && std::isalpha(static_cast<unsigned char>(token[3])))
    return letter(token[3]);
  if (token.size() == 1 && std::isdigit(static_cast<unsigned char>(token[0]))) return "Digit" + std::string(token);
  if (token.size() == 6 && iequal(token.substr(0, 5), "Digit") && all_digits(token.substr(5)))
    return "Digit" + std::string(token.substr(5));
  if (token.size() == 7 && iequal(token.substr(0, 6), "Numpad") && all_digits(token.substr(6)))
    return "Numpad" + std::string(token.substr(6));
  // A lone "f" has already been taken as the letter key, so at least one digit must follow here.
  // The length limit leaves at most two digits, which std::stoi cannot overflow on.
  if (token.size() >= 2 && token.size() <= 3 && (token[0] == 'F' || token[0] == 'f') && all_digits(token.substr(1))) {
    int n = std::stoi(std::string(token.substr(1)));
    // Rebuilding the name from the number drops a leading zero: "f05" gives "F5", while "F0" and
    // "F25" fall through to nothing.
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

// Strips spaces and tabs from both ends, so "Ctrl + S" reads like "Ctrl+S"; a blank token becomes
// empty, which parse_hotkey rejects.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Modifiers may come in any order and may repeat, but the key must come last: "S+Ctrl" fails with
// "S" as an unknown modifier. A key without modifiers, such as "F5", is accepted. The first bad
// token from the left decides the error.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    // A "+" right after a separator is the key itself ("Ctrl++" is not a shortcut we accept).
    tokens.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Hotkey out;
  // Stops before the last token, which is the key. The loop above pushes a token before it can
  // break, so `tokens` is never empty and back() is valid even for empty text.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (iequal(t, "shift")) {
      out.shift = true;
    } else if (iequal(t, "ctrl") || iequal(t, "control") || iequal(t, "commandorcontrol") ||
               iequal(t, "cmdorctrl") || iequal(t, "cmdorcontrol") || iequal(t, "commandorctrl")) {
      out.control = true;
    } else if (iequal(t, "alt") || iequal(t, "option")) {
      out.alt = true;
    } else if (iequal(t, "super") || iequal(t, "cmd") || iequal(t, "command") || iequal(t, "meta")) {
      out.super = true;
    } else if (t.empty()) {
      return std::unexpected("unexpected empty token while parsing hotkey: \"" + std::string(text) + "\"");
    } else {
      return std::unexpected("unknown modifier \"" + t + "\" in hotkey \"" + std::string(text) + "\"");
    }
  }
  const auto& key = tokens.back();
  if (key.empty()) return std::unexpected("hotkey \"" + std::string(text) + "\" names no key");
  auto code = key_code(key);
  if (!code) return std::unexpected("couldn't recognize \"" + key + "\" as a valid key for hotkey \"" + std::string(text) + "\"");
  out.code = std::move(*code);
  return out;
}

// The fixed order gives equal hotkeys equal texts, and parse_hotkey reads the result back to the
// same value.
std::string hotkey_text(const Hotkey& h) {
  std::string out;
  if (h.shift) out += "shift+";
  if (h.control) out += "control+";
  if (h.alt) out += "alt+";
  if (h.super) out += "super+";
  return out + h.code;
}

// Expects a code as parse_hotkey produces it, since the prefix branches take the characters after
// the prefix without checking them. Modifiers play no part in the result.
std::string hotkey_keysym(const Hotkey& h) {
  std::string_view code = h.code;
  for (const auto& k : kKeys)
    if (code == k.code) return std::string(k.keysym);
  // Letter symbols are the unshifted ones, so "KeyS" gives "s"; below, "Digit1" gives "1" and
  // "Numpad7" gives "KP_7".
  if (code.starts_with("Key")) return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(code[3]))));
  if (code.starts_with("Digit")) return std::string(code.substr(5));
  if (code.starts_with("Numpad")) return "KP_" + std::string(code.substr(6));
  return std::string(code);  // F1..F24
}

}  // namespace tessivar::shell
