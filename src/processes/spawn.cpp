/*
 * Starts a child process with piped standard streams and follows it to its end on a detached
 * thread. spawn::start creates the pipes and the process, then shares one ChildState between the
 * ChildHandle it returns and run_output_task. That task passes both outputs through a LineSplitter
 * into their channels, reaps the child and calls mark_exited, which wakes waiters and runs the
 * on_exit function. allowed_env and resolve_argv build an environment and an argument vector in
 * the form that start takes.
 */
#include "src/processes/spawn.h"
#include "src/processes/child_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ymradb/util/text.h"

extern char** environ;

namespace tessivar::processes {

namespace {

// Takes the error number as an argument because posix_spawnp returns its error and does not report
// it through errno.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

}  // namespace

// What the handle and the output task share: the child's pidfd (so a signal never reaches a
// reused pid) and whether it has been reaped.
class ChildState {
 public:
  // Takes ownership of `pidfd`. It is closed when the last of the handle and the output task lets
  // go of this object, so the task can poll it for as long as it runs.
  ChildState(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ChildState() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

  // The flag is read under the lock that mark_exited takes. In the short time between waitpid and
  // mark_exited the signal just fails, since the pidfd still names the reaped child and no other
  // process.
  void kill() {
    std::lock_guard lock(mutex_);
    if (!exited_) pidfd_send_signal(pidfd_, SIGKILL);
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a child that ended before the call, when no further notification
    // would come.
    cv_.wait(lock, [this] { return exited_; });
  }
  bool exited() const {
    std::lock_guard lock(mutex_);
    return exited_;
  }
  // Setting the flag and storing the function happen under one lock, so a function is run either
  // here, on the caller's thread, or by mark_exited, on the output thread, but not by both. A
  // second call before the exit replaces the first function.
  void on_exit(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    if (!exited_) {
      on_exit_ = std::move(fn);
      return;
    }
    // Unlocked first so that the function may call back into this object; the mutex is not
    // recursive.
    lock.unlock();
    fn();
  }
  // Called by the output task once waitpid has reaped the child.
  void mark_exited() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      exited_ = true;
      // Moved out under the lock but run after it is released, for the same reason as in on_exit.
      // A thread in wait() may therefore return before the function has run.
      fn = std::move(on_exit_);
    }
    cv_.notify_all();
    if (fn) fn();
  }

 private:
  pid_t pid_;
  int pidfd_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_, as is on_exit_; it goes from false to true and never back.
  bool exited_ = false;
  std::function<void()> on_exit_;
};

// Dropping the handle kills a child that is still running, but does not wait for it; the output
// task reaps it afterwards.
ChildHandle::~ChildHandle() { state_->kill(); }
void ChildHandle::kill() { state_->kill(); }
void ChildHandle::wait() { state_->wait(); }
bool ChildHandle::exited() const { return state_->exited(); }
void ChildHandle::on_exit(std::function<void()> fn) { state_->on_exit(std::move(fn)); }

namespace spawn {

std::map<std::string, std::string> allowed_env(const std::vector<std::string>& extra) {
  // The transparent comparison lets `take` look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // If a name occurs twice in the environment, emplace keeps the first value.
    own.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::map<std::string, std::string> out;
  auto take = [&](std::string_view name) {
    if (name.empty()) return;
    if (auto it = own.find(name); it != own.end()) out[it->first] = it->second;
  };
  for (auto name : kAllowedEnv) take(name);
  for (const auto& name : extra) take(name);
  return out;
}

std::string kind_program(ProcessKind kind) {
  static constexpr std::array<const char*, 4> kVariables = {"TESSIVAR_CLAUDE_BIN", "TESSIVAR_CODEX_BIN",
                                                            "TESSIVAR_GEMINI_BIN", "TESSIVAR_GENERIC_BIN"};
  static constexpr std::array<const char*, 4> kDefaults = {"claude", "codex", "gemini", "/bin/true"};
  // The kind's numeric value indexes both tables, so their order must match the enumerators of
  // ProcessKind.
  const auto i = static_cast<std::size_t>(kind);
  const char* value = std::getenv(kVariables[i]);
  if (value != nullptr && ymradb::util::valid_utf8(std::string_view(value))) return value;
  return kDefaults[i];
}

std::vector<std::string> resolve_argv(ProcessKind kind, std::vector<std::string> argv) {
  const auto& first = argv.front();
  // "/opt/tool" stays, while "tool", "./tool" and an empty string are replaced.
  const bool keep = !first.empty() && (first.front() == '/' || first.find('\\') != std::string::npos);
  if (!keep) argv.front() = kind_program(kind);
  return argv;
}

// Example: after "ab", feeding "c\r\nd" emits "abc" and keeps "d". UTF-8 is checked on whole
// lines, so a character split between two reads does no harm.
bool LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& emit) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    std::string_view line(pending_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines emitted earlier in this call are still in pending_ at this point, so the splitter must
    // not be used again after false. run_output_task keeps to that by dropping the sender.
    if (!ymradb::util::valid_utf8(line)) return false;
    emit(std::string(line));
    start = nl + 1;
  }
  pending_.erase(0, start);
  return true;
}

