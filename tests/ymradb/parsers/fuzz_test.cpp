// Bounded mutation fuzzing: every parser takes thousands of damaged inputs derived from valid
// ones and must return a value, never crash (run under the ASan/UBSan build to catch memory faults).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/ymradb/parsers/media_fixture.h"
#include "tests/ymradb/parsers/zip_fixture.h"
#include "ymradb/parsers/native_parsers.h"

namespace ymradb::parsers {
namespace {

using Parser = std::variant<ParseFailure, nlohmann::json> (*)(engine::ByteView, std::string_view, std::string_view,
                                                              std::uint64_t);

// Applies one to eight random edits to its own copy of a seed, so the seed stays intact for later
// rounds. Each edit works on the result of the one before. tokens must not be empty, since its
// size is used as a divisor. An added or removed rng() draw shifts the inputs of all rounds after
// it.
std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& tokens) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    // Ranges from 0 to size() inclusive, so an insertion can also append. The in-place cases
    // therefore check at < s.size() themselves. An empty string gets 0 without a draw.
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
        // The clamp lets a position at the end still remove the last byte; erase cuts a count that
        // runs past the end. The guard is needed because size() - 1 wraps around on an empty
        // string.
        if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + rng() % 16);
        break;
      case 4: s.insert(at, tokens[rng() % tokens.size()]); break;
      // Truncates only, because at never exceeds the size; 0 leaves an empty input, which later
      // edits can fill again.
      case 5: s.resize(at); break;
    }
  }
  return s;
}

void fuzz(Parser parse, const std::vector<std::string>& seeds, const std::vector<std::string>& tokens, int rounds) {
  // The fixed seed, used with plain remainders instead of library distributions, gives the same
  // inputs on every run, so a failing round can be repeated.
  std::mt19937_64 rng(0x7e551fa5);
  for (int i = 0; i < rounds; ++i) {
    // Seeds take turns and each round starts from a valid one, so damage does not pile up: two
    // seeds over 20000 rounds get 10000 rounds each.
    const std::string input = mutate(seeds[i % seeds.size()], rng, tokens);
    const auto r = parse({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, "f", "t", input.size());
    // A ParseFailure is an accepted outcome and is not looked at further. A JSON result must hold
    // "text", and dump() throws if a string in it is not valid UTF-8, which fails the test.
    if (auto* j = std::get_if<nlohmann::json>(&r)) {
      ASSERT_TRUE(j->contains("text"));
      (void)j->dump();  // every string must be valid UTF-8
    }
  }
}

// The long seed puts an escaped parenthesis, hex strings, a date with a time zone, a content
// stream and a trailer into one input, so that few edits are needed to damage any of them. The
// second is just the start of a header.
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

// The second seed begins with an XML declaration and carries namespaces in both quote styles,
// because the same parse function handles XML documents too.
TEST(ParserFuzz, Html) {
  fuzz(html::parse,
       {"<!doctype html><html><title>T &amp;</title><meta name=\"description\" content='d'><h1 a>H</h1>"
        "<a href=x>l</a><script>s</script><style>x</style><!-- c --><p>&#x41;&#65;</p></html>",
        "<?xml version=\"1.0\"?><!DOCTYPE r><r xmlns=\"a\" xmlns:b='c'><x>t</x></r>"},
       {"<", ">", "&", ";", "&#x", "<!--", "-->", "<script ", "</script>", "<style>", "<h2>", "</h2>", "<meta ",
        "name=", "content=", "'", "\"", "xmlns", "\xc3\xa9"},
       20000);
}

// Both parsers receive all three packages, so each is also run on documents of the other family.
// The edits hit the bytes of the finished archive, its headers and directory included, not just
// the XML inside.
TEST(ParserFuzz, Packages) {
  const std::vector<std::string> seeds = {
      testing::make_zip({{"word/document.xml", "<w:p><w:t>a</w:t></w:p>"},
                         {"docProps/core.xml", "<dc:title>t</dc:title>"}}),
      testing::make_zip({{"xl/workbook.xml", "<sheet />"}, {"xl/sharedStrings.xml", "<t>a</t><t x>b</t>"}}),
      testing::make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                         {"content.xml", "<p>x</p>"},
                         {"meta.xml", "<meta:keyword>k</meta:keyword><meta:document-statistic meta:page-count=\"1\">"}})};
  // The first three tokens are the ZIP signatures of a local header, a central directory entry and
  // the end record; a stray one can send the reader to a false structure. The last fills a 32-bit
  // size or offset with its largest value.
  const std::vector<std::string> tokens = {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "<", ">", "\xff\xff\xff\xff"};
  fuzz(msoffice::parse, seeds, tokens, 5000);
  fuzz(odf::parse, seeds, tokens, 5000);
}

