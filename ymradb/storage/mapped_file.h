#pragma once
// A read-only shared mapping of the data file, for reading log entries without a system call.
// The address range is reserved once and the mapping grows inside it as the file does, in steps
// ahead of it, so a view handed out stays valid while the mapping grows. It never shows bytes
// past the file's length as last seen; a caller reads only bytes that stay inside the file while it reads them
// (the engine's log layout lock keeps the log's end in place, and the file is only ever cut behind
// the log's end).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/file_io.h"

namespace ymradb::engine {

class MappedFile final : public FileMapping {
 public:
  // Nothing when the file cannot be opened or the range cannot be reserved (callers read through
  // the file instead).
  static std::unique_ptr<MappedFile> open(const std::filesystem::path& path, std::uint64_t reserve = kDefaultReserve);
  ~MappedFile() override;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The bytes [offset, offset + length), mapping more of the file first when it has grown; nothing
  // when they lie past the file's end or the reserved range.
  std::optional<ByteView> view(std::uint64_t offset, std::uint64_t length);
  Result<std::optional<ByteView>> bytes(std::uint64_t offset, std::uint64_t length) override {
    return view(offset, length);
  }

  // 64 GiB of address space; a larger file is read through the file beyond it.
  static constexpr std::uint64_t kDefaultReserve = std::uint64_t{64} << 30;
  // The mapping grows by whole steps of this many bytes (a multiple of any page size).
  static constexpr std::uint64_t kMapStep = std::uint64_t{4} << 20;
  // Test aid: the times the mapping grew.
  std::uint64_t maps() const { return maps_.load(std::memory_order_relaxed); }

 private:
  MappedFile(int fd, std::uint8_t* base, std::uint64_t reserved) : fd_(fd), base_(base), reserved_(reserved) {}
  bool grow_to(std::uint64_t end);

  int fd_;
  std::uint8_t* base_;
  std::uint64_t reserved_;
  std::atomic<std::uint64_t> mapped_{0};  // bytes mapped from the start, a multiple of the page size
  std::atomic<std::uint64_t> visible_{0};  // bytes of the file readers may see (its length when mapped)
  std::atomic<std::uint64_t> maps_{0};
  std::mutex grow_mutex_;
};

}  // namespace ymradb::engine
