/*
 * Encodes and decodes the file tree's records as packed little-endian bytes, with lengths in front
 * of texts and no length in front of hashes. Readers therefore depend on the caller's hash_len and
 * on fields being taken in exactly the order they were written. They check the size before each
 * read and return an error on short input, while writers refuse a field whose length does not fit
 * its prefix. Directory listings are child entries laid end to end, without a count or separators.
 */
#include "ymradb/tree/tree_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ymradb/util/clock.h"

namespace ymradb::engine {
namespace {

using binary_utils::read_bytes;
using binary_utils::read_string;
using binary_utils::read_u16_le;
using binary_utils::read_u32_le;
using binary_utils::read_u64_le;

// The length is cut to 16 bits without a check, so the caller must have refused texts over 65535
// bytes; 65536 would be stored as 0.
void append_text(Bytes& out, const std::string& s) {
  append_u16(out, static_cast<std::uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Zero length stands for no text. An empty content type and a missing one are stored alike, and
// both come back as nullopt.
Result<std::optional<std::string>> read_optional_text(ByteView data, std::size_t& pos) {
  auto len = read_u16_le(data, pos);
  if (!len) return fail(len.error());
  if (*len == 0) return std::optional<std::string>();
  auto s = read_string(data, pos, *len);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

FileRecord FileRecord::make(std::string path, std::optional<std::string> content_type, std::uint64_t total_size,
                            std::vector<Bytes> chunk_hashes) {
  // Read once, so that a new record has two equal times.
  std::int64_t now = util::system_clock()->now_ms();
  return FileRecord{std::move(path), std::move(content_type), total_size, now, now, {}, std::move(chunk_hashes)};
}

Result<Bytes> FileRecord::serialize(std::size_t hash_len) const {
  // The limits are checked before anything is written, because the casts below would shorten a
  // larger length silently.
  if (path.size() > 0xFFFF)
    return fail(EngineError::invalid_input(fmt::format("Path too long: {} bytes exceeds u16 max (65535)", path.size())));
  std::size_t ct_len = content_type ? content_type->size() : 0;
  if (ct_len > 0xFFFF)
    return fail(EngineError::invalid_input(fmt::format("Content type too long: {} bytes exceeds u16 max (65535)", ct_len)));
  if (metadata.size() > 0xFFFFFFFFull)
    return fail(EngineError::invalid_input(fmt::format("Metadata too large: {} bytes exceeds u32 max", metadata.size())));
  if (chunk_hashes.size() > 0xFFFFFFFFull)
    return fail(EngineError::invalid_input(fmt::format("Too many chunk hashes: {} exceeds u32 max", chunk_hashes.size())));
  Bytes out;
  // 36 is two text lengths of 2 bytes, three 8-byte numbers and two 4-byte counts.
  out.reserve(36 + path.size() + ct_len + metadata.size() + chunk_hashes.size() * hash_len);
  append_text(out, path);
  append_text(out, content_type ? *content_type : std::string());
  append_u64(out, total_size);
  append_u64(out, static_cast<std::uint64_t>(created_at));
  append_u64(out, static_cast<std::uint64_t>(updated_at));
  append_u32(out, static_cast<std::uint32_t>(metadata.size()));
  append_bytes(out, metadata);
  append_u32(out, static_cast<std::uint32_t>(chunk_hashes.size()));
  // Hashes go out with the length they have; hash_len only sizes the reservation. Each must be
  // hash_len bytes long or deserialize will split them wrongly.
  for (const auto& h : chunk_hashes) append_bytes(out, h);
  return out;
}

Result<FileRecord> FileRecord::deserialize(ByteView data, std::size_t hash_len, std::uint8_t entry_version) {
  if (entry_version != 0) return fail(EngineError::invalid_entry_version(entry_version));
  if (data.size() < 2) return fail(EngineError::unexpected_eof());
  std::size_t pos = 0;
  FileRecord r;
  auto plen = read_u16_le(data, pos);
  if (!plen) return fail(plen.error());
  auto path = read_string(data, pos, *plen);
  if (!path) return fail(path.error());
  r.path = std::move(*path);
  auto ct = read_optional_text(data, pos);
  if (!ct) return fail(ct.error());
  r.content_type = std::move(*ct);
  auto size = read_u64_le(data, pos);
  if (!size) return fail(size.error());
  r.total_size = *size;
  auto created = read_u64_le(data, pos);
  if (!created) return fail(created.error());
  // Times are stored as the bits of a 64-bit unsigned number, and the cast back restores negative
  // ones.
  r.created_at = static_cast<std::int64_t>(*created);
  auto updated = read_u64_le(data, pos);
  if (!updated) return fail(updated.error());
  r.updated_at = static_cast<std::int64_t>(*updated);
  auto mlen = read_u32_le(data, pos);
  if (!mlen) return fail(mlen.error());
  auto meta = read_bytes(data, pos, *mlen);
  if (!meta) return fail(meta.error());
  r.metadata = std::move(*meta);
  auto count = read_u32_le(data, pos);
  if (!count) return fail(count.error());
  // Checked before reserve, so that a damaged count cannot request a huge allocation. The product
  // is taken in 64 bits: a count of 1000 with 32-byte hashes needs 32000 bytes left.
  if (static_cast<std::uint64_t>(*count) * hash_len > data.size() - pos) return fail(EngineError::unexpected_eof());
  r.chunk_hashes.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto h = read_bytes(data, pos, hash_len);
    if (!h) return fail(h.error());
    r.chunk_hashes.push_back(std::move(*h));
  }
  return r;
}

std::size_t ChildEntry::encoded_size() const {
  // Must agree with what serialize_into writes, which fills exactly this much space. 24 is the
  // size and two times, each 2 a text length, and 16 is listed_at with reserved. A 32-byte hash,
  // the name a.txt and no content type give 82 bytes.
  return 1 + hash.size() + 24 + 2 + name.size() + 2 + (content_type ? content_type->size() : 0) + 16;
}

Result<void> ChildEntry::serialize_into(Bytes& out) const {
  // Both length checks come before out grows, so a refused entry leaves out as it was.
  if (name.size() > 0xFFFF)
    return fail(EngineError::invalid_input(fmt::format("Name too long: {} bytes exceeds u16 max (65535)", name.size())));
  std::size_t ct_len = content_type ? content_type->size() : 0;
  if (ct_len > 0xFFFF)
    return fail(EngineError::invalid_input(fmt::format("Content type too long: {} bytes exceeds u16 max (65535)", ct_len)));
  // Written in place: listings are encoded on every store, byte-wise appends cost more than the hash.
  const std::size_t at = out.size();
  // The only resize; p points into this buffer, and growing it again could leave p dangling.
  out.resize(at + encoded_size());
  std::uint8_t* p = out.data() + at;
  auto put_bytes = [&p](const void* src, std::size_t n) {
    // An empty vector may return a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (n != 0) std::memcpy(p, src, n);
    p += n;
  };
  auto put64 = [&p](std::uint64_t v) {
    put_u64(p, v);
    p += 8;
  };
  auto put16 = [&p](std::size_t v) {
    put_u16(p, static_cast<std::uint16_t>(v));
    p += 2;
  };
  *p++ = entry_type;
  // Written without a length, so it must have the hash_len that the reader will be given.
  put_bytes(hash.data(), hash.size());
  put64(total_size);
  put64(static_cast<std::uint64_t>(created_at));
  put64(static_cast<std::uint64_t>(updated_at));
  put16(name.size());
  put_bytes(name.data(), name.size());
  put16(ct_len);
  if (content_type) put_bytes(content_type->data(), ct_len);
  put64(static_cast<std::uint64_t>(listed_at));
  put64(reserved);
  return {};
}

Result<Bytes> ChildEntry::serialize(std::size_t /*hash_len*/) const {
  Bytes out;
  if (auto r = serialize_into(out); !r) return fail(r.error());
  return out;
}

Result<Bytes> ChildEntry::serialize_list(const std::vector<ChildEntry>& entries, std::size_t /*hash_len*/) {
  Bytes out;
  // Adding up the sizes first lets one allocation serve the whole list, since each entry then
  // grows out within its reserved space.
  std::size_t total = 0;
  for (const auto& e : entries) total += e.encoded_size();
  out.reserve(total);
  for (const auto& e : entries)
    if (auto r = e.serialize_into(out); !r) return fail(r.error());
  return out;
}

Result<std::pair<ChildEntry, std::size_t>> ChildEntry::deserialize(ByteView data, std::size_t hash_len,
                                                                   std::uint8_t entry_version) {
  if (entry_version != 0) return fail(EngineError::invalid_entry_version(entry_version));
  // Guarantees the type byte and the hash, which are taken directly. The fields after them are
  // checked as they are read.
  if (data.empty() || data.size() < hash_len + 1) return fail(EngineError::unexpected_eof());
  ChildEntry e;
  e.entry_type = data[0];
  e.hash.assign(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(hash_len));
  std::size_t pos = 1 + hash_len;
  auto size = read_u64_le(data, pos);
  if (!size) return fail(size.error());
  e.total_size = *size;
  auto created = read_u64_le(data, pos);
  if (!created) return fail(created.error());
  e.created_at = static_cast<std::int64_t>(*created);
  auto updated = read_u64_le(data, pos);
  if (!updated) return fail(updated.error());
  e.updated_at = static_cast<std::int64_t>(*updated);
  auto nlen = read_u16_le(data, pos);
  if (!nlen) return fail(nlen.error());
  // Taken as stored: a listing that holds a name which is not UTF-8 (written before names were
  // checked) stays readable, and so do the other entries and every later change of the folder.
  if (data.size() - pos < *nlen) return fail(EngineError::unexpected_eof());
  e.name.assign(reinterpret_cast<const char*>(data.data() + pos), *nlen);
  pos += *nlen;
  auto ct = read_optional_text(data, pos);
  if (!ct) return fail(ct.error());
  e.content_type = std::move(*ct);
  // Older listings end without the last two fields; read what is there.
  std::size_t rest = data.size() - pos;
  if (rest >= 16) {
    e.listed_at = static_cast<std::int64_t>(get_u64(data.data() + pos));
    e.reserved = get_u64(data.data() + pos + 8);
    pos += 16;
  } else if (rest >= 8) {
    e.listed_at = static_cast<std::int64_t>(get_u64(data.data() + pos));
    pos += 8;
  }
  // pos counts from the start of data, so it is also the number of bytes used, by which
  // deserialize_list advances.
  return std::pair{std::move(e), pos};
}

Result<std::vector<ChildEntry>> ChildEntry::deserialize_list(ByteView data, std::size_t hash_len,
                                                             std::uint8_t entry_version, std::size_t expected) {
  // The smallest entry is the hash plus 29 bytes: 1 for the type, 24 for the size and times, 4 for
  // two text lengths. With 32-byte hashes, 610 bytes reserve room for at most 10 entries, whatever
  // expected says.
  std::vector<ChildEntry> out;
  // A damaged count cannot ask for more than the bytes could hold.
  out.reserve(std::min(expected, data.size() / (hash_len + 29)));
  std::size_t pos = 0;
  while (pos < data.size()) {
    // Each success uses at least the hash and 29 bytes, so the loop ends. A failure discards the
    // entries already decoded.
    auto r = deserialize(data.subspan(pos), hash_len, entry_version);
    if (!r) return fail(r.error());
    out.push_back(std::move(r->first));
    pos += r->second;
  }
  return out;
}

Result<SymlinkRecord> SymlinkRecord::deserialize(ByteView data, std::uint8_t entry_version) {
  if (entry_version != 0) return fail(EngineError::invalid_entry_version(entry_version));
  // 4 bytes are the two text lengths, the least a record with empty texts needs before its times.
  if (data.size() < 4) return fail(EngineError::corrupt_entry(0, "SymlinkRecord data too short"));
  std::size_t plen = get_u16(data.data());
  // Also covers the target length, which sits right behind the path and is read next.
  if (data.size() < plen + 4) return fail(EngineError::corrupt_entry(0, "SymlinkRecord data too short for path"));
  ByteView p = data.subspan(2, plen);
  if (!binary_utils::utf8_error(p).empty())
    return fail(EngineError::corrupt_entry(0, "Invalid UTF-8 in symlink path"));
  std::size_t tlen = get_u16(data.data() + 2 + plen);
  // 20 is the two lengths plus two 8-byte times. A 3-byte path and a 5-byte target need 28 bytes,
  // with the times at 12 and 20.
  if (data.size() < plen + tlen + 20)
    return fail(EngineError::corrupt_entry(0, "SymlinkRecord data too short for target + timestamps"));
  ByteView t = data.subspan(4 + plen, tlen);
  if (!binary_utils::utf8_error(t).empty())
    return fail(EngineError::corrupt_entry(0, "Invalid UTF-8 in symlink target"));
  SymlinkRecord r;
  r.path.assign(p.begin(), p.end());
  r.target.assign(t.begin(), t.end());
  std::size_t ts = 4 + plen + tlen;
  r.timestamp_a = static_cast<std::int64_t>(get_u64(data.data() + ts));
  r.timestamp_b = static_cast<std::int64_t>(get_u64(data.data() + ts + 8));
  return r;
}

}  // namespace ymradb::engine
