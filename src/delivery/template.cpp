#include "src/delivery/template.h"

#include <string>

namespace tessivar::delivery::template_text {
namespace {

std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_length(s, 0)) s.remove_prefix(n);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    // A white-space character is at most 3 bytes long in UTF-8.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (white_space_length(s, s.size() - n) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

std::size_t white_space_length(std::string_view t, std::size_t at) {
  if (at >= t.size()) return 0;
  const auto c = static_cast<unsigned char>(t[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto byte = [&](std::size_t k) { return at + k < t.size() ? static_cast<unsigned char>(t[at + k]) : 0u; };
  if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;                       // NEL, NBSP
  if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;                         // U+1680
  if (c == 0xe2 && byte(1) == 0x80) {
    const auto d = byte(2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;      // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;                         // U+205F
  if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;                         // U+3000
  return 0;
}

std::string upgrade_legacy_placeholders(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      // Copy a double-brace placeholder through its closing braces (or the rest of the text).
      auto close = text.find("}}", i + 2);
      std::size_t end = close == std::string_view::npos ? text.size() : close + 2;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (text[i] == '{') {
      auto close = text.find('}', i + 1);
      auto next_open = text.find('{', i + 1);
      if (close != std::string_view::npos && (next_open == std::string_view::npos || next_open > close)) {
        auto name = trim(text.substr(i + 1, close - i - 1));
        if (!name.empty()) {
          out += "{{ ";
          out.append(name);
          out += " }}";
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace tessivar::delivery::template_text
