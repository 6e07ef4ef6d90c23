/*
 * Checks how signature records are read from JSON by three routes: straight from text, from an
 * already parsed value, and through a cursor inside a larger request body. Small helpers turn a
 * result into "ok" or its error text, so the tests can list inputs beside exact messages. The text
 * route adds a line and column to its message, the value route has none, and the request body
 * route gives a key path. The wording and the columns are part of what is fixed here, so a change
 * to either reader shows up as a string mismatch.
 */
#include "src/security/sig_records.h"

#include <gtest/gtest.h>

namespace tessivar::security::sig {
namespace {

// The error text from this helper includes the position, so expected strings that use it must end
// with the line and column.
std::string text_error(std::string_view text) {
  auto r = SigFile::parse(text);
  return r ? std::string("ok") : r.error().to_string();
}
std::string payload_text_error(std::string_view text) {
  auto r = SignaturePayload::parse(text);
  return r ? std::string("ok") : r.error().to_string();
}
// nlohmann's parse throws on malformed JSON, so the input must be well-formed; only faults in the
// shape of the record reach from_value and come back as a message.
std::string payload_value_error(std::string_view text) {
  auto r = SignaturePayload::from_value(nlohmann::json::parse(text));
  return r ? std::string("ok") : r.error().to_string();
}

// Holds one unknown member at two levels, "extra" inside a file entry and "foreign" at the top, to
// show that dropping works in nested records too. contentHash is left out so that its absence can
// be checked.
constexpr std::string_view kPayload =
    R"({"manifestVersion":2,"pluginId":"p","issuedAt":"t","keyId":"k","files":[{"path":"main.lua","hash":"ab","extra":1}],)"
    R"("subprocessEntry":"main.lua","permissions":{"fetch":["https://a.example/*"]},"version":"1.0.0","foreign":{"deep":[1]}})";

TEST(SigRecords, ReadsAWholeDocumentDroppingForeignMembers) {
  auto doc = SigFile::parse(std::string(R"({"x":1,"payload":)") + std::string(kPayload) + R"(,"signature":"c2ln"})");
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto& p = doc->payload;
  EXPECT_EQ(p.manifest_version, 2u);
  EXPECT_EQ(p.plugin_id, "p");
  ASSERT_TRUE(p.files);
  EXPECT_EQ(*p.files, (std::vector<FileEntry>{{"main.lua", "ab"}}));
  EXPECT_EQ(p.subprocess_entry, "main.lua");
  EXPECT_EQ(p.permissions->fetch, std::vector<std::string>{"https://a.example/*"});
  EXPECT_EQ(p.version, "1.0.0");
  EXPECT_FALSE(p.content_hash);
  EXPECT_EQ(doc->signature, "c2ln");
  // The value reader gives the same record.
  EXPECT_EQ(SignaturePayload::from_value(nlohmann::json::parse(kPayload)).value(), p);
}

TEST(SigRecords, DocumentFaults) {
  // Columns count from 1 and point at the last character read when the fault was found. In the
  // duplicate case the first payload ends at column 54, the comma is 55, and the second key fills
  // 56 to 64, so 64 is its closing quote and the value 1 after it is not looked at. Where both
  // payloads are empty, the first one already fails at its brace in column 13, before the repeated
  // key is reached.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `payload` at line 1 column 2"},
      {R"({"payload":{"pluginId":"p","issuedAt":"t","keyId":"k"}})", "missing field `signature` at line 1 column 55"},
      {R"({"payload":{},"payload":{}})", "missing field `pluginId` at line 1 column 13"},
      {R"({"payload":{"pluginId":"p","issuedAt":"t","keyId":"k"},"payload":1})", "duplicate field `payload` at line 1 column 64"},
      {R"({"payload":null,"signature":"s"})", "invalid type: null, expected struct SignaturePayload at line 1 column 15"},
      {R"({"payload":["p"],"signature":"s"})", "invalid type: string \"p\", expected u32 at line 1 column 15"},
      {R"({"payload":[null,"p","t","k"],"signature":null})", "invalid type: null, expected a string at line 1 column 46"},
      {R"([[null,"p","t","k"]])", "invalid length 1, expected struct SigFile with 2 elements at line 1 column 20"},
      {R"([[null,"p","t","k"],"s"] x)", "trailing characters at line 1 column 26"},
      {"5", "invalid type: integer `5`, expected struct SigFile at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(text_error(text), message) << text;
  // Records may also be written as arrays in field order. The payload needs its first four
  // elements, and the optional ones after them may be left off; null stands for an absent
  // manifestVersion.
  EXPECT_EQ(text_error(R"([[null,"p","t","k"],"s"])"), "ok");
}

// The same faults through the text reader (with positions) and the value reader (without).
TEST(SigRecords, PayloadFaultsInBothReaders) {
  struct Case {
    std::string_view text;
    std::string_view message;  // without position
  };
  // Member names are matched by exact case, so "pluginID" is dropped as unknown and pluginId is
  // then missing. When several required members are absent, the first in field order is named: an
  // empty file entry reports path, not hash. A number of the wrong kind such as 2.0 is an invalid
  // type, while -1 and 4294967296, one past the largest u32, are integers and therefore invalid
  // values.
  const Case cases[] = {
      {R"({"pluginID":"p","issuedAt":"t","keyId":"k"})", "missing field `pluginId`"},
      {R"({"pluginId":"p"})", "missing field `issuedAt`"},
      {R"({"manifestVersion":"2","pluginId":"p","issuedAt":"t","keyId":"k"})", "invalid type: string \"2\", expected u32"},
      {R"({"manifestVersion":2.0,"pluginId":"p","issuedAt":"t","keyId":"k"})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"manifestVersion":-1,"pluginId":"p","issuedAt":"t","keyId":"k"})", "invalid value: integer `-1`, expected u32"},
      {R"({"manifestVersion":4294967296,"pluginId":"p","issuedAt":"t","keyId":"k"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pluginId":null,"issuedAt":"t","keyId":"k"})", "invalid type: null, expected a string"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":{}})", "invalid type: map, expected a sequence"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[["a"]]})", "invalid length 1, expected struct FileEntry with 2 elements"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[[]]})", "invalid length 0, expected struct FileEntry with 2 elements"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[{"hash":"h"}]})", "missing field `path`"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[{}]})", "missing field `path`"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[{"path":"a"}]})", "missing field `hash`"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[{"Path":"a","hash":"h"}]})", "missing field `path`"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[{"path":5,"hash":"h"}]})", "invalid type: integer `5`, expected a string"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[{"path":null,"hash":"h"}]})", "invalid type: null, expected a string"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","permissions":{"fetch":null}})", "invalid type: null, expected a sequence"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","permissions":{"fetch":"x"}})", "invalid type: string \"x\", expected a sequence"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","permissions":{"fetch":["a",3]}})", "invalid type: integer `3`, expected a string"},
      {R"({"pluginId":"p","issuedAt":"t","keyId":"k","permissions":true})", "invalid type: boolean `true`, expected struct Permissions"},
      {R"([2,"p","t"])", "invalid length 3, expected struct SignaturePayload with 9 elements"},
  };
  for (const auto& c : cases) {
    std::string text = payload_text_error(c.text);
    // The text message is compared as a prefix because its column differs from row to row; the
    // value message must match in full, which also proves that it carries no position.
    EXPECT_TRUE(text.starts_with(std::string(c.message) + " at line 1 column ")) << c.text << " -> " << text;
    EXPECT_EQ(payload_value_error(c.text), c.message) << c.text;
  }
}

