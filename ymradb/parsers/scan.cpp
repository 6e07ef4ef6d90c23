#include "ymradb/parsers/scan.h"

#include "ymradb/index/fuzzy.h"

namespace ymradb::parsers::scan {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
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
    }
    std::size_t got = 0;
    if (need > 0) {
      for (std::size_t k = 1; k <= need && i + k < n; ++k) {
        const auto d = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) break;
        ++got;
      }
    }
    if (need > 0 && got == need) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out.append("\xEF\xBF\xBD");
      i += got + 1;
    }
  }
  return out;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  if (i + need >= s.size()) need = s.size() - 1 - i;  // only valid text reaches here; stay in bounds anyway
  char32_t v = need == 3 ? (c & 0x07) : need == 2 ? (c & 0x0F) : (c & 0x1F);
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
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  if (v > max) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) { return index::text::trim(s); }

}  // namespace ymradb::parsers::scan
