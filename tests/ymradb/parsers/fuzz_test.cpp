// Bounded mutation fuzzing: every parser takes thousands of damaged inputs derived from valid
// ones and must return a value, never crash (run under the ASan/UBSan build to catch memory faults).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/ymradb/parsers/zip_fixture.h"
#include "ymradb/parsers/native_parsers.h"

namespace ymradb::parsers {
namespace {

using Parser = std::variant<ParseFailure, nlohmann::json> (*)(engine::ByteView, std::string_view, std::string_view,
                                                              std::uint64_t);

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& tokens) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1u << (rng() % 8)));
        break;
      case 1:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 2: s.insert(at, 1, static_cast<char>(rng())); break;
      case 3:
        if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + rng() % 16);
        break;
      case 4: s.insert(at, tokens[rng() % tokens.size()]); break;
      case 5: s.resize(at); break;
    }
  }
  return s;
}

void fuzz(Parser parse, const std::vector<std::string>& seeds, const std::vector<std::string>& tokens, int rounds) {
  std::mt19937_64 rng(0x7e551fa5);
  for (int i = 0; i < rounds; ++i) {
    const std::string input = mutate(seeds[i % seeds.size()], rng, tokens);
    const auto r = parse({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, "f", "t", input.size());
    if (auto* j = std::get_if<nlohmann::json>(&r)) {
      ASSERT_TRUE(j->contains("text"));
      (void)j->dump();  // every string must be valid UTF-8
    }
  }
}

TEST(ParserFuzz, Pdf) {
  fuzz(pdf::parse,
       {"%PDF-1.4\n1 0 obj << /Type /Page >> endobj 2 0 obj << /Title (a\\(b) /Author <4142> /CreationDate "
        "(D:20240101120000+01'00') >> endobj\n3 0 obj <<>>\nstream\nBT (x) Tj <41> Tj ET\nendstream\n"
        "trailer << /Info 2 0 R >>",
        "%PDF-"},
       {"<<", ">>", "(", ")", "\\", "<", ">", "BT", "ET", "stream\r\n", "endstream", "trailer", "/Info 2 0 R",
        "/Title", "D:", "\xff"},
       20000);
}

TEST(ParserFuzz, Html) {
  fuzz(html::parse,
       {"<!doctype html><html><title>T &amp;</title><meta name=\"description\" content='d'><h1 a>H</h1>"
        "<a href=x>l</a><script>s</script><style>x</style><!-- c --><p>&#x41;&#65;</p></html>",
        "<?xml version=\"1.0\"?><!DOCTYPE r><r xmlns=\"a\" xmlns:b='c'><x>t</x></r>"},
       {"<", ">", "&", ";", "&#x", "<!--", "-->", "<script ", "</script>", "<style>", "<h2>", "</h2>", "<meta ",
        "name=", "content=", "'", "\"", "xmlns", "\xc3\xa9"},
       20000);
}

TEST(ParserFuzz, Packages) {
  const std::vector<std::string> seeds = {
      testing::make_zip({{"word/document.xml", "<w:p><w:t>a</w:t></w:p>"},
                         {"docProps/core.xml", "<dc:title>t</dc:title>"}}),
      testing::make_zip({{"xl/workbook.xml", "<sheet />"}, {"xl/sharedStrings.xml", "<t>a</t><t x>b</t>"}}),
      testing::make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                         {"content.xml", "<p>x</p>"},
                         {"meta.xml", "<meta:keyword>k</meta:keyword><meta:document-statistic meta:page-count=\"1\">"}})};
  const std::vector<std::string> tokens = {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "<", ">", "\xff\xff\xff\xff"};
  fuzz(msoffice::parse, seeds, tokens, 5000);
  fuzz(odf::parse, seeds, tokens, 5000);
}

}  // namespace
}  // namespace ymradb::parsers
