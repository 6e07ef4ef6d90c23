/*
 * Decodes fields from a byte view through a cursor the caller owns: a record is read by calling
 * the readers in field order, each moving `pos` past what it took. String fields are also checked
 * as UTF-8, and the index of the first bad sequence goes into the error text.
 */
#include "ymradb/storage/binary_utils.h"

#include <algorithm>

#include <fmt/format.h>

#include "ymradb/util/text.h"

namespace ymradb::engine::binary_utils {

std::string utf8_error(ByteView bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i < s.size();) {
    // Names and content types are mostly ASCII: those bytes need no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto step = util::utf8_step(s, i);
    if (step.valid == step.length) {
      i += step.length;
    } else if (step.valid > 0 && i + step.valid == s.size()) {
      // Every byte present was valid: the sequence is cut, not wrong.
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    } else {
      // A byte that cannot start a sequence has no valid bytes, so it is counted as one.
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", std::max<std::size_t>(step.valid, 1), i);
    }
  }
  return {};
}

Result<Bytes> read_bytes(ByteView data, std::size_t& pos, std::size_t n) {
  // `pos` is tested first, since the subtraction would wrap if it lay past the end. Comparing `n`
  // with the remainder avoids `pos + n`, which a huge `n` could overflow: with 10 bytes, pos 8 and
  // n 3, 2 < 3 fails.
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
    // `pos` has already moved: a bad 4-byte string at 10 is reported at 14, while the index in the
    // text counts from the string's start.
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
