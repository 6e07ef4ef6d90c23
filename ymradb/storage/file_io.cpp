/*
 * Does positioned reads, writes, syncs and locks on POSIX descriptors, and can wrap the same
 * interface to inject failures. PosixFileIo::open turns an open mode into a descriptor that a
 * PosixHandle owns until it is destroyed. Reads and writes carry their own offset, so callers
 * share no file position. Failures come back as a Result built from errno, and a write counts as
 * durable only after a later sync succeeds. FaultyFileIo forwards to an inner FileIo and wraps the
 * handles and mappings it gets back, and all of them count into one shared State.
 */
#include "ymradb/storage/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "ymradb/storage/mapped_file.h"
#include "ymradb/util/folder_sync.h"

namespace ymradb::engine {

// Loops because read_at may return fewer bytes than asked: for 100 bytes, a first read of 60 is
// followed by one for 40 at offset + 60. An empty buffer succeeds without a read. On failure the
// front of the buffer may already be filled.
Result<void> FileHandle::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = read_at(offset + done, buf.subspan(done));
    if (!n) return fail(std::move(n.error()));
    // Zero bytes for a non-empty request means end of file; without this check the loop would
    // never finish.
    if (*n == 0) return fail(EngineError::unexpected_eof());
    done += *n;
  }
  return {};
}

// The plain fallback writes the parts back to back, one call each. It is not atomic: if a later
// part fails, the earlier ones stay in the file.
Result<void> FileHandle::write_all_at_v(std::uint64_t offset, std::span<const ByteView> parts) {
  for (const ByteView& p : parts) {
    if (auto r = write_all_at(offset, p); !r) return r;
    offset += p.size();
  }
  return {};
}

