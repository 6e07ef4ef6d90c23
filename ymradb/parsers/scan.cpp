/*
 * Implements low-level scanning of text and binary data: cleaning and measuring UTF-8, and reading
 * numbers, tags and ranges from bytes. Text loops advance by whole code points through decode_at,
 * which expects valid UTF-8, so raw bytes should go through lossy_utf8 or one of the two
 * converters first. Binary reads check bounds before touching a byte. Only NextFinder keeps state
 * between calls.
 */
#include "ymradb/parsers/scan.h"

#include <algorithm>

#include "ymradb/index/fuzzy.h"
#include "ymradb/util/text.h"

namespace ymradb::parsers::scan {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto step = util::utf8_step(s, i);
    if (step.valid == step.length) {
      out.append(s.substr(i, step.length));
      i += step.length;
    } else {
      // The longest valid prefix of a broken sequence becomes one replacement character.
      out.append("\xEF\xBF\xBD");
      // Advancing by at least one byte keeps the loop moving when not even the first byte is
      // valid.
      i += std::max<std::size_t>(step.valid, 1);
    }
  }
  return out;
}

// Takes the sequence length from the lead byte alone and sets `len` to at least 1, so loops that
// add it make progress. `i` must lie inside `s`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  if (i + need >= s.size()) need = s.size() - 1 - i;  // only valid text reaches here; stay in bounds anyway
  char32_t v = need == 3 ? (c & 0x07) : need == 2 ? (c & 0x0F) : (c & 0x1F);
  // Each continuation byte adds its low six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives
  // U+00E9.
  for (std::size_t k = 1; k <= need; ++k) v = (v << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  len = need + 1;
  return v;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  // ASCII first: the common case never reaches the Unicode table.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return index::text::is_white_space(c);
}

std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      const auto gt = s.find('>', i);
      if (gt == npos) break;
      i = gt;
    } else if (s[i] != '>') {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = decode_at(s, i, len);
    if (is_white_space(c)) {
      // The space is only noted here and written once a visible character follows, so trailing
      // white space vanishes; leading white space is not noted because `out` is still empty.
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::uint64_t count_words(std::string_view s) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const bool ws = is_white_space(decode_at(s, i, len));
    if (!ws && !in_word) ++words;
    in_word = !ws;
    i += len;
  }
  return words;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps can overflow: for 18446744073709551616 the multiplication still fits and adding
    // the last 6 does not.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  if (v > max) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) { return index::text::trim(s); }

std::size_t NextFinder::from(std::size_t pos) {
  // The remembered answer holds while asked_ <= pos <= found_: with asked_ 3 and found_ 10, a
  // query at 7 returns 10 and one at 11 searches again. A found_ of npos also answers every later
  // position without another scan.
  if (asked_ == npos || pos < asked_ || (found_ != npos && found_ < pos)) {
    asked_ = pos;
    found_ = hay_.find(needle_, pos);
  }
  return found_;
}

std::optional<std::uint64_t> read_uint(ByteView d, std::uint64_t pos, unsigned width, Endian order) {
  if (!fits(d, pos, width)) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned k = 0; k < width; ++k) {
    // Takes the most significant byte first in either order: little-endian 34 12 reads index 1,
    // then 0, and gives 0x1234.
    const std::uint64_t b = d[pos + (order == Endian::Big ? k : width - 1 - k)];
    v = (v << 8) | b;
  }
  return v;
}

bool has_tag(ByteView d, std::uint64_t pos, std::string_view tag) {
  return fits(d, pos, tag.size()) && chars(d.subspan(pos, tag.size())) == tag;
}

ByteView slice(ByteView d, std::uint64_t begin, std::uint64_t end) {
  // Cutting the end first lets the next test catch a begin beyond the data: of 10 bytes, [8, 20)
  // becomes [8, 10) and [12, 20) is empty.
  end = std::min<std::uint64_t>(end, d.size());
  if (begin >= end) return {};
  return d.subspan(begin, end - begin);
}

std::string utf16_to_utf8(ByteView bytes, Endian order, bool stop_at_zero) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char32_t {
    const std::uint8_t a = bytes[2 * k], b = bytes[2 * k + 1];
    return order == Endian::Big ? (a << 8 | b) : (b << 8 | a);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unit(k);
    if (u == 0 && stop_at_zero) break;
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600; the extra ++k consumes the low
        // half.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

std::string latin1_to_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b == 0) break;
    append_utf8(out, b);
  }
  return out;
}

}  // namespace ymradb::parsers::scan
