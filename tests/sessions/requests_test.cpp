// Reading the session and screenshot request bodies and queries: what is accepted, and the exact
// refusals.
#include <gtest/gtest.h>

#include "src/server/json_body.h"
#include "src/sessions/requests.h"

namespace {

using namespace tessivar::sessions;
using tessivar::json::decode;

// The numbers cover an integer, a negative fraction and an exponent. The text ends in x, a quote
// and a brace, so the x sits at size() - 3, where a later test replaces it.
constexpr std::string_view kComment =
    R"({"text":"t","side":"bottom","focus_x":120,"focus_y":-1.5,"focus_width":1e2,"focus_height":3,"focus_image":"x"})";

TEST(SessionRequests, MinimalBodyTakesTheAbsentValues) {
  auto r = decode<SubmitSessionRequest>(R"({"screenshot":"a","comments":[],"bubbles":[],"texts":[]})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->clean_screenshot);
  EXPECT_TRUE(r->canvas_objects.is_null());
  EXPECT_TRUE(r->emojis.empty());

  // An explicit null counts as absent for cleanScreenshot, canvasObjects and font_size. Keys match
  // by exact spelling: "Screenshot" and "clean_screenshot" are unknown here, so their numbers
  // cause neither a type error nor a duplicate field.
  auto nulls = decode<SubmitSessionRequest>(
      R"({"screenshot":"a","cleanScreenshot":null,"canvasObjects":null,"comments":[],"bubbles":[],"texts":[],)"
      R"("emojis":[{"emoji":"x","x":1,"y":2,"font_size":null}],"Screenshot":5,"clean_screenshot":7})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->clean_screenshot);
  EXPECT_TRUE(nulls->canvas_objects.is_null());
  ASSERT_EQ(nulls->emojis.size(), 1u);
  EXPECT_FALSE(nulls->emojis[0].font_size);
}

TEST(SessionRequests, NumbersAndCanvasObjects) {
  // The canvas object repeats the key "a": the last value, 3, wins, and the dump lists the keys
  // sorted, whatever their order in the body.
  auto r = decode<SubmitSessionRequest>(std::string(R"({"screenshot":"a","comments":[)") + std::string(kComment) +
                                        R"(],"bubbles":[],"texts":[],"canvasObjects":[{"b":1,"a":2,"a":3}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->comments[0].focus_x, 120.0);
  EXPECT_EQ(r->comments[0].focus_y, -1.5);
  EXPECT_EQ(r->comments[0].focus_width, 100.0);
  EXPECT_EQ(r->canvas_objects.dump(), R"([{"a":3,"b":1}])");
}

TEST(SessionRequests, TheCropIsOptional) {
  auto r = decode<SubmitSessionRequest>(
      R"({"screenshot":"a","comments":[],"bubbles":[],"texts":[],"crop":{"x":10,"y":20.5,"width":800,"height":300}})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->crop);
  EXPECT_EQ(r->crop->x, 10.0);
  EXPECT_EQ(r->crop->y, 20.5);
  EXPECT_EQ(r->crop->width, 800.0);
  EXPECT_EQ(r->crop->height, 300.0);
  // A missing crop and a null crop must read the same, as no crop at all.
  for (std::string_view body : {R"({"screenshot":"a","comments":[],"bubbles":[],"texts":[]})",
                                R"({"screenshot":"a","comments":[],"bubbles":[],"texts":[],"crop":null})"}) {
    auto none = decode<SubmitSessionRequest>(body);
    ASSERT_TRUE(none) << body;
    EXPECT_FALSE(none->crop) << body;
  }
}

TEST(SessionRequests, DataUrlsAreReadInPlaceOrWithTheirEscapesResolved) {
  // Megabytes, so that a text kept as a view of an unescaped copy that the reader freed would
  // point at memory given back.
  const std::string plain(2 << 20, 'A');
  const std::string body = R"({"screenshot":"data:image\/png;base64,)" + plain + R"(","cleanScreenshot":")" + plain +
                           R"(","comments":[)" + std::string(kComment).replace(kComment.size() - 3, 1, "\\u0041\\/") +
                           R"(],"bubbles":[],"texts":[]})";
  auto r = decode<SubmitSessionRequest>(body);
  ASSERT_TRUE(r);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of over two million
  // characters each.
  EXPECT_TRUE(r->screenshot == "data:image/png;base64," + plain);
  ASSERT_TRUE(r->clean_screenshot);
  EXPECT_TRUE(*r->clean_screenshot == plain);
  ASSERT_EQ(r->comments.size(), 1u);
  EXPECT_EQ(r->comments[0].focus_image.view(), "A/");
  // A text without escapes is the body's own bytes, not a copy.
  EXPECT_TRUE(r->clean_screenshot->view().data() > body.data() &&
              r->clean_screenshot->view().data() < body.data() + body.size());

  // Read from a document that holds its own copy of the text, the record keeps its own copy too.
  SubmitSessionRequest owned;
  // The bounds are kept as integers because the document and its text are gone by the time they
  // are compared.
  std::uintptr_t copy_begin = 0, copy_end = 0;
  {
    auto doc = ymradb::json::Document::parse(body);
    copy_begin = reinterpret_cast<std::uintptr_t>(doc.text().data());
    copy_end = copy_begin + doc.text().size();
    // This read_json returns something true on failure, so false means the record was filled.
    ASSERT_FALSE(read_json(doc.cursor(), owned));
  }
  // The address must lie outside the range the document's text occupied. The content check after
  // it then reads memory the record itself keeps alive.
  const auto kept = reinterpret_cast<std::uintptr_t>(owned.clean_screenshot->view().data());
  EXPECT_FALSE(kept >= copy_begin && kept < copy_end) << "a view of the document's freed copy";
  EXPECT_TRUE(*owned.clean_screenshot == plain);

  const std::string saved = R"({"screenshot":"\u0051UJD"})";
  auto s = decode<SaveScreenshotRequest>(saved);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->screenshot.view(), "QUJD");
}

struct Refusal {
  std::string body;
  unsigned status;
  std::string text;
};

// JSON that does not fit the type gets 422, and text that is not one complete JSON value gets 400.
// An element too many in the array form also ends as 400, since it is reported as trailing
// characters.
TEST(SessionRequests, RefusalsOfTheSubmitBody) {
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  // The column counts from 1 and marks how far reading had got, often the end of the offending
  // value: {"screenshot":null} fails at 18, its null's last letter. An empty body gives column 0.
  // ["a"] has one element but reports length 2, because cleanScreenshot at index 1 may be absent
  // and comments at index 2 is the first required one.
  const std::vector<Refusal> cases = {
      {"{}", 422, data + "missing field `screenshot` at line 1 column 2"},
      {"", 400, syntax + "EOF while parsing a value at line 1 column 0"},
      {R"(["a"])", 422, data + "invalid length 2, expected struct SubmitSessionRequest with 7 elements at line 1 column 5"},
      // The crop is no position of the array form: an eighth element is one too many.
      {R"(["a",null,[],[],[],[],null,{"x":1,"y":2,"width":3,"height":4}])", 400,
       syntax + "trailing characters at line 1 column 28"},
      {R"({"screenshot":"a","comments":[{"text":"t","side":"s","focus_x":1,"focus_y":1,"focus_width":1,"focus_height":1}],"bubbles":[],"texts":[]})",
       422, data + "comments[0]: missing field `focus_image` at line 1 column 110"},
      {R"({"screenshot":"a","comments":[{"text":"t","side":"s","focus_x":"1"}],"bubbles":[],"texts":[]})", 422,
       data + "comments[0].focus_x: invalid type: string \"1\", expected f64 at line 1 column 66"},
      {R"({"screenshot":null})", 422, data + "screenshot: invalid type: null, expected a string at line 1 column 18"},
      {R"({"screenshot":"a","screenshot":"b"})", 422, data + "duplicate field `screenshot` at line 1 column 30"},
      {R"({"screenshot":"a","comments":[],"bubbles":[],"texts":[],"emojis":null})", 422,
       data + "emojis: invalid type: null, expected a sequence at line 1 column 69"},
      {R"({"screenshot":"a","comments":[5],"bubbles":[],"texts":[]})", 422,
       data + "comments[0]: invalid type: integer `5`, expected struct CommentSubmission at line 1 column 31"},
      {"5", 422, data + "invalid type: integer `5`, expected struct SubmitSessionRequest at line 1 column 1"},
      {R"({"screenshot":"a","comments":[],"bubbles":[],"texts":[],"crop":{"x":1,"y":2,"width":"3","height":4}})", 422,
       data + "crop.width: invalid type: string \"3\", expected f64 at line 1 column 87"},
      {R"({"screenshot":"a","comments":[],"bubbles":[],"texts":[]} x)", 400, syntax + "trailing characters at line 1 column 58"},
  };
  for (const auto& c : cases) {
    auto r = decode<SubmitSessionRequest>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    // The whole answer is compared, so a change in wording, field path or column breaks this test.
    EXPECT_EQ(r.error().body, c.text) << c.body;
  }
}

// The array form holds the seven fields in their order; the crop comes by its key only.
TEST(SessionRequests, ThePositionalFormHoldsTheSevenFields) {
  // Positions 0, 1, 3 and 6 hold contents that can be told apart, which ties them to screenshot,
  // cleanScreenshot, bubbles and canvasObjects. The other three are empty lists.
  auto r = decode<SubmitSessionRequest>(R"(["a","b",[],[{"text":"t","target_x":1,"target_y":2}],[],[],{"k":1}])");
  ASSERT_TRUE(r) << r.error().body;
  EXPECT_EQ(r->screenshot.view(), "a");
  ASSERT_TRUE(r->clean_screenshot);
  EXPECT_EQ(r->clean_screenshot->view(), "b");
  EXPECT_EQ(r->bubbles.size(), 1u);
  // nlohmann::json reads a braced list of pairs that start with a string as an object, so this is
  // {"k":1}.
  EXPECT_EQ(r->canvas_objects, nlohmann::json({{"k", 1}}));
  EXPECT_FALSE(r->crop);
  auto cropped = decode<SubmitSessionRequest>(
      R"({"screenshot":"a","comments":[],"bubbles":[],"texts":[],"crop":{"x":1,"y":2,"width":3,"height":4}})");
  ASSERT_TRUE(cropped);
  ASSERT_TRUE(cropped->crop);
  EXPECT_EQ(cropped->crop->width, 3);
}

TEST(SessionRequests, NestingLimit) {
  // The enclosing object is one level itself, so depth - 1 arrays are added: nested(127) has 126
  // opening brackets and is the deepest accepted, and nested(128) is one level too many.
  auto nested = [](int depth) {
    return R"({"screenshot":"a","comments":[],"bubbles":[],"texts":[],"canvasObjects":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(decode<SubmitSessionRequest>(nested(127)));
  auto refused = decode<SubmitSessionRequest>(nested(128));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400u);
  EXPECT_NE(refused.error().body.find("recursion limit exceeded"), std::string::npos) << refused.error().body;
}

// The nesting check that guards every JSON body passes over strings by their closing quote:
// brackets inside a string never count, and a quote ends the string only after an even run of
// backslashes.
TEST(SessionRequests, NestingCheckPassesOverStrings) {
  // With 128 levels this is over the limit by itself, so a check that counted the brackets inside
  // a string would refuse the body.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    const char* name;
    std::string body;
    bool refused;
  };
  // An odd run of backslashes escapes the quote, so after one or three the brackets still belong
  // to the string. After two or four the string has closed and they count. The unterminated string
  // passes because this check judges depth only, not whether the JSON is valid. In the last case
  // the object and 126 arrays make 127; counting the "[" in the string would make 128.
  const std::vector<Case> cases = {
      {"brackets inside a string", R"({"a":")" + deep + R"("})", false},
      {"after an escaped quote", R"({"a":"x\")" + deep + R"("})", false},
      {"after three backslashes and a quote", R"({"a":"x\\\")" + deep + R"("})", false},
      {"after an escaped backslash", R"({"a":"x\\","b":)" + deep + "}", true},
      {"after a string of four backslashes", R"({"a":"\\\\","b":)" + deep + "}", true},
      {"in the value", R"({"a":)" + deep + "}", true},
      {"unterminated string", R"({"a":")" + deep, false},
      {"depth 127 after strings", R"({"a":"[","b":"\"","c":)" + std::string(126, '[') + std::string(126, ']') + "}", false},
  };
  for (const auto& c : cases) {
    // The check returns a refusal or nothing, so having a value means the body was turned away.
    auto r = tessivar::json::refuse_deep_nesting(c.body);
    EXPECT_EQ(r.has_value(), c.refused) << c.name;
    if (r) {
      EXPECT_EQ(r->status, 400u) << c.name;
      EXPECT_NE(r->body.find("recursion limit exceeded"), std::string::npos) << c.name << ": " << r->body;
    }
  }
}