using namespace std::string_literals;
using testing::box;
using testing::Buf;
using testing::chunk;

// Offsets and sizes are what damage changes: the tokens are the structures' tags and the numbers
// that make a walk jump (0, 1, all ones).
const std::vector<std::string> kBinaryTokens = {
    "\xff", "\xff\xd8", "\xff\xe1", "\xff\xc0", "Exif\0\0"s, "II*\0"s, "MM\0*"s, "\0\0\0\0"s, "\0\0\0\x01"s,
    "\xff\xff\xff\xff", "\x80\0\0\0"s, "\x87\x69", "\x88\x25", "\x92\x86", "IHDR", "tEXt", "iTXt", "acTL",
    "\x2c", "\x21", "RIFF", "WEBP", "VP8X", "<svg", "width=\"", "ID3", "TIT2", "COMM", "TAG", "fmt ", "data", "LIST",
    "INFO", "OggS", "\x01vorbis", "\x03vorbis", "ftyp", "moov", "trak", "mdia", "hdlr", "tkhd", "udta", "meta",
    "ilst", "avih", "hdrl", "\x1a\x45\xdf\xa3", "\x42\x82", "\x01\xff\xff\xff\xff\xff\xff\xff", "FLV"};

TEST(ParserFuzz, Images) {
  // IFD0 at 8 (five entries), the make at 74, the GPS directory at 80, its rationals at 110, the
  // comment at 134; the EXIF pointer leads back to IFD0.
  const std::string tiff = Buf()
                               .raw("II*\0"s).le32(8)
                               .le16(5)
                               .le16(271).le16(2).le32(6).le32(74)
                               .le16(34665).le16(4).le32(1).le32(8)
                               .le16(34853).le16(4).le32(1).le32(80)
                               .le16(277).le16(3).le32(1).le32(4)
                               .le16(37510).le16(7).le32(14).le32(134)
                               .le32(0)
                               .raw("Canon\0"s)
                               .le16(2)
                               .le16(1).le16(2).le32(2).raw("S\0\0\0"s)
                               .le16(2).le16(5).le32(3).le32(110)
                               .le32(0)
                               .le32(52).le32(1).le32(30).le32(1).le32(0).le32(1)
                               .raw("UNICODE\0H\0i\0 \0"s);
  // The declared lengths match the data, so the chunk walk stays in step until an edit breaks it:
  // "k\0val" is 5 bytes and the iTXt data 16. The seven zeros after the colour type are the last
  // three IHDR bytes and the checksum, which is zero in the other chunks as well.
  const std::string png = Buf()
                              .raw("\x89PNG\r\n\x1a\n")
                              .be32(13).raw("IHDR").be32(2).be32(2).u8(8).u8(6).zeros(7)
                              .be32(5).raw("tEXtk\0val"s).zeros(4)
                              .be32(16).raw("iTXtk\0\0\0en\0kk\0text!!"s).zeros(4)
                              .be32(8).raw("acTL").zeros(12);
  // The APP1 length is the TIFF block plus 8: two bytes for the length itself and six for
  // "Exif\0\0". WebP stores sizes less one, so 99 and 49 mean 100 by 50. The literal before "ab"
  // is split because a and b are hex digits and would otherwise join the escape.
  fuzz(image::parse,
       {Buf().raw("\xff\xd8\xff\xe1").be16(8 + tiff.size()).raw("Exif\0\0"s).raw(tiff)
            .raw("\xff\xc0\x00\x11\x08\x01\xe0\x02\x80\x03").zeros(9).raw("\xff\xda\x00\x02\xff\xd9"),
        tiff, png,
        Buf().raw("GIF89a").le16(1).le16(1).u8(0x80).zeros(2).zeros(6).raw("\x21\xf9\x04").zeros(5)
            .raw("\x2c").zeros(8).u8(0x80).zeros(6).raw("\x02\x02" "ab" "\x00\x2c"s).zeros(9).raw("\x02\x01x\x00;"s),
        Buf().raw("BM").zeros(12).le32(40).le32(10).le32(static_cast<std::uint32_t>(-10)).le16(1).le16(32).zeros(24),
        Buf().raw("RIFF").le32(22).raw("WEBPVP8X").le32(10).u8(0x12).zeros(3).le(99, 3).le(49, 3),
        Buf().raw("RIFF").le32(17).raw("WEBPVP8L").le32(5).u8(0x2f).le32(0x10000000 | (9 << 14) | 9),
        "  <svg width=\"30px\" height='2.5in' viewBox=\"0 0 3 2\"/>"},
       kBinaryTokens, 20000);
}

