/*
 * Opens a folder read-only and runs fsync on its descriptor, retrying calls that a signal
 * interrupts.
 */
#include "ymradb/util/folder_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ymradb::util {

std::error_code sync_folder(const std::filesystem::path& dir) {
  const std::filesystem::path at = dir.empty() ? std::filesystem::path(".") : dir;
  int fd;
  do {
    fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {errno, std::system_category()};
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // errno is saved before close, which may overwrite it.
    if (errno != EINVAL) err = errno;
    break;
  }
  ::close(fd);
  return err == 0 ? std::error_code() : std::error_code(err, std::system_category());
}

// A bare name such as "a.db" has an empty parent, which sync_folder takes as ".".
std::error_code sync_folder_of(const std::filesystem::path& file) { return sync_folder(file.parent_path()); }

}  // namespace ymradb::util
