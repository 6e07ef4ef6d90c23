/*
 * Checks the JSON reader at three levels: parse_value yields a whole value or a fault, Document
 * keeps a parsed tree whose strings are views, and decode hands a Cursor to a function that builds
 * a typed result. Faults are compared as full texts with line and column, so a change of wording
 * or position fails here. parse_fault and decode_fault turn a result into one string for the
 * tables, and read_rec is the record reader that the shape tests share.
 */
#include "ymradb/util/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace json = ymradb::json;

namespace {

// Accepted text becomes "ok", so a row that expects a fault fails with a readable difference
// instead of reading an error that is not there.
std::string parse_fault(std::string_view text) {
  auto r = json::parse_value(text);
  if (r) return "ok";
  return r.error().to_string();
}

// Also used by the record table further down, where the expected text may begin with the path of
// the field.
struct SyntaxCase {
  std::string text;
  std::string expected;
};

TEST(JsonReaderTest, SyntaxFaultsReadAsTheReferenceReaderWordsThem) {
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"[1,\n2,\n", "EOF while parsing a value at line 3 column 0"},
      {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
  };
  // The rows are independent and EXPECT goes on after a failure, so one run shows each row that
  // changed.
  for (const auto& c : cases) EXPECT_EQ(parse_fault(c.text), c.expected) << "text: " << c.text;
}

