#pragma once
// What the fuzzy recheck needs to know of a text value, computed once when the value is indexed:
// its length in bytes and characters, how many distinct trigrams it has, and the Soundex and
// double-metaphone codes of its words. With them most values are settled without reading them:
// a long OCR text cannot reach a trigram similarity of 0.3 with a short query, and whether one
// of its words sounds like a query word is a look-up of the codes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ymradb/storage/binary_utils.h"

namespace ymradb::index::features {

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string lossy(engine::ByteView bytes);
// The text itself when it is UTF-8, else its repaired copy in `scratch`.
std::string_view repaired(engine::ByteView bytes, std::string& scratch);

// A trigram as three code points of 21 bits.
inline std::uint64_t pack(char32_t a, char32_t b, char32_t c) {
  return (std::uint64_t(a) << 42) | (std::uint64_t(b) << 21) | std::uint64_t(c);
}

// Calls f(trigram) for every trigram of every lower-cased word, padded "  word " (duplicates
// included); stops when f returns false.
template <class F>
void for_each_trigram(std::string_view text, F&& f);

// Distinct packed trigrams of a text, ascending.
std::vector<std::uint64_t> packed_trigrams(std::string_view text);

// A set of packed trigrams with open addressing (0 never is a trigram).
class TrigramSet {
 public:
  // True when t was not in the set.
  bool insert(std::uint64_t t);
  std::size_t size() const { return size_; }
  void clear();

 private:
  void grow();
  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
};

// Code points of UTF-8 text (a byte that does not continue a sequence starts one).
std::size_t char_count(std::string_view text);

struct WordCodes {
  std::string soundex, primary;
  std::optional<std::string> alt;
};
WordCodes word_codes(std::string_view word);

// A code of at most four ASCII characters as one number; 0 for the empty code.
std::uint32_t code_number(std::string_view code);

// Codes of words already seen (a text's vocabulary repeats itself).
class CodeMemo {
 public:
  const WordCodes& of(std::string_view word);
  // The word's codes as code numbers (0 for an empty code), from a flat table: every word of
  // every value stored is looked up here.
  struct Numbers {
    std::uint32_t soundex = 0, primary = 0, alt = 0;
    bool has_alt = false;
  };
  const Numbers& numbers(std::string_view word);
  std::size_t size() const { return memo_.size() + entries_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, WordCodes, Hash, std::equal_to<>> memo_;
  struct Entry {
    std::string word;
    Numbers numbers;
  };
  struct Slot {
    std::size_t hash = 0;
    std::uint32_t entry = UINT32_MAX;  // UINT32_MAX: free
  };
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
};

struct Measures {
  std::uint32_t char_len = 0;
  std::uint32_t distinct_trigrams = 0;
};
// `text` is UTF-8 (a repaired value).
Measures measure(std::string_view text, TrigramSet& scratch);

// The distinct non-empty Soundex codes of the words, and the distinct non-empty primary and
// alternate double-metaphone codes, as code numbers, ascending.
void phonetic_codes(std::string_view text, CodeMemo& memo, std::vector<std::uint32_t>& soundex,
                    std::vector<std::uint32_t>& metaphone);

}  // namespace ymradb::index::features

#include "ymradb/index/fuzzy.h"

namespace ymradb::index::features {

template <class F>
void for_each_trigram(std::string_view input, F&& f) {
  // ASCII text (most of it) straight from its bytes: white space is ' ' and \t to \r there.
  if (std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
    for (std::size_t i = 0; i < input.size();) {
      if (space(input[i])) {
        ++i;
        continue;
      }
      char32_t a = U' ', b = U' ';
      for (; i < input.size() && !space(input[i]); ++i) {
        const char c = input[i];
        const auto l = static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (!f(pack(a, b, l))) return;
        a = b;
        b = l;
      }
      if (!f(pack(a, b, U' '))) return;
    }
    return;
  }
  std::u32string padded;
  for (std::string_view word : text::split_whitespace(input)) {
    padded.assign(U"  ");
    bool ascii = true;
    for (char c : word) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      for (char c : word) padded.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else {
      padded += text::code_points(text::to_lower(word));
    }
    padded.push_back(U' ');
    for (std::size_t i = 0; i + 3 <= padded.size(); ++i)
      if (!f(pack(padded[i], padded[i + 1], padded[i + 2]))) return;
  }
}

}  // namespace ymradb::index::features
