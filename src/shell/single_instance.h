#pragma once
// One running desktop instance per data directory. The running instance listens on a Unix socket
// in a folder only this user can enter ($XDG_RUNTIME_DIR/tessivar, mode 0700); a further start
// connects, hands over its arguments and working directory, waits for the answer and ends. The
// running instance learns the sender's process from the socket's peer credentials, refuses other
// users, and takes the executable to compare (and to start as a replacement) from
// /proc/<pid>/exe, never from what the sender claims.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::shell {

// The socket path for a data directory; an error when no private folder can be made.
std::expected<std::filesystem::path, std::string> instance_socket_path(const std::filesystem::path& data_dir);

// A further start: true when a running instance took the arguments (this start then ends).
bool hand_off_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                  const std::string& cwd);

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
  pid_t pid = 0;                     // the sender, from the peer credentials
  std::filesystem::path executable;  // its /proc/<pid>/exe, read while it waits
};

// Listens on `socket` (replacing a stale one) and calls `on_second_start` for each further start
// of the same user, on a thread of its own, one at a time, after the sender was answered.
class InstanceListener {
 public:
  static std::expected<std::unique_ptr<InstanceListener>, std::string> start(
      const std::filesystem::path& socket, std::function<void(const SecondStart&)> on_second_start);
  ~InstanceListener();

 private:
  InstanceListener() = default;
  int fd_ = -1;
  std::filesystem::path path_;
};

struct ReplacementTarget {
  std::filesystem::path path;
  std::string hash;
};

// The further start's executable when its content differs from the running one (hashes compared
// ignoring letter case); nothing when the running hash is absent, the file cannot be hashed
// (logged) or the hashes are equal.
std::optional<ReplacementTarget> replacement_target(const std::optional<std::string>& running_hash,
                                                    const std::filesystem::path& executable);

// The replacement's arguments (without the program path): the further start's arguments after the
// first, without any "--tessivar-replace-after-pid" pair; "--show" unless a kept argument is
// "--show", "--snap", "--capture", "--screenshot" or begins with "plugin://"; then
// "--tessivar-replace-after-pid" and `pid`.
std::vector<std::string> replacement_launch_args(const std::vector<std::string>& args, pid_t pid);

// Starts `path` with `args` (an argument vector, no shell), detached, standard streams on
// /dev/null, in a session of its own; the operating system's error text on failure.
std::expected<void, std::string> spawn_replacement(const std::filesystem::path& path,
                                                   const std::vector<std::string>& args);

}  // namespace tessivar::shell
