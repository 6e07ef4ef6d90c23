/*
 * Checks how a plug-in's JSON query document is turned into a query, and what the query and
 * aggregate host calls answer. The parser tests call wasm_runtime::parse_query directly, while the
 * host call tests go through call(), which runs the proxy guest, so their answers come back as
 * JSON text out of guest memory. Whom a call acts for is set by as() and holds until the next
 * as(), so the order of as(), store() and call() inside a test matters.
 */
#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "ymradb/index/index_store.h"

namespace ymradb::plugins {
namespace {

using nlohmann::ordered_json;

// Returns "<ok>" for an accepted document, so a case that should fail but parses shows up as a
// text mismatch. The document must be well-formed JSON, since ordered_json::parse throws on a
// syntax error before the query parser runs.
std::string parse_error(const std::string& doc) {
  auto q = wasm_runtime::parse_query(ordered_json::parse(doc));
  return q ? "<ok>" : q.error();
}

TEST(QueryDocument, ParserTexts) {
  // The cases also pin the order of the checks: with "op":"EQ" and no value the missing value is
  // reported, and the unknown operation only once a value is there.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "Missing 'path' in query"},
      {R"([1])", "Missing 'path' in query"},
      {R"({"path":"/","where":{"and":1}})", "'and' must be an array"},
      {R"({"path":"/","where":{"or":{}}})", "'or' must be an array"},
      {R"({"path":"/","where":{"x":1}})", R"(Invalid where clause structure: {"x":1})"},
      {R"({"path":"/","where":5})", "Invalid where clause structure: 5"},
      {R"({"path":"/","where":{"field":1,"op":"eq","value":1}})", "Missing 'field' in where clause"},
      {R"({"path":"/","where":{"field":"f","value":1}})", "Missing 'op' in where clause for field 'f'"},
      {R"({"path":"/","where":{"field":"f","op":"EQ"}})", "Missing 'value' in where clause for field 'f'"},
      {R"({"path":"/","where":{"field":"f","op":"EQ","value":1}})", "Unknown operation: 'EQ'"},
      {R"({"path":"/","where":{"field":"f","op":"eq","value":null}})",
       "Invalid value for field 'f': Unsupported value type: null"},
      {R"({"path":"/","where":{"field":"f","op":"between","value":1}})", "Missing value2 for 'between' operation on field 'f'"},
      {R"({"path":"/","where":{"field":"f","op":"between","value":1,"value2":[]}})",
       "Invalid value2 for field 'f': Unsupported value type: []"},
      {R"({"path":"/","where":{"field":"f","op":"in","value":1}})", "'in' operation requires array value for field 'f'"},
      {R"({"path":"/","where":{"field":"f","op":"in","value":[1,{}]}})",
       "Invalid value in 'in' array for field 'f': Unsupported value type: {}"},
      {R"({"path":"/","where":{"field":"f","op":"phonetic","value":1}})", "'phonetic' requires string value for field 'f'"},
      {R"({"path":"/","where":[{"field":"f","op":"eq","value":1},{"nope":1}]})", R"(Invalid where clause structure: {"nope":1})"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(parse_error(doc), want) << doc;
}

TEST(QueryDocument, LenientKeys) {
  // Optional keys of the wrong type or range do not fail the query; they are dropped or adjusted,
  // and the expectations below pin which of the two happens.
  auto q = wasm_runtime::parse_query(ordered_json::parse(R"({"path":"/p","limit":-5,"offset":2.5,"include_total":"yes",
    "after":{"x":1},"before":"c","order_by":[{"field":"a","direction":"DESC"},{"direction":"desc"},{"field":"b","direction":"desc"}],
    "aggregate":{"count":true,"sum":["x",1],"group_by":"team"},
    "where":{"and":[{"field":"s","op":"similar","value":"x","threshold":1},{"field":"z","op":"fuzzy","value":"y","fuzziness":-2,"algorithm":"jaro_winkler"},
      {"field":"n","op":"eq","value":2.9},{"field":"m","op":"eq","value":-1.5},{"field":"k","op":"fuzzy","value":"y","fuzziness":1.5}]}})"));
  ASSERT_TRUE(q) << q.error();
  EXPECT_FALSE(q->limit);
  EXPECT_FALSE(q->offset);
  EXPECT_FALSE(q->include_total);
  EXPECT_FALSE(q->after);
  EXPECT_EQ(q->before, "c");
  // Three entries go in and two come out, because the one without a field is dropped. Direction is
  // matched by exact case, so "DESC" leaves the first entry ascending.
  ASSERT_EQ(q->order_by.size(), 2u);
  EXPECT_EQ(q->order_by[0].field, "a");
  EXPECT_FALSE(q->order_by[0].descending);
  EXPECT_TRUE(q->order_by[1].descending);
  ASSERT_TRUE(q->aggregate);
  EXPECT_TRUE(q->aggregate->count);
  // The number 1 in the sum list is skipped, and a group_by given as a plain string instead of an
  // array counts as empty.
  EXPECT_EQ(q->aggregate->sum, std::vector<std::string>{"x"});
  EXPECT_TRUE(q->aggregate->group_by.empty());
  const auto& c = q->where->children;
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].threshold, 1.0);
  // A negative fuzziness is raised to 0, whereas the fractional 1.5 on the last condition leaves
  // it unset.
  EXPECT_EQ(c[1].fuzziness, 0u);
  EXPECT_TRUE(c[1].jaro_winkler);
  // Fractions are cut off and numbers stored as eight bytes, highest first: 2.9 becomes 2 in the
  // last byte. The negative -1.5 ends up as eight zero bytes.
  EXPECT_EQ(c[2].value, (engine::Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(c[3].value, engine::Bytes(8, 0));
  EXPECT_FALSE(c[4].fuzziness);

  // An absent where, an empty list and an empty "and" all mean no condition, but an empty "or"
  // keeps its node.
  for (const char* empty : {R"({"path":"/"})", R"({"path":"/","where":[]})", R"({"path":"/","where":{"and":[]}})"})
    EXPECT_FALSE(wasm_runtime::parse_query(ordered_json::parse(empty))->where) << empty;
  EXPECT_TRUE(wasm_runtime::parse_query(ordered_json::parse(R"({"path":"/","where":{"or":[]}})"))->where);
  auto similar = wasm_runtime::parse_query(ordered_json::parse(R"({"path":"/","where":{"field":"s","op":"similar","value":"x"}})"));
  EXPECT_EQ(similar->where->threshold, 0.3);
  // The key being present is what counts: a null aggregate still yields an aggregate section.
  auto null_aggregate = wasm_runtime::parse_query(ordered_json::parse(R"({"path":"/","aggregate":null})"));
  EXPECT_TRUE(null_aggregate->aggregate);
  // When a node has both "field" and "and", the "and" wins and the field is ignored. The boolean
  // true is held as the single byte 1.
  auto both = wasm_runtime::parse_query(ordered_json::parse(R"({"path":"/","where":{"field":"x","and":[{"field":"f","op":"eq","value":true}]}})"));
  EXPECT_EQ(both->where->op, index::Op::And);
  EXPECT_EQ(both->where->children.at(0).value, engine::Bytes{1});
}

const std::string kAlice = "11111111-1111-1111-1111-111111111111";
const std::string kRoot = "00000000-0000-0000-0000-000000000000";
const std::string kKey = "44444444-4444-4444-4444-444444444444";

class QueryCalls : public testing::HostCallTest {
 protected:
  // Leaves three documents under /p, two of them in team red with ages 30 and 40, and index
  // definitions for team and age stored ahead of them. The tests' expected counts, order and sums
  // rest on these values.
  void SetUp() override {
    HostCallTest::SetUp();
    index::index_store::set_save_policy(*engine_, index::SavePolicy{.min_changes = 0});
    store("/p/.ymradb-config/indexes.json",
          R"({"indexes":[{"name":"team","type":"string"},{"name":"age","type":"i64"}]})", "application/json");
    store("/p/a.json", R"({"team":"red","age":30})", "application/json");
    store("/p/b.json", R"({"team":"red","age":40})", "application/json");
    store("/p/c.json", R"({"team":"blue","age":50})", "application/json");
  }
};

TEST_F(QueryCalls, QueryPagesAndFiltersUnreadableResults) {
  // Descending age puts b.json (40) before a.json (30), so the item order proves the sort was
  // applied.
  const std::string red = R"({"path":"/p","where":{"field":"team","op":"eq","value":"red"},"include_total":true,"order_by":[{"field":"age","direction":"desc"}]})";
  auto answer = nlohmann::json::parse(call(testing::Query, red));
  ASSERT_FALSE(answer.contains("error")) << answer;
  ASSERT_EQ(answer["items"].size(), 2u) << answer;
  EXPECT_EQ(answer["items"][0]["path"], "/p/b.json");
  EXPECT_EQ(answer["total"], 2);
  EXPECT_EQ(answer["has_more"], false);
  auto item = answer["items"][1];
  // nlohmann::json iterates an object in sorted key order, so the expected list is alphabetical
  // and must name every key of an item.
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"content_type", "created_at", "matched_by", "path", "score", "total_size", "updated_at"}));

