/*
 * Turns the hot tail into bytes and back, and moves it to and from a file. serialize() and parse()
 * must agree on one layout: head, write records, void records, closing CRC. The record sizes
 * depend on the hash length h, which the bytes do not store, so reader and writer must pass the
 * same h. load_hot_tail() reads the head first, sizes the rest from its counts, and leaves the
 * record decoding to parse().
 */
#include "ymradb/storage/hot_tail.h"

#include "ymradb/util/hash.h"

namespace ymradb::engine {

Bytes HotTail::serialize(std::size_t h) const {
  // A write record is marker 1, hash h, kind 1, offset 8 and length 4; a void record is marker 1,
  // offset 8 and size 4. With h = 16, two writes and one void the body is 18 + 60 + 13 = 91 bytes,
  // and 95 with the CRC.
  const std::size_t body = kHotTailHeader + writes.size() * (h + 14) + voids.size() * 13;
  Bytes b(body + 4, 0);
  std::uint8_t* d = b.data();
  put_u32(d, kHotTailMagic);
  d[4] = 0x0D;
  d[5] = 0x01;
  put_u32(d + 6, static_cast<std::uint32_t>(writes.size()));
  put_u32(d + 10, static_cast<std::uint32_t>(voids.size()));
  put_u32(d + 14, util::crc32(ByteView(d, 14)));
  std::uint8_t* p = d + kHotTailHeader;
  for (const auto& w : writes) {
    p[0] = 0x01;
    const auto hv = w.hash.view();
    // A hash shorter than h leaves zeros behind it, as the buffer starts zeroed.
    std::memcpy(p + 1, hv.data(), std::min(h, hv.size()));
    p[1 + h] = w.kind;
    put_u64(p + 2 + h, w.offset);
    put_u32(p + 10 + h, w.length);
    p += h + 14;
  }
  for (const auto& v : voids) {
    p[0] = 0x01;
    put_u64(p + 1, v.offset);
    put_u32(p + 9, v.size);
    p += 13;
  }
  // A write torn after the tail was written could leave its head whole over other bytes.
  put_u32(p, util::crc32(ByteView(d, body)));
  return b;
}

namespace {
// The record bytes the head announces, or nothing when the head is not a hot tail.
std::optional<std::uint64_t> record_bytes(const std::uint8_t* d, std::size_t h) {
  if (get_u32(d) != kHotTailMagic || d[4] != 0x0D || d[5] != 0x01) return std::nullopt;
  if (util::crc32(ByteView(d, 14)) != get_u32(d + 14)) return std::nullopt;
  // Widened before multiplying, as a 32-bit product could wrap and pass for a small size.
  return std::uint64_t(get_u32(d + 6)) * (h + 14) + std::uint64_t(get_u32(d + 10)) * 13;
}
}  // namespace

std::optional<HotTail> HotTail::parse(ByteView bytes, std::size_t h) {
  if (bytes.size() < kHotTailHeader) return std::nullopt;
  const std::uint8_t* d = bytes.data();
  auto need = record_bytes(d, h);
  if (!need || bytes.size() - kHotTailHeader < *need) return std::nullopt;
  const std::uint64_t body = kHotTailHeader + *need;
  // Fewer than four bytes behind the records count as no CRC, and the records are then taken on
  // the head's CRC alone.
  if (bytes.size() >= body + 4 && get_u32(d + body) != util::crc32(bytes.first(body))) return std::nullopt;
  const std::uint32_t w = get_u32(d + 6), v = get_u32(d + 10);
  HotTail t;
  // The size check above bounds both counts, so a wrong count cannot reserve memory beyond what
  // the input backs.
  t.writes.reserve(w);
  t.voids.reserve(v);
  const std::uint8_t* p = d + kHotTailHeader;
  for (std::uint32_t i = 0; i < w; ++i, p += h + 14) {
    KVEntry e;
    e.hash = SlotHash(ByteView(p + 1, h));
    e.kind = p[1 + h];
    e.offset = get_u64(p + 2 + h);
    e.length = get_u32(p + 10 + h);
    t.writes.push_back(std::move(e));
  }
  for (std::uint32_t i = 0; i < v; ++i, p += 13) t.voids.push_back(Void{get_u64(p + 1), get_u32(p + 9)});
  return t;
}

std::optional<HotTail> load_hot_tail(FileHandle& file, std::uint64_t offset, std::size_t h, std::uint64_t* end) {
  std::uint8_t head[kHotTailHeader];
  if (!file.read_exact_at(offset, head)) return std::nullopt;
  auto need = record_bytes(head, h);
  if (!need) return std::nullopt;
  // Never allocate more than the file can hold behind the head.
  auto len = file.length();
  // The first comparison keeps the subtraction in the second from wrapping below zero.
  if (!len || *len < offset + kHotTailHeader || *len - offset - kHotTailHeader < *need) return std::nullopt;
  const std::uint64_t body = kHotTailHeader + *need;
  const bool has_crc = *len - offset >= body + 4;
  Bytes all(body + (has_crc ? 4 : 0));
  std::memcpy(all.data(), head, kHotTailHeader);
  if (!file.read_exact_at(offset + kHotTailHeader, std::span(all).subspan(kHotTailHeader))) return std::nullopt;
  auto tail = HotTail::parse(all, h);
  // On any failure `end` keeps the value the caller gave it.
  if (tail && end) *end = offset + all.size();
  return tail;
}

Result<std::uint64_t> write_hot_tail(FileHandle& file, std::uint64_t offset, const HotTail& tail, std::size_t h) {
  const Bytes b = tail.serialize(h);
  if (auto r = file.write_all_at(offset, b); !r) return fail(std::move(r.error()));
  return offset + b.size();
}

}  // namespace ymradb::engine
