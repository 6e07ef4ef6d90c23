#pragma once
// The live child processes of this run, by process id text. Each entry holds the child handle,
// the writer of its standard input and the sending ends of the two broadcast channels of its
// output lines (standard output and standard error, 64 lines each); the reader holds its own
// sending ends and drops them when the output ends, so a channel closes once the entry is gone
// too.
//
// Locks are held only for lookups, insertions and removals, never across a wait: callers copy
// the entry's handle and let go of the registry before they write, kill or wait.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/concurrency/broadcast.h"
#include "src/processes/records.h"

namespace tessivar::processes {

inline constexpr std::size_t kOutputChannelCapacity = 64;
inline constexpr std::size_t kMaxProcesses = 20;

using LineChannel = server::Broadcast<std::string>;

enum class ProcessKind { Claude, Codex, Gemini, Generic };
inline constexpr std::array<std::string_view, 4> kKindNames = {"claude", "codex", "gemini", "generic"};
inline std::string_view kind_name(ProcessKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
// Exact match, letter case included.
std::optional<ProcessKind> kind_from_name(std::string_view name);

class ChildState;

// The running child. Kill and wait may be called from any thread; releasing the last handle while
// the child still runs kills it.
class ChildHandle {
 public:
  explicit ChildHandle(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle();
  // SIGKILL to the child alone (a child that has already ended counts as stopped).
  void kill();
  // Blocks until the child has ended and been reaped.
  void wait();
  bool exited() const;
  // Runs `fn` once the child has ended and been reaped (at once, on this thread, when it has).
  void on_exit(std::function<void()> fn);

 private:
  std::shared_ptr<ChildState> state_;
};

// The write end of the child's standard input; closed when the last reference goes.
struct StdinPipe {
  explicit StdinPipe(int f) : fd(f) {}
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;
  ~StdinPipe();
  int fd = -1;
};

struct ProcessEntry {
  std::string id;
  ProcessKind kind = ProcessKind::Generic;
  std::optional<std::string> mode;
  std::optional<std::string> plugin_id;
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;
  UtcTime spawned_at{};
  std::shared_ptr<ChildHandle> child;  // empty for entries made by tests
  // Sends to one process never interleave: a writer holds this lock for the whole write.
  std::shared_ptr<std::mutex> stdin_lock = std::make_shared<std::mutex>();
  std::shared_ptr<StdinPipe> stdin_pipe;  // empty: the child has no open standard input
  LineChannel::Sender stdout_lines = LineChannel::channel(kOutputChannelCapacity);
  LineChannel::Sender stderr_lines = LineChannel::channel(kOutputChannelCapacity);

  ActiveProcessRecord record() const;
};

struct ProcessRegistry {
  mutable std::shared_mutex mutex;
  // Orders the writes of the stored list with their snapshots, so the last write is the newest.
  mutable std::mutex persist_mutex;
  std::map<std::string, std::shared_ptr<ProcessEntry>, std::less<>> entries;

  std::shared_ptr<ProcessEntry> find(std::string_view id) const;
  std::size_t size() const;
  void insert(std::shared_ptr<ProcessEntry> entry);
  // Removes the id's entry; with `only`, only when the entry is that very one.
  std::shared_ptr<ProcessEntry> remove(std::string_view id, const ProcessEntry* only = nullptr);
};

// One record per entry, in the map's order (the caller holds at least the shared lock).
std::vector<ActiveProcessRecord> snapshot_records(const ProcessRegistry& registry);

}  // namespace tessivar::processes
