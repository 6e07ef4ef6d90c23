#pragma once
// Read-only view of a zip archive held in memory (libzip). Inflated sizes are capped per entry
// and per archive, so a small archive cannot expand into gigabytes of memory.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ymradb::parsers {

struct ZipError {
  enum class Kind { NotFound, Unreadable, TooLarge } kind;
  std::string message;
};

class ZipArchive {
 public:
  static constexpr std::uint64_t kMaxEntryBytes = 64ull << 20;
  static constexpr std::uint64_t kMaxTotalBytes = 128ull << 20;

  // Fails with libzip's description of the problem.
  static std::expected<ZipArchive, std::string> open(std::string_view bytes);
  bool contains(std::string_view name) const;
  // The entry's whole content, inflated (bytes, not checked as text).
  std::expected<std::string, ZipError> read(std::string_view name);

 private:
  struct Handle;
  explicit ZipArchive(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  std::shared_ptr<Handle> h_;
  std::uint64_t inflated_ = 0;
};

}  // namespace ymradb::parsers
