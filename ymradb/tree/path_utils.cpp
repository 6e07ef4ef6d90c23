#include "ymradb/tree/path_utils.h"

#include <cstdint>
#include <vector>

namespace ymradb::engine::path_utils {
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

std::string_view trim_unicode(std::string_view s) {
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
    if (n == 0 || p + n != end || !is_unicode_space(c)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::string no_nul;
  no_nul.reserve(path.size());
  for (char ch : path)
    if (ch != '\0') no_nul.push_back(ch);
  std::string_view s = trim_unicode(no_nul);
  if (s.empty()) return "/";

  std::vector<std::string_view> stack;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t slash = s.find('/', pos);
    if (slash == std::string_view::npos) slash = s.size();
    std::string_view seg = s.substr(pos, slash - pos);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(seg);
    }
    pos = slash + 1;
  }
  if (stack.empty()) return "/";
  std::string out;
  out.reserve(s.size() + 1);
  for (auto seg : stack) {
    out.push_back('/');
    out.append(seg);
  }
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::string n = normalize_path(path);
  if (n == "/") return std::nullopt;
  std::size_t last = n.rfind('/');
  if (last == 0) return std::string("/");
  return n.substr(0, last);
}

std::optional<std::string> file_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;
  std::string_view s = path.substr(0, end);
  std::size_t last = s.rfind('/');
  std::string_view name = last == std::string_view::npos ? s : s.substr(last + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace ymradb::engine::path_utils
