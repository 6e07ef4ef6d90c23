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
