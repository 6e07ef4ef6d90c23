// Stored documents under an indexed directory reach the field indexes through the native parsers.
#include <gtest/gtest.h>

#include "tests/ymradb/index/index_fixture.h"
#include "tests/ymradb/parsers/media_fixture.h"
#include "tests/ymradb/parsers/zip_fixture.h"

namespace ymradb::index::testing {
namespace {

class DocumentIndexTest : public IndexTest {};

// The Word file is stored as application/octet-stream, so its stored type alone doesn't say which
// parser fits, yet its body and title must still be indexed.
TEST_F(DocumentIndexTest, DocumentsYieldTheirText) {
  config("/docs", R"({"indexes":[{"name":"title","type":"string"},{"name":"text","type":"string"}]})");
  store("/docs/a.pdf", "%PDF-1.4\n1 0 obj << /Title (Plan) >> endobj\nstream\nBT (pdf words) Tj ET\nendstream",
        "application/pdf");
  store("/docs/b.html", "<html><title>Page</title><p>html words</p></html>", "text/html");
  store("/docs/c.docx", parsers::testing::make_zip({{"word/document.xml", "<w:p><w:t>docx words</w:t></w:p>"},
                                                     {"docProps/core.xml", "<dc:title>Memo</dc:title>"}}),
        "application/octet-stream");
  store("/docs/d.odt",
        parsers::testing::make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                    {"content.xml", "<text:p>odt words</text:p>"},
                                    {"meta.xml", "<dc:title>Notes</dc:title>"}}),
        "application/vnd.oasis.opendocument.text");
  auto text = index("/docs", "text", "string");
  auto title = index("/docs", "title", "string");
  // Stops here if either index is absent, since the lambda below dereferences both pointers.
  ASSERT_TRUE(text && title);
  auto hits = [](const IndexPtr& idx, std::string v) { return idx->lookup_exact(util::as_bytes(v)).size(); };
  EXPECT_EQ(hits(text, "pdf words"), 1u);
  EXPECT_EQ(hits(title, "Plan"), 1u);
  EXPECT_EQ(hits(title, "Page"), 1u);
  // The HTML title counts as part of the text as well: "Page" and "html words" come out as one
  // value joined by a space.
  EXPECT_EQ(hits(text, "Page html words"), 1u);
  EXPECT_EQ(hits(text, "docx words"), 1u);
  EXPECT_EQ(hits(title, "Memo"), 1u);
  EXPECT_EQ(hits(text, "odt words"), 1u);
  EXPECT_EQ(hits(title, "Notes"), 1u);
}

TEST_F(DocumentIndexTest, MediaFilesYieldTheirMetadata) {
  // Each source is a path into the parser's JSON, so the title index reads metadata.tags.title,
  // two levels below the metadata object.
  config("/media", R"({"indexes":[{"name":"format","type":"string","source":["metadata","format"]},
                                  {"name":"title","type":"string","source":["metadata","tags","title"]}]})");
  using parsers::testing::Buf;
  // IHDR declares 13 bytes: width 4, height 4, bit depth 1, colour type 1 and three more. The
  // seven zeros supply those last three and the four-byte CRC.
  store("/media/a.png", Buf().raw("\x89PNG\r\n\x1a\n").be32(13).raw("IHDR").be32(1).be32(1).u8(8).u8(6).zeros(7),
        "image/png");
  // The RIFF size is 30: "WAVE" 4, LIST header 8, "INFO" 4, INAM header 8, then "Voice" as 5 bytes
  // plus the pad byte an odd size needs.
  store("/media/b.wav",
        Buf().raw("RIFF").le32(4 + 8 + 4 + 8 + 6).raw("WAVE").raw(parsers::testing::chunk(
            "LIST", Buf().raw("INFO").raw(parsers::testing::chunk("INAM", "Voice")))),
        "application/octet-stream");
  using parsers::testing::box;
  // Inside the data box, eight bytes of type and locale come before the value.
  const std::string ilst = box("ilst", box("\xa9nam", box("data", Buf().zeros(8).raw("Clip"))));
  // The meta box has four bytes of version and flags before its children, hence the zeros ahead of
  // ilst.
  store("/media/c.mp4", box("ftyp", "isom") + box("moov", box("udta", box("meta", std::string(4, '\0') + ilst))),
        "video/mp4");
  auto format = index("/media", "format", "string");
  auto title = index("/media", "title", "string");
  ASSERT_TRUE(format && title);
  auto hits = [](const IndexPtr& idx, std::string v) { return idx->lookup_exact(util::as_bytes(v)).size(); };
  EXPECT_EQ(hits(format, "png"), 1u);
  EXPECT_EQ(hits(format, "wav"), 1u);
  EXPECT_EQ(hits(format, "mp4"), 1u);
  EXPECT_EQ(hits(title, "Voice"), 1u);
  EXPECT_EQ(hits(title, "Clip"), 1u);
}

}  // namespace
}  // namespace ymradb::index::testing
