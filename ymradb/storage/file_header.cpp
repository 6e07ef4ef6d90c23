#include "ymradb/storage/file_header.h"

#include <fmt/format.h>

#include "ymradb/util/hash.h"

namespace ymradb::engine {

std::size_t digest_length(std::uint16_t hash_algorithm) {
  switch (hash_algorithm) {
    case 1:
    case 2:
    case 4: return 32;
    case 3:
    case 5: return 64;
    default: return 0;
  }
}

FileHeader FileHeader::make_new(std::uint16_t hash_algorithm, std::int64_t now_ms) {
  FileHeader h;
  h.hash_algorithm = hash_algorithm;
  h.created_at = now_ms;
  h.updated_at = now_ms;
  const std::size_t len = digest_length(hash_algorithm);
  h.root_hash.assign(len, 0);
  h.patch_base_hash.assign(len, 0);
  h.patch_target_hash.assign(len, 0);
  return h;
}

namespace {
void put_digest(std::uint8_t* p, const Bytes& d, std::size_t len) {
  const std::size_t n = std::min(len, d.size());
  std::memcpy(p, d.data(), n);  // the rest stays zero
}
}  // namespace

Bytes FileHeader::serialize() const {
  Bytes b(kHeaderSlotSize, 0);
  std::uint8_t* p = b.data();
  // A 64-byte digest does not fit three times in a slot; such headers are written with H = 32 cut
  // digests rather than overrunning the slot (no file of this system uses one).
  std::size_t h = digest_length(hash_algorithm);
  if (h == 0 || 101 + 3 * h > 252) h = 32;
  std::memcpy(p, kHeaderMagic, 4);
  p[4] = format_version;
  put_u16(p + 5, hash_algorithm);
  put_u64(p + 7, header_sequence);
  put_u64(p + 15, static_cast<std::uint64_t>(created_at));
  put_u64(p + 23, static_cast<std::uint64_t>(updated_at));
  put_u64(p + 31, kv_block_offset);
  put_u64(p + 39, kv_block_length);
  p[47] = kv_format_version;
  put_u64(p + 48, reserved1[0]);
  put_u64(p + 56, reserved1[1]);
  p[64] = reserved_byte;
  put_digest(p + 65, root_hash, h);
  put_u64(p + 65 + h, entry_count);
  p[73 + h] = kv_expansion_in_progress ? 1 : 0;
  put_u64(p + 74 + h, reserved2[0]);
  put_u64(p + 82 + h, reserved2[1]);
  put_u64(p + 90 + h, hot_tail_offset);
  p[98 + h] = kv_block_stage;
  p[99 + h] = kv_pending_stage;
  p[100 + h] = export_kind;
  put_digest(p + 101 + h, patch_base_hash, h);
  put_digest(p + 101 + 2 * h, patch_target_hash, h);
  put_u32(p + 252, util::crc32(ByteView(p, 252)));
  return b;
}

Result<FileHeader> FileHeader::parse(ByteView slot) {
  if (slot.size() < kHeaderSlotSize) return fail(EngineError::unexpected_eof());
  const std::uint8_t* p = slot.data();
  if (std::memcmp(p, kHeaderMagic, 4) != 0) return fail(EngineError::invalid_magic());
  if (p[4] != kFormatVersion) return fail(EngineError::invalid_entry_version(p[4]));
  const std::uint32_t stored = get_u32(p + 252);
  const std::uint32_t computed = util::crc32(ByteView(p, 252));
  if (stored != computed) {
    return fail(EngineError::corrupt_entry(
        0, fmt::format("file header CRC mismatch (stored {:08x}, computed {:08x})", stored, computed)));
  }
  FileHeader h;
  h.hash_algorithm = get_u16(p + 5);
  const std::size_t len = digest_length(h.hash_algorithm);
  if (len == 0) return fail(EngineError::invalid_hash_algorithm(h.hash_algorithm));
  // Three 64-byte digests cannot be laid out in a slot: refuse such a header instead of reading
  // past the slot.
  if (101 + 3 * len > 252) return fail(EngineError::invalid_hash_algorithm(h.hash_algorithm));
  h.format_version = p[4];
  h.header_sequence = get_u64(p + 7);
  h.created_at = static_cast<std::int64_t>(get_u64(p + 15));
  h.updated_at = static_cast<std::int64_t>(get_u64(p + 23));
  h.kv_block_offset = get_u64(p + 31);
  h.kv_block_length = get_u64(p + 39);
  h.kv_format_version = p[47];
  h.reserved1[0] = get_u64(p + 48);
  h.reserved1[1] = get_u64(p + 56);
  h.reserved_byte = p[64];
  h.root_hash.assign(p + 65, p + 65 + len);
  h.entry_count = get_u64(p + 65 + len);
  h.kv_expansion_in_progress = p[73 + len] != 0 ? 1 : 0;
  h.reserved2[0] = get_u64(p + 74 + len);
  h.reserved2[1] = get_u64(p + 82 + len);
  h.hot_tail_offset = get_u64(p + 90 + len);
  h.kv_block_stage = p[98 + len];
  h.kv_pending_stage = p[99 + len];
  h.export_kind = p[100 + len];
  h.patch_base_hash.assign(p + 101 + len, p + 101 + 2 * len);
  h.patch_target_hash.assign(p + 101 + 2 * len, p + 101 + 3 * len);
  return h;
}

Result<std::pair<FileHeader, std::uint8_t>> FileHeader::read_from(FileHandle& file) {
  Bytes s0(kHeaderSlotSize), s1(kHeaderSlotSize);
  if (auto r = file.read_exact_at(0, s0); !r) return fail(std::move(r.error()));
  if (auto r = file.read_exact_at(kHeaderSlotSize, s1); !r) return fail(std::move(r.error()));
  auto h0 = parse(s0);
  auto h1 = parse(s1);
  if (!h0 && !h1) return fail(std::move(h0.error()));
  if (!h1) return std::pair{std::move(*h0), std::uint8_t{0}};
  if (!h0) return std::pair{std::move(*h1), std::uint8_t{1}};
  if (h1->header_sequence > h0->header_sequence) return std::pair{std::move(*h1), std::uint8_t{1}};
  return std::pair{std::move(*h0), std::uint8_t{0}};
}

Result<void> FileHeader::write_to(FileHandle& file, FileHeader& header, std::uint8_t current_slot) {
  header.header_sequence += 1;
  const Bytes image = header.serialize();
  // Everything the new header points at must be durable before it.
  if (auto r = file.sync(); !r) return r;
  const std::uint64_t at = current_slot == 0 ? kHeaderSlotSize : 0;
  if (auto r = file.write_all_at(at, image); !r) return r;
  return file.sync();
}

Result<void> FileHeader::write_initial(FileHandle& file, FileHeader& header) {
  const Bytes zeros(kHeaderSlotSize, 0);
  if (auto r = file.write_all_at(kHeaderSlotSize, zeros); !r) return r;
  header.header_sequence = 1;
  if (auto r = file.write_all_at(0, header.serialize()); !r) return r;
  return file.sync();
}

}  // namespace ymradb::engine
