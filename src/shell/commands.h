#pragma once
// The native commands the shell's pages call through the bridge: get_cursor_position,
// get_pointer_state and open_external_url. Answers are JSON texts; failures are error texts.
// get_pointer_state answers [x, y, focused, primaryDown, primaryInView].
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::shell {

class CommandGrants;

// What the main thread reads for one pointer command.
struct PointerSample {
  bool cursor_read = true;         // false: the cursor position could not be read
  double x = 0, y = 0;                // from the calling window's client area, physical pixels
  double scale = 1;                   // physical pixels per logical pixel
  bool focused = true;
  bool primary_down = false;
  // The primary button went down in the calling window's web view and has not come up since, or
  // it is down with the shell's own events still to be handled (among them, a press on its way to
  // the view): the page has that press (or will have it) as its own event.
  bool primary_in_view = false;
};

// Starts the default handler of an address with an argument vector (never a command line); the
// system's error text on failure.
using UrlLauncher = std::function<std::expected<void, std::string>(const std::string& url)>;
std::expected<void, std::string> launch_with_xdg_open(const std::string& url);

// The answer to `command`; nothing when the name is not one of the three (the bridge then answers
// its own error). `sample` is called only by the pointer commands.
std::optional<std::expected<std::string, std::string>> run_page_command(
    std::string_view command, std::string_view args_json,
    const std::function<std::expected<PointerSample, std::string>()>& sample, const UrlLauncher& launch);

// A get_cursor_position call may name the answer its page already has, {"changedFrom": [x, y,
// focused]}: the shell holds such a call while its answer would be that one (up to
// kCursorHoldLimitMs), so a still cursor costs the page no calls and no wake-ups. Whether `answer`
// is the one named in `args_json`; false for calls that name none.
bool cursor_answer_unchanged(std::string_view args_json, std::string_view answer);
inline constexpr int kCursorHoldLimitMs = 5000;
// How often the shell looks at the cursor for the calls it holds: as often as the page would
// ask in the first second after a call last found it moved (or a plain call), then four times a
// second. A call answered only because it was held too long does not count as a move.
inline constexpr int kCursorHoldCheckMs = 33;
inline constexpr int kCursorHoldRestAfterMs = 1000;
inline constexpr int kCursorHoldRestCheckMs = 250;

// The shell's own commands, keyed "plugin:<module>|<command>" ("plugin:window|title"): refused
// unless `grants` allow the key to a local page of `window_label`; of the allowed ones the shell
// answers those it can from its identity and the window title. Nothing when `command` is not such
// a key or is allowed but not implemented (the bridge then answers its own error).
std::optional<std::expected<std::string, std::string>> run_shell_command(const CommandGrants& grants,
                                                                       std::string_view command,
                                                                       std::string_view window_label, bool local_page,
                                                                       const std::string& window_title);

}  // namespace tessivar::shell
