#include "ymradb/storage/binary_utils.h"

#include <fmt/format.h>

namespace ymradb::engine::binary_utils {

std::string utf8_error(ByteView s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Count the valid continuation bytes to tell an invalid sequence from a cut one.
    std::size_t got = 0;
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t d = s[i + k];
      const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", got + 1, i);
      ++got;
    }
    i += need + 1;
  }
  return {};
}

Result<Bytes> read_bytes(ByteView data, std::size_t& pos, std::size_t n) {
  if (pos > data.size() || data.size() - pos < n) return fail(EngineError::unexpected_eof());
  Bytes out(data.begin() + pos, data.begin() + pos + n);
  pos += n;
  return out;
}

Result<std::string> read_string(ByteView data, std::size_t& pos, std::size_t n) {
  if (pos > data.size() || data.size() - pos < n) return fail(EngineError::unexpected_eof());
  ByteView s = data.subspan(pos, n);
  pos += n;
  if (auto err = utf8_error(s); !err.empty()) {
    return fail(EngineError::corrupt_entry(pos, "Invalid UTF-8 string: " + err));
  }
  return std::string(s.begin(), s.end());
}

Result<std::uint16_t> read_u16_le(ByteView data, std::size_t& pos) {
  if (pos > data.size() || data.size() - pos < 2) return fail(EngineError::unexpected_eof());
  auto v = get_u16(data.data() + pos);
  pos += 2;
  return v;
}

Result<std::uint32_t> read_u32_le(ByteView data, std::size_t& pos) {
  if (pos > data.size() || data.size() - pos < 4) return fail(EngineError::unexpected_eof());
  auto v = get_u32(data.data() + pos);
  pos += 4;
  return v;
}

Result<std::uint64_t> read_u64_le(ByteView data, std::size_t& pos) {
  if (pos > data.size() || data.size() - pos < 8) return fail(EngineError::unexpected_eof());
  auto v = get_u64(data.data() + pos);
  pos += 8;
  return v;
}

}  // namespace ymradb::engine::binary_utils