  // A key that may list /p and read only a.json: b.json is left out, and so is its count.
  store("/.ymradb-system/api-keys/k1", R"({"key_id":")" + kKey +
                                           R"(","key_hash":"x","created_at":1,"is_revoked":false,"expires_at":1800000000000,"rules":[{"glob":"/p","permitted":"----l---"},{"glob":"/p/a.json","permitted":"-r------"}]})");
  as("share:x", kKey);
  answer = nlohmann::json::parse(call(testing::Query, red));
  ASSERT_EQ(answer["items"].size(), 1u) << answer;
  EXPECT_EQ(answer["items"][0]["path"], "/p/a.json");
  EXPECT_EQ(answer["total"], 1);
  // No rule of the key covers /q, so the call is refused with the path named, not answered with an
  // empty list.
  EXPECT_EQ(call(testing::Query, R"({"path":"/q"})"), R"({"error":"Permission denied: /q"})");

  as("system");
  // Without a where the query returns no items even for system, and total is absent because
  // include_total was not asked for.
  EXPECT_EQ(call(testing::Query, R"({"path":"/p"})"), R"({"has_more":false,"items":[]})");
  EXPECT_TRUE(call(testing::Query, R"({"path":"/p","where":{"field":"nope","op":"eq","value":1}})")
                  .starts_with(R"({"error":"Query failed: )"));
  // A parse failure reaches the guest as an ordinary error answer; the plug-in run itself
  // succeeds.
  EXPECT_EQ(call(testing::Query, R"([])"), R"({"error":"Missing 'path' in query"})");
}

