#include "ymradb/storage/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ymradb::engine {

std::unique_ptr<MappedFile> MappedFile::open(const std::filesystem::path& path, std::uint64_t reserve) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // Address space only: no memory is committed until a part of the file is mapped over it.
  void* base = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<MappedFile>(new MappedFile(fd, static_cast<std::uint8_t*>(base), reserve));
}

MappedFile::~MappedFile() {
  ::munmap(base_, reserved_);
  ::close(fd_);
}

std::optional<ByteView> MappedFile::view(std::uint64_t offset, std::uint64_t length) {
  std::uint64_t end;
  if (__builtin_add_overflow(offset, length, &end)) return std::nullopt;
  if (end > visible_.load(std::memory_order_acquire) && !grow_to(end)) return std::nullopt;
  return ByteView(base_ + offset, static_cast<std::size_t>(length));
}

bool MappedFile::grow_to(std::uint64_t end) {
  std::lock_guard lock(grow_mutex_);
  if (end <= visible_.load(std::memory_order_relaxed)) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (end > size || end > reserved_) return false;
  // Mapped ahead of the file in steps: a store grows the log by a few KiB, and each mmap takes the
  // process's address-space lock against every thread's page faults. What lies past the file's
  // end is mapped, never shown (a read there would fault).
  const std::uint64_t have = mapped_.load(std::memory_order_relaxed);
  if (size > have) {
    const std::uint64_t want = std::min(reserved_, (size + kMapStep - 1) / kMapStep * kMapStep);
    void* at = ::mmap(base_ + have, want - have, PROT_READ, MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(have));
    if (at == MAP_FAILED) return false;
    mapped_.store(want, std::memory_order_relaxed);
    maps_.fetch_add(1, std::memory_order_relaxed);
  }
  visible_.store(std::min(size, mapped_.load(std::memory_order_relaxed)), std::memory_order_release);
  return true;
}

}  // namespace ymradb::engine
