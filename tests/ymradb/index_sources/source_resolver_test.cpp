/*
 * Hands resolve_source a JSON document and a list of path segments and checks which values it
 * picks out, and in what order. The table test goes through resolve(), which parses both texts and
 * dumps the result, so a row is three strings; the last test calls the function directly on an
 * ordered_json document.
 */
#include "ymradb/tree/source_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using ymradb::engine::source_resolver::resolve_source;

std::string resolve(const std::string& root, const std::string& segments) {
  // Parsing keeps 1, 1.0 and true apart as integer, float and boolean, which the index rows depend
  // on.
  auto segs = json::parse(segments);
  std::vector<json> list(segs.begin(), segs.end());
  return json(resolve_source(json::parse(root), list)).dump();
}

TEST(SourceResolverTest, SegmentsPickValuesOutOfDocuments) {
  struct Case {
    std::string root, segments, expected;
  };
  // A string between slashes is a pattern: "/^g/i" finds Green, "/^g/" finds nothing. In arrays it
  // is tried on the element's JSON text, so "/2/" picks [2,3] and "/k/" picks {"k":4}.
  const std::vector<Case> cases = {
      {R"({"a":{"b":[10,20,30]}})", R"(["a","b",1])", "[20]"},
      {R"({"a":{"b":[10,20,30]}})", R"(["a","b",5])", "[]"},
      {R"({"a":{"b":[10,20,30]}})", R"([])", R"([{"a":{"b":[10,20,30]}}])"},
      {R"({"tags":["red","Green","blue"]})", R"(["tags","/^g/i"])", R"(["Green"])"},
      {R"({"tags":["red","Green","blue"]})", R"(["tags","/^g/"])", "[]"},
      {R"({"items":[{"n":1},{"n":2},{"x":3}]})", R"(["items","","n"])", "[1,2]"},
      {R"({"b":2,"a":1})", R"([""])", "[1,2]"},
      {R"({"3":"x"})", R"([3])", R"(["x"])"},
      {R"(["x"])", R"(["0"])", "[]"},
      {R"({"/[/":7})", R"(["/[/"])", "[7]"},
      {R"({"/":1,"/ab":2})", R"(["/"])", "[1]"},
      {R"({"/":1,"/ab":2})", R"(["/ab"])", "[2]"},
      {R"([1,2])", R"([-1])", "[]"},
      {R"([1,2])", R"([1.5])", "[]"},
      {R"([1,2])", R"([1.0])", "[]"},
      {R"([1,2])", R"([true])", "[]"},
      {R"([1,2])", R"([null])", "[]"},
      {R"([1,[2,3],{"k":4}])", R"(["/2/"])", "[[2,3]]"},
      {R"([1,[2,3],{"k":4}])", R"(["/k/"])", R"([{"k":4}])"},
      {R"([null,true,1.5,1e20,"ab"])", R"(["/^(null|true|1\\.5|1e20)$/"])", "[null,true,1.5,1e+20]"},
      {R"({"ab":1,"b":2,"Ab":3})", R"(["/A/I"])", "[3]"},
      {R"({"x/y":1,"xy":2})", R"(["/x/y/"])", "[1]"},
      {R"({"items":[{"t":["a","b"]},{"t":["c"]}]})", R"(["items","","t",""])", R"(["a","b","c"])"},
      {R"("text")", R"(["a"])", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.root, c.segments), c.expected) << c.root << " " << c.segments;
}

TEST(SourceResolverTest, OrderedValuesAreVisitedInKeyOrderToo) {
  auto root = nlohmann::ordered_json::parse(R"({"b":2,"a":1})");
  // ordered_json iterates b before a, so getting 1 first shows that the resolver sorts the keys
  // itself.
  auto out = resolve_source(root, {nlohmann::ordered_json("")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
}

}  // namespace
