#pragma once
// The second half of the self-update: download the build that the signed envelope names for this
// platform beside the running executable, check its SHA-256 against the signed digest, and start a
// detached relauncher that swaps the files once this process has ended and starts the new build
// with --show. Each step is reported as one line of newline-delimited JSON (UpdateProgress).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/app/cli.h"
#include "src/update/records.h"

namespace tessivar::update {

inline constexpr std::chrono::seconds kDownloadTimeout{600};
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr std::size_t kProgressCapacity = 32;
inline constexpr std::string_view kStagedFileName = "tessivar.new";
inline constexpr std::string_view kBackupSuffix = ".old";

struct UpdateProgress {
  enum class Phase { Downloading, Verifying, Staging, Complete, Error };
  Phase phase = Phase::Downloading;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::string message;

  static UpdateProgress downloading(std::uint64_t bytes, std::uint64_t total) { return {Phase::Downloading, bytes, total, {}}; }
  static UpdateProgress of(Phase phase) { return {phase, 0, 0, {}}; }
  static UpdateProgress error(std::string message) { return {Phase::Error, 0, 0, std::move(message)}; }
  // {"phase":"downloading","bytes":1,"total":2} and so on, compact, without the line feed.
  std::string to_json() const;
};

// A bounded queue of progress lines with one receiving end. A send waits while the queue is full
// and is dropped once the receiver is gone; the queue closes for the receiver when the last
// sending end has been given up.
class ProgressQueue {
 public:
  explicit ProgressQueue(std::size_t capacity) : capacity_(capacity) {}

  // Sending ends: copies count as further senders; the last one's destruction closes the queue.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ProgressQueue> q);
    Sender(const Sender& other);
    Sender& operator=(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();
    void send(UpdateProgress line) const;
    void reset();

   private:
    std::shared_ptr<ProgressQueue> q_;
  };

  enum class Take { Line, Empty, Closed };
  // The next line, or Empty after arranging for `wake` to run once one arrives or the queue closes.
  Take try_take(std::string& line, std::function<void()> wake);
  // The receiver is gone: pending and later sends are dropped.
  void close_receiver();

 private:
  void add_sender();
  void drop_sender();
  void push(std::string line);

  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  std::function<void()> wake_;
};

using ProgressSender = ProgressQueue::Sender;

// An error of the apply: the description sent in the error line, and the cause beneath it.
struct ApplyError {
  std::string description;
  std::optional<std::string> cause;
  std::string chain() const { return cause ? description + ": " + *cause : description; }
};

// What the apply needs of the running process; tests replace it.
struct Installer {
  std::function<std::expected<std::filesystem::path, std::string>()> executable_path;
  std::function<std::uint32_t()> process_id;
  std::function<std::expected<void, std::string>(std::uint32_t pid, const std::filesystem::path& executable,
                                                 const std::filesystem::path& staged)>
      spawn_relauncher;
  app::EnvLookup env;

  static Installer real();
};

// Re-verify, refuse a version that is not newer than the running one, pick this platform's build,
// download at most its signed size (when the envelope gives one) to the staged path, check its digest (a staged file that fails
// is deleted), start the relauncher. Sends downloading lines, then verifying, staging and complete.
std::expected<void, ApplyError> apply_update(const UpdateStatus& status, const std::optional<ProgressSender>& progress,
                                             const Installer& installer);

// Writes the body to `destination`, at most `size_limit` bytes when one is given: a longer
// announced length is refused before the file is touched, a longer body stops the download at the
// limit. A file left by a download that failed after it was opened is deleted.
std::expected<void, std::string> download_to_file(const std::string& url, const std::filesystem::path& destination,
                                                  const std::optional<ProgressSender>& progress,
                                                  std::optional<std::uint64_t> size_limit);

std::expected<void, std::string> verify_file_sha256(const std::filesystem::path& file, std::string_view expected);

// /bin/sh waits until this process has ended (the end of a pipe only it holds), moves the
// executable to "<executable>.old", the staged file onto the executable, starts it with --show
// and removes the backup 3 s later. Detached in its own session; nothing waits for it.
std::expected<void, std::string> spawn_relauncher(std::uint32_t pid, const std::filesystem::path& executable,
                                                  const std::filesystem::path& staged);

// Start-up: deletes "<executable>.old" when present; every failure is ignored.
void remove_old_backup();

// The running executable as the system reports it.
std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace tessivar::update