TEST_F(QueryCalls, AggregateOnlyForRootOrSystem) {
  const std::string doc = R"({"path":"/p","where":{"field":"team","op":"eq","value":"red"},"aggregate":{"count":true,"sum":["age"]}})";
  auto answer = nlohmann::json::parse(call(testing::Aggregate, doc));
  ASSERT_FALSE(answer.contains("error")) << answer;
  EXPECT_EQ(answer["count"], 2);
  // The two red documents give 30 + 40 = 70.
  EXPECT_EQ(answer["sum"]["age"], 70.0);
  EXPECT_EQ(call(testing::Aggregate, R"({"path":"/p"})"), R"({"error":"Missing 'aggregate' section in query"})");

  // Users who may list /p: the root user id only without an API key.
  store("/.ymradb-system/users/" + kAlice,
        R"({"user_id":")" + kAlice + R"(","username":"alice","is_active":true,"created_at":1,"updated_at":2,"tags":["red"]})");
  store("/.ymradb-system/users/" + kRoot,
        R"({"user_id":")" + kRoot + R"(","username":"root","is_active":true,"created_at":1,"updated_at":2,"tags":["red"]})");
  store("/.ymradb-system/groups/reds",
        R"({"name":"reds","default_allow":"","default_deny":"","query_field":"tags","query_operator":"has","query_value":"red","created_at":1,"updated_at":2})");
  // Both users carry the tag "red", which the group's query matches, so this link lets them list
  // /p. Alice's refusal below therefore comes from who she is, not from a lack of path permission.
  store("/.ymradb-permissions", R"({"links":[{"group":"reds","allow":"-r--l---","deny":""}]})");
  store("/.ymradb-system/api-keys/k1", R"({"key_id":")" + kKey +
                                           R"(","key_hash":"x","created_at":1,"is_revoked":false,"expires_at":1800000000000,"rules":[]})");
  const std::string refused = R"({"error":"Aggregate host function requires root or system context"})";
  as(kAlice);
  EXPECT_EQ(call(testing::Aggregate, doc), refused);
  // The key has no rules, yet the expected answer is the root-or-system refusal, not a permission
  // error for /p.
  as(kRoot, kKey);
  EXPECT_EQ(call(testing::Aggregate, doc), refused);
  // as() rebuilds the whole context, so leaving out the key here really clears the one set before.
  as(kRoot);
  EXPECT_EQ(nlohmann::json::parse(call(testing::Aggregate, doc))["count"], 2);
}

}  // namespace
}  // namespace ymradb::plugins