TEST(ParserFuzz, Audio) {
  const std::string ogg_id = Buf().u8(1).raw("vorbis").le32(0).u8(2).le32(44100).zeros(4).le32(96000).zeros(4).u8(0xb8).u8(1);
  // Each length counts the bytes that follow it: 1 for the vendor "v", then two comments of 7
  // ("TITLE=a") and 9 ("DATE=2020").
  const std::string ogg_comments = Buf().u8(3).raw("vorbis").le32(1).raw("v").le32(2).le32(7).raw("TITLE=a").le32(9).raw(
                                       "DATE=2020").u8(1);
  // Wraps one packet in one page: a 27-byte header whose last byte says there is one segment, then
  // that segment's length. A packet must stay below 255 bytes, as a longer one needs several
  // length bytes.
  auto page = [](const std::string& packet) {
    return Buf().raw("OggS").zeros(22).u8(1).u8(static_cast<std::uint8_t>(packet.size())).raw(packet);
  };
  // An ID3v1 tag is exactly 128 bytes at the end of the file, so the replacement must keep the
  // length and the tag must come last in its seed. The zero at 125 marks byte 126 as the track
  // number.
  std::string v1 = "TAG" + std::string(125, '\0');
  v1.replace(3, 5, "Title");
  v1[126] = 3;
  v1[127] = 17;
  // The tag size 0x36 is 54: frames of 15, 17 and 20 bytes, each with its 10-byte header, plus two
  // bytes of padding. Change a frame and this number must follow.
  fuzz(audio::parse,
       {Buf().raw("ID3\x03\0\0\0\0\0\x36"s).raw("TIT2").be32(5).zeros(2).raw("\x03Song")
            .raw("TPE1").be32(7).zeros(2).raw("\x01\xff\xfe" "A\0B\0"s)
            .raw("COMM").be32(10).zeros(2).raw("\0engd\0Nice"s).zeros(2)
            .raw("\xff\xfb\x90\xc4").zeros(32).raw(v1),
        Buf().raw("RIFF").le32(60).raw("WAVE").raw(chunk("fmt ", Buf().le16(1).le16(2).le32(8000).le32(32000).le16(4).le16(16)))
            .raw(chunk("LIST", "INFO" + chunk("INAM", "Name\0"s) + chunk("IART", "x"))).raw(chunk("data", "abcd")),
        page(ogg_id) + page(ogg_comments) + page("setup")},
       kBinaryTokens, 20000);
}