// Emits a last line that has no "\n"; a "\r" at its end is kept, unlike in feed.
bool LineSplitter::finish(const std::function<void(std::string)>& emit) {
  if (pending_.empty()) return true;
  if (!ymradb::util::valid_utf8(pending_)) return false;
  emit(std::exchange(pending_, {}));
  return true;
}

namespace {

// Closes the ends that were not handed on; -1 marks an end that is gone. When start returns, this
// closes the parent's copies of the child's ends, without which the output pipes would never
// report their end.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// One output stream of the child while it is read.
struct Output {
  int fd = -1;
  std::optional<LineChannel::Sender> sender;  // given up at the end or at the first bad line
  LineSplitter lines;

  void emit(std::string line) const {
    if (sender) sender->send(std::move(line));
  }
  void end() {
    if (sender && !lines.finish([this](std::string l) { emit(std::move(l)); })) sender.reset();
    sender.reset();
    ::close(fd);
    // Takes the stream out of the next poll round.
    fd = -1;
  }
};

// The child's output task: reads both pipes (8 KiB at a time) into their channels and reaps the
// child when its pidfd says it has ended. Runs until both pipes have closed and the child is gone;
// a grandchild that keeps a pipe open keeps that stream open too.
void run_output_task(std::shared_ptr<ChildState> child, Output out, Output err) {
  int pidfd = child->pidfd();
  bool reaped = false;
  char buf[8192];
  while (out.fd >= 0 || err.fd >= 0 || !reaped) {
    pollfd fds[3];
    nfds_t n = 0;
    // Maps a poll slot to its stream, because slot 0 belongs to `err` once `out` has closed.
    Output* streams[2] = {nullptr, nullptr};
    for (Output* o : {&out, &err})
      if (o->fd >= 0) {
        streams[n] = o;
        fds[n++] = {o->fd, POLLIN, 0};
      }
    const nfds_t pid_slot = n;
    if (!reaped) fds[n++] = {pidfd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < pid_slot; ++i) {
      // Any event leads to a read, a hang-up included: it yields what is left in the pipe, and
      // zero at the end.
      if (fds[i].revents == 0) continue;
      Output& o = *streams[i];
      ssize_t got = ::read(o.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        o.end();
        continue;
      }
      // A stream that is not UTF-8 is given up; it is still drained so the child never blocks.
      if (o.sender && !o.lines.feed(std::string_view(buf, static_cast<std::size_t>(got)),
                                    [&o](std::string l) { o.emit(std::move(l)); }))
        o.sender.reset();
    }
    if (!reaped && fds[pid_slot].revents != 0) {
      int status = 0;
      while (::waitpid(child->pid(), &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      // The pipes may still hold output at this point, so waiters can learn of the exit before the
      // last lines reach the channels.
      child->mark_exited();
    }
  }
  // Reached when poll failed for good. The child is still awaited, so that threads blocked in
  // wait() are released.
  if (!reaped) {
    int status = 0;
    ::waitpid(child->pid(), &status, 0);
    child->mark_exited();
  }
}

}  // namespace

std::expected<Started, std::string> start(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env, LineChannel::Sender out,
                                          LineChannel::Sender err) {
  Pipe in_p, out_p, err_p;
  for (Pipe* p : {&in_p, &out_p, &err_p}) {
    int fds[2];
    // Close-on-exec keeps the pipe ends out of the child; the copies that dup2 makes on 0, 1 and 2
    // do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    p->read = fds[0];
    p->write = fds[1];
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_p.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out_p.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err_p.write, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);  // its own process group: pgid == pid
  // The group set above takes effect only under POSIX_SPAWN_SETPGROUP, the flag passed here.
  child_defaults(attr, actions, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Pointers are taken only after env_text is complete, since a growing vector would move its
  // strings. It and `argv` must outlive the spawn call.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv.front().c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));

  const int pidfd = pidfd_open(pid);
  // The error number is saved first, as the cleanup calls may change errno.
  if (pidfd < 0) {
    // Not reaped yet, so the pid is still this child's.
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(os_error(e));
  }
  auto state = std::make_shared<ChildState>(pid, pidfd);
  Started started;
  started.pid = static_cast<std::uint32_t>(pid);
  started.child = std::make_shared<ChildHandle>(state);
  // Exchanging the descriptor for -1 passes ownership on, so that the Pipe destructor does not
  // close it.
  started.stdin_pipe = std::make_shared<StdinPipe>(std::exchange(in_p.write, -1));
  Output o{std::exchange(out_p.read, -1), std::move(out), {}};
  Output e{std::exchange(err_p.read, -1), std::move(err), {}};
  std::thread(run_output_task, std::move(state), std::move(o), std::move(e)).detach();
  return started;
}

}  // namespace spawn
}  // namespace tessivar::processes
