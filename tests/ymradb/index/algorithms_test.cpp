/*
 * Checks trigrams, similarity measures and phonetic codes against fixed values, then checks the
 * packed and memoised forms of the same features against the plain ones. The first three tests
 * call the string functions directly. The last two build their expectation from those functions or
 * from per-word codes, sort it and compare it with the numeric result. The phonetic one keeps a
 * single memo across its texts, so their order is part of the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ymradb/index/fuzzy.h"
#include "ymradb/index/text_features.h"

namespace ymradb::index {
namespace {

using V = std::vector<std::string>;

// A word gets two spaces in front and one behind, so n characters give n + 1 trigrams before
// duplicates go: "a" gives two, "Hello" six. In "Ab ab" both words give the same three, listed
// once.
TEST(Trigrams, WordsArePaddedLowerCasedAndDeduplicated) {
  EXPECT_EQ(fuzzy::extract_trigrams("Hello"), (V{"  h", " he", "hel", "ell", "llo", "lo "}));
  EXPECT_EQ(fuzzy::extract_trigrams("Ab ab"), (V{"  a", " ab", "ab "}));
  EXPECT_EQ(fuzzy::extract_trigrams("a"), (V{"  a", " a "}));
  EXPECT_TRUE(fuzzy::extract_trigrams("").empty());
  EXPECT_TRUE(fuzzy::extract_trigrams(" \t\u3000 ").empty());
  // Full case mapping: one capital may become two letters; trigrams count characters, not bytes.
  EXPECT_EQ(fuzzy::extract_trigrams("İ").size(), 3u);
  EXPECT_EQ(fuzzy::extract_trigrams("ÉTÉ"), (V{"  é", " ét", "été", "té "}));
}

TEST(Similarity, TrigramJaroWinklerAndEditDistance) {
  EXPECT_EQ(fuzzy::trigram_similarity("", ""), 0.0);
  EXPECT_EQ(fuzzy::trigram_similarity("hello", "hello"), 1.0);
  EXPECT_EQ(fuzzy::trigram_similarity("abc", "xyz"), 0.0);

  // Doubles are compared exactly, so a reordered sum that changes the last bit fails. MARTHA and
  // MARHTA have a Jaro value of 17/18; three shared leading letters add 3 * 0.1 * 1/18, giving
  // 0.9611.
  EXPECT_EQ(fuzzy::jaro_winkler("MARTHA", "MARHTA"), 0.9611111111111111);
  EXPECT_EQ(fuzzy::jaro_winkler("DIXON", "DICKSONX"), 0.8133333333333332);
  EXPECT_EQ(fuzzy::jaro_winkler("", ""), 1.0);
  EXPECT_EQ(fuzzy::jaro_winkler("a", ""), 0.0);
  EXPECT_EQ(fuzzy::jaro_winkler("abc", "xyz"), 0.0);
  // For two characters the match window is 2 / 2 - 1 = 0, so only equal positions could match, and
  // there are none.
  EXPECT_EQ(fuzzy::jaro_winkler("ab", "ba"), 0.0);

  struct Case { const char* a; const char* b; std::uint64_t d; };
  // Swapped neighbours cost one step, as in ab to ba. From ca to abc the distance is 3, not 2,
  // because a swapped pair is not edited again afterwards.
  for (auto c : {Case{"kitten", "sitting", 3}, Case{"ab", "ba", 1}, Case{"ca", "abc", 3}, Case{"", "abc", 3},
                 Case{"abc", "", 3}, Case{"straße", "strasse", 2}, Case{"colour", "color", 1}})
    EXPECT_EQ(fuzzy::edit_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
  // A long text against a long text: rows, not a table.
  EXPECT_EQ(fuzzy::edit_distance(std::string(3000, 'a'), std::string(3000, 'b')), 3000u);
}

TEST(Phonetic, SoundexAndMetaphoneCodes) {
  struct Case { const char* in; const char* soundex; };
  // In Ashcraft the h does not separate s and c, so they share one 2. In Tymczak the vowel before
  // k does separate, so 2 appears twice. A word without letters gives an empty code.
  for (auto c : {Case{"Robert", "R163"}, Case{"Rupert", "R163"}, Case{"Ashcraft", "A261"}, Case{"Tymczak", "T522"},
                 Case{"Pfister", "P236"}, Case{"A", "A000"}, Case{"42", ""}, Case{"Straße", "S362"}})
    EXPECT_EQ(phonetic::soundex(c.in), c.soundex) << c.in;

  struct M { const char* in; const char* code; };
  for (auto c : {M{"Thomas", "0MS"}, M{"Knight", "NT"}, M{"Phone", "FN"}, M{"Xavier", "KSFR"}, M{"Box", "PKS"},
                 M{"Egg", "A"}, M{"Back", "PKK"}, M{"Church", "XRX"}, M{"Smith", "SM0"}, M{"Schmidt", "XMTT"},
                 M{"Aeon", "N"}, M{"42", ""}, M{"Straße", "STRS"}})
    EXPECT_EQ(phonetic::double_metaphone(c.in), c.code) << c.in;

  EXPECT_EQ(phonetic::double_metaphone_alt("Schmidt"), "SMTT");
  EXPECT_EQ(phonetic::double_metaphone_alt("Sch"), "S");
  EXPECT_EQ(phonetic::double_metaphone_alt("Smith"), std::nullopt);
  EXPECT_EQ(phonetic::double_metaphone_alt("Church"), std::nullopt);
}

// The packed trigrams the recheck and the value measures count are the expansion's trigrams.
TEST(Trigrams, PackedTrigramsAreTheExpansions) {
  // The literal "\x1f" "ctl" is split because a hex escape takes every hex digit that follows, and
  // c is one.
  const std::vector<std::string> texts = {"Hello World", "a", "  Ab\tab\nAB\v\f\rx  ", std::string("nul\0in\0\0\0", 11),
                                          "\x1f" "ctl\x7f end", "", "   ", "Äpfel ÄPFEL", "caf\xc3\xa9 x"};
  for (const auto& t : texts) {
    std::vector<std::uint64_t> expected;
    for (const auto& tri : fuzzy::extract_trigrams(t)) {
      const auto cps = text::code_points(tri);
      ASSERT_EQ(cps.size(), 3u);
      expected.push_back(features::pack(cps[0], cps[1], cps[2]));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(features::packed_trigrams(t), expected) << t;
    features::TrigramSet seen;
    const std::size_t zero = std::count(expected.begin(), expected.end(), 0u);  // the set holds no 0
    EXPECT_EQ(features::measure(t, seen).distinct_trigrams, expected.size() - zero) << t;
  }
}

// A text's code numbers are those of its words' codes, each once, however often and in whatever
// order its words were met before (the memo outlives one text).
TEST(Phonetic, TextCodesAreThoseOfItsWords) {
  features::CodeMemo memo;
  auto expected = [](std::string_view text) {
    std::vector<std::uint32_t> sx, mp;
    for (auto w : text::split_whitespace(text)) {
      const auto c = features::word_codes(w);
      if (!c.soundex.empty()) sx.push_back(features::code_number(c.soundex));
      if (!c.primary.empty()) mp.push_back(features::code_number(c.primary));
      // The alternative joins the same list as the primary code, so Schmidt alone contributes two
      // numbers, for XMTT and SMTT.
      if (c.alt) mp.push_back(features::code_number(*c.alt));
    }
    for (auto* v : {&sx, &mp}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    return std::pair{sx, mp};
  };
  std::vector<std::string> texts = {"Schmidt Smith schmidt", "42 Church", "", "Straße Thomas\tKnight", "Sch Sch"};
  // Enough distinct words that the memo's table grows between the texts.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += std::string(1, static_cast<char>('a' + i % 26)) + "bel" + std::to_string(i) + "x ";
  texts.push_back(many);
  texts.push_back("Schmidt Aeon Phone Xavier");
  // In the second round each word has been met before, so a result that depends on first sight of
  // a word fails here.
  for (int round = 0; round < 2; ++round)
    for (const auto& t : texts) {
      std::vector<std::uint32_t> sx, mp;
      features::phonetic_codes(t, memo, sx, mp);
      EXPECT_EQ(std::pair(sx, mp), expected(t)) << t.substr(0, 40);
    }
}

}  // namespace
}  // namespace ymradb::index
