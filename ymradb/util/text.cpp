/*
 * Checks and walks UTF-8 by hand. One function judges a whole string, another reports how far a
 * single sequence is valid, and the trim decodes code points from both ends of a view.
 */
#include "ymradb/util/text.h"

#include <cstdint>

namespace ymradb::util {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence needs n + 1 bytes, so one cut off by the end of the text is rejected before its
    // missing bytes are read.
    if (e - p <= n) return false;
    for (int k = 1; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Rejects a code point that would fit a shorter form: C0 80 decodes to 0 with n == 1, below
    // 0x80.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// The caller must pass i below s.size(). A truncated E2 82 gives length 3, valid 2, while F0 80
// gives length 4, valid 1, because after F0 the second byte starts at 0x90.
Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80) return {1, 1};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // the second byte's range narrows to exclude overlongs and surrogates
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
    return {1, 0};
  }
  std::size_t valid = 1;
  for (std::size_t k = 1; k <= need && i + k < s.size(); ++k) {
    const auto d = static_cast<std::uint8_t>(s[i + k]);
    // Only the second byte has the narrowed range; later ones accept 80 to BF.
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) break;
    ++valid;
  }
  return {need + 1, valid};
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<std::uint8_t>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<std::uint8_t>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return n;
}

}  // namespace

// Returns a view into the same storage. Text made only of spaces ends the first loop with start at
// the size, so the second loop does not run and the result is empty.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c = 0;
    std::size_t n = decode_at(s, start, c);
    if (n == 0 || !is_unicode_space(c)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t p = end - 1;
    while (p > start && end - p < 4 && (static_cast<std::uint8_t>(s[p]) & 0xC0) == 0x80) --p;
    char32_t c = 0;
    std::size_t n = decode_at(s, p, c);
    // The sequence must end exactly at end. For "A" followed by a stray 80, the step back reaches
    // "A", whose length 1 falls short of end, and the trim stops.
    if (n == 0 || p + n != end || !is_unicode_space(c)) break;
    end = p;
  }
  return s.substr(start, end - start);
}


}  // namespace ymradb::util
