/*
 * Pins down two behaviours of the JSON state helpers: how a patch is merged into a document, and
 * the exact text a value is stored as. The merge cases run from one table and compare parsed
 * values, so key order and spacing don't matter there. The storage cases compare literal strings,
 * so a change in indentation, key order or escaping fails them.
 */
#include "src/state/json_doc.h"

#include <gtest/gtest.h>

#include "src/delivery/destination.h"
#include "src/processes/records.h"

namespace tessivar::state {
namespace {

using nlohmann::json;

TEST(MergeJson, Table) {
  struct Case {
    const char* base;
    const char* patch;
    const char* expected;
  };
  // A null removes a key only where the merge descends into an object the base already has. A
  // subtree that is new to the base, or that replaces a non-object, goes in whole with its nulls:
  // {"a":1} patched with {"b":{"c":null}} keeps "c":null. Arrays and scalars are replaced, not
  // combined, so [1,2] patched with [3] gives [3].
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})"},
      {R"({"a":1,"b":2})", R"({"c":null})", R"({"a":1,"b":2})"},
      {R"({"x":{"y":1,"z":2}})", R"({"x":{"y":null,"w":3}})", R"({"x":{"w":3,"z":2}})"},
      {R"({"a":1})", R"({"b":{"c":null}})", R"({"a":1,"b":{"c":null}})"},
      {R"([1,2])", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1})", R"([3])", R"([3])"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":{"b":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":1})", R"(null)", R"(null)"},
      {R"({})", R"({"a":null,"b":{"c":null}})", R"({"b":{"c":null}})"},
  };
  for (const auto& c : cases) {
    json base = json::parse(c.base);
    // The merge changes its first argument in place, so each row parses a fresh base.
    merge_json(base, json::parse(c.patch));
    EXPECT_EQ(base, json::parse(c.expected)) << c.base << " + " << c.patch;
  }
}

TEST(StoredJsonText, PrettySortedAndUnescaped) {
  EXPECT_EQ(stored_json_text(json::object()).value(), "{}");
  EXPECT_EQ(stored_json_text(json::array()).value(), "[]");
  EXPECT_EQ(stored_json_text(json::parse(R"({"b":1,"a":[true]})")).value(), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(stored_json_text(json{{"t", "é–€"}}).value(), "{\n  \"t\": \"é–€\"\n}");
  EXPECT_FALSE(stored_json_text(json{{"t", std::string("\xff")}}));  // not UTF-8: the writer's message
}

TEST(StoredJsonText, TypedRecordsKeepDeclaredOrder) {
  delivery::Destination d{"d1", "Mail", "org.ymra.tessivar.email", json{{"z", 1}, {"a", 2}}, true};
  // Record fields come out in declared order, while the free-form pluginConfig is sorted: z was
  // given first, yet a is written first.
  EXPECT_EQ(stored_json_text(delivery::to_json(d)).value(),
            "{\n  \"id\": \"d1\",\n  \"name\": \"Mail\",\n  \"pluginID\": \"org.ymra.tessivar.email\",\n"
            "  \"pluginConfig\": {\n    \"a\": 2,\n    \"z\": 1\n  },\n  \"enabled\": true\n}");
  EXPECT_EQ(delivery::destination_from_json(json::parse(stored_json_text(delivery::to_json(d)).value())), d);
  EXPECT_EQ(stored_json_text(delivery::to_json(delivery::AutoSendResponse{{"d1"}, true})).value(),
            "{\n  \"destinationIDs\": [\n    \"d1\"\n  ],\n  \"enabled\": true\n}");

  processes::ActiveProcessRecord r{"p1", 42, 42, "claude", "default", "org.x",
                                  processes::UtcTime(std::chrono::milliseconds(1700000000000))};
  auto text = stored_json_text(processes::to_json(r)).value();
  EXPECT_LT(text.find("\"id\""), text.find("\"pid\""));
  EXPECT_LT(text.find("\"pgid\""), text.find("\"kind\""));
  EXPECT_LT(text.find("\"plugin_id\""), text.find("\"spawned_at\""));
  // The parser takes an array of records, hence the brackets around the single one.
  EXPECT_EQ(processes::parse_records("[" + text + "]").value(), std::vector{r});
  EXPECT_FALSE(processes::parse_records(R"([{"id":"x","kind":"generic"}])"));
}

}  // namespace
}  // namespace tessivar::state