TEST(SigRecords, WhereTheTwoReadersDiffer) {
  // Repeated keys: refused in text, the last one wins in a parsed value.
  const std::string twice = R"({"pluginId":"p","issuedAt":"t","keyId":"k","permissions":{"fetch":["a"],"fetch":["b"]}})";
  // Column 79 is the closing quote of the second "fetch" key, so the text reader stops before it
  // reads the second list. The parsed value has already lost the first list by the time from_value
  // sees it.
  EXPECT_EQ(payload_text_error(twice), "duplicate field `fetch` at line 1 column 79");
  EXPECT_EQ(SignaturePayload::from_value(nlohmann::json::parse(twice))->permissions->fetch, std::vector<std::string>{"b"});
  EXPECT_EQ(payload_text_error(R"({"pluginId":"p","pluginId":"p","issuedAt":"t","keyId":"k"})"),
            "duplicate field `pluginId` at line 1 column 26");
  // Over-long arrays.
  const std::string ten = R"([2,"p","t","k",null,null,null,null,null,null])";
  // The payload has nine fields. The text reader takes nine elements and then meets the tenth,
  // whose first character is column 41, where the array should have closed. The value reader can
  // see the length of the whole array and reports 10 instead.
  EXPECT_EQ(payload_text_error(ten), "trailing characters at line 1 column 41");
  EXPECT_EQ(payload_value_error(ten), "invalid length 10, expected fewer elements in array");
  const std::string perms2 = R"({"pluginId":"p","issuedAt":"t","keyId":"k","permissions":[["a"],["b"]]})";
  // Permissions has a single field, so the fault lies at column 65, where the second inner array
  // opens.
  EXPECT_EQ(payload_text_error(perms2), "trailing characters at line 1 column 65");
  EXPECT_EQ(payload_value_error(perms2), "invalid length 2, expected fewer elements in array");
  const std::string file3 = R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[["a","b","c"]]})";
  EXPECT_EQ(payload_value_error(file3), "invalid length 3, expected fewer elements in array");
}

