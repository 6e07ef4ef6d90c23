/*
 * Derives from a text value what fuzzy matching needs: repaired UTF-8, distinct trigrams, a
 * character count and phonetic codes. measure and phonetic_codes each handle one value and work on
 * a table the caller owns, a TrigramSet or a CodeMemo, so its memory serves one value after
 * another. Trigrams and codes are packed into integers, which makes them cheap to compare and
 * sort.
 */
#include "ymradb/index/text_features.h"

#include <algorithm>

#include "ymradb/util/text.h"

namespace ymradb::index::features {

namespace {
std::string_view as_text(engine::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
}  // namespace

std::string lossy(engine::ByteView b) {
  std::string_view s = as_text(b);
  if (util::valid_utf8(s)) return std::string(s);
  // Re-encodes each code point by its size; U+FFFD takes the three-byte branch and comes out as EF
  // BF BD.
  std::string out;
  for (char32_t c : text::code_points(s)) {
    char buf[4];
    std::size_t n;
    if (c < 0x80) {
      buf[0] = static_cast<char>(c);
      n = 1;
    } else if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (c >> 18));
      buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    out.append(buf, n);
  }
  return out;
}

// The view points into b or into scratch, so both must outlive it and scratch must not be reused
// while the view is needed.
std::string_view repaired(engine::ByteView b, std::string& scratch) {
  std::string_view s = as_text(b);
  if (util::valid_utf8(s)) return s;
  scratch = lossy(b);
  return scratch;
}

std::vector<std::uint64_t> packed_trigrams(std::string_view input) {
  std::vector<std::uint64_t> out;
  for_each_trigram(input, [&](std::uint64_t t) {
    out.push_back(t);
    return true;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {
std::size_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}
}  // namespace

bool TrigramSet::insert(std::uint64_t t) {
  // At most half the slots are filled, so each probe meets a free one and ends: 64 slots hold 32
  // trigrams, and the next insert doubles them. The slot count stays a power of two, which the
  // mask needs.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = mix(t) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == t) return false;
    if (slots_[i] == 0) {
      slots_[i] = t;
      ++size_;
      return true;
    }
  }
}

void TrigramSet::clear() {
  // The slots stay allocated for the next text.
  std::fill(slots_.begin(), slots_.end(), 0);
  size_ = 0;
}

void TrigramSet::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
  size_ = 0;
  for (auto t : old)
    if (t) insert(t);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx): C3 A9 is one character.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

WordCodes word_codes(std::string_view w) {
  return {phonetic::soundex(w), phonetic::double_metaphone(w), phonetic::double_metaphone_alt(w)};
}

std::uint32_t code_number(std::string_view code) {
  std::uint32_t n = 0;
  // The first character is the lowest byte: "AB" gives 0x4241.
  for (std::size_t i = 0; i < code.size() && i < 4; ++i) n |= std::uint32_t(static_cast<unsigned char>(code[i])) << (8 * i);
  return n;
}

const WordCodes& CodeMemo::of(std::string_view word) {
  auto it = memo_.find(word);
  // The key string is built only on a miss.
  if (it == memo_.end()) it = memo_.emplace(std::string(word), word_codes(word)).first;
  return it->second;
}

// The reference points into entries_, so a later call that adds a word can invalidate it; use it
// before the next call, as phonetic_codes does.
const CodeMemo::Numbers& CodeMemo::numbers(std::string_view word) {
  const std::size_t h = Hash()(word);
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(1024, old.size() * 2), Slot{});
    const std::size_t mask = slots_.size() - 1;
    // Only slots move; the entry numbers in them stay valid, and the stored hash saves hashing the
    // words again.
    for (const Slot& s : old) {
      if (s.entry == UINT32_MAX) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].entry != UINT32_MAX) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  for (; slots_[i].entry != UINT32_MAX; i = (i + 1) & mask)
    if (slots_[i].hash == h && entries_[slots_[i].entry].word == word) return entries_[slots_[i].entry].numbers;
  const WordCodes c = word_codes(word);
  Numbers n{code_number(c.soundex), code_number(c.primary), c.alt ? code_number(*c.alt) : 0, c.alt.has_value()};
  // entries_.size() is the index the new entry is about to get, so the slot must be filled before
  // push_back.
  slots_[i] = Slot{h, static_cast<std::uint32_t>(entries_.size())};
  entries_.push_back(Entry{std::string(word), n});
  return entries_.back().numbers;
}

Measures measure(std::string_view text, TrigramSet& seen) {
  Measures m;
  m.char_len = static_cast<std::uint32_t>(char_count(text));
  seen.clear();
  for_each_trigram(text, [&](std::uint64_t t) {
    seen.insert(t);
    return true;
  });
  m.distinct_trigrams = static_cast<std::uint32_t>(seen.size());
  return m;
}

void phonetic_codes(std::string_view text, CodeMemo& memo, std::vector<std::uint32_t>& soundex,
                    std::vector<std::uint32_t>& metaphone) {
  soundex.clear();
  metaphone.clear();
  for (auto w : text::split_whitespace(text)) {
    const CodeMemo::Numbers& c = memo.numbers(w);
    if (c.soundex != 0) soundex.push_back(c.soundex);
    if (c.primary != 0) metaphone.push_back(c.primary);
    if (c.has_alt) metaphone.push_back(c.alt);
  }
  for (auto* v : {&soundex, &metaphone}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
}

}  // namespace ymradb::index::features
