#pragma once
// Running one local program for a caller: its input written while both of its outputs are
// collected, so a program that writes much before it has read its input never stalls.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::delivery {

struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> exit_code;  // none when a signal ended the program
};

struct CommandFailure {
  enum class Stage { Spawn, Stdin, Wait };
  Stage stage = Stage::Spawn;
  std::string text;  // the system's description ("No such file or directory (os error 2)")
};

// Starts `program` directly (no shell; found on PATH when it has no slash) with `args` and the
// process API's allow-listed environment (processes::spawn::allowed_env). Without
// `input` the child inherits this process's standard input; with it, the text is written to a
// pipe that is closed afterwards. Blocks until the program has exited.
std::expected<CommandOutput, CommandFailure> run_command(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::optional<std::string>& input);

}  // namespace tessivar::delivery
