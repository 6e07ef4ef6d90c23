/*
 * Runs a child process with its standard streams on pipes and moves all the bytes in one poll loop
 * on the calling thread. The order is fixed: make the pipes, spawn, close the child's ends here,
 * loop until the pipes are closed, then reap the child. A failure inside the loop is held back
 * until after the reaping, so that no zombie is left. Descriptors are closed by their owners on
 * each way out.
 */
#include "src/delivery/command_delivery.h"
#include "src/processes/child_spawn.h"
#include "src/processes/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessivar::delivery {

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Owns one descriptor, with -1 for none, so reset can be repeated. Not copyable: a second owner
// would close the same number again, by which time it may belong to another open file.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  // Close-on-exec keeps these ends out of children that other threads start; a stray copy of a
  // write end would hold back end-of-file.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.fd = p[0];
  write_end.fd = p[1];
  return true;
}

// Writing into a pipe whose reader has gone raises SIGPIPE: this thread keeps it blocked while it
// writes and drops a pending one afterwards, so the process never dies of it.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlocked() {
    timespec zero{};
    // A SIGPIPE caused by write goes to the writing thread, so it is pending here. It must be
    // taken before the old mask returns, or it would be delivered at that moment. The zero timeout
    // makes the call return at once when none is pending.
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
};

}  // namespace

std::expected<CommandOutput, CommandFailure> run_command(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::optional<std::string>& input) {
  using Stage = CommandFailure::Stage;
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || (input && !make_pipe(in_r, in_w)))
    return std::unexpected(CommandFailure{Stage::Spawn, os_error(errno)});

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 do not carry close-on-exec, so they survive the exec while the
  // originals vanish.
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  if (input) posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  processes::child_defaults(attr, actions);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The same allow-listed environment as the process API's children: the server's own variables
  // (secrets, test switches) stay here.
  std::vector<std::string> env_text;
  for (const auto& [name, value] : processes::spawn::allowed_env({})) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, as its growth would move the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not used here.
  if (spawned != 0) return std::unexpected(CommandFailure{Stage::Spawn, os_error(spawned)});
  // While this process kept a write end open, the reads below would never see end-of-file and the
  // loop would not finish.
  out_w.reset();
  err_w.reset();
  in_r.reset();

  CommandOutput result;
  std::optional<CommandFailure> failure;
  {
    SigpipeBlocked guard;
    std::string_view pending = input ? std::string_view(*input) : std::string_view();
    // Empty input has nothing to write; closing at once gives the child its end-of-file.
    if (input && pending.empty()) in_w.reset();
    // POLLOUT promises some room, not room for everything. A blocking write of a long text could
    // sleep while the child is itself stuck on a full output pipe.
    if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
      pollfd fds[3];
      nfds_t n = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      // Open pipes are packed from slot 0 and an index of -1 means not polled. With stdout already
      // closed, stderr gets slot 0 and stdin slot 1.
      if (out_r.fd >= 0) fds[out_i = static_cast<int>(n++)] = {out_r.fd, POLLIN, 0};
      if (err_r.fd >= 0) fds[err_i = static_cast<int>(n++)] = {err_r.fd, POLLIN, 0};
      if (in_w.fd >= 0) fds[in_i = static_cast<int>(n++)] = {in_w.fd, POLLOUT, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        failure = CommandFailure{Stage::Wait, os_error(errno)};
        break;
      }
      auto drain = [&](int index, Fd& fd, std::string& into) {
        // Any event leads to a read, including a hang-up without data, where read returns 0 and
        // the pipe is closed.
        if (index < 0 || fds[index].revents == 0) return;
        ssize_t got = ::read(fd.fd, buf, sizeof buf);
        if (got > 0) {
          into.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.reset();
        }
      };
      drain(out_i, out_r, result.stdout_bytes);
      drain(err_i, err_r, result.stderr_bytes);
      if (in_i >= 0 && fds[in_i].revents != 0) {
        ssize_t put = ::write(in_w.fd, pending.data(), pending.size());
        if (put > 0) {
          // If 65536 of 100000 bytes are taken, 34464 stay pending for the next round.
          pending.remove_prefix(static_cast<std::size_t>(put));
          if (pending.empty()) in_w.reset();
        } else if (put == 0) {
          failure = CommandFailure{Stage::Stdin, "failed to write whole buffer"};
          in_w.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          // A child that stops reading (EPIPE) is no failure of ours when it simply did not want
          // the rest; any other error is.
          if (errno != EPIPE) failure = CommandFailure{Stage::Stdin, os_error(errno)};
          in_w.reset();
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(CommandFailure{Stage::Wait, os_error(errno)});
  }
  if (failure) return std::unexpected(std::move(*failure));
  // A non-zero exit code is still a result, not a failure; after a signal the code stays empty.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace tessivar::delivery
