#include "ymradb/storage/file_header.h"

#include <algorithm>
#include <cstring>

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

// A field's place: `at` bytes into the slot, behind `digests` digests of H bytes each.
struct At {
  std::size_t at;
  std::size_t digests = 0;
  std::size_t in(std::size_t h) const { return at + digests * h; }
};

// Written 1 for any set value and read as 1 for any nonzero byte.
struct Flag {};

constexpr At kVersionAt{4};
constexpr At kHashAlgorithmAt{5};
constexpr std::size_t kCrcAt = 252;
// Three digests and everything around them must end before the CRC.
constexpr std::size_t kFixedBytes = 101;

// Every field behind the magic with its place: serialise and parse both walk this one list.
template <class Header, class Field>
void for_each_field(Header& h, Field&& f) {
  f(kVersionAt, h.format_version);
  f(kHashAlgorithmAt, h.hash_algorithm);
  f(At{7}, h.header_sequence);
  f(At{15}, h.created_at);
  f(At{23}, h.updated_at);
  f(At{31}, h.kv_block_offset);
  f(At{39}, h.kv_block_length);
  f(At{47}, h.kv_format_version);
  f(At{48}, h.reserved1[0]);
  f(At{56}, h.reserved1[1]);
  f(At{64}, h.reserved_byte);
  f(At{65}, h.root_hash);
  f(At{65, 1}, h.entry_count);
  f(At{73, 1}, h.kv_expansion_in_progress, Flag{});
  f(At{74, 1}, h.reserved2[0]);
  f(At{82, 1}, h.reserved2[1]);
  f(At{90, 1}, h.hot_tail_offset);
  f(At{98, 1}, h.kv_block_stage);
  f(At{99, 1}, h.kv_pending_stage);
  f(At{100, 1}, h.export_kind);
  f(At{101, 1}, h.patch_base_hash);
  f(At{101, 2}, h.patch_target_hash);
}

// Digests are padded with zeros or cut to H.
struct FieldWriter {
  std::uint8_t* p;
  std::size_t h;
  void operator()(At a, std::uint8_t v) const { p[a.in(h)] = v; }
  void operator()(At a, std::uint8_t v, Flag) const { p[a.in(h)] = v ? 1 : 0; }
  void operator()(At a, std::uint16_t v) const { put_u16(p + a.in(h), v); }
  void operator()(At a, std::uint64_t v) const { put_u64(p + a.in(h), v); }
  void operator()(At a, std::int64_t v) const { put_u64(p + a.in(h), static_cast<std::uint64_t>(v)); }
  void operator()(At a, const Bytes& d) const { std::memcpy(p + a.in(h), d.data(), std::min(h, d.size())); }
};

struct FieldReader {
  const std::uint8_t* p;
  std::size_t h;
  void operator()(At a, std::uint8_t& v) const { v = p[a.in(h)]; }
  void operator()(At a, std::uint8_t& v, Flag) const { v = p[a.in(h)] != 0 ? 1 : 0; }
  void operator()(At a, std::uint16_t& v) const { v = get_u16(p + a.in(h)); }
  void operator()(At a, std::uint64_t& v) const { v = get_u64(p + a.in(h)); }
  void operator()(At a, std::int64_t& v) const { v = static_cast<std::int64_t>(get_u64(p + a.in(h))); }
  void operator()(At a, Bytes& d) const { d.assign(p + a.in(h), p + a.in(h) + this->h); }
};

}  // namespace

Bytes FileHeader::serialize() const {
  Bytes b(kHeaderSlotSize, 0);
  std::uint8_t* p = b.data();
  // A 64-byte digest does not fit three times in a slot; such headers are written with H = 32 cut
  // digests rather than overrunning the slot (no file of this system uses one).
  std::size_t h = digest_length(hash_algorithm);
  if (h == 0 || kFixedBytes + 3 * h > kCrcAt) h = 32;
  std::memcpy(p, kHeaderMagic, 4);
  for_each_field(*this, FieldWriter{p, h});
  put_u32(p + kCrcAt, util::crc32(ByteView(p, kCrcAt)));
  return b;
}

Result<FileHeader> FileHeader::parse(ByteView slot) {
  if (slot.size() < kHeaderSlotSize) return fail(EngineError::unexpected_eof());
  const std::uint8_t* p = slot.data();
  if (std::memcmp(p, kHeaderMagic, 4) != 0) return fail(EngineError::invalid_magic());
  if (p[kVersionAt.at] != kFormatVersion) return fail(EngineError::invalid_entry_version(p[kVersionAt.at]));
  const std::uint32_t stored = get_u32(p + kCrcAt);
  const std::uint32_t computed = util::crc32(ByteView(p, kCrcAt));
  if (stored != computed) {
    return fail(EngineError::corrupt_entry(
        0, fmt::format("file header CRC mismatch (stored {:08x}, computed {:08x})", stored, computed)));
  }
  const std::uint16_t algorithm = get_u16(p + kHashAlgorithmAt.at);
  const std::size_t len = digest_length(algorithm);
  if (len == 0) return fail(EngineError::invalid_hash_algorithm(algorithm));
  // Three 64-byte digests cannot be laid out in a slot: refuse such a header instead of reading
  // past the slot.
  if (kFixedBytes + 3 * len > kCrcAt) return fail(EngineError::invalid_hash_algorithm(algorithm));
  FileHeader h;
  for_each_field(h, FieldReader{p, len});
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
