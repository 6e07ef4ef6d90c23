/*
 * Checks how the version number is taken from a JSON payload and how a versioned reader builds on
 * it. The version is looked at first, then a supplied function reads the fields, and shape faults
 * come back wrapped with the type's name.
 */
#include "ymradb/tree/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ymradb::engine::schema_version;

std::string version_of(std::string_view payload) {
  auto v = schema_version(payload);
  if (!v) return v.error().to_string();
  return std::to_string(*v);
}

TEST(SchemaVersionTest, ReadsTheVersionKeyByItsRules) {
  struct Case {
    std::string payload;
    std::string expected;
  };
  // A $v that is not a non-negative integer counts as version 0, even 1.0 or "2".
  // 18446744073709551615 is the largest unsigned 64-bit number, so it is still an integer and is
  // refused as too big, reported as 255; one more no longer fits and reads as 0. A repeated $v is
  // allowed and the last one wins.
  const std::vector<Case> cases = {
      {R"({})", "0"},
      {R"({"$v":0})", "0"},
      {R"({"$v":7,"a":1})", "7"},
      {R"({"$v":255})", "255"},
      {R"({"$v":-1})", "0"},
      {R"({"$v":1.5})", "0"},
      {R"({"$v":1.0})", "0"},
      {R"({"$v":"2"})", "0"},
      {R"({"$v":null})", "0"},
      {R"({"$v":{"x":1}})", "0"},
      {R"({"$v":18446744073709551616})", "0"},
      {R"([1,2])", "0"},
      {R"({"$v":1,"$v":3})", "3"},
      {R"({"$v":256})", "Invalid entry version: 255"},
      {R"({"$v":18446744073709551615})", "Invalid entry version: 255"},
      {"{\"$v\":0} \n\t\r", "0"},
      {R"({"$v":0}x)", "JSON parse error: schema_version: payload is not valid JSON: trailing characters at line 1 column 9"},
      {"", "JSON parse error: schema_version: payload is not valid JSON: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_of(c.payload), c.expected) << c.payload;
}

TEST(SchemaVersionTest, VersionedDocumentsRefuseOtherVersionsAndWrapShapeFaults) {
  using ymradb::json::Cursor;
  // name is filled by the field's callback through a reference, so it may be used only after
  // read_record has returned no error.
  std::function<ymradb::json::Result<std::string>(const Cursor&)> read = [](const Cursor& c) {
    std::string name;
    const ymradb::json::Field fields[] = {{"name", ymradb::json::Presence::Required,
                                           [&](const Cursor& v) -> std::optional<ymradb::json::Error> {
                                             auto s = v.string();
                                             if (!s) return s.error();
                                             name = *s;
                                             return std::nullopt;
                                           }}};
    if (auto e = ymradb::json::read_record(c, "struct Thing", fields)) return ymradb::json::Result<std::string>(std::unexpected(*e));
    return ymradb::json::Result<std::string>(name);
  };
  auto ok = ymradb::engine::read_versioned_document<std::string>(R"({"$v":0,"name":"n"})", "Thing", read);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "n");
  auto v1 = ymradb::engine::read_versioned_document<std::string>(R"({"$v":1,"name":"n"})", "Thing", read);
  EXPECT_EQ(v1.error().to_string(), "Invalid entry version: 1");
  // The misspelt key is ignored as unknown, so the fault is the missing name, placed at the
  // closing brace in column 11. Leaving out $v is fine.
  auto bad = ymradb::engine::read_versioned_document<std::string>(R"({"nam":"n"})", "Thing", read);
  EXPECT_EQ(bad.error().to_string(), "JSON parse error: Failed to deserialize Thing: missing field `name` at line 1 column 11");
}

}  // namespace