TEST(SessionRequests, OtherBodies) {
  // The repeated "a" is replaced whole by its last value, [1], and not merged with the first
  // object. The null under "b" is kept as a value.
  auto enrich = decode<EnrichRequest>(R"({"fields":{"b":null,"a":{"y":1,"x":2},"a":[1]}})");
  ASSERT_TRUE(enrich);
  EXPECT_EQ(enrich->fields.dump(), R"({"a":[1],"b":null})");
  auto bad = decode<EnrichRequest>(R"({"fields":[]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 422u);
  EXPECT_NE(bad.error().body.find("invalid type: sequence, expected a map"), std::string::npos) << bad.error().body;

  // The flag may be left out and then reads false, but an explicit null is refused, unlike
  // cleanScreenshot in the submit body. The empty array passes too, as no element is required.
  auto dispatch = decode<DispatchSessionBody>("{}");
  ASSERT_TRUE(dispatch);
  EXPECT_FALSE(dispatch->skip_wait_for_enrichment);
  EXPECT_FALSE(decode<DispatchSessionBody>(R"({"skip_wait_for_enrichment":null})"));
  EXPECT_TRUE(decode<DispatchSessionBody>("[]"));

  // Here the only field is required, so the empty array that the dispatch body accepts is refused
  // as too short.
  auto ocr = decode<SetOcrTextRequest>("[]");
  ASSERT_FALSE(ocr);
  EXPECT_NE(ocr.error().body.find("invalid length 0, expected struct SetOcrTextRequest with 1 element"),
            std::string::npos);
}

TEST(SessionQueries, ReadsAndRefuses) {
  // Only the target is set, so the query functions are tested on the text after the question mark
  // alone.
  auto req = [](std::string target) {
    tessivar::server::Request r;
    r.target = std::move(target);
    return r;
  };
  // %2B decodes to a plus sign, and "+5" reads as 5. An empty since stays a present, empty text
  // instead of becoming absent. The offset is the largest 64-bit value, and the unknown key is
  // ignored.
  auto ok = list_query(req("/x?limit=%2B5&since=&offset=18446744073709551615&other=1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->limit, 5u);
  EXPECT_EQ(*ok->since, "");
  EXPECT_EQ(*ok->offset, UINT64_MAX);
  // A plus sign and %20 both decode to a space.
  auto search = search_query(req("/x?q=a+b%20c"));
  ASSERT_TRUE(search);
  EXPECT_EQ(*search->q, "a b c");
  EXPECT_FALSE(search->limit);
  EXPECT_TRUE(list_query(req("/x")));

  const std::string prefix = "Failed to deserialize query string: ";
  // The number must fill the whole value: %205 decodes to a space and a 5, and the space is not
  // skipped. An empty value has its own message. 18446744073709551616 is one more than the offset
  // accepted above, so it is refused instead of wrapping to 0. A repeated key is an error even
  // though each value would be valid alone.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"/x?limit=ten", "limit: invalid digit found in string"},
      {"/x?limit=-1", "limit: invalid digit found in string"},
      {"/x?limit=5.0", "limit: invalid digit found in string"},
      {"/x?limit=%205", "limit: invalid digit found in string"},
      {"/x?offset=", "offset: cannot parse integer from empty string"},
      {"/x?limit=18446744073709551616", "limit: number too large to fit in target type"},
      {"/x?limit=1&limit=2", "duplicate field `limit`"},
  };
  for (const auto& [target, text] : refusals) {
    auto r = list_query(req(target));
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().status, 400u);
    EXPECT_EQ(r.error().body, prefix + text) << target;
  }
}

}  // namespace
