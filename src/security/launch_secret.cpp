#include "src/security/launch_secret.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include "ymradb/util/folder_sync.h"

namespace tessivar::security::launch_secret {

std::string to_hex(const Secret& secret) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(secret.size() * 2);
  for (auto b : secret) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::expected<std::filesystem::path, std::string> write_file(const std::filesystem::path& data_dir,
                                                             const Secret& secret) {
  auto path = data_dir / kFileName;
  auto tmp = data_dir / (std::string(kFileName) + ".tmp");
  auto fail = [&](const char* what) {
    return std::unexpected(std::string("failed to write launch secret ") + path.string() + ": " + what + ": " +
                           std::strerror(errno));
  };
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open");
  // The mode given to open() is narrowed by the umask, never widened; make it exact.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return fail("chmod");
  }
  std::string text = to_hex(secret) + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail("sync");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  // The rename lasts through a power cut only once the folder is synced.
  if (auto e = ymradb::util::sync_folder(data_dir)) {
    errno = e.value();
    return fail("sync folder");
  }
  return path;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / kFileName);
  if (!in) return std::unexpected("cannot read " + (data_dir / kFileName).string());
  std::string text;
  in >> text;
  return text;
}

bool matches(std::optional<std::string_view> presented, const Secret& secret) {
  if (!presented) return false;
  std::string expected = to_hex(secret);
  if (presented->size() != expected.size()) return false;
  return CRYPTO_memcmp(presented->data(), expected.data(), expected.size()) == 0;
}

}  // namespace tessivar::security::launch_secret