// Strings are scanned several bytes at a time: the byte that ends a plain run (a quote, a
// backslash, a control character) and a byte outside ASCII are found at every offset.
TEST(JsonReaderTest, StringsAreReadAlikeWhereverTheirSpecialBytesFall) {
  // Past two blocks of 32 bytes, so every place of a block is tried.
  for (std::size_t at = 0; at < 72; ++at) {
    // Moves the special byte along the string: with at = 31 the quote and the pad fill 32 bytes
    // and the special byte comes next.
    const std::string pad(at, 'a');
    struct Case {
      std::string text;
      std::string expected;  // the string read, or the fault
    };
    // The opening quote is column 1 and the pad covers columns 2 to at + 1, so a byte right after
    // the pad is at + 2.
    const std::string col = std::to_string(at + 2);
    for (const Case& c : {
             Case{"\"" + pad + "\"", pad},
             Case{"\"" + pad + "\\n" + pad + "\"", pad + "\n" + pad},
             Case{"\"" + pad + "\xC3\xA9" + pad + "\"", pad + "\xC3\xA9" + pad},
             Case{"\"" + pad + "\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col},
             Case{"\"\xC3\xA9" + pad + "\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(at + 4)},
             Case{"\"" + pad + "\xC3\"", "invalid unicode code point at line 1 column " + std::to_string(at + 3)},
             Case{"\"" + pad + "\xC3" + pad + "\"", "invalid unicode code point at line 1 column " + std::to_string(2 * at + 3)},
             Case{"\"" + pad + "\xC3\\u00A9\"", "invalid unicode code point at line 1 column " + std::to_string(at + 9)},
             Case{"\"" + pad + "\\u00e9" + pad + "\"", pad + "\xC3\xA9" + pad},
             Case{"\"" + pad, "EOF while parsing a string at line 1 column " + std::to_string(at + 1)},
         }) {
      auto r = json::parse_value(c.text);
      // A value of another type reads as "?", which no row expects, so get is called on strings
      // only.
      const std::string got = r ? (r->is_string() ? r->get<std::string>() : "?") : r.error().to_string();
      EXPECT_EQ(got, c.expected) << "offset " << at << ": " << c.text;
    }
  }
}

// A request body of many megabytes is read in place: its strings are views of the body, not
// copies, and the tree stays readable when the document that holds it moves.
TEST(JsonReaderTest, StringValuesViewTheTextAndSurviveMovesOfTheDocument) {
  const std::string big(1 << 20, 'A');
  const std::string body = "{\"img\":\"" + big + "\",\"esc\":\"a\\nb\",\"s\":\"x\",\"list\":[\"\\u00e9\",\"\"]}";
  // True only if the whole view lies within body, which tells a view of the caller's text from a
  // copy held elsewhere.
  auto in_body = [&](std::string_view v) { return v.data() >= body.data() && v.data() + v.size() <= body.data() + body.size(); };

  // The borrowed document points into body, so body has to outlive it and stay unchanged.
  json::Document borrowed = json::Document::parse_borrowed(body);
  ASSERT_TRUE(borrowed.ok());
  EXPECT_EQ(borrowed.text().data(), body.data());
  EXPECT_TRUE(in_body(borrowed.root()->find("img")->text));
  EXPECT_FALSE(in_body(borrowed.root()->find("esc")->text));  // unescaped: a copy

  struct Case {
    const char* name;
    std::string key;
    std::string expected;
  };
  // The three keys differ in where their bytes live: "img" and "s" can be views of the text, while
  // the unescaped "esc" needs storage of its own that must survive the moves as well.
  const std::vector<Case> cases = {
      {"plain", "img", big}, {"escaped", "esc", "a\nb"}, {"short", "s", "x"}};
  for (bool copy : {false, true}) {
    // Moved twice, so that a view of bytes held inside the document object itself would dangle.
    json::Document first = copy ? json::Document::parse(body) : json::Document::parse_borrowed(body);
    json::Document moved(std::move(first));
    json::Document doc = std::move(moved);
    ASSERT_TRUE(doc.ok());
    // A borrowed document still points at body after both moves; one made by parse has its own
    // text.
    EXPECT_EQ(in_body(doc.text()), !copy);
    for (const auto& c : cases) EXPECT_EQ(doc.root()->find(c.key)->text, c.expected) << c.name << (copy ? " (copied)" : "");
    const auto& list = doc.root()->find("list")->items;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].text, "\xC3\xA9");
    EXPECT_EQ(list[1].text, "");
    // value() builds a JSON value from the cursor, and the long string must come through at full
    // length.
    auto read = json::decode(body, [](const json::Cursor& c) { return c.value(); });
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["img"].get<std::string>().size(), big.size());
  }
  // A short text parsed with a copy keeps its bytes inside a std::string's own buffer: the
  // document must keep them where its views point.
  for (int round = 0; round < 2; ++round) {
    std::vector<json::Document> docs;
    // The vector grows while it is filled, so documents already in it get new addresses; views
    // into a string's internal buffer would then point at the old place. Each text has one plain
    // string and one unescaped string, to cover both kinds of storage.
    for (int k = 0; k < 8; ++k) docs.push_back(json::Document::parse("[\"ab\",\"c\\td\"]"));
    for (const auto& d : docs) {
      EXPECT_EQ(d.root()->items[0].text, "ab");
      EXPECT_EQ(d.root()->items[1].text, "c\td");
    }
  }
}

// Callers can tell input that stopped too early from input that is wrong. The 200 open brackets
// also lack their ends, but the depth limit is hit at the 128th, so the fault is Syntax and not
// Eof.
TEST(JsonReaderTest, FaultCategoriesSeparateEndOfInputSyntaxAndShape) {
  EXPECT_EQ(json::parse_value("[").error().category, json::Category::Eof);
  EXPECT_EQ(json::parse_value("]").error().category, json::Category::Syntax);
  EXPECT_EQ(json::parse_value("1 1").error().category, json::Category::Syntax);
  EXPECT_EQ(json::parse_value(std::string(200, '[')).error().category, json::Category::Syntax);
}

