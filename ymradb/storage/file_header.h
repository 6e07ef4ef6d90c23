#pragma once
// The 256-byte file header, kept in two slots at 0 and 256; the newer valid slot is read and each
// write goes to the other one, so a torn header write leaves the previous header intact.
#include <cstdint>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/storage/file_io.h"

namespace ymradb::engine {

inline constexpr std::uint8_t kHeaderMagic[4] = {'Y', 'M', 'R', 'A'};
inline constexpr std::size_t kHeaderSlotSize = 256;
inline constexpr std::uint8_t kFormatVersion = 3;
inline constexpr std::uint16_t kHashBlake3 = 1;

// Digest length of an identifier (1..5), 0 for an unknown one.
std::size_t digest_length(std::uint16_t hash_algorithm);

struct FileHeader {
  std::uint8_t format_version = kFormatVersion;
  std::uint16_t hash_algorithm = kHashBlake3;
  std::uint64_t header_sequence = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint64_t kv_block_offset = 0;
  std::uint64_t kv_block_length = 0;
  std::uint8_t kv_format_version = 1;
  // Zero, except while an offline KV block move is under way: kv_expand keeps its progress here.
  std::uint64_t reserved1[2] = {0, 0};
  std::uint8_t reserved_byte = 1;
  Bytes root_hash;
  std::uint64_t entry_count = 0;
  std::uint8_t kv_expansion_in_progress = 0;
  std::uint64_t reserved2[2] = {0, 0};
  std::uint64_t hot_tail_offset = 0;
  std::uint8_t kv_block_stage = 0;
  std::uint8_t kv_pending_stage = 0;
  std::uint8_t export_kind = 0;
  Bytes patch_base_hash;
  Bytes patch_target_hash;

  // A new header: created_at = updated_at = now_ms, zero digests, KV fields 0.
  static FileHeader make_new(std::uint16_t hash_algorithm, std::int64_t now_ms);
  std::size_t digest_len() const { return digest_length(hash_algorithm); }

  // 256 bytes, CRC included; digests padded or cut to H.
  Bytes serialize() const;
  // One slot: magic, version, CRC, algorithm, in that order.
  static Result<FileHeader> parse(ByteView slot);
  // Both slots; returns the chosen header and its slot number.
  static Result<std::pair<FileHeader, std::uint8_t>> read_from(FileHandle& file);
  // Increments header_sequence (kept even on failure), syncs, writes the other slot, syncs.
  static Result<void> write_to(FileHandle& file, FileHeader& header, std::uint8_t current_slot);
  // First write into a new file: slot 1 zeroed, header_sequence 1 into slot 0, sync.
  static Result<void> write_initial(FileHandle& file, FileHeader& header);

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

}  // namespace ymradb::engine
