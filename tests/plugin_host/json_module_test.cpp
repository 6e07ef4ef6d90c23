/*
 * Checks the json module that plug-ins use: stringify, parse and merge. Each test runs a table of
 * Lua snippets through eval in one plug-in state, and a snippet leaves its outcome in r. A string
 * in r is compared as it stands, other values as JSON text, and a failed snippet by its error
 * message.
 */
#include <gtest/gtest.h>

#include "harness.h"

using harness::Plugin;

namespace {

class JsonModule : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(p.built.has_value()); }
  // The value of `r` after running `code` as JSON, or the error.
  std::string eval(const std::string& code) {
    auto e = p.run("r = nil " + code);
    return e.empty() ? p.global("r") : e;
  }
  // The test framework makes a fresh fixture for each test, so globals set in one test do not
  // reach another.
  Plugin p = Plugin::build(harness::registered());
};

TEST_F(JsonModule, Stringify) {
  // An empty Lua table becomes an object, yet an empty array from json.parse stays an array. With
  // a sequence present, named keys are dropped, so {1, 2, x = 3} gives [1,2]; without one, integer
  // keys are an error. A table used twice is fine, while one that contains itself is refused.
  // Not-a-number becomes null, and a __len metamethod is ignored.
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"r = json.stringify({})", "{}"},
      {"r = json.stringify(json.parse('[]'))", "[]"},
      {"r = json.stringify({1, 2, x = 3})", "[1,2]"},
      {"r = json.stringify({b = 1, a = 2})", "{\"a\":2,\"b\":1}"},
      {"r = json.stringify(nil)", "null"},
      {"r = json.stringify()", "null"},
      {"r = json.stringify(0/0)", "null"},
      {"r = json.stringify(3)", "3"},
      {"r = json.stringify(3.0)", "3.0"},
      {"r = json.stringify({0.00001, 123.5, 1e15, 1e16, 1e21, 1.5e-7, -2.5})",
       "[0.00001,123.5,1000000000000000.0,1e+16,1e+21,1.5e-7,-2.5]"},
      {"r = json.stringify('q\"\\\\/\\b\\f\\n\\r\\t\\1\\127é')", "\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7F\xC3\xA9\""},
      {"r = json.stringify({[2] = 'x'})", "json.stringify: deserialize error: invalid type: integer `2`, expected a string key"},
      {"local t = {} t.self = t r = json.stringify(t)", "json.stringify: deserialize error: recursive table detected"},
      {"local s = {1} r = json.stringify({a = s, b = s})", "{\"a\":[1],\"b\":[1]}"},
      {"r = json.stringify({f = print})", "json.stringify: deserialize error: unsupported value type `function`"},
      {"r = json.stringify('\\255')", "json.stringify: deserialize error: invalid type: byte array, expected any valid JSON value"},
      {"r = json.stringify(coroutine.create(print))", "json.stringify: deserialize error: unsupported value type `thread`"},
      {"r = json.stringify(setmetatable({}, {__len = function() return 2 end}))", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.code), c.want) << c.code;
}

TEST_F(JsonModule, Parse) {
  // JSON null becomes a userdata value that is not nil and counts as true, so the key survives and
  // is written back as null. Nesting of 127 levels is accepted and 128 is refused.
  // 9223372036854775807 is the largest integer Lua holds; one more turns into a float. Of two
  // equal keys the later one wins.
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"local t = json.parse('{\"a\":null}') r = {type(t.a), t.a ~= nil, not not t.a, json.stringify(t)}",
       "[\"userdata\",true,true,\"{\\\"a\\\":null}\"]"},
      {"r = json.parse('[1, 2] x')", "json.parse: trailing characters at line 1 column 8"},
      {"r = json.parse('')", "json.parse: EOF while parsing a value at line 1 column 0"},
      {"r = json.parse(string.rep('[', 127) .. string.rep(']', 127)) ~= nil", "true"},
      {"r = json.parse(string.rep('[', 128) .. string.rep(']', 128))", "json.parse: recursion limit exceeded at line 1 column 128"},
      {"r = math.type(json.parse('9223372036854775807'))", "integer"},
      {"r = math.type(json.parse('9223372036854775808'))", "float"},
      {"r = math.type(json.parse('1.0'))", "float"},
      {"r = json.parse('{\"a\":1,\"a\":2}').a", "2"},
      {"r = json.parse(12)", "12"},
      {"r = json.parse({})", "bad argument #1: error converting Lua table to String (expected string or number)"},
      {"r = json.parse('\"\\255\"')", "json.parse: invalid unicode code point at line 1 column 3"},
      {"r = json.parse('[1,]')", "json.parse: trailing comma at line 1 column 4"},
      {"r = json.parse(\"{'a':1}\")", "json.parse: key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.code), c.want) << c.code;
}

TEST_F(JsonModule, Merge) {
  // In the first case the patch adds d to the nested b, and its null removes a. Where the base has
  // no table to merge into, the patch value is taken over whole, nulls included, and lists are
  // replaced, not joined. A nil patch counts as null and replaces everything. The last case shows
  // that the base table is left unchanged.
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"r = json.merge({a = 1, b = {c = 1}}, {b = {d = 2}, a = json.parse('null')})", "{\"b\":{\"c\":1,\"d\":2}}"},
      {"r = json.merge({a = 1}, {a = {x = json.parse('null')}})", "{\"a\":{\"x\":null}}"},
      {"r = json.merge({a = 1}, nil) == json.parse('null')", "true"},
      {"r = json.merge(nil, {a = 1})", "{\"a\":1}"},
      {"r = json.merge({1, 2}, {3})", "[3]"},
      {"r = json.merge({f = print}, {})", "json.merge: base: deserialize error: unsupported value type `function`"},
      {"r = json.merge({}, {f = print})", "json.merge: patch: deserialize error: unsupported value type `function`"},
      {"local b = {a = 1} json.merge(b, {a = 2}) r = b.a", "1"},
  };
  // Errors name the argument that could not be converted, base or patch.
  for (const auto& c : cases) EXPECT_EQ(eval(c.code), c.want) << c.code;
}

}  // namespace