TEST(ParserFuzz, Video) {
  const std::string ilst = box("ilst", box("\xa9nam", box("data", Buf().be32(1).be32(0).raw("Clip"))));
  // The movie lasts 6000 / 600 = 10 seconds. The track size is 16.16 fixed point, hence the shifts
  // by 16. The four zero bytes before ilst are the version and flags of the meta box.
  const std::string moov =
      box("moov", box("mvhd", Buf().zeros(12).be32(600).be32(6000).zeros(80)) +
                      box("trak", box("tkhd", Buf().zeros(76).be32(1920 << 16).be32(1080 << 16)) +
                                      box("mdia", box("hdlr", Buf().zeros(8).raw("vide").zeros(12)))) +
                      box("udta", box("meta", std::string(4, '\0') + ilst)));
  // 250 frames of 40000 microseconds make 10 seconds; the picture is 64 by 48.
  const std::string avih = chunk("avih", Buf().le32(40000).zeros(12).le32(250).zeros(12).le32(64).le32(48).zeros(16));
  // A box size of 1 means that a 64-bit size follows the type. Here it is 24: 16 bytes of header
  // and 8 of data, after which moov begins.
  fuzz(video::parse,
       {box("ftyp", "isom\0\0\0\0"s) + Buf().be32(1).raw("mdat").be(24, 8).raw("12345678") + moov,
        Buf().raw("RIFF").le32(4 + 12 + avih.size()).raw("AVI ").raw(chunk("LIST", "hdrl" + avih)),
        Buf().raw("\x1a\x45\xdf\xa3\x8b\x42\x86\x81\x01\x42\x82\x84webm"),
        "FLV\x01\x05\0\0\0\x09"s},
       kBinaryTokens, 20000);
}

// ---- Hostile files ----
// Ordinary files with MiBs of one construct added. A scan that starts again at every opener (or
// reads one text once per entry pointing at it) needs minutes for one of them; a linear parser a
// few milliseconds per MiB, well under a second under the sanitizers. The bound sits an order of
// magnitude above that, so only a parser that is not linear fails it. Constructs whose repeated
// search was a fast memchr come in 16 MiB, so that the quadratic search takes minutes as well.
constexpr double kSecondsPerMiB = 5.0;
constexpr std::size_t kMiB = 1 << 20;

// Appends whole units only, so the result can exceed bytes by up to one unit less a byte, which
// the reserve allows for. unit must not be empty, or the loop would not end.
std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

struct Hostile {
  // Becomes part of the test's name, so it must be unique and made of ASCII letters and digits.
  const char* name;
  Parser parse;
  std::size_t bytes;  // of the construct
  std::function<std::string(std::size_t bytes)> make;
  std::function<void(const nlohmann::json&)> check;  // what the file around the construct still yields
};

// Offers two places for the construct: before_info goes between the stream object and the
// information dictionary, in_stream goes behind the text shown in the page's content stream.
std::string pdf_with(std::string_view before_info, std::string_view in_stream = "") {
  return "%PDF-1.4\n1 0 obj << /Type /Page /Contents 2 0 R >> endobj\n2 0 obj << /Length 9 >>\nstream\n"
         "BT (Kept) Tj ET " + std::string(in_stream) + "\nendstream\nendobj\n" + std::string(before_info) +
         "\n3 0 obj << /Title (Kept) /Producer (hand) >> endobj\n"
         // The trailer names a missing object, so the information dictionary is found by scanning.
         "trailer << /Size 4 /Info 9 0 R >>\n%%EOF\n";
}

// The page stands before the inserted construct and the title behind it, so both come out only if
// the parser gets past the whole construct.
void pdf_info_kept(const nlohmann::json& j) {
  EXPECT_EQ(j["title"], "Kept");
  EXPECT_EQ(j["metadata"]["page_count"], 1);
}
// An exact match: the unclosed strings behind the first text must add nothing to it.
void pdf_text_kept(const nlohmann::json& j) { EXPECT_EQ(j["text"], "Kept"); }

const std::string kPage = "<!DOCTYPE html><html><head><title>Kept</title></head><body>";

// A TIFF whose every entry names one long make: the most entries a directory holds, each pointing
// at the text that fills the rest of the file.
constexpr std::uint32_t kTiffEntries = 0xFFFF, kTiffTextAt = 8 + 2 + 12 * kTiffEntries + 4;

