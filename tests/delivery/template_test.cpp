/*
 * Pins the exact text that delivery produces. Most checks are tables pairing an input with its
 * expected output, and each failure prints its own input. The later tests chain the steps: a JSON
 * session document goes through build_context, and the resulting context feeds render, so a
 * renamed or reformatted context key also shows up as changed text in the built-in templates.
 */
#include "src/delivery/template.h"

#include <gtest/gtest.h>

#include "src/delivery/auto_send.h"
#include "ymradb/util/log.h"

namespace tessivar::delivery::template_text {
namespace {

using nlohmann::json;

TEST(Render, EdgeCases) {
  const json ctx = json::parse(R"({
    "sessionID": "s1",
    "comments": [{"text": "a", "x": 1}, {"text": "b"}],
    "tags": ["a", "b"],
    "names": ["x", "y"],
    "list": [10, 20],
    "a": {"b": "deep"},
    "n": 1.5,
    "word": "straße",
    "Word": "ÀÉ",
    "pad": "\u00a0 hi \u3000"
  })");
  // Without a stage an array renders as compact JSON, but any stage turns it into text: TRIM gives
  // "ab", the items run together. Inside EACH the item is the whole scope, so sessionID is empty
  // there, while "." prints a string item and leaves an object item blank. Indexes are read as
  // numbers, so "01" is 1 and picks 20; -1 and 2 fall outside the two items and render empty.
  const std::pair<const char*, const char*> cases[] = {
      {"{{ sessionID }}", "s1"},
      {"{{sessionID}}", "s1"},
      {"{{ missing }}", ""},
      {"tail {{ a", "tail {{ a"},
      {"{{{ a }}", ""},
      {R"({"id": "{{ sessionID }}"})", R"({"id": "s1"})"},
      {R"({{ comments >> EACH("- {{ text }}") >> JOIN("\n") }})", "- a\n- b"},
      {R"({{ comments >> EACH("- {{ text }}") }})", "- a- b"},
      {"{{ tags }}", R"(["a","b"])"},
      {"{{ tags >> TRIM }}", "ab"},
      {R"({{ sessionID >> EACH("x") }})", ""},
      {R"({{ names >> EACH("<{{ . }}>") >> JOIN(", ") }})", "<x>, <y>"},
      {R"({{ comments >> EACH("[{{ . }}{{ sessionID }}]") }})", "[][]"},
      {"{{ tags >> JOIN(, ) }}", "ab"},
      {"{{ sessionID >> upper }}", "s1"},
      {"{{ sessionID >> }}", "s1"},
      {R"({{ tags >> JOIN ( ", " ) }})", "a, b"},
      {"{{ list.0 }}", "10"},
      {"{{ list.+0 }}", "10"},
      {"{{ list.01 }}", "20"},
      {"{{ list.-1 }}", ""},
      {"{{ list.2 }}", ""},
      {"{{ a..b }}", "deep"},
      {"{{ a . b }}", "deep"},
      {"{{ word >> UPPER }}", "STRASSE"},
      {"{{ Word >> LOWER }}", "àé"},
      {"[{{ pad >> TRIM }}]", "[hi]"},
      {"{{ n }}", "1.5"},
      {R"({{ tags >> JOIN("x" "y") }})", "ab"},           // a literal with other text beside it: empty
      {R"({{ names >> EACH("{.}") >> JOIN("|") }})", "x|y"},  // single braces inside EACH are upgraded
      {R"({{ tags >> JOIN("}}>>(") }})", "a}}>>(b"},        // a literal is opaque to the expression
      {R"({{ tags >> JOIN("\"\\\t\q") }})", "a\"\\\t\\qb"},
      {R"(x {{ a >> JOIN("unterminated }})", R"(x {{ a >> JOIN("unterminated }})"},
      {"{ sessionID } }}", "{ sessionID } }}"},
  };
  for (const auto& [tpl, want] : cases) EXPECT_EQ(render(tpl, ctx), want) << tpl;
  // The empty expression is the whole context, compact with sorted keys.
  EXPECT_EQ(render("{{ }}", json{{"b", 1}, {"a", json::array()}}), R"({"a":[],"b":1})");
  // A path may start with an index when the context itself is an array.
  EXPECT_EQ(render("{{ 0 }}", json::array({"first"})), "first");
}

TEST(Render, UnknownModifiersAreLoggedAtDebug) {
  ymradb::log::Capture logs;
  // The messages are logged at debug level, so the logger has to let that level through before
  // render runs.
  ymradb::log::get("tessivar::template")->set_level(spdlog::level::debug);
  EXPECT_EQ(render(R"({{ x >> upper >> MAYBE("q") }})", json{{"x", "v"}}), "v");
  EXPECT_TRUE(logs.contains("[template] unknown modifier: upper (stage=upper)", "tessivar::template"));
  // The logged stage holds a numbered marker between two control bytes where the template had "q":
  // quoted literals are swapped out before the expression is split, which is what lets a literal
  // contain "}}" or ">>".
  EXPECT_TRUE(logs.contains("[template] unknown modifier: MAYBE (stage=MAYBE(\x01XS0\x02))"));
  // A trailing ">>" leaves an empty stage. It is logged like an unknown name, and the value passes
  // through unchanged.
  EXPECT_EQ(render("{{ x >> }}", json{{"x", "v"}}), "v");
  EXPECT_TRUE(logs.contains("[template] unknown modifier:  (stage=)"));
}

TEST(UpgradeLegacyPlaceholders, Table) {
  // Only a brace pair with something other than blanks inside is upgraded, and the innermost
  // opening brace wins: "{a{b}" becomes "{a{{ b }}". An unclosed "{{" leaves the text after it
  // alone, even a complete "{x}".
  const std::pair<const char*, const char*> cases[] = {
      {"Hi {name}", "Hi {{ name }}"},
      {"{ name }", "{{ name }}"},
      {"{}", "{}"},
      {"{ }", "{ }"},
      {"{{ a }} {b}", "{{ a }} {{ b }}"},
      {R"({"a": 1})", R"({{ "a": 1 }})"},
      {R"({"id": "{{ x }}"})", R"({"id": "{{ x }}"})"},
      {"{a{b}", "{a{{ b }}"},
      {"{open", "{open"},
      {"{{ unclosed {x}", "{{ unclosed {x}"},
      {"{\u00a0y\u3000}", "{{ y }}"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(upgrade_legacy_placeholders(in), out) << in;
    // Upgrading twice must equal upgrading once, so text that already uses double braces can pass
    // through again without gaining more.
    EXPECT_EQ(upgrade_legacy_placeholders(out), out) << "stable: " << out;
  }
}

// Input that is already escaped is escaped again, so "&amp;" becomes "&amp;amp;". The ampersands
// that "&lt;" and "&gt;" bring in must not be, so "<" ends as "&lt;" and not "&amp;lt;".
TEST(HtmlEscape, OnlyAmpersandAndAngleBrackets) {
  EXPECT_EQ(html_escape("a&b<c>d \"q\" '&amp;'"), "a&amp;b&lt;c&gt;d \"q\" '&amp;amp;'");
}

TEST(BuildContext, NineKeysFromTheSessionDocument) {
  // The input mixes good and odd values: a numeric description, a comment that is no object, one
  // whose text is a number and one without text. "bubbles" adds no key to the context.
  auto doc = json::parse(R"({"created_at":"2026-05-03T14:30:10.5+02:00","ocr_text":"ocr","alternative_description":7,
                             "comments":[{"text":"one"},"not an object",{"text":5},{"other":1}],"bubbles":[1]})");
  auto ctx = build_context("s-1", doc);
  EXPECT_EQ(ctx.size(), 9u);
  EXPECT_EQ(ctx["sessionID"], "s-1");
  EXPECT_EQ(ctx["date"], "20260503");
  // Date and time are in UTC: 14:30:10.5 at +02:00 is 12:30:10, and the fraction is dropped.
  EXPECT_EQ(ctx["time"], "123010");
  EXPECT_EQ(ctx["timestamp"], "2026-05-03T14:30:10.5+02:00");
  // The count is a string, and it includes entries that are not usable comments.
  EXPECT_EQ(ctx["commentCount"], "4");
  EXPECT_EQ(ctx["ocrText"], "ocr");
  EXPECT_EQ(ctx["alternativeDescription"], "");
  EXPECT_EQ(ctx["screenshotURL"], "http://127.0.0.1:9500/api/v1/sessions/s-1/files/screenshot.png");
  EXPECT_EQ(ctx["comments"][0], json({{"text", "one"}, {"imageURL", "http://127.0.0.1:9500/api/v1/sessions/s-1/files/focus-0.png"}}));
  EXPECT_EQ(ctx["comments"][1]["text"], "");
  EXPECT_EQ(ctx["comments"][2]["text"], "");
  // An unusable comment keeps its place in the list, so the image number still matches the
  // position in the document.
  EXPECT_TRUE(ctx["comments"][2]["imageURL"].get<std::string>().ends_with("focus-2.png"));
  EXPECT_EQ(render("{{ commentCount }}", ctx), "4");
  EXPECT_NE(render("{{ }}", ctx).find(R"("commentCount":"4")"), std::string::npos);

  // A document that is not an object gives the same keys with empty values instead of failing.
  auto empty = build_context("x", json::array());
  EXPECT_EQ(empty["commentCount"], "0");
  EXPECT_EQ(empty["comments"], json::array());
  EXPECT_EQ(empty["date"], "");
  EXPECT_EQ(empty["timestamp"], "");
}

TEST(BuildContext, DateAndTimeRules) {
  // An offset can move the date: 23:30:10 at -01:30 is 01:00:10 on the next day. A time without an
  // offset counts as UTC, but not when it has a fraction. Impossible dates, hour 24 and offsets
  // without a colon give empty strings.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"2026-05-03T14:30:10.5+02:00", "20260503", "123010"},
      {"2026-05-03T14:30:10Z", "20260503", "143010"},
      {"2026-05-03 23:30:10-01:30", "20260504", "010010"},
      {"2026-05-03t14:30:10z", "20260503", "143010"},
      {"2026-05-03T14:30:10", "20260503", "143010"},
      {"2026-05-03T14:30:10.123", "", ""},
      {"2026-02-30T14:30:10Z", "", ""},
      {"2026-05-03T24:00:00Z", "", ""},
      {"2026-05-03T14:30:10+0200", "", ""},
      {"yesterday", "", ""},
  };
  for (const auto& [created, date, time] : cases) {
    auto ctx = build_context("s", json{{"created_at", created}});
    EXPECT_EQ(ctx["date"], date) << created;
    EXPECT_EQ(ctx["time"], time) << created;
    // The timestamp is the stored text as it stands, even where date and time could not be read
    // from it.
    EXPECT_EQ(ctx["timestamp"], created);
  }
  EXPECT_EQ(build_context("s", json{{"created_at", 5}})["date"], "");
}

