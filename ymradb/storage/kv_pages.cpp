/*
 * Packs index slots into fixed-size bucket pages, reads them back, and decides which bucket a key
 * belongs to. A page is a 10-byte header (magic, CRC, slot count) followed by slots of h + 13
 * bytes, so writer and reader must use the same h. Keys of 8 bytes or more spread over the buckets
 * by their leading bytes, in key order.
 */
#include "ymradb/storage/kv_pages.h"

#include <cmath>

#include <fmt/format.h>

#include "ymradb/storage/kv_stages.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine {

namespace KVPage {

Bytes serialize(const std::vector<KVEntry>& slots, std::size_t h) {
  Bytes page(page_size(h), 0);
  serialize_into(page, slots, h);
  return page;
}

void serialize_into(std::span<std::uint8_t> page, std::span<const KVEntry> slots, std::size_t h) {
  std::uint8_t* d = page.data();
  put_u32(d, kPageMagic);
  const std::size_t count = std::min(slots.size(), kSlotsPerPage);
  put_u16(d + 8, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* s = d + 10 + i * (h + 13);
    const auto hv = slots[i].hash.view();
    std::memcpy(s, hv.data(), std::min(h, hv.size()));
    s[h] = slots[i].kind;
    put_u64(s + h + 1, slots[i].offset);
    put_u32(s + h + 9, slots[i].length);
  }
  // Taken last, over the whole page while its own field is still zero; stale bytes there would
  // give a checksum that parse rejects.
  put_u32(d + 4, util::crc32(ByteView(page.data(), page_size(h))));
}

Result<std::vector<KVEntry>> parse(ByteView page, std::size_t h) {
  if (page.size() < 10) return fail(EngineError::corrupt_entry(0, "Page data too short for header"));
  const std::uint8_t* d = page.data();
  const std::uint32_t magic = get_u32(d);
  const std::uint16_t count = get_u16(d + 8);
  // Empty buckets are left as zero pages, so a zero magic and count mean no slots, before any CRC
  // check.
  if (magic == 0 && count == 0) return std::vector<KVEntry>{};
  if (magic != kPageMagic) {
    return fail(EngineError::corrupt_entry(
        0, fmt::format("page magic mismatch (got 0x{:08x}, expected 0x{:08x})", magic, kPageMagic)));
  }
  const std::uint32_t stored = get_u32(d + 4);
  // Four zeros stand in for the stored CRC, as serialize_into saw them. All bytes from 8 on count,
  // so the page must come at its exact size.
  std::uint32_t crc = util::crc32(ByteView(d, 4));
  static constexpr std::uint8_t kZero4[4] = {0, 0, 0, 0};
  crc = util::crc32(crc, ByteView(kZero4, 4));
  crc = util::crc32(crc, page.subspan(8));
  if (crc != stored) {
    return fail(
        EngineError::corrupt_entry(0, fmt::format("page CRC mismatch (stored {:08x}, computed {:08x})", stored, crc)));
  }
  if (count > kSlotsPerPage) {
    return fail(EngineError::corrupt_entry(0, fmt::format("Page entry count {} exceeds maximum {}", count, kSlotsPerPage)));
  }
  const std::size_t need = count * (h + 13) + 10;
  if (page.size() < need) {
    return fail(EngineError::corrupt_entry(
        0, fmt::format("Page data too short: need {} bytes for {} entries, got {}", need, count, page.size())));
  }
  std::vector<KVEntry> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* s = d + 10 + i * (h + 13);
    KVEntry e;
    e.hash = SlotHash(ByteView(s, h));
    e.kind = s[h];
    e.offset = get_u64(s + h + 1);
    e.length = get_u32(s + h + 9);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace KVPage

namespace kv_pages {
std::uint64_t stage_for_size(std::uint64_t n, std::size_t h) {
  const std::uint64_t p = page_size(h);
  for (std::uint64_t s = 0; s <= 8; ++s) {
    const std::uint64_t capacity = kv_stages::stage_params(s, p).bucket_count * kSlotsPerPage;
    // Strictly greater, so one slot is always spare: with h = 32 a page is 1450 bytes, stage 0 has
    // 45 buckets or 1440 slots, and n = 1440 moves to stage 1.
    if (capacity > n) return s;
  }
  return 9;
}

double key_position(ByteView key) {
  if (key.size() < 8) return 0.0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | key[i];
  return static_cast<double>(v) * 0x1p-64;
}

std::uint64_t bucket_of_position(double x, std::uint64_t n) {
  if (n == 0) return 0;
  const double p = std::floor(x * static_cast<double>(n));
  std::uint64_t b;
  if (!(p > 0.0)) {
    b = 0;  // negative, zero or NaN
  } else if (p >= 0x1p64) {
    b = UINT64_MAX;
  } else {
    b = static_cast<std::uint64_t>(p);
  }
  // Eight leading 0xFF bytes round up to position 1.0, which gives n; the limit puts them in the
  // last bucket.
  return b < n - 1 ? b : n - 1;
}
}  // namespace kv_pages

}  // namespace ymradb::engine
