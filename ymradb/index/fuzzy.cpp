/*
 * Turns words into keys and scores that let a search match misspelt or sound-alike text. The text
 * helpers fold case, split at white space and decode UTF-8, and the trigram, Jaro-Winkler and edit
 * distance functions build on them to compare code points rather than bytes. The phonetic
 * functions first reduce their input to the letters A to Z and then code those letters from left
 * to right. No state is kept between calls, so a result depends on the arguments alone.
 */
#include "ymradb/index/fuzzy.h"

#include <algorithm>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace ymradb::index {

namespace text {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends nothing for a value UTF-8 cannot encode, such as a surrogate. Values from code_points
// never are one, since it puts U+FFFD in place of malformed input.
void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t i = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), i, 4, static_cast<UChar32>(c), err);
  if (!err) out.append(buf, static_cast<std::size_t>(i));
}

}  // namespace

std::string to_lower(std::string_view s) {
  // Plain ASCII skips the conversion to UTF-16 and back; the root locale used below maps these
  // letters the same way.
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::int32_t i = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative value for malformed bytes; they become U+FFFD, so bad input still
    // has a length and can be compared.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// The pieces are views into the argument, so its text must outlive them. Malformed bytes count as
// part of a word.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0, start = -1;
  while (i < n) {
    // Where this character begins: a word ends before its white space, which may be several bytes
    // long.
    std::int32_t at = i;
    bool ws;
    if (p[i] < 0x80) {
      const std::uint8_t b = p[i++];
      ws = b == ' ' || (b >= 0x09 && b <= 0x0d);
    } else {
      UChar32 c;
      U8_NEXT(p, i, n, c);
      ws = c >= 0 && is_white_space(static_cast<char32_t>(c));
    }
    if (ws) {
      if (start >= 0) out.push_back(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(s.substr(static_cast<std::size_t>(start)));
  return out;
}

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  // While first equals n, nothing but white space has been seen; empty and blank input both end
  // that way and give an empty view.
  std::int32_t i = 0, first = n, last_end = 0;
  while (i < n) {
    std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
      if (first == n) first = at;
      // The end of the character rather than its start, so a last character of several bytes is
      // kept whole.
      last_end = i;
    }
  }
  if (first == n) return s.substr(0, 0);
  return s.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last_end - first));
}

}  // namespace text

