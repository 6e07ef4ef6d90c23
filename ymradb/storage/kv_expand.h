#pragma once
// Growing the KV block. The block sits right in front of the log at a fixed offset, so a larger
// block has to take over the first bytes of the log:
//  - offline (at open, no engine on the file): the whole log moves forward by the growth, from its
//    end backwards, in pieces no larger than the growth so that a piece never overwrites its own
//    source; after each synced piece the header records how much is left, so an interrupted move
//    resumes where it stopped instead of re-reading bytes it already overwrote;
//  - online (engine open): the entries the grown block will cover are copied behind the end of the
//    log (StorageEngine::expand_kv_online, see kv_expand.cpp), the boundary found by walking real
//    entries by their lengths.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/storage/file_header.h"
#include "ymradb/storage/file_io.h"
#include "ymradb/storage/hot_tail.h"

namespace ymradb::engine {
class AppendWriter;
}

namespace ymradb::engine::kv_expand {

// Largest piece the offline move reads at once, and the zeroing piece.
inline constexpr std::uint64_t kMaxMovePiece = 64ull << 20;
inline constexpr std::uint64_t kZeroPiece = 64ull << 10;

struct ExpandResult {
  std::uint64_t block_size = 0;
  std::uint8_t stage = 0;
  std::uint64_t delta = 0;
};

// Where an interrupted offline move stands, kept in the header's first pair of reserved words:
// [0] the end offset of the log being moved (0: no move under way), [1] the bytes at the start of
// that log still to move. Both are 0 outside a move, as in every file that never grew offline.
struct MoveProgress {
  std::uint64_t log_end = 0;
  std::uint64_t remaining = 0;
};
std::optional<MoveProgress> move_in_progress(const FileHeader& header);
void set_move_progress(FileHeader& header, const MoveProgress& progress);
void clear_move_progress(FileHeader& header);

// Grows the block of the closed file at `path` to `target_stage`, moving the log forward. Returns
// the new block size, the stage and how far the log moved; (current length, header stage, 0) when
// the block is already large enough. Resumes a move that a previous run left half done.
Result<ExpandResult> expand_block(FileIo& io, const std::filesystem::path& path, std::uint8_t target_stage);

// At open: when the header asks for a larger stage, closes the writer, grows the block and opens
// the writer again. True when the block grew (the index must be rebuilt). A failed growth that
// had not moved anything yet lets the open go on with the old layout; one that had is returned.
Result<bool> expand_pending_at_open(FileIo& io, const std::filesystem::path& path,
                                    std::unique_ptr<AppendWriter>& writer);

// The online expansion's boundary: from the old KV end, walk entries by their total lengths and
// registered voids by their sizes until at or past the new KV end; where neither starts, find the
// next entry that verifies whole. Never beyond `log_end`.
std::uint64_t find_relocation_end(FileHandle& file, std::uint64_t old_kv_end, std::uint64_t new_kv_end,
                                  std::uint64_t log_end, const std::vector<Void>& voids, std::size_t header_size);

}  // namespace ymradb::engine::kv_expand
