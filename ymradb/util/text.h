#pragma once
// Small text checks shared by the database and the application.
#include <cstdint>
#include <span>
#include <string_view>

namespace ymradb::util {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);
inline bool valid_utf8(std::span<const std::uint8_t> s) {
  return valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// One step of a UTF-8 decoder at s[i]: the length the lead byte announces (1 to 4) and how many
// bytes from i, the lead included, are valid so far. A complete sequence has valid == length;
// a byte that cannot begin a sequence has length 1, valid 0.
struct Utf8Step {
  std::size_t length;
  std::size_t valid;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);

// `s` without the characters of the Unicode White_Space property at either end (a malformed
// sequence stops the trim).
std::string_view trim_unicode_space(std::string_view s);

// The value of one hexadecimal digit (either case), or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ymradb::util