TEST(SigRecords, AbsentNullAndEmptyAreDistinct) {
  // For an optional member null reads the same as leaving it out. A required string may be empty
  // here, as the reader checks the type and not the content.
  auto p = SignaturePayload::parse(R"({"manifestVersion":null,"pluginId":"","issuedAt":"t","keyId":"k","files":null})").value();
  EXPECT_FALSE(p.manifest_version);
  EXPECT_FALSE(p.files);
  EXPECT_EQ(p.plugin_id, "");
  p = SignaturePayload::parse(R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[],"permissions":{}})").value();
  ASSERT_TRUE(p.files);
  EXPECT_TRUE(p.files->empty());
  ASSERT_TRUE(p.permissions);
  EXPECT_TRUE(p.permissions->fetch.empty());
  // An empty array is accepted for permissions because fetch falls back to an empty list when it
  // is not given. An explicit null for fetch is an error, as the fault table above shows.
  p = SignaturePayload::parse(R"({"pluginId":"p","issuedAt":"t","keyId":"k","permissions":[]})").value();
  EXPECT_TRUE(p.permissions && p.permissions->fetch.empty());
  p = SignaturePayload::parse(R"({"pluginId":"p","issuedAt":"t","keyId":"k","permissions":{"FETCH":["x"]}})").value();
  EXPECT_TRUE(p.permissions && p.permissions->fetch.empty());
  p = SignaturePayload::parse(R"([null,"p","t","k"])").value();
  EXPECT_FALSE(p.manifest_version);
  EXPECT_EQ(p.key_id, "k");
  // Positional file entries and permissions.
  p = SignaturePayload::parse(R"({"pluginId":"p","issuedAt":"t","keyId":"k","files":[["a","h"]],"permissions":[["x"]]})").value();
  EXPECT_EQ(*p.files, (std::vector<FileEntry>{{"a", "h"}}));
  EXPECT_EQ(p.permissions->fetch, std::vector<std::string>{"x"});
}

// A request body reads a payload through read_json, with the key path of the fault.
struct IssueBody {
  SignaturePayload manifest_payload;
};
// Returns an empty optional on success and the error otherwise. The field's lambda writes into out
// through a reference, so out must outlive the read_record call, and it may be partly filled when
// an error comes back.
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, IssueBody& out) {
  const ymradb::json::Field fields[] = {{"manifest_payload", ymradb::json::Presence::Required,
                                         [&out](const ymradb::json::Cursor& x) { return read_json(x, out.manifest_payload); }}};
  return ymradb::json::read_record(c, "struct IssueBody", fields);
}

TEST(SigRecords, RequestBodiesReportWhereTheFaultIs) {
  auto r = ymradb::json::decode(R"({"manifest_payload":{"pluginId":"p","issuedAt":"t","keyId":"k","files":[{"path":1}]}})",
                                [](const ymradb::json::Cursor& c) -> ymradb::json::Result<IssueBody> {
                                  IssueBody b;
                                  // decode wants a result that holds either the body or an error,
                                  // so the optional error is turned into one here and the partly
                                  // read body is discarded.
                                  if (auto e = read_json(c, b)) return std::unexpected(*e);
                                  return b;
                                });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected a string");
  // The path is joined from the outside in: the body's member, the index in the list, then the
  // member of the entry.
  EXPECT_EQ(r.error().path, "manifest_payload.files[0].path");
}

}  // namespace
}  // namespace tessivar::security::sig
