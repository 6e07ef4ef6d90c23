#pragma once
// The hot tail: index writes not yet in the pages and the free log regions, written right behind
// the end of the log. Its 18-byte head is under a CRC, and its counts decide what is read; a
// CRC-32 of head and records follows them (a tail without one, from an older writer, is taken
// when the file ends right behind its records).
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ymradb/storage/file_io.h"
#include "ymradb/storage/kv_pages.h"

namespace ymradb::engine {

inline constexpr std::uint32_t kHotTailMagic = 0x5E2A7C43;
inline constexpr std::size_t kHotTailHeader = 18;

// A free region of the log: [offset, offset + size).
struct Void {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  friend bool operator==(const Void&, const Void&) = default;
};

struct HotTail {
  std::vector<KVEntry> writes;
  std::vector<Void> voids;

  // Head, records and their CRC.
  Bytes serialize(std::size_t h) const;
  // Nothing when the head is damaged, the records are cut short, or a CRC behind them disagrees.
  static std::optional<HotTail> parse(ByteView bytes, std::size_t h);
};

// Absent when the hot tail at `offset` is missing, cut short or damaged; never an error. `end`
// receives the offset right behind it (behind its CRC, when it has one).
std::optional<HotTail> load_hot_tail(FileHandle& file, std::uint64_t offset, std::size_t h,
                                     std::uint64_t* end = nullptr);
// Writes the hot tail at `offset` and returns its end; neither syncs nor changes the file length.
Result<std::uint64_t> write_hot_tail(FileHandle& file, std::uint64_t offset, const HotTail& tail, std::size_t h);

}  // namespace ymradb::engine
