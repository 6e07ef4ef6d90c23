/*
 * Downloads a newer release named by a signed manifest, checks its digest and hands it to a
 * detached shell that swaps it in after this process ends. apply_update runs the steps in order:
 * verify the manifest, download beside the executable, compare the SHA-256, spawn the relauncher.
 * Progress goes through a bounded queue of JSON lines. Producers hold counted Sender handles and
 * block while the queue is full; the consumer polls try_take and leaves a callback to be woken.
 * The queue's state is guarded by one mutex, and wake callbacks run outside it.
 */
#include "src/update/apply.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/app/version.h"
#include "src/security/sig.h"
#include "src/update/check.h"
#include "src/update/http_get.h"

// Passed to posix_spawn, so the relauncher and the program it starts inherit this process's
// environment.
extern char** environ;

namespace tessivar::update {

// ---- progress lines -------------------------------------------------------------------------------

std::string UpdateProgress::to_json() const {
  switch (phase) {
    case Phase::Downloading: return fmt::format(R"({{"phase":"downloading","bytes":{},"total":{}}})", bytes, total);
    case Phase::Verifying: return R"({"phase":"verifying"})";
    case Phase::Staging: return R"({"phase":"staging"})";
    case Phase::Complete: return R"({"phase":"complete"})";
    case Phase::Error: {
      // The message is free text, so the JSON library does the escaping; ordered_json keeps
      // "phase" first as in the other lines. The replace handler substitutes invalid UTF-8, where
      // the default handler would throw while reporting an error.
      nlohmann::ordered_json j;
      j["phase"] = "error";
      j["message"] = message;
      return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return {};
}

// Each Sender with a non-null q_ accounts for one unit of the queue's senders_ count. The count
// reaching zero is what tells the receiver that no more lines will come.
ProgressQueue::Sender::Sender(std::shared_ptr<ProgressQueue> q) : q_(std::move(q)) {
  if (q_) q_->add_sender();
}
ProgressQueue::Sender::Sender(const Sender& other) : q_(other.q_) {
  if (q_) q_->add_sender();
}
ProgressQueue::Sender& ProgressQueue::Sender::operator=(const Sender& other) {
  if (this != &other) {
    // The old queue is released first. If both senders share one queue, `other` still holds its
    // own count, so the count cannot touch zero in between and close the queue early.
    reset();
    q_ = other.q_;
    if (q_) q_->add_sender();
  }
  return *this;
}
ProgressQueue::Sender& ProgressQueue::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    reset();
    // The count moves along with the pointer: the source is left null and its destructor drops
    // nothing, so add_sender is not called here.
    q_ = std::move(other.q_);
  }
  return *this;
}
ProgressQueue::Sender::~Sender() { reset(); }
void ProgressQueue::Sender::reset() {
  // drop_sender runs while q_ still keeps the queue alive, since it may go on to call the wake
  // callback. Clearing q_ afterwards makes a second reset harmless.
  if (q_) q_->drop_sender();
  q_.reset();
}
void ProgressQueue::Sender::send(UpdateProgress line) const {
  if (q_) q_->push(line.to_json() + "\n");
}

void ProgressQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void ProgressQueue::drop_sender() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Only the last sender wakes the receiver, whose next try_take then returns the remaining
    // lines or Closed. The callback is moved out and called after unlocking, because it may call
    // try_take, which locks the same non-recursive mutex.
    if (--senders_ == 0) wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
}

void ProgressQueue::push(std::string line) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mutex_);
    // Blocks the producer while capacity_ lines are waiting. close_receiver also ends the wait,
    // and the line is then dropped, so a vanished receiver cannot hang an update.
    room_.wait(lock, [&] { return receiver_gone_ || lines_.size() < capacity_; });
    if (receiver_gone_) return;
    lines_.push_back(std::move(line));
    // A wake fires once: taking it out means further pushes stay silent until the receiver finds
    // the queue empty again and registers a new one.
    wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
}

// Queued lines are handed out before Closed is reported, so the final lines survive the last
// sender's exit. The wake is stored only for Empty, under the same lock as the emptiness check; a
// push therefore cannot slip in between and go unnoticed.
ProgressQueue::Take ProgressQueue::try_take(std::string& line, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (!lines_.empty()) {
    line = std::move(lines_.front());
    lines_.pop_front();
    room_.notify_all();
    return Take::Line;
  }
  if (senders_ == 0) return Take::Closed;
  wake_ = std::move(wake);
  return Take::Empty;
}

void ProgressQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  lines_.clear();
  wake_ = nullptr;
  // Producers blocked in push wake up, see receiver_gone_ and return.
  room_.notify_all();
}

// ---- files ----------------------------------------------------------------------------------------

namespace {

// An operating-system error as the file system reports it.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void send(const std::optional<ProgressSender>& progress, UpdateProgress line) {
  if (progress) progress->send(std::move(line));
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  // The kernel's link names the running binary whatever argv[0] or the working directory says.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return p;
}

