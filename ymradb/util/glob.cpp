/*
 * Matches a path against a glob in two stages: braces are first expanded into plain patterns, then
 * a backtracking matcher tries these in turn until one fits the whole path. Backslashes survive
 * the expansion, because the matcher still needs them to tell literal characters from wildcards.
 * Leading "!" are removed before both stages and applied to the final result.
 */
#include "ymradb/util/glob.h"

#include <string>
#include <vector>

namespace ymradb::util {
namespace {

// Length of the UTF-8 character starting with byte `c` (1 for stray bytes).
std::size_t char_len(unsigned char c) { return c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

// Every pattern the braces stand for ("a{b,c}d" gives "abd", "acd"); nested braces expand too.
void expand_braces(std::string_view p, std::vector<std::string>& out) {
  // Finds the first "{" that no backslash escapes.
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) {
    out.emplace_back(p);
    return;
  }
  std::vector<std::string_view> alternatives;
  int depth = 0;
  std::size_t start = open + 1, close = std::string_view::npos;
  for (std::size_t i = open + 1; i < p.size() && close == std::string_view::npos; ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '{') {
      ++depth;
    } else if (p[i] == '}') {
      if (depth == 0) {
        alternatives.push_back(p.substr(start, i - start));
        close = i;
      } else {
        --depth;
      }
    } else if (p[i] == ',' && depth == 0) {
      alternatives.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  if (close == std::string_view::npos) {  // unbalanced: the brace is literal
    out.emplace_back(p);
    return;
  }
  // Replaces this one group and recurses, so nested and later groups expand in turn: "{a,b}{c,d}"
  // first gives "a{c,d}" and "b{c,d}", then "ac", "ad", "bc", "bd". The number of patterns is
  // multiplied by each such group.
  for (auto alt : alternatives) {
    std::string joined(p.substr(0, open));
    joined += alt;
    joined += p.substr(close + 1);
    expand_braces(joined, out);
  }
}

// Matches a class at p[pi] == '['; advances pi past it. `ok` is false for a malformed class.
bool class_matches(std::string_view p, std::size_t& pi, std::string_view c, bool& ok) {
  std::size_t i = pi + 1;
  bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool hit = false, first = true;
  // Compare by code point for single-byte and multi-byte characters alike.
  auto decode = [](std::string_view s, std::size_t& at) {
    unsigned char b = static_cast<unsigned char>(s[at]);
    std::size_t n = char_len(b);
    if (at + n > s.size()) n = 1;
    // The mask strips the length bits of the lead byte: 0xC3 0xA9 gives 3, then 3 << 6 | 0x29 =
    // 0xE9. A character cut off by the end of the string is read as a single byte.
    std::uint32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
    at += n;
    return cp;
  };
  std::size_t ci = 0;
  const std::uint32_t ch = decode(c, ci);
  // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a".
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    std::uint32_t lo = decode(p, i), hi = lo;
    // A "-" right before the closing "]" is a member too, as in "[a-]".
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      if (p[i] == '\\' && i + 1 < p.size()) ++i;
      hi = decode(p, i);
    }
    if (lo <= ch && ch <= hi) hit = true;
  }
  // No closing "]" was found; pi is still unchanged, and the caller falls back to a literal "[".
  if (i >= p.size()) {
    ok = false;
    return false;
  }
  ok = true;
  pi = i + 1;
  return hit != negate;
}

// True only if the pattern from pi on uses up the text from ti on completely. Each star tries the
// rest of the pattern recursively at every position it may end.
bool match_at(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*' && pi + 1 < p.size() && p[pi + 1] == '*') {
      // "**": any run, "/" included; "**/" may also match nothing at all.
      std::size_t next = pi + 2;
      if (next < p.size() && p[next] == '/' && (pi == 0 || p[pi - 1] == '/') && match_at(p, next + 1, t, ti)) return true;
      for (std::size_t k = ti; k <= t.size(); ++k)
        if (match_at(p, next, t, k)) return true;
      return false;
    }
    if (pc == '*') {
      // The rest is tried before the "/" test, so a star may end right at a slash but not pass it.
      for (std::size_t k = ti;; ++k) {
        if (match_at(p, pi + 1, t, k)) return true;
        if (k >= t.size() || t[k] == '/') return false;
      }
    }
    if (ti >= t.size()) return false;
    if (pc == '?') {
      if (t[ti] == '/') return false;
      ti += char_len(static_cast<unsigned char>(t[ti]));
      ++pi;
      continue;
    }
    if (pc == '[') {
      if (t[ti] == '/') return false;
      bool ok = true;
      std::size_t save = pi;
      bool hit = class_matches(p, pi, t.substr(ti), ok);
      if (ok) {
        if (!hit) return false;
        ti += char_len(static_cast<unsigned char>(t[ti]));
        continue;
      }
      pi = save;  // malformed: a literal "["
    }
    // A backslash at the very end of the pattern stands for itself.
    if (pc == '\\' && pi + 1 < p.size()) pc = p[++pi];
    if (t[ti] != pc) return false;
    ++pi;
    ++ti;
  }
  // A truncated UTF-8 character can carry ti past the end, hence ">=" rather than "==".
  return ti >= t.size();
}

}  // namespace

bool glob_match(std::string_view glob, std::string_view path) {
  bool invert = false;
  while (!glob.empty() && glob.front() == '!') {
    invert = !invert;
    glob.remove_prefix(1);
  }
  std::vector<std::string> patterns;
  expand_braces(glob, patterns);
  bool hit = false;
  for (const auto& p : patterns)
    if (match_at(p, 0, path, 0)) {
      hit = true;
      break;
    }
  return hit != invert;
}

}  // namespace ymradb::util
