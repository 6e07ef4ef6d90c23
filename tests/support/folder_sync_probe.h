#pragma once
// Which folders the code under test syncs. This fsync stands in for the C library's in a test
// binary that includes this header (the program's static libraries bind to it at link time; weak,
// so that several files of one binary may include it): it notes each folder synced, then syncs
// as the system call does.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tessivar::testing {

struct FolderSyncs {
  std::mutex mu;
  std::vector<std::filesystem::path> folders;
};

inline FolderSyncs& folder_syncs() {
  static FolderSyncs s;
  return s;
}

// How often `dir` was synced since the last call to forget_folder_syncs().
inline int times_synced(const std::filesystem::path& dir) {
  const auto want = std::filesystem::weakly_canonical(dir);
  auto& s = folder_syncs();
  std::lock_guard lk(s.mu);
  int n = 0;
  for (const auto& f : s.folders) n += f == want;
  return n;
}

inline void forget_folder_syncs() {
  auto& s = folder_syncs();
  std::lock_guard lk(s.mu);
  s.folders.clear();
}

}  // namespace tessivar::testing

extern "C" __attribute__((weak)) int fsync(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0) {
      auto& s = tessivar::testing::folder_syncs();
      std::lock_guard lk(s.mu);
      s.folders.emplace_back(std::string(target, static_cast<std::size_t>(len)));
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