// The work happens in the callbacks: on_head accepts the response and opens the file, on_data
// appends to it. Whichever refuses puts its reason in `failure` and returns false. The file is
// opened only after the head is accepted, so a refused status leaves an existing destination
// untouched.
std::expected<void, std::string> download_to_file(const std::string& url, const std::filesystem::path& destination,
                                                  const std::optional<ProgressSender>& progress,
                                                  std::optional<std::uint64_t> size_limit) {
  int fd = -1;
  bool opened = false;  // the destination was created or truncated
  std::string failure;  // why the body was refused
  std::uint64_t bytes = 0, total = 0;
  auto last_line = std::chrono::steady_clock::now();

  HttpStreamCallbacks cb;
  cb.on_head = [&](const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      failure = "download returned " + status_text(head.status);
      return false;
    }
    total = head.content_length.value_or(0);
    // An early refusal from the announced length alone. Without a Content-Length, `total` stays 0
    // and the limit is enforced chunk by chunk in on_data.
    if (size_limit && head.content_length && *head.content_length > *size_limit) {
      failure = fmt::format("download announces {} bytes, more than the signed size of {} bytes", *head.content_length,
                            *size_limit);
      return false;
    }
    if (destination.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(destination.parent_path(), ec);
      if (ec) {
        failure = fmt::format("{} (os error {})", ec.message(), ec.value());
        return false;
      }
    }
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
      failure = os_error(errno);
      return false;
    }
    opened = true;
    ::fchmod(fd, 0755);  // an earlier staged file may have lost its execute bits
    last_line = std::chrono::steady_clock::now();
    send(progress, UpdateProgress::downloading(0, total));
    return true;
  };
  cb.on_data = [&](std::string_view chunk) {
    // `bytes` never exceeds the limit, so the subtraction cannot wrap, whereas adding the chunk
    // size to `bytes` could. With a limit of 1000 and 900 written, a chunk of 150 exceeds the
    // remaining 100 and is refused before any of it is written.
    if (size_limit && chunk.size() > *size_limit - bytes) {
      failure = fmt::format("download exceeds the signed size of {} bytes", *size_limit);
      return false;
    }
    while (!chunk.empty()) {
      // write may take only part of the chunk or be interrupted by a signal, so the loop continues
      // with what is left.
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = n == 0 ? "failed to write whole buffer" : os_error(errno);
        return false;
      }
      bytes += static_cast<std::uint64_t>(n);
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    auto now = std::chrono::steady_clock::now();
    // Limits how often progress is sent; the closing line after the transfer goes out regardless,
    // so the final byte count is still reported.
    if (progress && now - last_line >= kProgressInterval) {
      send(progress, UpdateProgress::downloading(bytes, total));
      last_line = now;
    }
    return true;
  };
  cb.abort_message = [&] { return failure; };

  auto head = http_get(url, kDownloadTimeout, cb);
  // What a failed download wrote is no build: it does not stay beside the executable.
  auto close_file = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (opened) ::unlink(destination.c_str());
  };
  if (!head) {
    close_file();
    return std::unexpected(head.error().message);
  }
  // Checked separately from the head, so a refusal by a callback counts even if http_get returned
  // a head.
  if (!failure.empty()) {
    close_file();
    return std::unexpected(failure);
  }
  send(progress, UpdateProgress::downloading(bytes, total));
  // close can report a write error that was delayed until now, so its result decides success too.
  // errno is saved first because unlink may overwrite it.
  if (fd >= 0 && ::close(fd) != 0) {
    const int err = errno;
    ::unlink(destination.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

// Hashes the file as it reads back from disk, in pieces of 65536 bytes, so memory use does not
// grow with the file's size.
std::expected<void, std::string> verify_file_sha256(const std::filesystem::path& file, std::string_view expected) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  security::sig::Sha256 hasher;
  std::vector<std::uint8_t> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  std::string computed = hasher.hex();
  if (!security::sig::hex_digest_equals(expected, computed))
    return std::unexpected(fmt::format("sha256 mismatch: expected {}, got {}", expected, computed));
  return {};
}

// The paths reach the script as positional parameters, never inside its text.
constexpr const char* kRelauncherScript =
    "read -r _ <&3; exec 3<&-; "
    "old=$1; stg=$2; bak=\"$old.old\"; "
    "if [ -e \"$bak\" ]; then rm -f -- \"$bak\"; fi; "
    "if [ -e \"$old\" ]; then mv -f -- \"$old\" \"$bak\"; fi; "
    "mv -f -- \"$stg\" \"$old\"; "
    "\"$old\" --show </dev/null >/dev/null 2>&1 & "
    "sleep 3; "
    "if [ -e \"$bak\" ]; then rm -f -- \"$bak\"; fi";

// The process id is unused: the script's `read` on descriptor 3 returns at end of file once this
// process is gone. It then renames the executable to `.old`, moves the staged file into its place,
// starts it with --show, and removes the backup after three seconds. Success here means only that
// the shell was started.
std::expected<void, std::string> spawn_relauncher(std::uint32_t, const std::filesystem::path& executable,
                                                  const std::filesystem::path& staged) {
  // The relauncher learns that this process has ended when the pipe's write end, held by this
  // process alone (close-on-exec), closes: no polling, and no confusion with a reused process id.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The order matters: the read end must be copied to 3 before everything from 4 up is closed, and
  // before 0 to 2 are reopened, in case the pipe landed on one of those. The copy on 3 survives
  // exec.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  // Nothing else of this process reaches the relauncher or the new program: an inherited listening
  // socket would keep the port taken and the new program could not bind it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // outlives this process's session
  const std::string old_path = executable.string(), staged_path = staged.string();
  // After `-c` and the script, the next argument becomes $0, so the executable is $1 and the
  // staged file $2.
  const char* argv[] = {"/bin/sh", "-c", kRelauncherScript, "tessivar-relauncher", old_path.c_str(),
                        staged_path.c_str(), nullptr};
  pid_t child = -1;
  // posix_spawn returns the error number instead of setting errno, hence os_error(rc) below.
  int rc = posix_spawn(&child, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return std::unexpected(os_error(rc));
  }
  // fds[1] stays open until the process ends. The relauncher is not waited for: SIGCHLD's
  // default disposition leaves at most one zombie until this process exits moments later.
  return {};
}

// Clears a backup left when the relauncher did not reach its own removal. It is best effort: the
// error_code overloads keep file system failures from throwing, and the result is ignored.
void remove_old_backup() {
  auto exe = current_executable();
  if (!exe) return;
  std::filesystem::path backup = exe->string() + std::string(kBackupSuffix);
  std::error_code ec;
  if (std::filesystem::exists(backup, ec)) std::filesystem::remove(backup, ec);
}

Installer Installer::real() {
  Installer i;
  i.executable_path = current_executable;
  i.process_id = own_pid;
  // Qualified because inside Installer the plain name would find the member, not the free
  // function.
  i.spawn_relauncher = update::spawn_relauncher;
  i.env = app::process_env();
  return i;
}

// Failures are returned with a description and an optional cause; no error line is sent to
// `progress` from here. The process-bound steps go through `installer`, so a caller can substitute
// them.
std::expected<void, ApplyError> apply_update(const UpdateStatus& status, const std::optional<ProgressSender>& progress,
                                             const Installer& installer) {
  auto fail = [](std::string description, std::optional<std::string> cause = std::nullopt) {
    return std::unexpected(ApplyError{std::move(description), std::move(cause)});
  };
  if (!status.latest_version) return fail("no latest_version in update info");
  if (auto ok = verify_signed_manifest(status.signed_manifest, status.key_id, status.signature, *status.latest_version);
      !ok)
    return fail("manifest signature verify failed at apply time", ok.error());
  // A validly signed manifest of an older release may be replayed: only a newer one is applied.
  if (!is_newer_version(*status.latest_version, app::version()))
    return fail(fmt::format("version {} is not newer than the running {}", *status.latest_version, app::version()));
  // Read only after the signature check has passed; the file name, digest and size used below come
  // from this manifest, while the base of the URL depends on the environment.
  auto manifest = SignedManifest::from_value(*status.signed_manifest);
  if (!manifest) return fail("manifest signature verify failed at apply time", manifest.error().to_string());
  const std::string platform = current_platform();
  auto entry = manifest->platforms.find(platform);
  if (entry == manifest->platforms.end()) return fail("signed envelope has no entry for platform " + platform);
  const std::string url = downloads_base(installer.env) + entry->second.file;
  const std::string expected = entry->second.sha256;
  // The signed size, when the envelope gives one, bounds the download.
  std::optional<std::uint64_t> size_limit;
  // A negative size is clamped to 0, which refuses the first non-empty chunk. Cast directly, -1
  // would become the largest 64-bit value and lift the limit.
  if (entry->second.size) size_limit = static_cast<std::uint64_t>(std::max<std::int64_t>(*entry->second.size, 0));

  auto exe = installer.executable_path();
  if (!exe) return fail("failed to determine current exe path", exe.error());
  const std::uint32_t pid = installer.process_id();
  if (!exe->has_parent_path()) return fail("current_exe has no parent");
  // Staying in the executable's directory lets the relauncher's final move be a rename, not a copy
  // across file systems.
  const std::filesystem::path staged = exe->parent_path() / kStagedFileName;

  if (auto r = download_to_file(url, staged, progress, size_limit); !r)
    return fail(fmt::format("download {} -> {}", url, staged.string()), r.error());
  send(progress, UpdateProgress::of(UpdateProgress::Phase::Verifying));
  if (auto r = verify_file_sha256(staged, expected); !r) {
    ::unlink(staged.c_str());
    return fail(fmt::format("sha256 verify failed for {}", staged.string()), r.error());
  }
  send(progress, UpdateProgress::of(UpdateProgress::Phase::Staging));
  if (auto r = installer.spawn_relauncher(pid, *exe, staged); !r) return fail("failed to spawn relauncher", r.error());
  // Complete means the relauncher is waiting, not that the swap is done: that starts only once
  // this process exits.
  send(progress, UpdateProgress::of(UpdateProgress::Phase::Complete));
  return {};
}

}  // namespace tessivar::update