TEST(JsonReaderTest, WellFormedValuesAndNumbers) {
  // 127 levels is the deepest nesting accepted, one less than the case refused in the fault table.
  std::string nested = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse_value(nested));

  // 18446744073709551615 is the largest unsigned 64-bit value and the number after it is one too
  // large, so the pair marks the border between integer and float. Blanks before and after the
  // value are allowed.
  auto v = json::parse_value(" {\"b\": [1, -2, 3.5, 18446744073709551615, 18446744073709551616, -0, 1e-400], "
                             "\"a\": \"\\u00e9\\ud83d\\ude00\\n\", \"c\": true, \"d\": null} \r\n\t");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->begin().key(), "b");  // first-seen order kept
  const auto& b = (*v)["b"];
  EXPECT_TRUE(b[0].is_number_unsigned());
  EXPECT_TRUE(b[1].is_number_integer());
  EXPECT_EQ(b[1].get<std::int64_t>(), -2);
  EXPECT_DOUBLE_EQ(b[2].get<double>(), 3.5);
  EXPECT_EQ(b[3].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(b[4].is_number_float());  // beyond 64 bits: a float
  EXPECT_TRUE(b[5].is_number_float());  // -0 is a float
  // A number too small for a double becomes 0, whereas one too large, such as 1e400, is a fault.
  EXPECT_EQ(b[6].get<double>(), 0.0);
  EXPECT_EQ((*v)["a"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n");
}

TEST(JsonReaderTest, RepeatedKeysKeepTheLastValueUnlessRefused) {
  auto v = json::parse_value("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  auto r = json::parse_value("{\"a\":1,\n \"a\" :2}", {.reject_duplicate_keys = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "duplicate field `a` at line 2 column 5");
  EXPECT_EQ(r.error().category, json::Category::Data);
}

TEST(JsonReaderTest, ValueDescriptionsAndFloatTexts) {
  struct Case {
    std::string text;
    std::string described;
  };
  // The float rows pin where the notation changes: 1e15 is written out and 1e16 is not, 0.00001 is
  // written out and 0.000001 becomes 1e-6. A whole float keeps its ".0", so it cannot be mistaken
  // for an integer.
  const std::vector<Case> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e20", "floating point `1e20`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"-2.5e-300", "floating point `-2.5e-300`"},
      {"123.456", "floating point `123.456`"},
      {"-0", "floating point `-0.0`"},
      {"\"a\\\"b\\n\\u0001\"", "string \"a\\\"b\\n\\u{1}\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto doc = json::Document::parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    EXPECT_EQ(json::describe(*doc.root()), c.described) << c.text;
  }
  std::vector<std::string_view> two = {"a", "b"};
  std::vector<std::string_view> three = {"a", "b", "c"};
  EXPECT_EQ(json::unknown_variant_text("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant_text("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  // A span over just the first name gives the third wording, with neither "or" nor "one of".
  EXPECT_EQ(json::unknown_variant_text("x", std::span<const std::string_view>{two.data(), 1}),
            "unknown variant `x`, expected `a`");
}

// A record with the four kinds of presence, as callers build them.
struct Rec {
  std::string name;
  std::uint32_t count = 0;
  // A null in the text leaves this unset.
  std::optional<std::string> note;
  // Left out, this stays empty; null is refused, unlike for note.
  std::vector<std::string> tags;
};

// Serves as the callback for decode. The field readers write into the local r by reference, so
// they are usable only within this call, and r is returned only if read_record reports no fault. A
// field reader returns nullopt for success.
json::Result<Rec> read_rec(const json::Cursor& c) {
  Rec r;
  // The order matters: a record may also be written as an array, whose elements are matched to
  // these fields by position.
  const json::Field fields[] = {
      {"name", json::Presence::Required,
       [&](const json::Cursor& v) -> std::optional<json::Error> {
         auto s = v.string();
         if (!s) return s.error();
         r.name = *s;
         return std::nullopt;
       }},
      {"count", json::Presence::Required,
       [&](const json::Cursor& v) -> std::optional<json::Error> {
         auto n = v.u32();
         if (!n) return n.error();
         r.count = *n;
         return std::nullopt;
       }},
      {"note", json::Presence::Optional,
       [&](const json::Cursor& v) -> std::optional<json::Error> {
         // optional() takes care of null and passes other values to the inner reader, so a number
         // here would still be a type fault.
         auto s = v.optional([](const json::Cursor& x) { return x.string(); });
         if (!s) return s.error();
         r.note = *s;
         return std::nullopt;
       }},
      {"tags", json::Presence::Defaulted,
       [&](const json::Cursor& v) -> std::optional<json::Error> {
         // The inner reader runs per element, and a fault in it carries the index, as in
         // "tags[1]".
         auto s = v.sequence([](const json::Cursor& x) { return x.string(); });
         if (!s) return s.error();
         r.tags = *s;
         return std::nullopt;
       }},
  };
  // The name given here appears in messages such as "expected struct Rec with 4 elements".
  if (auto e = json::read_record(c, "struct Rec", fields)) return std::unexpected(*e);
  return r;
}

// Puts the path in front only when there is one; faults about the record as a whole, such as a
// missing field, have none.
std::string decode_fault(std::string_view text) {
  auto r = json::decode(text, read_rec);
  if (r) return "ok";
  auto e = r.error();
  return (e.path.empty() ? "" : e.path + ": ") + e.to_string();
}

TEST(JsonReaderTest, RecordsReportShapeFaultsWithPathAndPosition) {
  // Scalars of the wrong type are reported at their last byte, but a sequence or map just before
  // its opening bracket: in {"name":[1] that is the colon, column 8. A missing field is reported
  // at the closing brace, the first one in field order. Unknown keys are skipped and may repeat,
  // though their values must still be valid JSON. In the array form note may be null but not left
  // out, while tags may be left out: ["x",1,null] is accepted and ["x",1] is not.
  const std::vector<SyntaxCase> cases = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"name\":\"x\"}", "missing field `count` at line 1 column 12"},
      {"{\"name\":5,\"count\":1}", "name: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"name\":\"x\",\"count\":\"7\"}", "count: invalid type: string \"7\", expected u32 at line 1 column 23"},
      {"{\"name\":\"x\",\"count\":-1}", "count: invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"{\"name\":\"x\",\"count\":1.5}", "count: invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {"{\"name\":\"x\",\"count\":5000000000}",
       "count: invalid value: integer `5000000000`, expected u32 at line 1 column 30"},
      {"{\"name\":\"x\",\"name\":\"y\",\"count\":1}", "duplicate field `name` at line 1 column 18"},
      {"{\"name\":\"x\",\"name\" ", "duplicate field `name` at line 1 column 19"},
      {"{\"name\":[1],\"count\":1}", "name: invalid type: sequence, expected a string at line 1 column 8"},
      {"{\"name\":{},\"count\":1}", "name: invalid type: map, expected a string at line 1 column 8"},
      {"{\"name\":\"x\",\"count\":1,\"tags\":null}", "tags: invalid type: null, expected a sequence at line 1 column 33"},
      {"{\"name\":\"x\",\"count\":1,\"tags\":[\"a\",2]}",
       "tags[1]: invalid type: integer `2`, expected a string at line 1 column 35"},
      {"{\"name\":\"x\",\"count\":1,\"note\":null,\"x\":{\"y\":[1]},\"x\":3}", "ok"},
      {"[\"x\",1,null]", "ok"},
      {"[\"x\",1,null,[\"t\"]]", "ok"},
      {"[\"x\",1]", "invalid length 2, expected struct Rec with 4 elements at line 1 column 7"},
      {"[\"x\",1,null,[],5]", "trailing characters at line 1 column 16"},
      {"[\"x\",1,null,[] 5]", "trailing characters at line 1 column 16"},
      {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Rec at line 1 column 3"},
      // Reading order decides between a shape fault and a later syntax fault.
      {"{\"name\":\"x\",\"count\":1", "EOF while parsing an object at line 1 column 21"},
      {"{\"count\":\"x\", ", "count: invalid type: string \"x\", expected u32 at line 1 column 12"},
      {"{\"count\":[1,", "count: invalid type: sequence, expected u32 at line 1 column 9"},
      {"{\"tags\":[\"a\",x", "tags[1]: expected value at line 1 column 14"},
      {"{\"other\":[1,x", "other[1]: expected value at line 1 column 13"},
      {"{\"name\":\"x\",\"count\":1} x", "trailing characters at line 1 column 24"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_fault(c.text), c.expected) << "text: " << c.text;
}

TEST(JsonReaderTest, RecordValuesAreRead) {
  // The keys come in another order than the fields of read_rec, which makes no difference in an
  // object.
  auto r = json::decode("{\"tags\":[\"a\",\"b\"],\"count\":7,\"name\":\"n\",\"note\":\"hi\"}", read_rec);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->note, "hi");
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  // In an array the position decides, so null is needed to reach past note; tags then keeps its
  // empty default.
  auto a = json::decode("[\"n\",1,null]", read_rec);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->note);
  EXPECT_TRUE(a->tags.empty());
}

TEST(JsonReaderTest, UuidsVariantsAndLeafFaults) {
  // Returns only "ok" for an accepted text, so these cases check which spellings are taken, not
  // the value read from them.
  auto uuid = [](std::string_view text) -> std::string {
    auto r = json::decode(text, [](const json::Cursor& c) { return c.uuid(); });
    if (!r) return r.error().to_string();
    return "ok";
  };
  EXPECT_EQ(uuid("\"67e55044-10b1-426f-9247-bb680e5fe0c8\""), "ok");
  EXPECT_EQ(uuid("\"67e5504410b1426f9247bb680e5fe0c8\""), "ok");
  EXPECT_EQ(uuid("\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\""), "ok");
  EXPECT_EQ(uuid("\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\""), "ok");
  EXPECT_EQ(uuid("\"abc\""),
            "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 5");
  EXPECT_EQ(uuid("\"67e55044-10b1-426f-9247\""),
            "UUID parsing failed: invalid group count: expected 5, found 4 at line 1 column 25");
  // The bad character is reported before the wrong length. The x is the eighth character of the
  // string, counted from 1, while column 10 is the closing quote.
  EXPECT_EQ(uuid("\"67e5504x\""),
            "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
            "[0-9a-fA-F-], found `x` at 8 at line 1 column 10");
  EXPECT_EQ(uuid("7"), "invalid type: integer `7`, expected a UUID string at line 1 column 1");

  const std::string_view names[] = {"capture", "processed"};
  // The function handed to decode refers to names, which must therefore outlive the call.
  auto variant = [&](std::string_view text) -> std::string {
    auto r = json::decode(text, [&](const json::Cursor& c) { return c.variant(names); });
    if (!r) return r.error().to_string();
    return *r;
  };
  EXPECT_EQ(variant("\"capture\""), "capture");
  EXPECT_EQ(variant("\"later\""), "unknown variant `later`, expected `capture` or `processed` at line 1 column 7");
  // A number where a variant name belongs is reported as "expected value", not as an invalid type
  // as the other readers do.
  EXPECT_EQ(variant("5"), "expected value at line 1 column 1");

  // The leading blank counts: the closing quote is the sixth byte.
  auto boolean = json::decode(" \"yes\"", [](const json::Cursor& c) { return c.boolean(); });
  EXPECT_EQ(boolean.error().to_string(), "invalid type: string \"yes\", expected a boolean at line 1 column 6");
  // The number is a valid integer but above the i64 range, so it is an invalid value and not an
  // invalid type.
  auto i64 = json::decode("18446744073709551615", [](const json::Cursor& c) { return c.i64(); });
  EXPECT_EQ(i64.error().to_string(),
            "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20");
  // An integer is accepted where a float is wanted; the reverse, 1.5 for a u32, is refused in the
  // record table.
  auto f = json::decode("-3", [](const json::Cursor& c) { return c.f64(); });
  EXPECT_EQ(*f, -3.0);
}

}  // namespace
