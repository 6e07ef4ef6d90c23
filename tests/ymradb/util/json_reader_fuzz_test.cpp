// Mutated documents: the reader never crashes, points inside the text, and agrees with another
// strict parser on which texts are JSON and what they hold.
#include "ymradb/util/json_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Between them the seeds hold nesting, escapes, a surrogate pair, line breaks and several number
// forms, so small edits land near many of the reader's branches.
const std::vector<std::string> kSeeds = {
    R"({"a":[1,2,{"b":null}],"c":"x\ny","d":-0.5e-3,"e":true,"f":false})",
    R"([[],{},"\u00e9\ud83d\ude00",123456789,-42,"\\\"\/\b\f\n\r\t"])",
    "{\n  \"links\": [ {\"group\": \"g\", \"allow\": \"-r\"} ]\n}\n",
    R"("plain")",
    "1.25E+2",
};

// Makes one to three random edits. It stops early once the string is empty, since rng() % s.size()
// would then divide by zero. A replacement may pick the byte already there, so some texts stay
// valid.
std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string kAlphabet = "{}[]\":,.-+eE0123456789 \n\t\\/ubfnrtaxlsu\x01\xc3\xa9\xff";
  int edits = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < edits && !s.empty(); ++k) {
    std::size_t at = rng() % s.size();
    switch (rng() % 3) {
      case 0: s.erase(at, 1 + rng() % 2); break;
      case 1: s.insert(at, 1, kAlphabet[rng() % kAlphabet.size()]); break;
      default: s[at] = kAlphabet[rng() % kAlphabet.size()]; break;
    }
  }
  return s;
}

TEST(JsonReaderFuzzTest, MutatedTextsAreJudgedLikeAStrictParser) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = mutate(kSeeds[static_cast<std::size_t>(round) % kSeeds.size()], rng);
    auto ours = ymradb::json::parse_value(text);
    if (!ours) {
      const auto& e = ours.error();
      // The position lies inside the text: the line exists and the column fits in it.
      std::size_t line = 1, line_start = 0;
      // Finds the start of the reported line; if the text has fewer lines, the count stops short
      // and the next check fails.
      for (std::size_t i = 0; i < text.size() && line < e.line; ++i)
        if (text[i] == '\n') ++line, line_start = i + 1;
      ASSERT_EQ(line, e.line) << text;
      std::size_t line_end = text.find('\n', line_start);
      std::size_t line_len = (line_end == std::string::npos ? text.size() : line_end) - line_start;
      // One past the line's end is allowed, for a fault on the line break itself.
      ASSERT_LE(e.column, line_len + 1) << text << " -> " << e.to_string();
    }
    nlohmann::ordered_json theirs;
    bool their_ok = true;
    try {
      // The base exception also covers numbers out of range, which are not parse errors in this
      // library.
      theirs = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception&) {
      their_ok = false;
    }
    ASSERT_EQ(static_cast<bool>(ours), their_ok) << text << " -> " << (ours ? "ok" : ours.error().to_string());
    if (ours) {
      // Comparing dumps also compares key order, hence ordered_json.
      ASSERT_EQ(ours->dump(), theirs.dump()) << text;
      ++compared;
    }
  }
  // Guards against a run in which almost no text was valid and the values were hardly compared.
  EXPECT_GT(compared, 100);
}

}  // namespace