namespace {

class PosixHandle final : public FileHandle {
 public:
  explicit PosixHandle(int fd) : fd_(fd) {}
  ~PosixHandle() override { ::close(fd_); }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return fail(EngineError::from_errno(errno));
    }
  }

  // Continues after short writes until all data is out. An error midway leaves the bytes before
  // offset + done written, so a failed write does not mean an unchanged file.
  Result<void> write_all_at(std::uint64_t offset, ByteView data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(EngineError::from_errno(errno));
      }
      // No progress without an error would otherwise repeat the same call forever.
      if (n == 0) return fail(EngineError::io_error(IoErrorKind::WriteZero, "failed to write whole buffer"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Gathers the parts into as few pwritev calls as the kernel's IOV_MAX limit allows. Each pass
  // refills `iov` from `parts`, writes it, then removes what was written.
  Result<void> write_all_at_v(std::uint64_t offset, std::span<const ByteView> parts) override {
    std::vector<iovec> iov;
    iov.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
    std::size_t next = 0;  // the first part not yet in `iov`
    // The second condition keeps the loop going when every part has been queued but a short write
    // left some bytes behind.
    while (next < parts.size() || !iov.empty()) {
      while (next < parts.size() && iov.size() < IOV_MAX) {
        const ByteView& p = parts[next++];
        // Empty parts are left out: a batch of nothing else would write 0 bytes and be mistaken
        // for a stalled write. The const_cast is needed because iovec has no const form; pwritev
        // only reads the memory.
        if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
      }
      if (iov.empty()) break;
      ssize_t n = ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(EngineError::from_errno(errno));
      }
      if (n == 0) return fail(EngineError::io_error(IoErrorKind::WriteZero, "failed to write whole buffer"));
      // Example: parts of 10 and 20 bytes with 14 written. The offset grows by 14, the first part
      // is dropped, leaving 4, and the second then starts 4 bytes in with 16 to go.
      offset += static_cast<std::uint64_t>(n);
      // Drop what went out; a part written in half stays at the front, advanced.
      auto left = static_cast<std::size_t>(n);
      std::size_t k = 0;
      while (k < iov.size() && left >= iov[k].iov_len) left -= iov[k++].iov_len;
      iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(k));
      if (left > 0) {
        iov.front().iov_base = static_cast<std::uint8_t*>(iov.front().iov_base) + left;
        iov.front().iov_len -= left;
      }
    }
    return {};
  }

  Result<void> sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return fail(EngineError::from_errno(errno));
    }
    return {};
  }

  // fdatasync may skip metadata such as timestamps, but still flushes what is needed to read the
  // data back, a changed file size included.
  Result<void> sync_data() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return fail(EngineError::from_errno(errno));
    }
    return {};
  }

  // Starts writing dirty pages without waiting for them, and gives no durability: a sync is still
  // required.
  void start_writeback(std::uint64_t offset, std::uint64_t length) override {
    // A failure here is the sync's to report.
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  }

  Result<std::uint64_t> length() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(EngineError::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<void> set_length(std::uint64_t len) override {
    while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
      if (errno != EINTR) return fail(EngineError::from_errno(errno));
    }
    return {};
  }

  Result<void> try_lock_exclusive() override {
    // An open-file-description lock: it conflicts with other descriptors of this process too, so a
    // second open in the same process is refused like one from another process. A descriptor open
    // for reading only cannot hold a write lock; its read lock still conflicts with every write lock.
    const int access = ::fcntl(fd_, F_GETFL);
    if (access < 0) return fail(EngineError::from_errno(errno));
    struct flock fl {};
    fl.l_type = (access & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Start 0 with length 0 covers the whole file, including bytes appended later. F_OFD_SETLK
    // does not wait, so a conflict returns an error at once.
    fl.l_start = 0;
    fl.l_len = 0;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) return fail(EngineError::from_errno(errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

// Syncing a file does not guarantee that its directory entry is on disk, so a newly created or
// renamed file needs its folder synced too.
Result<void> FileIo::sync_folder(const std::filesystem::path& dir) {
  if (auto e = util::sync_folder(dir)) return fail(EngineError::from_errno(e.value()));
  return {};
}

Result<std::unique_ptr<FileHandle>> PosixFileIo::open(const std::filesystem::path& path, OpenMode mode) {
  // Close-on-exec keeps the descriptor out of programs started later; an inherited copy would also
  // keep the lock held.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    // O_EXCL makes the open fail if the path already exists, even as a symlink.
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    // An existing file is opened with its content kept, but a symlink as the last path component
    // is refused.
    case OpenMode::CreateOrOpen: flags |= O_RDWR | O_CREAT | O_NOFOLLOW; break;
  }
  int fd;
  do {
    // Owner only from the first byte: the files hold whatever is stored, credentials included.
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(EngineError::from_errno(errno));
  return std::unique_ptr<FileHandle>(std::make_unique<PosixHandle>(fd));
}

Result<std::unique_ptr<FileMapping>> PosixFileIo::map(const std::filesystem::path& path) {
  // Without a mapping every read goes through a handle: slower, never wrong.
  return std::unique_ptr<FileMapping>(MappedFile::open(path));
}

std::shared_ptr<FileIo> posix_file_io() {
  static auto io = std::make_shared<PosixFileIo>();
  return io;
}

// --- Fault injection --------------------------------------------------------------------------

bool FaultyFileIo::Counter::hit() {
  // Calls are counted even while no fault is set. With nth = 3, calls 1 and 2 pass and call 3
  // fails; call 4 fails only if sticky.
  const std::uint64_t n = ++count;
  const std::uint64_t target = nth.load();
  if (target == 0) return false;
  return n == target || (sticky.load() && n > target);
}

// Holds the State by shared_ptr, so the counters outlive the FaultyFileIo if a handle does. A
// fault is decided before the inner call, so an injected write failure leaves the file untouched.
class FaultyFileIo::Handle final : public FileHandle {
 public:
  Handle(std::unique_ptr<FileHandle> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  // read_exact_at comes through here for each piece, so one exact read can count several times.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (state_->read.hit()) return fail(injected());
    return inner_->read_at(offset, buf);
  }
  Result<void> write_all_at(std::uint64_t offset, ByteView data) override {
    if (state_->write.hit()) return fail(injected());
    return inner_->write_all_at(offset, data);
  }
  Result<void> write_all_at_v(std::uint64_t offset, std::span<const ByteView> parts) override {
    // Counts as one write however many parts it has.
    if (state_->write.hit()) return fail(injected());
    return inner_->write_all_at_v(offset, parts);
  }
  Result<void> sync() override {
    if (state_->sync.hit()) return fail(injected());
    return inner_->sync();
  }
  Result<void> sync_data() override {
    // Shares its counter with sync(), so the nth sync may be of either kind.
    if (state_->sync.hit()) return fail(injected());
    return inner_->sync_data();
  }
  void start_writeback(std::uint64_t offset, std::uint64_t length) override { inner_->start_writeback(offset, length); }
  Result<std::uint64_t> length() override { return inner_->length(); }
  Result<void> set_length(std::uint64_t len) override { return inner_->set_length(len); }
  Result<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

 private:
  static EngineError injected() { return EngineError::io_error(IoErrorKind::Other, "injected fault", 5); }
  std::unique_ptr<FileHandle> inner_;
  std::shared_ptr<State> state_;
};

class FaultyFileIo::Mapping final : public FileMapping {
 public:
  Mapping(std::unique_ptr<FileMapping> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  Result<std::optional<ByteView>> bytes(std::uint64_t offset, std::uint64_t length) override {
    // Mapped reads use the same counter as handle reads.
    if (state_->read.hit()) return fail(EngineError::io_error(IoErrorKind::Other, "injected fault", 5));
    return inner_->bytes(offset, length);
  }

 private:
  std::unique_ptr<FileMapping> inner_;
  std::shared_ptr<State> state_;
};

FaultyFileIo::FaultyFileIo(std::shared_ptr<FileIo> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

void FaultyFileIo::reset() {
  set(state_->read, 0, false);
  set(state_->write, 0, false);
  set(state_->sync, 0, false);
  set(state_->open, 0, false);
  set(state_->map, 0, false);
}

Result<std::unique_ptr<FileHandle>> FaultyFileIo::open(const std::filesystem::path& path, OpenMode mode) {
  // Failing before the inner open means an injected fault creates no file.
  if (state_->open.hit()) return fail(EngineError::io_error(IoErrorKind::Other, "injected fault", 5));
  auto h = inner_->open(path, mode);
  if (!h) return h;
  return std::unique_ptr<FileHandle>(std::make_unique<Handle>(std::move(*h), state_));
}

Result<std::unique_ptr<FileMapping>> FaultyFileIo::map(const std::filesystem::path& path) {
  if (state_->map.hit()) return fail(EngineError::io_error(IoErrorKind::Other, "injected fault", 5));
  auto m = inner_->map(path);
  // An error or a null mapping is passed on unwrapped, so the caller still sees that there is no
  // mapping.
  if (!m || !*m) return m;
  return std::unique_ptr<FileMapping>(std::make_unique<Mapping>(std::move(*m), state_));
}

}  // namespace ymradb::engine