// Each row becomes one test. The checks for HtmlHeadings and TiffEntriesSharingOneText repeat
// their row's size, so change both places together.
const Hostile kHostile[] = {
    {"PdfUnclosedDictionaries", pdf::parse, 2 * kMiB, [](std::size_t n) { return pdf_with(repeated("<< /A 1 ", n)); },
     pdf_info_kept},
    {"PdfNestedDictionaries", pdf::parse, 2 * kMiB,
     [](std::size_t n) { return pdf_with(repeated("<< ", n / 2) + repeated(">> ", n / 2)); }, pdf_info_kept},
    {"PdfUnclosedStrings", pdf::parse, 2 * kMiB,
     [](std::size_t n) { return pdf_with("", "BT " + repeated("(a ", n) + " ET"); }, pdf_text_kept},
    {"PdfUnclosedHexStrings", pdf::parse, 16 * kMiB,
     [](std::size_t n) { return pdf_with("", "BT " + repeated("<a ", n) + " ET"); }, pdf_text_kept},
    {"HtmlUnclosedHeadings", html::parse, 2 * kMiB,
     [](std::size_t n) { return kPage + repeated("<h1>a ", n) + "<h2>Last</h2></body></html>"; },
     [](const nlohmann::json& j) { EXPECT_EQ(j["metadata"]["headings"], nlohmann::json({"Last"})); }},
    {"HtmlHeadings", html::parse, 2 * kMiB,
     [](std::size_t n) { return kPage + repeated("<h1>a</h1>", n) + "</body></html>"; },
     [](const nlohmann::json& j) {
       // One heading is 10 bytes and repeated() rounds up, so 2097152 bytes give 209716 headings.
       EXPECT_EQ(j["metadata"]["headings"].size(), (2 * kMiB + 9) / 10);
       EXPECT_EQ(j["title"], "Kept");
     }},
    {"HtmlMetaTagsInOneTag", html::parse, 16 * kMiB,
     [](std::size_t n) {
       // The repeated openers all sit inside one tag, which ends at the first '>' behind them. The
       // description comes from the separate tag after it.
       return kPage + "<meta " + repeated("<meta name=\"x\" ", n) + "><meta name=\"description\" content=\"Kept\">";
     },
     [](const nlohmann::json& j) { EXPECT_EQ(j["metadata"]["description"], "Kept"); }},
    // The declarations share the one '=' at the end, whose unquoted value gives no namespace.
    {"XmlNamespacesWithoutEquals", html::parse, 16 * kMiB,
     [](std::size_t n) { return "<?xml version=\"1.0\"?><r " + repeated("xmlns:a ", n) + "xmlns:b=Kept><e>t</e></r>"; },
     [](const nlohmann::json& j) {
       EXPECT_EQ(j["metadata"]["root_element"], "r");
       EXPECT_FALSE(j["metadata"].contains("namespaces"));
     }},
    {"TiffEntriesSharingOneText", image::parse, 4 * kMiB,
     [](std::size_t n) {
       Buf tiff;
       tiff.raw("II*\0"s).le32(8).le16(kTiffEntries);
       // For 4 MiB the text starts at 786434 and is 3407870 bytes long. Copying it for all 65535
       // entries would move over 200 GiB. n must be greater than kTiffTextAt, or the unsigned
       // subtraction wraps.
       for (std::uint32_t i = 0; i < kTiffEntries; ++i) tiff.le16(271).le16(2).le32(n - kTiffTextAt).le32(kTiffTextAt);
       return tiff.le32(0).raw(std::string(n - kTiffTextAt, 'M'));
     },
     [](const nlohmann::json& j) {
       // The make must be one full copy of the text, neither cut short nor joined from several
       // entries.
       EXPECT_EQ(j["metadata"]["exif"]["camera_make"].get<std::string>().size(), 4 * kMiB - kTiffTextAt);
     }},
};

class HostileFile : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileFile, TakesLinearTime) {
  const Hostile& file = kHostile[GetParam()];
  // Built before the clock starts, so only parsing is timed.
  const std::string data = file.make(file.bytes);
  const auto start = std::chrono::steady_clock::now();
  const auto r = file.parse(testing::bytes(data), "f", "t", data.size());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mib = static_cast<double>(data.size()) / kMiB;
  // Measured against the real file size, which includes the frame around the construct: about 10
  // seconds are allowed for 2 MiB and 80 for 16. A miss does not stop the test, so the content is
  // still checked.
  EXPECT_LT(seconds / mib, kSecondsPerMiB) << seconds << " s for " << mib << " MiB";
  // Must stop the test on a ParseFailure, since the std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(r));
  file.check(std::get<nlohmann::json>(r));
}

INSTANTIATE_TEST_SUITE_P(ParserFuzz, HostileFile, ::testing::Range<std::size_t>(0, std::size(kHostile)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return kHostile[info.param].name; });

}  // namespace
}  // namespace ymradb::parsers