namespace fuzzy {

std::vector<std::string> extract_trigrams(std::string_view input) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Must be a named local: the words below are views into it.
  const std::string lower = text::to_lower(input);
  for (std::string_view word : text::split_whitespace(lower)) {
    // The padding gives a word of L characters L + 1 trigrams before duplicates are dropped, with
    // more weight on its start: "cat" gives "  c", " ca", "cat" and "at ". Even a single letter
    // gives two.
    std::u32string padded = U"  " + text::code_points(word) + U" ";
    for (std::size_t i = 0; i + 3 <= padded.size(); ++i) {
      std::string t;
      for (std::size_t k = 0; k < 3; ++k) text::append_utf8(t, padded[i + k]);
      if (seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  return out;
}

// Both lists hold distinct trigrams, so each shared one counts once. "cat" and "car" share "  c"
// and " ca" out of four each: 2 * 2 / 8 = 0.5.
double trigram_similarity(std::string_view a, std::string_view b) {
  auto ta = extract_trigrams(a);
  auto tb = extract_trigrams(b);
  if (ta.empty() && tb.empty()) return 0.0;
  std::unordered_set<std::string_view> sa(ta.begin(), ta.end());
  std::size_t common = 0;
  for (const auto& t : tb) common += sa.count(t);
  return 2.0 * static_cast<double>(common) / static_cast<double>(ta.size() + tb.size());
}

// Matches equal characters that lie near each other, then raises the score for a common start. For
// MARTHA and MARHTA the window is 2, all six match and two are out of order, so t = 1 and jaro =
// (1 + 1 + 5/6) / 3, about 0.944; the shared "MAR" lifts it to about 0.961.
double jaro_winkler(std::string_view sa, std::string_view sb) {
  const std::u32string a = text::code_points(sa), b = text::code_points(sb);
  const std::size_t ma = a.size(), mb = b.size();
  if (ma == 0 && mb == 0) return 1.0;
  if (ma == 0 || mb == 0) return 0.0;
  const std::size_t longer = std::max(ma, mb);
  // The test keeps the unsigned subtraction from wrapping when the longer text has one character.
  const std::size_t window = longer / 2 >= 1 ? longer / 2 - 1 : 0;
  std::vector<bool> a_matched(ma, false), b_matched(mb, false);
  std::size_t m = 0;
  for (std::size_t i = 0; i < ma; ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    // When a is much longer than b, lo can pass hi; the loop then does nothing and the character
    // stays unmatched.
    const std::size_t hi = std::min(i + window, mb - 1);
    for (std::size_t k = lo; k <= hi && k < mb; ++k) {
      if (!b_matched[k] && b[k] == a[i]) {
        a_matched[i] = b_matched[k] = true;
        ++m;
        break;
      }
    }
  }
  if (m == 0) return 0.0;
  // Pairs the nth matched character of a with the nth of b. Both sides have m marks, so the search
  // for the next mark in b cannot run off its end.
  std::size_t k = 0, differing = 0;
  for (std::size_t i = 0; i < ma; ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[k]) ++k;
    if (a[i] != b[k]) ++differing;
    ++k;
  }
  const double t = static_cast<double>(differing) / 2.0;
  const double md = static_cast<double>(m);
  const double jaro = (md / static_cast<double>(ma) + md / static_cast<double>(mb) + (md - t) / md) / 3.0;
  std::size_t prefix = 0;
  // At most four characters count, so the factor stays at or below 0.4 and the result at or below
  // 1. The rise applies however low jaro is.
  const std::size_t limit = std::min<std::size_t>(std::min(ma, mb), 4);
  while (prefix < limit && a[prefix] == b[prefix]) ++prefix;
  // The factor is the product prefix * 0.1 as a double (0.30000000000000004 for three).
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

std::uint64_t edit_distance(std::string_view sa, std::string_view sb) {
  const std::u32string a = text::code_points(sa), b = text::code_points(sb);
  const std::size_t ma = a.size(), mb = b.size();
  if (ma == 0) return mb;
  if (mb == 0) return ma;
  // Rows i-2, i-1 and i of the table; a long query never allocates quadratically.
  std::vector<std::uint64_t> two(mb + 1), prev(mb + 1), cur(mb + 1);
  for (std::size_t j = 0; j <= mb; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= ma; ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= mb; ++j) {
      const std::uint64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::uint64_t v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // Two swapped neighbours cost one edit: "ab" to "ba" takes two[0] + 1 = 1, where
      // substitutions alone would cost 2. The guard on i also keeps the row two from being read
      // before it holds a real one.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, two[j - 2] + 1);
      cur[j] = v;
    }
    // The order matters: row i-1 moves to two, then row i to prev. What lands in cur is an old row
    // that the next pass overwrites in full. After the last pass the result is therefore in prev.
    std::swap(two, prev);
    std::swap(prev, cur);
  }
  return prev[mb];
}

// Counts bytes, so two accented letters of two bytes each already allow one edit.
std::uint64_t auto_fuzziness(std::size_t n) { return n < 3 ? 0 : (n <= 5 ? 1 : 2); }

}  // namespace fuzzy

namespace phonetic {
namespace {

// Case is mapped before filtering, so a letter whose upper case is ASCII survives: "ß" counts as
// SS, while "é" is dropped.
std::string ascii_letters_upper(std::string_view s) {
  std::string out;
  for (char c : text::to_upper(s))
    if (c >= 'A' && c <= 'Z') out.push_back(c);
  return out;
}

char soundex_digit(char c) {
  switch (c) {
    case 'B': case 'F': case 'P': case 'V': return '1';
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z': return '2';
    case 'D': case 'T': return '3';
    case 'L': return '4';
    case 'M': case 'N': return '5';
    case 'R': return '6';
    // The null character, not '0': it equals no digit, so a first letter without a digit
    // suppresses nothing after it.
    default: return 0;
  }
}

bool vowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }

}  // namespace

std::string soundex(std::string_view input) {
  const std::string w = ascii_letters_upper(input);
  if (w.empty()) return {};
  std::string code(1, w[0]);
  // The first letter's own digit counts as the previous one, so in "Pfister" the F is dropped and
  // the code is P236.
  char prev = soundex_digit(w[0]);
  for (std::size_t i = 1; i < w.size() && code.size() < 4; ++i) {
    const char c = w[i];
    if (c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U' || c == 'Y') {
      // A vowel or Y separates equal digits, so both are kept: "Tymczak" gives T522. H and W leave
      // prev alone, so in "Ashcraft" the C merges with the S and the code is A261.
      prev = 0;
    } else if (c == 'H' || c == 'W') {
      continue;
    } else {
      const char d = soundex_digit(c);
      if (d != prev) code.push_back(d);
      prev = d;
    }
  }
  code.resize(4, '0');
  return code;
}

// Each pass codes the letter at i with a look at its neighbours, then moves on by the letters it
// used up, stopping at four codes. The result can be empty even when there are letters, as for "W"
// alone.
std::string double_metaphone(std::string_view input) {
  const std::string w = ascii_letters_upper(input);
  const std::size_t n = w.size();
  if (n == 0) return {};
  // Reading past the end gives a null character, which matches no letter, so the rules below need
  // no length checks.
  auto at = [&](std::size_t i) -> char { return i < n ? w[i] : '\0'; };
  std::string code;
  std::size_t i = 0;
  if (n >= 2) {
    const std::string_view head(w.data(), 2);
    // The first letter of these pairs is silent: "knight" starts at the N and gives NT.
    if (head == "AE" || head == "GN" || head == "KN" || head == "PN" || head == "WR") i = 1;
  }
  while (i < n && code.size() < 4) {
    const char c = w[i];
    const char next = at(i + 1);
    const char after = at(i + 2);
    const char prev = i > 0 ? w[i - 1] : '\0';
    const std::size_t doubled = next == c ? 2 : 1;
    std::size_t step = 1;
    switch (c) {
      case 'A': case 'E': case 'I': case 'O': case 'U':
        // Vowels are coded only at the very start, and as A whichever they are.
        if (i == 0) code.push_back('A');
        break;
      case 'B': code.push_back('P'); step = doubled; break;
      case 'C':
        if (next == 'E' || next == 'I' || next == 'Y') { code.push_back('S'); step = 2; }
        else if (next == 'H') { code.push_back('X'); step = 2; }
        else if (next == 'C' && (after == 'E' || after == 'I')) { code.push_back('K'); step = 1; }
        else if (next == 'C') { code.push_back('K'); step = 2; }
        else { code.push_back('K'); }
        break;
      case 'D':
        if (next == 'G' && (after == 'E' || after == 'I' || after == 'Y')) { code.push_back('J'); step = 3; }
        else { code.push_back('T'); step = doubled; }
        break;
      case 'F': code.push_back('F'); step = doubled; break;
      case 'G':
        if ((next == 'E' || next == 'I' || next == 'Y') && prev != 'G') { code.push_back('J'); step = 2; }
        else if (next == 'H' && (i == 0 || !vowel(prev))) { code.push_back('K'); step = 2; }
        else if (next == 'H') { step = 2; }
        else if (next == 'N') { step = 2; }
        else if (next == 'G' && i == 0) { code.push_back('K'); step = 2; }
        else if (next == 'G') { step = 2; }
        else { code.push_back('K'); }
        break;
      case 'H':
        if (vowel(next) && (i == 0 || !vowel(prev))) code.push_back('H');
        break;
      case 'J': code.push_back('J'); step = doubled; break;
      case 'K': code.push_back('K'); step = prev == 'C' ? 2 : 1; break;
      case 'L': case 'M': case 'N': case 'R': code.push_back(c); step = doubled; break;
      case 'P':
        if (next == 'H') { code.push_back('F'); step = 2; }
        else { code.push_back('P'); step = doubled; }
        break;
      case 'Q': code.push_back('K'); step = doubled; break;
      case 'S':
        if (next == 'C' && after == 'H') { code.push_back('X'); step = 3; }
        else if ((next == 'E' || next == 'I') && (after == 'O' || after == 'A')) { code.push_back('X'); step = 3; }
        else if (next == 'H') { code.push_back('X'); step = 2; }
        else { code.push_back('S'); step = (next == 'S' || next == 'Z') ? 2 : 1; }
        break;
      case 'T':
        // TH has a code of its own, the digit zero, which keeps it apart from T.
        if (next == 'H') { code.push_back('0'); step = 2; }
        else if (next == 'I' && (after == 'O' || after == 'A')) { code.push_back('X'); step = 3; }
        else { code.push_back('T'); step = doubled; }
        break;
      case 'V': code.push_back('F'); step = doubled; break;
      case 'W': case 'Y':
        if (vowel(next)) code.push_back('A');
        break;
      case 'X': {
        // Taken before the K is pushed: X is the one letter with two codes, and with three already
        // present only the K fits.
        const bool room = code.size() < 3;
        code.push_back('K');
        if (room) code.push_back('S');
        step = doubled;
        break;
      }
      case 'Z': code.push_back('S'); step = doubled; break;
      default: break;
    }
    // The step is at least 1 in each case, so the loop ends.
    i += step;
  }
  if (code.size() > 4) code.resize(4);
  return code;
}

// Gives a second code only for words beginning with SCH, whose primary code starts with X:
// "Schmidt" has XMTT and the alternative SMTT.
std::optional<std::string> double_metaphone_alt(std::string_view input) {
  std::string primary = double_metaphone(input);
  if (primary.empty()) return std::nullopt;
  const std::string w = ascii_letters_upper(input);
  if (w.size() <= 2 || !w.starts_with("SCH")) return std::nullopt;
  std::string alt = "S" + primary.substr(1);
  if (alt.size() > 4) alt.resize(4);
  if (alt == primary) return std::nullopt;
  return alt;
}

}  // namespace phonetic
}  // namespace ymradb::index