TEST(DefaultTemplates, AreByteExact) {
  using namespace auto_send;
  // Sizes are in bytes, not characters; the dash in the channel template takes three bytes in
  // UTF-8.
  EXPECT_EQ(DEFAULT_SUBJECT.size(), 33u);
  EXPECT_EQ(DEFAULT_TEMPLATE.size(), 287u);
  EXPECT_EQ(std::count(DEFAULT_TEMPLATE.begin(), DEFAULT_TEMPLATE.end(), '\n'), 12);
  EXPECT_EQ(DEFAULT_CHANNEL_TEMPLATE.size(), 862u);
  EXPECT_EQ(std::count(DEFAULT_CHANNEL_TEMPLATE.begin(), DEFAULT_CHANNEL_TEMPLATE.end(), '\n'), 23);

  // There is no ocr_text or alternative_description here, so the "What's on screen" section
  // renders as a blank line.
  auto ctx = build_context("s1", json::parse(R"({"created_at":"2026-05-03T14:30:10Z","comments":[{"text":"a"},{"text":"b"}]})"));
  EXPECT_EQ(render(DEFAULT_SUBJECT, ctx), "Tessivar session: s1");
  EXPECT_EQ(render(DEFAULT_TEMPLATE, ctx),
            "I've captured a new screen annotation session for your review.\n\nSession ID: s1\nCaptured: 20260503\n"
            "Comments: 2\n\nWhat's on screen:\n\n\nComments:\n- a\n- b\n\n(See attached screenshot above.)");
  const std::string channel = render(DEFAULT_CHANNEL_TEMPLATE, ctx);
  EXPECT_NE(channel.find("User comments:\n- a\n  Image: http://127.0.0.1:9500/api/v1/sessions/s1/files/focus-0.png\n"
                         "- b\n  Image: http://127.0.0.1:9500/api/v1/sessions/s1/files/focus-1.png\n\nScreenshot URL: "
                         "http://127.0.0.1:9500/api/v1/sessions/s1/files/screenshot.png"),
            std::string::npos)
      << channel;
  EXPECT_TRUE(channel.starts_with("Hey Claude \u2014 your human just submitted a new Tessivar session.\n\n"));
}

}  // namespace
}  // namespace tessivar::delivery::template_text
