/*
 * Checks that canonical_json gives each JSON value one exact byte form: sorted members, no spaces,
 * few escapes, ECMAScript numbers, and an error for integers beyond the safe range. Fixed tables
 * cover the rules one by one, and a random sample is then compared with Node where it is
 * installed. canon unwraps a result that must succeed and canon_text parses first; refusals are
 * checked on canonical_json itself.
 */
#include "src/security/canonical_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

namespace tessivar::security::sig {
namespace {

std::string canon(const nlohmann::json& v) { return canonical_json(v).value(); }
std::string canon_text(std::string_view text) { return canon(nlohmann::json::parse(text)); }

TEST(CanonicalJson, SortsMembersByUtf16UnitsAtEveryLevel) {
  // ordered_json keeps insertion order, so the sorting seen here is done by canonical_json. Plain
  // nlohmann::json already holds its keys in byte order, which would hide a missing sort in simple
  // cases.
  nlohmann::ordered_json o;
  o["b"] = 1;
  o["a"] = 2;
  EXPECT_EQ(canonical_json(o).value(), R"({"a":2,"b":1})");
  EXPECT_EQ(canonical_json(o).value().size(), 13u);

  // The empty key comes first, "Z" (0x5A) precedes "a" (0x61), and a key precedes longer keys that
  // begin with it.
  EXPECT_EQ(canon_text(R"({"a":0,"Z":0,"ab":0,"":0})"), R"({"":0,"Z":0,"a":0,"ab":0})");
  // U+1F600 (a surrogate pair in UTF-16) sorts before U+FF01, although its code point is larger.
  EXPECT_EQ(canon_text("{\"\xEF\xBC\x81\":1,\"\xF0\x9F\x98\x80\":2}"), "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\x81\":1}");
  EXPECT_EQ(canon_text(R"({"z":[{"y":1,"x":{"q":1,"p":2}},3],"a":{}})"), R"({"a":{},"z":[{"x":{"p":2,"q":1},"y":1},3]})");
  EXPECT_EQ(canon_text(R"([3,1,2])"), "[3,1,2]");
  EXPECT_EQ(canon_text("[]"), "[]");
  EXPECT_EQ(canon_text("{}"), "{}");
  EXPECT_EQ(canon_text(R"("top")"), R"("top")");
  EXPECT_EQ(canon_text("null"), "null");
  EXPECT_EQ(canon_text("true"), "true");
}

TEST(CanonicalJson, EscapesOnlyWhatTheRulesName) {
  // Control characters below 0x20, the quote and the backslash are escaped, with the short form
  // where one exists. 0x7f, the slash and non-ASCII text stay raw. The NUL case passes a length
  // because the literal alone would read as empty.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\t\n\r\b\f", R"("\t\n\r\b\f")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\0", 1), R"("\u0000")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canon(nlohmann::json(in)), out) << out;
  // Keys are escaped the same way.
  EXPECT_EQ(canon(nlohmann::json{{"\t", 1}}), R"({"\t":1})");
}

TEST(CanonicalJson, IntegersBeyondTheSafeRangeAreRefused) {
  // 9007199254740991 is 2^53-1, the largest magnitude accepted; one more is refused on either
  // side. The message depends on whether the value is stored as unsigned or signed.
  EXPECT_EQ(canon(nlohmann::json(std::uint64_t{9007199254740991})), "9007199254740991");
  EXPECT_EQ(canon(nlohmann::json(std::int64_t{-9007199254740991})), "-9007199254740991");
  EXPECT_EQ(canon(nlohmann::json(std::uint64_t{0})), "0");
  EXPECT_EQ(canonical_json(nlohmann::json(std::uint64_t{9007199254740992})).error(),
            "u64 must be less than JSON max safe integer");
  // The magnitude of the int64 minimum does not fit in an int64, so a check that simply negates
  // the value would overflow on it.
  for (std::int64_t v : {std::int64_t{-9007199254740992}, std::numeric_limits<std::int64_t>::min()})
    EXPECT_EQ(canonical_json(nlohmann::json(v)).error(), "i64.abs() must be less than JSON max safe integer");
  // Deep inside a document too.
  EXPECT_EQ(canonical_json(nlohmann::json::parse(R"({"a":[{"b":18446744073709551615}]})")).error(),
            "u64 must be less than JSON max safe integer");
}

TEST(CanonicalJson, FloatsUseTheEcmaScriptForm) {
  // The notation changes at two points: 1e20 is written out but 1e21 takes an exponent, and
  // 0.000001 is written out but 0.0000001 becomes 1e-7. Negative zero loses its sign and 1.0 its
  // fraction. The smallest and largest positive doubles are included.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1"},          {100.0, "100"},     {-0.0, "0"},      {0.000001, "0.000001"}, {0.0000001, "1e-7"},
      {1e21, "1e+21"},     {1e20, "100000000000000000000"},      {123.456, "123.456"},   {-1.5, "-1.5"},
      {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e+308"},        {0.1, "0.1"},
      {1.2345e-7, "1.2345e-7"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(canon(nlohmann::json(v)), text) << text;
}

// An independent implementation of the same rules: Node's JSON.stringify (ECMAScript number
// formatting and string escapes) with keys sorted by JavaScript's default (UTF-16) order.
TEST(CanonicalJson, AgreesWithNodeOnARandomSample) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // The fixed seed and the plain modulo in pick give the same sample on every platform; the
  // standard distributions would not promise that.
  std::mt19937_64 rng(20261214);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const std::vector<std::string> alphabet = {"a", "B", "z", "\xC3\xA9", "\xEF\xBC\x81", "\xF0\x9F\x98\x80", "\t",
                                             "\"", "\\", "\x1f", "/", "\x7f", "0", " ", "\xE2\x82\xAC"};
  auto text = [&] {
    std::string s;
    for (int k = pick(6); k > 0; --k) s += alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
    return s;
  };
  std::function<nlohmann::json(int)> value = [&](int depth) -> nlohmann::json {
    // Below depth 3 only the six scalar cases can be drawn, which bounds the nesting.
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // The remainder runs from 0 to 18014398509481982, so after the subtraction the result covers
      // exactly -(2^53-1) to 2^53-1, the range canon accepts.
      case 2: return static_cast<std::int64_t>(rng() % 18014398509481983ull) - 9007199254740991ll;
      case 3: {
        double d;
        do {
          // Random bits reach every exponent, subnormals included; infinities and NaN are drawn
          // again because JSON cannot express them.
          std::uint64_t bits = rng();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return d;
      }
      case 4: return static_cast<double>(pick(2000000) - 1000000) / std::pow(10.0, pick(12));
      // Short decimals, which random bits hardly ever produce. Dividing by up to 10^11 puts values
      // on both sides of the switch to exponents.
      case 5: return text();
      case 6: {
        auto a = nlohmann::json::array();
        for (int k = pick(5); k > 0; --k) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        auto o = nlohmann::json::object();
        for (int k = pick(6); k > 0; --k) o[text()] = value(depth + 1);
        return o;
      }
    }
  };
  const auto dir = std::filesystem::temp_directory_path() / ("tessivar-canon-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> expected;
  {
    // The inner block closes the file, so everything is on disk before Node reads it. dump escapes
    // line feeds, which keeps one value per line, and line i belongs to expected[i].
    std::ofstream in(dir / "in.jsonl");
    for (int i = 0; i < 3000; ++i) {
      auto v = value(0);
      in << v.dump() << '\n';
      expected.push_back(canon(v));
    }
  }
  {
    // The script joins objects by hand because JSON.stringify on a whole object would list
    // integer-like keys such as "0" first, whatever the sort order.
    std::ofstream js(dir / "canon.js");
    js << R"(const fs = require('fs');
function canon(v) {
  if (Array.isArray(v)) return '[' + v.map(canon).join(',') + ']';
  if (v !== null && typeof v === 'object')
    return '{' + Object.keys(v).sort().map(k => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}';
  return JSON.stringify(v);
}
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(l => l.length > 0);
process.stdout.write(lines.map(l => canon(JSON.parse(l))).join('\n') + '\n');
)";
  }
  const std::string cmd = "node '" + (dir / "canon.js").string() + "' '" + (dir / "in.jsonl").string() + "' > '" +
                          (dir / "out.jsonl").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir / "out.jsonl");
  std::string line;
  std::size_t i = 0, mismatches = 0;
  while (std::getline(out, line) && i < expected.size()) {
    // The counter rises only for differing lines, so it stays a full count while at most five are
    // printed.
    if (line != expected[i] && mismatches++ < 5) ADD_FAILURE() << "ours: " << expected[i] << "\nnode: " << line;
    ++i;
  }
  // Catches output with fewer lines than the input, which the loop alone would accept.
  EXPECT_EQ(i, expected.size());
  EXPECT_EQ(mismatches, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessivar::security::sig
