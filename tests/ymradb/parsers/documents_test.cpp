/*
 * Runs the PDF, HTML, Office Open XML and OpenDocument parsers over small documents, written as
 * literals or zipped in memory, and pins the text, title and metadata they return. A parser gives
 * back either a ParseFailure or JSON; ok() and failure() unwrap the side a test expects and make
 * the other side show up as a test failure. Many tables hold broken input on purpose, and their
 * expected values describe how the parser recovers. The last tests cover the inflation cap and the
 * choice of parser by type and name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ymradb/parsers/zip_fixture.h"
#include "ymradb/parsers/native_parsers.h"
#include "ymradb/parsers/zip_reader.h"

namespace ymradb::parsers {
namespace {

using testing::make_zip;

// The view borrows the characters, so the string has to outlive the parse call.
engine::ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

nlohmann::json ok(const std::variant<ParseFailure, nlohmann::json>& r) {
  if (auto* f = std::get_if<ParseFailure>(&r)) {
    ADD_FAILURE() << f->message;
    // Returning null JSON after the recorded failure lets the caller go on: a lookup by key on it
    // yields null, where std::get on the wrong alternative would throw.
    return {};
  }
  return std::get<nlohmann::json>(r);
}
std::string failure(const std::variant<ParseFailure, nlohmann::json>& r) {
  if (auto* f = std::get_if<ParseFailure>(&r)) return f->message;
  // An unexpected success then shows as a readable mismatch against the expected message.
  return "(success)";
}

nlohmann::json pdf_ok(std::string_view d) { return ok(pdf::parse(bytes(d), "a.pdf", "application/pdf", d.size())); }

// ---- PDF ----

TEST(PdfParser, ChecksAndBareHeader) {
  // The magic is five bytes long, so four fail on length before their content is looked at, and
  // the bare five are already enough for a successful parse.
  EXPECT_EQ(failure(pdf::parse(bytes("%PDF"), "a", "t", 4)), "file too small to be a valid PDF");
  EXPECT_EQ(failure(pdf::parse(bytes("%!PS-Adobe"), "a", "t", 10)), "not a PDF file (missing %PDF- magic)");
  auto j = pdf_ok("%PDF-");
  // Comparing the whole dump pins the set of keys too: fields that were not found are empty
  // strings, not null or absent. The keys stand in sorted order because nlohmann::json sorts them.
  EXPECT_EQ(j.dump(),
            R"({"metadata":{"author":"","content_type":"application/pdf","creation_date":"","creator":"",)"
            R"("filename":"a.pdf","format":"pdf","keywords":"","mod_date":"","page_count":0,"producer":"",)"
            R"("size":5,"subject":"","version":"unknown"},"text":"","title":""})");
  EXPECT_EQ(pdf_ok("%PDF-1.7\n%junk")["metadata"]["version"], "1.7");
  // Without a line end the version does not take in the whole rest; it is cut after a short
  // stretch.
  EXPECT_EQ(pdf_ok("%PDF-1.4 no line end at all here")["metadata"]["version"], "1.4 no line end");
}

TEST(PdfParser, PagesInfoAndText) {
  const std::string doc =
      "%PDF-1.4\n"
      "1 0 obj << /Type /Pages /Kids [2 0 R 3 0 R 4 0 R] >> endobj\n"
      "2 0 obj << /Type /Page >> endobj 3 0 obj << /Type /Page >> endobj 4 0 obj << /Type /Page /X 1 >> endobj\n"
      "7 0 obj << /Title (Decoy) /Author (Nobody) >> endobj\n"
      "5 0 obj << /Length 60 >>\nstream\r\nBT /F1 12 Tf (Hello) Tj ( World) Tj <21> Tj ET (outside) BT (  ) Tj ET\n"
      "endstream endobj\n"
      "12 0 obj << /Title (Hello \\(World\\)) /Author <48 65 6C6C6F> /Subject 5 0 R /Producer (a\\053b)"
      " /CreationDate (D:20240131235959+05'30') /ModDate (D:2023) /Keywords (x (nested) y) >> endobj\n"
      "trailer << /Size 13 /Info 12 0 R /Root 1 0 R >>\n%%EOF";
  auto j = pdf_ok(doc);
  // Object 7 comes first and has a title, but the trailer names object 12, so Decoy is not used.
  EXPECT_EQ(j["title"], "Hello (World)");
  // Strings are trimmed and joined with one space, <21> is the hex form of '!', and the blank
  // string adds nothing. The string after ET lies outside a text block.
  EXPECT_EQ(j["text"], "Hello World !");
  auto& m = j["metadata"];
  EXPECT_EQ(m["page_count"], 3);
  EXPECT_EQ(m["author"], "Hello");
  // The value is a reference to another object, not a string, so the field stays empty.
  EXPECT_EQ(m["subject"], "");
  EXPECT_EQ(m["producer"], "a053b");
  EXPECT_EQ(m["keywords"], "x (nested) y");
  EXPECT_EQ(m["creation_date"], "2024-01-31T23:59:59+05:30");
  // Month and day default to 01 and the time to midnight; no zone is added where the source has
  // none.
  EXPECT_EQ(m["mod_date"], "2023-01-01T00:00:00");

  // A trailer pointing at a missing object falls back to the first qualifying dictionary.
  std::string broken = doc;
  // The replacement has the same length, so only the object number changes and the rest of the
  // file keeps its offsets.
  broken.replace(broken.find("/Info 12"), 8, "/Info 99");
  EXPECT_EQ(pdf_ok(broken)["title"], "Decoy");
}

// Laid out as ghostscript writes it: names without white space between them, the metadata stream
// (object 12) before the information dictionary (object 2).
constexpr std::string_view kGhostscriptPdf =
    "%PDF-1.7\n%\xc7\xec\x8f\xa2\n%%Invocation: gs -sDEVICE=pdfwrite -o out.pdf in.ps\n"
    "5 0 obj\n<</Length 6 0 R>>\nstream\nBT /R7 12 Tf 72 720 Td (Hello from page one) Tj ET\nendstream\nendobj\n"
    "6 0 obj\n50\nendobj\n"
    "4 0 obj\n<</Type/Page/MediaBox [0 0 612 792]\n/Parent 3 0 R\n/Resources<</ProcSet[/PDF /Text]\n/Font 10 0 R\n>>\n"
    "/Contents 5 0 R\n>>\nendobj\n"
    "8 0 obj\n<</Type/Page/MediaBox [0 0 612 792]\n/Parent 3 0 R\n/Contents 9 0 R\n>>\nendobj\n"
    "3 0 obj\n<< /Type /Pages /Kids [\n4 0 R\n8 0 R\n] /Count 2\n>>\nendobj\n"
    "1 0 obj\n<</Type /Catalog /Pages 3 0 R\n/Metadata 12 0 R\n>>\nendobj\n"
    "12 0 obj\n<</Type/Metadata\n/Subtype/XML/Length 37>>stream\n<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n"
    "endstream\nendobj\n"
    "2 0 obj\n<</Producer(GPL Ghostscript 10.00.0)\n/CreationDate(D:20240102030405Z00'00')\n"
    "/ModDate(D:20240102030405Z00'00')\n/Title(Quarterly report)\n/Creator(groff version 1.22.4)\n"
    "/Author(Ann Example)>>endobj\n"
    "xref\n0 13\n0000000000 65535 f \ntrailer\n<< /Size 13 /Root 1 0 R /Info 2 0 R\n/ID [<ab><ab>]\n>>\n"
    "startxref\n1234\n%%EOF\n";

TEST(PdfParser, GhostscriptLayout) {
  auto j = pdf_ok(kGhostscriptPdf);
  EXPECT_EQ(j["title"], "Quarterly report");
  // The XMP packet is a stream as well, but it has no BT and ET, so it adds no text.
  EXPECT_EQ(j["text"], "Hello from page one");
  auto& m = j["metadata"];
  EXPECT_EQ(m["page_count"], 2);
  EXPECT_EQ(m["author"], "Ann Example");
  EXPECT_EQ(m["producer"], "GPL Ghostscript 10.00.0");
  EXPECT_EQ(m["creator"], "groff version 1.22.4");
  // A bare Z is kept as the zone, as the table of dates below expects, but with 00'00' behind it
  // the zone is dropped.
  EXPECT_EQ(m["creation_date"], "2024-01-02T03:04:05");
  EXPECT_EQ(m["version"], "1.7");
}

TEST(PdfParser, PageObjects) {
  struct Case {
    std::string_view body;
    int pages;
  };
  // Only white space may stand between /Type and /Page, and the second name has to end there. That
  // keeps /Pages, the page tree node, and names such as /Types from being counted.
  for (const auto& c : {Case{"/Type /Page", 1}, Case{"/Type/Page", 1}, Case{"/Type\r\n  /Page>>", 1},
                        Case{"/Type\t/Page/Parent 3 0 R", 1}, Case{"/Type/Pages", 0}, Case{"/Type /Pages", 0},
                        Case{"/Types/Page", 0}, Case{"/Type (x) /Page", 0},
                        Case{"<</Type/Pages>> <</Type/Page>> <</Type /Page>>", 2}})
    EXPECT_EQ(pdf_ok("%PDF-1.4\n" + std::string(c.body))["metadata"]["page_count"], c.pages) << c.body;
}

// The trailer's object number is matched as a whole token, never as the tail of a longer one.
TEST(PdfParser, InformationObjectHeader) {
  struct Case {
    std::string_view objects, title;
  };
  // In the first row "2 0 obj" also occurs inside "12 0 obj", which comes earlier. In the second,
  // "objx" is not the keyword, so the later object is taken even though its "<<" follows without a
  // space.
  for (const auto& c :
       {Case{"12 0 obj << /Title (twelve) >> endobj\n2 0 obj << /Title (two) >> endobj", "two"},
        Case{"2 0 objx << /Title (glued) >> endobj 2 0 obj<</Title(two)>>endobj", "two"},
        Case{"\r2 0 obj\r<< /Title (two) >>", "two"},
        // No such object: the first dictionary that holds a title stands in.
        Case{"12 0 obj << /Title (twelve) >> endobj", "twelve"}})
    EXPECT_EQ(pdf_ok("%PDF-1.4\n" + std::string(c.objects) + "\ntrailer << /Info 2 0 R >>")["title"], c.title)
        << c.objects;
}

// Without a usable trailer, the first dictionary (in the order of its "<<") holding one of the
// four keys anywhere, nested dictionaries included, is read.
TEST(PdfParser, InformationByScan) {
  struct Case {
    std::string_view body, title, author, producer;
  };
  // Row one reads the outer dictionary as a whole, so the nested title and the outer author both
  // count. In row three the first dictionary qualifies through its nested producer, and the title
  // of the next one is not used. In row four a dictionary with only a subject, and one with only a
  // size, are passed over. Where the outer "<<" is never closed, the first closed dictionary
  // inside it is taken.
  for (const auto& c : {
           Case{"<< /Kind << /Title (inner) >> /Author (outer) >>", "inner", "outer", ""},
           Case{"<< /Open << /Author (a) >>", "", "a", ""},  // the outer "<<" is never closed
           Case{"<< /A << /Producer (p) >> >> << /Title (t) >>", "", "", "p"},
           Case{"<< /Subject (s) >> << /Size 2 >> << /Creator (c) /Title (t) >>", "t", "", ""},
           Case{"<< /Title (a) >> << /Title (b) >>", "a", "", ""},
           Case{"<< << /Title (a) >> << /Title (b) >>", "a", "", ""},
           Case{">> >> << /Title (a) >>", "a", "", ""},
           Case{"<< /Title (cut off", "", "", ""},
       }) {
    auto j = pdf_ok("%PDF-1.4\n" + std::string(c.body));
    EXPECT_EQ(j["title"], c.title) << c.body;
    EXPECT_EQ(j["metadata"]["author"], c.author) << c.body;
    EXPECT_EQ(j["metadata"]["producer"], c.producer) << c.body;
  }
}

// Strings between BT and ET: a string without its ')' is passed over and the next '(' tried.
TEST(PdfParser, TextStrings) {
  struct Case {
    std::string_view content, text;
  };
  // Parentheses nest and an escaped one does not count. In "(a (b\(c)" the single ')' closes only
  // the inner level, so the outer string is given up and the retry at the next '(' yields "b(c". A
  // string cannot run past its ET, so the open "(b" does not swallow the block after it. Hex
  // strings recover in the same way: "<41<42>" fails at the first '<' and gives B from the second.
  // White space between hex digits is ignored, and <zz> is dropped.
  for (const auto& c : {
           Case{"BT (a Tj (b) Tj ET", "b"},
           Case{"BT (a\\(b) Tj ET", "a(b"},
           Case{"BT (a (b\\(c) ET", "b(c"},
           Case{"BT ((a) b) Tj ET", "(a) b"},
           Case{"BT (x) Tj (y ET", "x"},
           Case{"BT (a\\) ET", ""},
           Case{"BT (a) Tj ET BT (b ET BT (c) Tj ET", "a c"},
           Case{"BT (a (b) c Tj ET", "b"},
           Case{"BT (a ( (b) c) ET", "(b) c"},
           Case{"BT <41<42> Tj ET", "B"},
           Case{"BT <4 1> Tj <zz> Tj <43 ET", "A"},
           Case{"BT <<41>> (x) ET", "A x"},
       })
    EXPECT_EQ(pdf_ok("%PDF-1.4\nstream\n" + std::string(c.content) + "\nendstream")["text"], c.text) << c.content;
}

TEST(PdfParser, DatesAndStrings) {
  struct Case {
    std::string in, out;
  };
  // Input that cannot be read as a date comes back as it was, such as "D:20" or the one with a
  // zone where the seconds belong. The "D:" prefix is optional, "-08" is completed to "-08:00",
  // and an offset cut short as in "+0" is left out.
  for (const auto& c : {Case{"D:2023", "2023-01-01T00:00:00"}, Case{" D:20240131235959Z ", "2024-01-31T23:59:59Z"},
                        Case{"D:20240131235959-08", "2024-01-31T23:59:59-08:00"},
                        Case{"D:202401312359+05'30'", "D:202401312359+05'30'"}, Case{"D:20", "D:20"},
                        Case{"2024é", "2024-01-01T00:00:00"}, Case{"20x4", "20x4"},
                        Case{"D:20240131235959+0", "2024-01-31T23:59:59"}})
    EXPECT_EQ(pdf::parse_date(c.in), c.out) << c.in;
  EXPECT_EQ(pdf::decode_hex_string("<48 65 6C6C6F>"), "Hello");
  // An odd last digit is filled up with a zero: 41 and 40 give "A@".
  EXPECT_EQ(pdf::decode_hex_string("<414>"), "A@");
  // A wrong digit or a missing '>' gives no value at all rather than the part read so far.
  EXPECT_EQ(pdf::decode_hex_string("<4G>"), std::nullopt);
  EXPECT_EQ(pdf::decode_hex_string("<41"), std::nullopt);
  // A literal that is never closed is decoded to the end of the input. The backslash before the
  // digits is dropped and the digits stay as text, so "\101" becomes "101".
  EXPECT_EQ(pdf::decode_literal_string("(a\\nb\\\\c\\101 (d) e"), "a\nb\\c101 (d) e");
  EXPECT_EQ(pdf::decode_literal_string("(\xff)"), "\xEF\xBF\xBD");
  // A '<' followed by another opens a dictionary, so it must not be read as a hex string.
  EXPECT_EQ(pdf::read_info_string("/Title<<>>", "/Title"), std::nullopt);
  // The keyword has to stand alone, so "streamx" is passed over. The real one starts at 8 and ends
  // at 14, and skipping the single carriage return gives 15.
  EXPECT_EQ(pdf::find_stream("streamx stream\rdata"), 15u);
}

// ---- HTML and XML ----

nlohmann::json html_ok(std::string_view d) { return ok(html::parse(bytes(d), "p.html", "text/html", d.size())); }

TEST(HtmlParser, Page) {
  auto j = html_ok(
      "<!DOCTYPE html><html><head><title>  Caf&eacute; &amp; Bar </title>"
      "<META NAME='Description' content=\"A &lt;page&gt;\"><meta property=\"og:name\" content=\"x\">"
      "<meta name=keywords content=a><meta name=\"keywords\" content=one,two>"
      "<style>p{}</style></head><body><h1>Top</h1><h2 class=\"x\">Intro <b>now</b></h2><h1\tx>No</h1>"
      "<p>a</p><script>var s='<p>';</script><p>b</p><a href=x>l</a><abbr>c</abbr><a\n>d</a><!-- gone -->"
      "<p>1 &lt; 2 &#x41;&#66;&#xD800; AT&T &amp; co</p></body></html>");
  EXPECT_EQ(j["title"], "Caf&eacute; & Bar");
  // Script, style and comment contents are left out. &eacute; is not among the decoded names and
  // D800 is a surrogate, not a character, so both stay as written. The '&' in AT&T reaches to the
  // next semicolon, which is why the &amp; behind it stays too.
  EXPECT_EQ(j["text"], "Caf&eacute; & Bar Top Intro now No a b l c d 1 < 2 AB&#xD800; AT&T &amp; co");
  auto& m = j["metadata"];
  EXPECT_EQ(m["format"], "html");
  EXPECT_EQ(m["description"], "A <page>");
  EXPECT_EQ(m["keywords"], "one,two");
  // A tab after "h1" does not open a heading, though its text still counts as page text. Tags
  // inside a heading are removed.
  EXPECT_EQ(m["headings"], nlohmann::json({"Top", "Intro now"}));
  // Both <a href=x> and the <a> followed by a newline count, while <abbr> only shares the first
  // letter.
  EXPECT_EQ(m["link_count"], 2);
  EXPECT_EQ(m["line_count"], 1);
  EXPECT_EQ(m["word_count"], 19);

  EXPECT_EQ(html_ok("<html><h3>Only</h3></html>")["title"], "Only");
  // The first heading stands in only when there is no title element; an empty one is kept as it
  // is.
  EXPECT_EQ(html_ok("<html><title></title><h3>Only</h3></html>")["title"], "");
  EXPECT_EQ(html::decode_entities("&amp &verylongname; &#+65; &nbsp;&bogus;"), "&amp &verylongname; A  &bogus;");
}

TEST(HtmlParser, Headings) {
  struct Case {
    std::string_view body;
    std::vector<std::string> headings;
  };
  // A heading runs to the closing tag of its own level, and what lies between loses its tags, so
  // "<h1>a</h2><h2>b</h1>" gives "ab". The search goes on behind that, which is why the h2 inside
  // is not listed again. Levels such as h7 or h10 are no headings, and a closing tag without its
  // '>' closes nothing.
  for (const auto& c : {
           Case{"<h1>a<h2>b</h2>", {"b"}},  // the h1 is never closed
           Case{"<h1>a</h2><h2>b</h1></h2>", {"ab"}},
           Case{"<h7>x</h7><h3>y</h3><h10>z</h1>", {"y"}},
           Case{"<h1 class=x>a</h1><h1\tb>c</h1>", {"a"}},
           Case{"<h<h2>b</h2><H3>C</h3>", {"b", "C"}},
           Case{"<h1>a</h1><h1>b", {"a"}},
           Case{"<h2>a</h2", {}},
       })
    EXPECT_EQ(html_ok("<html>" + std::string(c.body))["metadata"]["headings"], nlohmann::json(c.headings)) << c.body;
}

// A meta tag runs to the next '>', so a "<meta" inside another one is a tag of its own.
TEST(HtmlParser, MetaTagsInsideMetaTags) {
  EXPECT_EQ(html_ok("<html><meta name=\"x\" <meta name=\"description\" content=\"d\">")["metadata"]["description"],
            "d");
  // Both openers find the inner name; the outer one's content quote is never closed.
  EXPECT_EQ(html_ok("<html><meta content='x <meta name=\"description\" content=y>")["metadata"]["description"], "y");
  // The outer tag has the name, but its content quote is never closed; the inner tag has no name.
  // The key is then absent, not empty.
  EXPECT_FALSE(html_ok("<html><meta name=\"description\" <meta content='x>")["metadata"].contains("description"));
}

TEST(HtmlParser, XmlAndErrors) {
  auto j = html_ok(
      "\n <?xml version=\"1.0\"?><!-- c --><!DOCTYPE feed><atom:feed version=\"1\" xmlns:atom='A' XMLNS=\"B\" "
      "xmlnsx=\"C\"><e>t &amp; u</e></atom:feed>");
  auto& m = j["metadata"];
  EXPECT_EQ(m["format"], "xml");
  // White space, the XML declaration, the comment and the doctype are passed over before the root
  // element is taken, and its prefix is kept.
  EXPECT_EQ(m["root_element"], "atom:feed");
  // The attribute name matches in either case, but "xmlnsx" merely begins like a declaration and
  // is not one.
  EXPECT_EQ(m["namespaces"], nlohmann::json({"A", "B"}));
  EXPECT_EQ(j["title"], "");
  EXPECT_EQ(j["text"], "t & u");
  EXPECT_FALSE(m.contains("headings"));
  EXPECT_FALSE(html_ok("just text")["metadata"].contains("root_element"));
  // A prefixed declaration without an '=' of its own takes the value after the next one.
  EXPECT_EQ(html_ok("<r xmlns:a xmlns:b=\"B\" xmlns='C'/>")["metadata"]["namespaces"],
            nlohmann::json({"B", "B", "C"}));
  EXPECT_EQ(html_ok("")["metadata"]["line_count"], 0);
  EXPECT_EQ(failure(html::parse(bytes("ab\xC3"), "x", "text/html", 3)),
            "invalid UTF-8: incomplete utf-8 byte sequence from index 2");
}

// ---- Office Open XML ----

nlohmann::json office(const std::string& zip, std::string_view type = "application/octet-stream") {
  // The generic default type lets the tests see that the content type in the result is set from
  // what the archive holds.
  return ok(msoffice::parse(bytes(zip), "d.docx", type, zip.size()));
}

TEST(MsOfficeParser, DocxAndXlsx) {
  const std::string core =
      "<cp:coreProperties><dc:title>Report</dc:title><dc:creator>Ann &amp; Bo</dc:creator><dc:subject/>"
      "<dcterms:created xsi:type=\"W3CDTF\">2024-01-01T00:00:00Z</dcterms:created></cp:coreProperties>";
  auto docx = office(make_zip({{"docProps/core.xml", core},
                               {"word/document.xml",
                                "<w:document><w:body><w:p><w:pPr/><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r>"
                                "</w:p><w:p w:rsidR=\"1\"><w:r><w:t xml:space=\"preserve\">World  &amp; more</w:t>"
                                "</w:r></w:p></w:body></w:document>"}}));
  EXPECT_EQ(docx["title"], "Report");
  // Neither runs nor paragraphs get a separator, which keeps the split word Hello whole but also
  // joins it to World. Entities are not decoded here, unlike in the HTML parser.
  EXPECT_EQ(docx["text"], "HelloWorld &amp; more");
  auto& m = docx["metadata"];
  EXPECT_EQ(m["content_type"], "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(m["format"], "docx");
  // <w:pPr/> begins with the same letters as <w:p> but is not a paragraph.
  EXPECT_EQ(m["paragraph_count"], 2);
  EXPECT_TRUE(m["sheet_count"].is_null());
  EXPECT_EQ(m["author"], "Ann &amp; Bo");
  // A self-closed property is null like a missing one, while a missing title is an empty string.
  EXPECT_TRUE(m["subject"].is_null());
  EXPECT_EQ(m["created"], "2024-01-01T00:00:00Z");
  EXPECT_TRUE(m["modified"].is_null());

  auto xlsx = office(make_zip({{"xl/workbook.xml", "<sheets><sheet name=\"a\"/><sheet name=\"b\"/><sheet />"
                                                   "</sheets>"},
                               {"xl/sharedStrings.xml", "<sst><si><t>alpha</t></si><si><t></t></si><si><tx>no</tx>"
                                                        "</si><si><t xml:space=\"preserve\"> beta </t></si></sst>"}}),
                     "application/vnd.ms-excel");
  // The shared strings are joined with one space and keep their own, so "alpha" and " beta " have
  // two between them. The empty <t> adds no separator and <tx> is another element.
  EXPECT_EQ(xlsx["text"], "alpha  beta ");
  EXPECT_EQ(xlsx["title"], "");
  // The surrounding <sheets> element is not counted, and a sheet without a name is.
  EXPECT_EQ(xlsx["metadata"]["sheet_count"], 3);
  // The type passed in is replaced by the one that belongs to the archive's content.
  EXPECT_EQ(xlsx["metadata"]["content_type"], "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_TRUE(xlsx["metadata"]["author"].is_null());
}

TEST(MsOfficeParser, Failures) {
  // These eight bytes are the signature of the older binary Office container, which is not a ZIP
  // archive.
  const std::string legacy = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 old word file";
  EXPECT_TRUE(failure(msoffice::parse(bytes(legacy), "a.doc", "application/msword", legacy.size()))
                  .starts_with("not a valid ZIP archive: "));
  const auto pptx = make_zip({{"ppt/presentation.xml", "<p/>"}});
  EXPECT_EQ(failure(msoffice::parse(bytes(pptx), "a", "", pptx.size())),
            "ZIP archive is not a recognized Office format (no word/document.xml or xl/workbook.xml found)");
  const auto latin1 = make_zip({{"word/document.xml", "caf\xE9"}});
  // The entry exists, but a lone E9 is not valid UTF-8, and that is reported with the same message
  // as a missing part.
  EXPECT_EQ(failure(msoffice::parse(bytes(latin1), "a", "", latin1.size())), "DOCX file missing word/document.xml");
}

// ---- OpenDocument ----

TEST(OdfParser, TextAndMeta) {
  const std::string meta =
      "<office:meta><dc:title></dc:title><dc:creator> Ann </dc:creator><meta:keyword>alpha</meta:keyword>"
      "<meta:keyword> </meta:keyword><meta:keyword>beta</meta:keyword><dc:date>2024-02-02</dc:date>"
      "<meta:document-statistic meta:page-count=\"3\" meta:word-count=\"+12\" meta:table-count=\"x\"/>"
      "</office:meta>";
  const auto zip = make_zip({{"mimetype", "application/vnd.oasis.opendocument.text\n"},
                             {"content.xml", "<office:text><text:p>First</text:p><text:p>Second &amp;"
                                             "</text:p></office:text>"},
                             {"meta.xml", meta}});
  auto j = ok(odf::parse(bytes(zip), "n.odt", "application/octet-stream", zip.size()));
  // The newline after the mimetype and the spaces around the author are trimmed, and the blank
  // keyword is dropped. "+12" is read as 12, while the table count "x" is no number and its key is
  // left out.
  EXPECT_EQ(j.dump(),
            R"({"metadata":{"author":"Ann","content_type":"application/vnd.oasis.opendocument.text",)"
            R"("filename":"n.odt","format":"odt","keywords":["alpha","beta"],"modified":"2024-02-02",)"
            R"("page_count":3,"size":)" +
                std::to_string(zip.size()) + R"(,"word_count":12},"text":"First Second &amp;","title":""})");

  const auto bare = make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                              {"content.xml", "<t>1</t>"}});
  auto b = ok(odf::parse(bytes(bare), "s.ods", "", bare.size()));
  // Without a meta.xml only the fixed keys remain: content_type, filename, format and size.
  EXPECT_EQ(b["metadata"].size(), 4u);
  EXPECT_EQ(b["metadata"]["format"], "ods");
}

TEST(OdfParser, Failures) {
  auto fail = [](const std::string& d) { return failure(odf::parse(bytes(d), "x", "", d.size())); };
  EXPECT_TRUE(fail("not a zip").starts_with("not a valid ZIP archive: "));
  EXPECT_TRUE(fail(make_zip({{"content.xml", "<a/>"}}))
                  .starts_with("failed to read mimetype: entry 'mimetype' not found: "));
  EXPECT_EQ(fail(make_zip({{"mimetype", "application/vnd.oasis.opendocument.presentation"}})),
            "unsupported ODF mimetype: application/vnd.oasis.opendocument.presentation");
  // The template type begins with the supported text type, so the comparison has to cover the
  // whole string and not just a prefix.
  EXPECT_EQ(fail(make_zip({{"mimetype", "application/vnd.oasis.opendocument.text-template"}})),
            "unsupported ODF mimetype: application/vnd.oasis.opendocument.text-template");
  EXPECT_TRUE(fail(make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}}))
                  .starts_with("failed to read content.xml: entry 'content.xml' not found: "));
}

// A small archive that inflates past the cap fails with a clear error instead of filling memory.
TEST(ZipArchive, InflatedSizeIsCapped) {
  // One byte over the limit for an entry, so this also fixes the boundary. Spaces compress very
  // well, which keeps the archive small.
  const std::string huge(ZipArchive::kMaxEntryBytes + 1, ' ');
  const auto bomb = make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", huge}});
  // Makes sure that the size of the archive itself could not have caused the failure: it is below
  // 1 MiB for 64 MiB of content.
  ASSERT_LT(bomb.size(), 1u << 20);
  EXPECT_EQ(failure(odf::parse(bytes(bomb), "x", "", bomb.size())),
            "failed to read content.xml: entry 'content.xml' inflates past 67108864 bytes (limits: 67108864 bytes "
            "per entry, 134217728 per archive)");
  const auto docx = make_zip({{"word/document.xml", huge}});
  // Unlike text that is not UTF-8, an entry over the cap keeps its own message and is not reported
  // as a missing part.
  EXPECT_TRUE(failure(msoffice::parse(bytes(docx), "x", "", docx.size())).starts_with("entry 'word/document.xml'"));
}

TEST(NativeParsers, DispatchReachesDocumentParsers) {
  const std::string pdf = "%PDF-1.0\nBT";
  // The outer result tells whether a parser took the document, the variant inside whether it
  // succeeded. The three calls reach their parser with a generic type and a .pdf name, with the
  // type alone, and with the name alone.
  auto r = native_parsers::parse(bytes(pdf), "application/octet-stream", "r.pdf", "d/r.pdf", pdf.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<nlohmann::json>(*r)["metadata"]["format"], "pdf");
  r = native_parsers::parse(bytes("<a/>"), "text/xml", "r", "r", 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<nlohmann::json>(*r)["metadata"]["root_element"], "a");
  r = native_parsers::parse(bytes("x"), "", "r.docx", "r.docx", 1);
  ASSERT_TRUE(r);
  // The .docx name is enough to choose the Office parser, which then fails because "x" is no
  // archive. That is a result holding a ParseFailure, not an empty one.
  EXPECT_TRUE(std::holds_alternative<ParseFailure>(*r));
}

}  // namespace
}  // namespace ymradb::parsers
