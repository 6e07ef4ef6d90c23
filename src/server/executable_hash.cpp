/*
 * Computes the SHA-256 of a file in pieces of 64 KiB, so memory use does not grow with the file,
 * and applies it to the running program, found through Linux's /proc/self/exe.
 */
#include "src/server/executable_hash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "src/security/sig.h"

namespace tessivar::server {

std::expected<std::string, std::string> hash_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  security::sig::Sha256 hasher;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A short last read sets the fail state but its bytes still count: 70,000 bytes are hashed as
    // 65,536 and then 4,464.
    if (in.gcount() > 0) hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  // The loop also ends on a read fault; only end of file shows that the whole file went in.
  if (!in.eof()) return std::unexpected(std::string("read error"));
  return hasher.hex();
}

std::optional<std::string> hash_current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto hash = hash_file(path);
  if (!hash) {
    std::fprintf(stderr, "tessivar: WARNING: failed to hash current executable %s: %s\n", path.c_str(),
                 hash.error().c_str());
    return std::nullopt;
  }
  return *hash;
}

}  // namespace tessivar::server
