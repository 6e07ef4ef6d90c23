#pragma once
// Starting a child process for a plug-in: its environment (an allow-list), its program, its pipes,
// and the task that reads its output into line channels and notices its end.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/processes/process_registry.h"

namespace tessivar::processes::spawn {

// The names passed through to every child, in order.
inline constexpr std::array<std::string_view, 14> kAllowedEnv = {
    "PATH", "HOME", "LANG", "LC_ALL", "USER", "TERM", "TZ", "LC_CTYPE", "DISPLAY", "WAYLAND_DISPLAY",
    "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};

// The child's whole environment: the allow-listed names this process has, then the `extra` names
// it has (empty names skipped). Entries of this process's environment without "=" are ignored.
std::map<std::string, std::string> allowed_env(const std::vector<std::string>& extra);

// The program a kind runs: TESSIVAR_<KIND>_BIN when set (even empty), else its default.
std::string kind_program(ProcessKind kind);

// The argument vector to run: the first element stays when it begins with "/" or holds a
// backslash, otherwise it is replaced by the kind's program. `argv` must not be empty.
std::vector<std::string> resolve_argv(ProcessKind kind, std::vector<std::string> argv);

// Splits output into lines: a line ends at "\n", a "\r" right before it goes too. Each whole line
// is handed to `emit`; the rest waits for more bytes or the end.
class LineSplitter {
 public:
  // False when a line is not valid UTF-8 (the stream is then given up).
  bool feed(std::string_view bytes, const std::function<void(std::string)>& emit);
  bool finish(const std::function<void(std::string)>& emit);

 private:
  std::string pending_;
};

struct Started {
  std::uint32_t pid = 0;
  std::shared_ptr<ChildHandle> child;
  std::shared_ptr<StdinPipe> stdin_pipe;
};

// Starts `argv` (program searched in PATH when it has no slash) with exactly `env`, piped standard
// streams, in a process group of its own, inheriting no other descriptor of this process. A task
// of its own reads both outputs into the channels (lines dropped while nobody listens) until they
// end, and reaps the child when it ends. The error is the system's text.
std::expected<Started, std::string> start(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env,
                                          LineChannel::Sender out, LineChannel::Sender err);

}  // namespace tessivar::processes::spawn
