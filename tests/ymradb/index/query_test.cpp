/*
 * Runs JSON query documents through the parser, the query engine and directory search, and checks
 * paths, order, scores, labels, totals and exact error texts. A test first gives a directory its
 * index definitions with config, then adds files with store, and only then queries them. The
 * helpers of the class below take a document from text to parsed query to results, and record a
 * test failure if a step goes wrong. The last test needs no engine and checks the parser alone.
 */
#include <gtest/gtest.h>

#include <set>

#include "index_fixture.h"
#include "ymradb/index/query_engine.h"
#include "ymradb/util/metrics.h"

namespace ymradb::index {
namespace {

using nlohmann::json;

class QueryTest : public testing::IndexTest {
 protected:
  // A document that does not parse fails the test without stopping it: the caller goes on with a
  // default Query, so later failures may only follow from this one. Parse errors therefore cannot
  // be expected through this helper, and QueryParse calls parse_query directly.
  Query q(const std::string& doc) {
    auto r = parse_query(json::parse(doc));
    EXPECT_TRUE(r) << doc << ": " << (r ? "" : r.error().to_string());
    return r ? *r : Query{};
  }
  // A failed query also yields an empty vector, but the EXPECT_TRUE has marked the test as failed
  // by then. A check for empty() passes as a whole only if the query succeeded and found nothing.
  std::vector<QueryResult> run(const std::string& doc) {
    auto r = QueryEngine::execute(*engine_, q(doc));
    EXPECT_TRUE(r) << doc << ": " << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<QueryResult>{};
  }
  // Success comes back as "<ok>", so one string comparison covers both outcomes. The document
  // itself must still parse.
  std::string error(const std::string& doc) {
    auto r = QueryEngine::execute(*engine_, q(doc));
    return r ? std::string("<ok>") : r.error().to_string();
  }
  // The set drops order and duplicates. Tests that care about either look at the vector itself.
  static std::set<std::string> paths(const std::vector<QueryResult>& rs) {
    std::set<std::string> out;
    for (const auto& r : rs) out.insert(r.record.path);
    return out;
  }
  // The gaps in this data matter to the tests. The ages -5, 30 and 7 lie on both sides of zero,
  // d.json has no score, and c.txt is plain text without any of the indexed fields.
  void people() {
    config("/p", R"({"indexes":[{"name":"name","type":["string","trigram"]},{"name":"age","type":"i64"},
      {"name":"score","type":"f64","min":-100,"max":100},{"name":"team","type":"string"},
      {"name":"level","type":"u8"},{"name":"joined","type":"timestamp"}]})");
    store("/p/a.json", R"({"name":"Alice Smith","age":-5,"score":1.5,"team":"red","level":3,"joined":"2024-01-01"})", "application/json");
    store("/p/b.json", R"({"name":"Bob Jones","age":30,"score":-2.25,"team":"red","level":7})", "application/json");
    store("/p/c.txt", "plain text", "text/plain");
    store("/p/d.json", R"({"name":"smith","age":7,"team":"blue"})", "application/json");
  }
};

TEST_F(QueryTest, IndexedConditionsAndErrors) {
  people();
  // A query without a where clause returns nothing, not every file.
  EXPECT_TRUE(run(R"({"path":"/p"})").empty());
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"field":"team","op":"eq","value":"red"}})")),
            (std::set<std::string>{"/p/a.json", "/p/b.json"}));
  // Negative numbers: range lookups follow the numbers, not their bytes.
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"field":"age","op":"lt","value":0}})")), (std::set<std::string>{"/p/a.json"}));
  // c.txt has no age, and a missing value matches neither this condition nor the one before it.
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"field":"age","op":"gt","value":0}})")),
            (std::set<std::string>{"/p/b.json", "/p/d.json"}));
  // The range crosses zero: it must take -5 and 7 and leave out 30.
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"field":"age","op":"between","value":-10,"value2":10}})")),
            (std::set<std::string>{"/p/a.json", "/p/d.json"}));
  // A non-integer query number is encoded as the index encodes it.
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"field":"score","op":"eq","value":1.5}})")), (std::set<std::string>{"/p/a.json"}));
  // Only -2.25 is below zero. d.json has no score and is not treated as if it had a low one.
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"field":"score","op":"lt","value":0}})")), (std::set<std::string>{"/p/b.json"}));
  // No file has the team "green"; such a list entry adds nothing and is no error.
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"field":"team","op":"in","value":["blue","green"]}})")),
            (std::set<std::string>{"/p/d.json"}));
  // The complement holds d.json but not c.txt, which has no team at all.
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"not":{"field":"team","op":"eq","value":"red"}}})")),
            (std::set<std::string>{"/p/d.json"}));
  // An empty "or" matches nothing, so the "and" around it is empty too, although two files are on
  // the red team.
  EXPECT_TRUE(run(R"({"path":"/p","where":{"and":[{"field":"team","op":"eq","value":"red"},{"or":[]}]}})").empty());

  EXPECT_EQ(error(R"({"path":"/p","where":{"field":"nope","op":"eq","value":1}})"),
            "Not found: Index not found for field 'nope' at path '/p'");
  // The string index answers eq and in, but its keys do not keep the order of the values, so a
  // range is refused instead of giving wrong rows.
  EXPECT_EQ(error(R"({"path":"/p","where":{"field":"team","op":"gt","value":"a"}})"),
            "Range query not supported: converter 'string' is not order-preserving");
  // A negation over a directory without files or indexes succeeds with no rows.
  EXPECT_TRUE(run(R"({"path":"/none","where":{"not":{"field":"@size","op":"gt","value":0}}})").empty());
  // Calling evaluate_node directly goes around the choice that execute makes for fuzzy operations.
  // The plain evaluator must refuse them, while the same operation through execute works in
  // RecheckScoresAndLabels.
  auto fuzzy = QueryEngine::evaluate_node(*engine_, "/p", QueryNode::condition(Op::Contains, "name", {}));
  EXPECT_EQ(fuzzy.error().to_string(), "Not found: Fuzzy operations should use the recheck execution path");
}

TEST_F(QueryTest, VirtualFieldsCombineWithIndexedOnes) {
  people();
  // Conditions built by hand need their operand as bytes. This uses the engine's own encoding, so
  // that @size can read the number back.
  auto be = [](std::uint64_t v) { return query_engine::json_value_key_bytes(v); };
  auto size_gt = QueryNode::condition(Op::Gt, "@size", be(100));
  Query big{.path = "/p", .where = size_gt};
  auto r = QueryEngine::execute(*engine_, big);
  ASSERT_TRUE(r);
  for (const auto& x : *r) EXPECT_GT(x.record.total_size, 100u) << x.record.path;
  // The four bytes would read as 100, but the operand counts as 0, so every file that is not empty
  // matches. The four files of people() give the lower bound.
  Query four{.path = "/p", .where = QueryNode::condition(Op::Gt, "@size", Bytes{0, 0, 0, 100})};
  EXPECT_GE(QueryEngine::execute(*engine_, four)->size(), 4u);  // a 4-byte operand counts as 0

  // c.txt has no indexed field, so only a virtual field can find it here.
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"field":"@extension","op":"eq","value":"txt"}})")),
            (std::set<std::string>{"/p/c.txt"}));
  // One identity for both kinds of condition: and, or and not combine them.
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"and":[{"field":"@filename","op":"eq","value":"a.json"},
                                                      {"field":"team","op":"eq","value":"red"}]}})")),
            (std::set<std::string>{"/p/a.json"}));
  // a.json satisfies both branches and must be returned once. The size is checked on the vector
  // because paths() would hide a duplicate.
  EXPECT_EQ(run(R"({"path":"/p","where":{"or":[{"field":"@filename","op":"eq","value":"a.json"},
                                                {"field":"team","op":"eq","value":"red"}]}})").size(), 2u);
  // c.txt stays out of the complement although it has a filename and @extension can find it. None
  // of the index definitions gives it a value.
  EXPECT_EQ(paths(run(R"({"path":"/p","where":{"not":{"field":"@filename","op":"eq","value":"a.json"}}})")),
            (std::set<std::string>{"/p/b.json", "/p/d.json"}));

  // The message names the operation by number: 3 is between and 5, further down, is contains.
  // String virtual fields refuse the first and numeric ones the second.
  EXPECT_EQ(error(R"({"path":"/p","where":{"field":"@path","op":"between","value":"a","value2":"b"}})"),
            "Invalid input: Operation 'Discriminant(3)' is not supported for string virtual fields");
  EXPECT_EQ(error(R"({"path":"/p","where":{"field":"@size","op":"contains","value":"a"}})"),
            "Invalid input: Operation 'Discriminant(5)' is not supported for numeric virtual fields");
  EXPECT_EQ(error(R"({"path":"/p","where":{"field":"@bogus","op":"eq","value":"a"}})"),
            "Invalid input: Unknown virtual field '@bogus'. Supported: @path, @filename, @extension, @content_type, "
            "@size, @created_at, @updated_at, @hash");
  // The same condition that fails on /p succeeds where there are no files, so the operation is not
  // rejected up front.
  EXPECT_EQ(error(R"({"path":"/empty-dir","where":{"field":"@path","op":"between","value":"a","value2":"b"}})"), "<ok>");
}

TEST_F(QueryTest, RecheckScoresAndLabels) {
  config("/t", R"({"indexes":[{"name":"v","type":["trigram","string"]}]})");
  store("/t/cabin.json", R"({"v":"cabin"})", "application/json");
  store("/t/report.json", R"({"v":"annual REPORT 2024"})", "application/json");
  store("/t/colour.json", R"({"v":"colour"})", "application/json");
  store("/t/smith.json", R"({"v":"smith"})", "application/json");

  // Two letters cannot fill a trigram, so "ab" does not find "cabin" although the text contains
  // it. The query still succeeds.
  EXPECT_FALSE(paths(run(R"({"path":"/t","where":{"field":"v","op":"contains","value":"ab"}})")).contains("/t/cabin.json"));
  // The comparison ignores case: "Report" finds "REPORT" inside a longer value. A contains hit
  // scores exactly 1.0 and carries the one label.
  auto contains = run(R"({"path":"/t","where":{"field":"v","op":"contains","value":"Report"}})");
  ASSERT_EQ(contains.size(), 1u);
  EXPECT_EQ(contains[0].score, 1.0);
  EXPECT_EQ(contains[0].matched_by, (std::vector<std::string>{"trigram"}));

  // "color" becomes "colour" by one insertion, and the longer word has 6 letters, so the score is
  // 1 - 1/6, about 0.83.
  auto fuzzy = run(R"({"path":"/t","where":{"field":"v","op":"fuzzy","value":"color"}})");
  ASSERT_EQ(fuzzy.size(), 1u);
  EXPECT_DOUBLE_EQ(fuzzy[0].score, 1.0 - 1.0 / 6);

  auto match = run(R"({"path":"/t","where":{"field":"v","op":"match","value":"Smith"}})");
  ASSERT_FALSE(match.empty());
  EXPECT_EQ(match[0].record.path, "/t/smith.json");
  EXPECT_EQ(match[0].score, 1.0);
  // Only the first three labels are pinned, so further ones may follow. The soundex label appears
  // although /t has only trigram and string indexes: match compares sounds without needing a
  // phonetic index.
  ASSERT_GE(match[0].matched_by.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(match[0].matched_by.begin(), match[0].matched_by.begin() + 3),
            (std::vector<std::string>{"exact", "trigram", "soundex"}));

  // Labels come in step order: Zmith matches Smith's double metaphone (SM0) before Sanad matches its
  // Soundex (S530).
  config("/steps", R"({"indexes":[{"name":"v","type":"trigram"}]})");
  store("/steps/a.json", R"({"v":"Zmith Sanad"})", "application/json");
  auto steps = run(R"({"path":"/steps","where":{"field":"v","op":"match","value":"Smith"}})");
  ASSERT_EQ(steps.size(), 1u);
  // The label "exact" is missing because neither word equals "Smith".
  EXPECT_EQ(steps[0].matched_by, (std::vector<std::string>{"trigram", "soundex", "dmetaphone"}));

  // A threshold of 0 would let any score pass, yet files that share no trigram with "zzzz" are
  // still not returned.
  auto similar0 = run(R"({"path":"/t","where":{"field":"v","op":"similar","value":"zzzz","threshold":0}})");
  EXPECT_TRUE(similar0.empty());

  // Unlike match, the phonetic operation needs a soundex or dmetaphone index on the field, as
  // PhoneticIndexes sets up.
  EXPECT_EQ(error(R"({"path":"/t","where":{"field":"v","op":"phonetic","value":"Smith"}})"),
            "Not found: No phonetic index found for field 'v' at '/t'");
  // A field without any index gives match an empty result, while contains on the same field,
  // checked below, is an error.
  EXPECT_TRUE(run(R"({"path":"/t","where":{"field":"none","op":"match","value":"x"}})").empty());
  // A fuzzy operation has to be the whole where clause; it cannot sit inside a not.
  EXPECT_EQ(error(R"({"path":"/t","where":{"not":{"field":"v","op":"similar","value":"x"}}})"),
            "Not found: Fuzzy operations currently support single-field queries only");
  EXPECT_EQ(error(R"({"path":"/t","where":{"field":"none","op":"contains","value":"x"}})"),
            "Not found: Trigram index not found for field 'none' at '/t'");
}

TEST_F(QueryTest, PhoneticIndexes) {
  config("/ph", R"({"indexes":[{"name":"n","type":["soundex","dmetaphone"]}]})");
  store("/ph/a.json", R"({"n":"Robert Schmidt"})", "application/json");
  store("/ph/b.json", R"({"n":"Alice"})", "application/json");
  // "Rupert" and "Robert" share the Soundex code R163 and also sound alike to double metaphone, so
  // both indexes report the file. One matching word of "Robert Schmidt" is enough.
  auto r = run(R"({"path":"/ph","where":{"field":"n","op":"phonetic","value":"Rupert"}})");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].record.path, "/ph/a.json");
  EXPECT_EQ(r[0].matched_by, (std::vector<std::string>{"soundex", "dmetaphone"}));
}

TEST_F(QueryTest, PagesCursorsAndSorting) {
  people();
  auto page = [&](const std::string& doc) {
    auto r = QueryEngine::execute_paginated(*engine_, q(doc));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : QueryPage{};
  };
  // Matches every file that is not empty, including those without an age. It is a fragment without
  // outer braces so that each query can add its own paging and sorting.
  const std::string all = R"("where":{"field":"@size","op":"gt","value":0})";
  auto sorted = page(R"({"path":"/p",)" + all + R"(,"order_by":[{"field":"age"}],"include_total":true,"limit":2})");
  ASSERT_EQ(sorted.results.size(), 2u);
  // Files without an age value sort first (empty bytes), then -5 before 7 before 30.
  std::vector<std::string> order;
  for (auto& r : page(R"({"path":"/p",)" + all + R"(,"order_by":[{"field":"age"}],"limit":100})").results)
    order.push_back(r.record.path);
  // The files without an age take the front places, so the three with an age are compared from the
  // end. The full listing then serves as the reference for the two-row pages.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
            (std::vector<std::string>{"/p/a.json", "/p/d.json", "/p/b.json"}));
  EXPECT_TRUE(sorted.has_more);
  // More rows remain, but the limit of 2 was given in the query, so the default-limit flag stays
  // off.
  EXPECT_FALSE(sorted.default_limit_hit);
  // The total counts all matches, not the two rows of the page.
  EXPECT_EQ(sorted.total, order.size());
  ASSERT_TRUE(sorted.next_cursor);
  EXPECT_FALSE(sorted.prev_cursor);

  // The cursor stands for the last row of the first page, order[1], so this page must start at
  // order[2]. The query repeats the same where and order_by, which keeps the position meaningful.
  auto next = page(R"({"path":"/p",)" + all + R"(,"order_by":[{"field":"age"}],"limit":2,"after":")" +
                   *sorted.next_cursor + R"("})");
  ASSERT_FALSE(next.results.empty());
  EXPECT_EQ(next.results[0].record.path, order[2]);
  EXPECT_TRUE(next.prev_cursor);
  auto cursor = QueryEngine::decode_cursor(*sorted.next_cursor);
  ASSERT_TRUE(cursor);
  EXPECT_TRUE((*cursor)["_version"].is_string());

  // With a limit of 0 there is no last row to continue from: has_more is true, yet no cursor is
  // given.
  auto zero = page(R"({"path":"/p",)" + all + R"(,"limit":0})");
  EXPECT_TRUE(zero.results.empty());
  EXPECT_TRUE(zero.has_more);
  EXPECT_FALSE(zero.next_cursor);
  // An offset past the end is an empty page, not an error.
  auto beyond = page(R"({"path":"/p",)" + all + R"(,"offset":1000})");
  EXPECT_TRUE(beyond.results.empty());
  EXPECT_FALSE(beyond.has_more);

  // The counterpart of error() for execute_paginated, which handles sorting and cursors.
  auto perr = [&](const std::string& doc) {
    auto r = QueryEngine::execute_paginated(*engine_, q(doc));
    return r ? std::string("<ok>") : r.error().to_string();
  };
  EXPECT_EQ(perr(R"({"path":"/p",)" + all + R"(,"order_by":[{"field":"name"}]})"), "<ok>");  // the string index
  config("/tri", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  store("/tri/a.json", R"({"t":"hello"})", "application/json");
  // A trigram index keeps no usable order of whole values, so it cannot serve a sort.
  EXPECT_EQ(perr(R"({"path":"/tri","where":{"field":"@size","op":"gt","value":0},"order_by":[{"field":"t"}]})"),
            "Not found: Cannot sort by field 't' \u2014 no order-preserving index found. Use a string, numeric, or "
            "timestamp index type.");
  // No file is larger than 999999 bytes, and with no rows to sort the same unusable sort field
  // goes unreported.
  EXPECT_EQ(perr(R"({"path":"/tri","where":{"field":"@size","op":"gt","value":999999},"order_by":[{"field":"t"}]})"), "<ok>");
  // The bad cursors fail at different stages: decoding, finding _hash, and reading the hash as hex
  // digits. Only the start of the message is compared where the rest comes from the decoder.
  EXPECT_TRUE(perr(R"({"path":"/p",)" + all + R"(,"after":"***"})").starts_with("JSON parse error: Invalid cursor: "));
  EXPECT_EQ(perr(R"({"path":"/p",)" + all + R"(,"after":"W10="})"), "JSON parse error: Cursor missing _hash");
  EXPECT_EQ(perr(R"({"path":"/p",)" + all + R"(,"after":"eyJfaGFzaCI6ImFiYyJ9"})"),
            "JSON parse error: Invalid cursor hash: Odd number of digits");
  EXPECT_TRUE(perr(R"({"path":"/p",)" + all + R"(,"after":"e30"})").starts_with("JSON parse error: Invalid cursor: "));
}

TEST_F(QueryTest, DefaultLimitAndTimedMetric) {
  config("/many", R"({"indexes":[{"name":"k","type":"string"}]})");
  for (int i = 0; i < 25; ++i) store("/many/f" + std::to_string(i) + ".json", R"({"k":"x"})", "application/json");
  auto p = QueryEngine::execute_paginated(*engine_, q(R"({"path":"/many","where":{"field":"k","op":"eq","value":"x"}})"));
  ASSERT_TRUE(p);
  // 25 files match and the query sets no limit, so the default of 20 cuts the page and the flag
  // says so.
  EXPECT_EQ(p->results.size(), 20u);
  EXPECT_TRUE(p->default_limit_hit);
  // The count may already include earlier queries, so the test compares the difference. One timed
  // query adds one observation, even when its limit of 0 returns no rows.
  const auto before = metrics::histogram("ymradb_query_duration_seconds").count;
  auto timed = QueryEngine::execute_timed(*engine_, q(R"({"path":"/many","where":{"field":"k","op":"eq","value":"x"},"limit":0})"));
  ASSERT_TRUE(timed);
  EXPECT_TRUE(timed->empty());
  EXPECT_EQ(metrics::histogram("ymradb_query_duration_seconds").count, before + 1);
}

TEST_F(QueryTest, Aggregates) {
  people();
  config("/agg", R"({"indexes":[{"name":"n","type":"u64"},{"name":"t","type":"timestamp"},{"name":"g","type":"string"},
    {"name":"small","type":"u8"},{"name":"s","type":"string"}]})");
  store("/agg/a.json", R"({"n":10,"g":"x","small":3,"s":"b"})", "application/json");
  store("/agg/b.json", R"({"n":20,"g":"x","small":4,"s":"ab"})", "application/json");
  // This file has no n and no g. It must not count in the average of n, and it forms the null
  // group further down.
  store("/agg/c.json", R"({"t":"2024-01-01"})", "application/json");
  const std::string sel = R"("path":"/agg","where":{"field":"@size","op":"gt","value":0})";
  auto agg = [&](const std::string& spec, const std::string& extra = "") {
    return QueryEngine::aggregate(*engine_, q("{" + sel + extra + R"(,"aggregate":)" + spec + "}"));
  };
  auto r = agg(R"({"count":true,"sum":["n","small"],"avg":["n"],"max":["n","s"],"min":["n","s"]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_GE(*r->count, 3u);
  EXPECT_EQ(r->sum["n"], 30.0);
  // The average divides by the files that have the field: 30 / 2 = 15, where counting c.json would
  // give 10.
  EXPECT_EQ(r->avg["n"], 15.0);
  EXPECT_EQ(r->sum["small"], 7.0);  // small numbers are read whole, not as their first byte
  EXPECT_EQ(r->max["n"], 20);
  EXPECT_EQ(r->min["n"], 10);
  // Strings compare as text, so "ab" is below "b" although it is longer.
  EXPECT_EQ(r->min["s"], "ab");
  auto j = r->to_json();
  // The JSON form leaves out groups and default_limit_hit when they do not apply, but writes
  // has_more even when it is false.
  EXPECT_FALSE(j.contains("groups"));
  EXPECT_FALSE(j.contains("default_limit_hit"));
  EXPECT_EQ(j["has_more"], false);

  // A timestamp index does not count as numeric for SUM, nor does a string index for AVG.
  EXPECT_EQ(agg(R"({"sum":["t"]})").error().to_string(),
            "Not found: Cannot compute SUM on field 't' -- requires numeric index type");
  EXPECT_EQ(agg(R"({"avg":["g"]})").error().to_string(),
            "Not found: Cannot compute AVG on field 'g' -- requires numeric index type");
  EXPECT_EQ(agg(R"({"max":["zz"]})").error().to_string(), "Not found: No index found for aggregate field 'zz'");
  EXPECT_EQ(agg(R"({"group_by":["zz"]})").error().to_string(), "Not found: No index found for group_by field 'zz'");
  EXPECT_EQ(QueryEngine::aggregate(*engine_, q("{" + sel + "}")).error().to_string(),
            "Not found: No aggregate query specified");

  auto grouped = agg(R"({"count":true,"group_by":["g"],"sum":["n"]})");
  ASSERT_TRUE(grouped);
  ASSERT_TRUE(grouped->groups);
  bool saw_null = false;
  for (const auto& g : *grouped->groups) {
    // a.json and b.json share g = "x", which gives a count of 2 and a sum of 10 + 20 = 30.
    if (g.key.at("g") == "x") {
      EXPECT_EQ(g.count, 2u);
      EXPECT_EQ(g.sum.at("n"), 30.0);
    }
    saw_null |= g.key.at("g").is_null();
  }
  EXPECT_TRUE(saw_null);

  config("/groups", R"({"indexes":[{"name":"g","type":"u64"}]})");
  for (int i = 0; i < 25; ++i) store("/groups/f" + std::to_string(i) + ".json", R"({"g":)" + std::to_string(i) + "}", "application/json");
  // The outer brace stays open so that a limit can be appended. The 25 files have 25 different
  // values of g, hence 25 groups.
  const std::string gsel = R"({"path":"/groups","where":{"field":"g","op":"lt","value":1000},"aggregate":{"group_by":["g"]})";
  auto capped = QueryEngine::aggregate(*engine_, q(gsel + "}"));
  ASSERT_TRUE(capped);
  // The default limit of 20 applies to the number of groups. With a limit of 30 all 25 fit and the
  // flag disappears from the JSON.
  EXPECT_EQ(capped->groups->size(), 20u);
  EXPECT_TRUE(capped->has_more);
  EXPECT_EQ(capped->to_json()["default_limit_hit"], true);
  auto wide = QueryEngine::aggregate(*engine_, q(gsel + R"(,"limit":30})"));
  EXPECT_EQ(wide->groups->size(), 25u);
  EXPECT_FALSE(wide->to_json().contains("default_limit_hit"));
}

TEST_F(QueryTest, DirectorySearchMergesRanksAndPages) {
  // A directory without indexes gives a total of 0, not an error.
  EXPECT_EQ(search::search_directory(*engine_, "/nothing", std::string("x"), std::nullopt, std::nullopt, std::nullopt)->total, 0u);
  config("/s", R"({"glob":"*/doc.json","indexes":[{"name":"title","type":"trigram"},{"name":"body","type":"trigram"},
    {"name":"kind","type":"string"}]})");
  // The zero padding makes path order equal to number order: d02 sorts before d10. The tie checks
  // below rely on it.
  for (int i = 0; i < 25; ++i)
    store("/s/d" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/doc.json",
          R"({"title":"weekly report","body":"report","kind":"k"})", "application/json");
  auto first = search::search_directory(*engine_, "/s/", std::string("report"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error().to_string();
  // Every file matches in both title and body but counts once: 25, not 50.
  EXPECT_EQ(first->total, 25u);
  ASSERT_EQ(first->hits.size(), 20u);
  EXPECT_TRUE(first->has_more);
  // Title and body both score 1.0: the earlier (title) hit stays; ties ordered by path.
  EXPECT_EQ(first->hits[0].score, 1.0);
  EXPECT_EQ(first->hits[0].path, "/s/d00/doc.json");
  EXPECT_EQ(first->hits[1].path, "/s/d01/doc.json");
  // The title is longer than the search word, so its labels lack "exact". The body "report" would
  // have brought that label, so this list shows that the title's hit was kept.
  EXPECT_EQ(first->hits[0].matched_by, (std::vector<std::string>{"trigram", "soundex", "dmetaphone"}));
  // The search was given "/s/", but hits name the directory without the trailing slash.
  EXPECT_EQ(first->hits[0].directory, "/s");
  // The last argument is the offset: skipping 20 of 25 leaves 5 and nothing after them.
  auto rest = search::search_directory(*engine_, "/s/", std::string("report"), std::nullopt, std::nullopt, 20);
  EXPECT_EQ(rest->hits.size(), 5u);
  EXPECT_FALSE(rest->has_more);

  // A structured condition: score 1.0, labelled by its field.
  auto structured = search::search_directory(*engine_, "/s/", std::nullopt,
                                             QueryNode::condition(Op::Eq, "kind", Bytes{'k'}), UINT64_MAX - 1, std::nullopt);
  // The condition takes the place of the search text, and its operand is the raw bytes of the
  // string. A limit close to the largest 64-bit value is accepted.
  ASSERT_TRUE(structured);
  EXPECT_EQ(structured->total, 25u);
  EXPECT_EQ(structured->hits[0].matched_by, (std::vector<std::string>{"kind"}));
  // A file hit through two fields keeps the higher score and that hit's labels.
  config("/two", R"({"indexes":[{"name":"title","type":"trigram"},{"name":"body","type":"trigram"}]})");
  // "xreport" is one deletion away from "report" and has 7 letters, so the title scores 1 - 1/7,
  // about 0.86. The body scores 1.0 and wins, although title is the earlier field.
  store("/two/a.json", R"({"title":"xreport","body":"report"})", "application/json");
  auto both = search::search_directory(*engine_, "/two", std::string("report"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->hits.size(), 1u);
  EXPECT_EQ(both->hits[0].score, 1.0);
  EXPECT_EQ(both->hits[0].matched_by.front(), "exact");
  auto title_only = QueryEngine::execute(*engine_, q(R"({"path":"/two","where":{"field":"title","op":"match","value":"report"}})"));
  ASSERT_EQ(title_only->size(), 1u);
  EXPECT_DOUBLE_EQ((*title_only)[0].score, 1.0 - 1.0 / 7);
  // A string-only field contributes nothing to a text search.
  EXPECT_EQ(search::search_directory(*engine_, "/s", std::string("k"), std::nullopt, std::nullopt, std::nullopt)->total, 0u);
}

TEST_F(QueryTest, SessionSearchFindsEveryCommentWithATypo) {
  config("/sessions", R"({"glob":"*/session.json","indexes":[{"name":"id","type":["string","trigram"]},
    {"name":"created_at","type":"string"},
    {"name":"comment_text","type":"trigram","source":["comments","","text"]},
    {"name":"ocr_text","type":"trigram"}]})");
  // "numbers" occurs only in the second comment, so the index must hold the text of each comment
  // and not just the first.
  store("/sessions/s1/session.json",
        R"({"id":"s1","comments":[{"text":"quarterly report"},{"text":"check the numbers"}],"ocr_text":"Invoice"})",
        "application/json");
  store("/sessions/s2/session.json", R"({"id":"s2","comments":[{"text":"lunch menu"}]})", "application/json");
  // One word has two letters swapped, one is spelled as stored, and one differs in case and is
  // found through ocr_text. Each must find s1 alone.
  for (const char* text : {"Reprot", "numbers", "invoice"}) {
    auto r = search::search_directory(*engine_, "/sessions/", std::string(text), std::nullopt, UINT64_MAX - 1, 0);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->hits.size(), 1u) << text;
    EXPECT_EQ(r->hits[0].path, "/sessions/s1/session.json");
    EXPECT_GT(r->hits[0].score, 0.0);
  }
}

// A search keeps what it learned of its hits' records; a delete or a new store shows at once.
TEST_F(QueryTest, DirectorySearchSeesDeletesAndStoresAfterItsFirstRun) {
  config("/live", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  store("/live/a.json", R"({"t":"weekly report"})", "application/json");
  store("/live/b.json", R"({"t":"report"})", "application/json");
  // Each entry joins the path with the record's size, so a remembered record that is out of date
  // shows up as a wrong number. The order of the hits is kept.
  auto search = [&] {
    auto r = search::search_directory(*engine_, "/live", std::string("report"), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    for (const auto& h : r->hits) out.push_back(h.path + " " + std::to_string(h.total_size));
    return out;
  };
  // The sizes are the lengths of the stored JSON: 21 bytes with "weekly report" and 14 with
  // "report". This first run also fills what the later runs could wrongly reuse.
  EXPECT_EQ(search(), (std::vector<std::string>{"/live/a.json 21", "/live/b.json 14"}));
  ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(), "/live/b.json"));
  EXPECT_EQ(search(), (std::vector<std::string>{"/live/a.json 21"}));
  // The value of t is the same as before, so the match is unchanged and only the sizes tell old
  // from new: 22 bytes for b.json and 29 for a.json. b.json returns after its delete, while a.json
  // is overwritten in place.
  store("/live/b.json", R"({"t":"report",  "x":1})", "application/json");
  store("/live/a.json", R"({"t":"weekly report", "y":22})", "application/json");
  EXPECT_EQ(search(), (std::vector<std::string>{"/live/a.json 29", "/live/b.json 22"}));
}

// The records of many hits not seen before are read side by side: every hit gets its own record,
// and a delete among them still shows at once.
TEST_F(QueryTest, ManyNewHitsGetTheirOwnRecords) {
  config("/many", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  for (int i = 0; i < 300; ++i)
    store("/many/f" + std::to_string(i) + ".json", R"({"t":"report )" + std::string(i % 7, 'x') + R"("})",
          "application/json");
  auto search = [&] {
    // The very large limit lets all 300 hits through; without one the page would stop at 20.
    auto r = search::search_directory(*engine_, "/many", std::string("report"), std::nullopt, UINT64_MAX - 1, 0);
    EXPECT_TRUE(r) << r.error().to_string();
    std::set<std::string> out;
    for (const auto& h : r->hits) out.insert(h.path + " " + std::to_string(h.total_size));
    return out;
  };
  std::set<std::string> expected;
  // The text around the padding takes 15 bytes and i % 7 adds 0 to 6 more. Neighbouring files thus
  // differ in size, and a record given to the wrong hit would break the comparison.
  for (int i = 0; i < 300; ++i) expected.insert("/many/f" + std::to_string(i) + ".json " + std::to_string(15 + i % 7));
  EXPECT_EQ(search(), expected);
  ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(), "/many/f3.json"));
  // The size is part of the entry: 15 + 3 % 7 = 18.
  expected.erase("/many/f3.json 18");
  EXPECT_EQ(search(), expected);
}

TEST(QueryParse, DocumentsAndErrors) {
  auto err = [](const char* doc) {
    auto r = parse_query(json::parse(doc));
    return r ? std::string("<ok>") : r.error().text();
  };
  EXPECT_EQ(err(R"({})"), "Missing 'path' in query");
  EXPECT_EQ(err(R"({"path":"/","where":{"and":1}})"), "'and' must be an array");
  EXPECT_EQ(err(R"({"path":"/","where":{"field":"f","op":"nope","value":1}})"), "Unknown operation: 'nope'");
  EXPECT_EQ(err(R"({"path":"/","where":{"field":"f","op":"eq"}})"), "Missing 'value' in where clause for field 'f'");
  EXPECT_EQ(err(R"({"path":"/","where":{"field":"f","op":"between","value":1}})"),
            "Missing value2 for 'between' operation on field 'f'");
  EXPECT_EQ(err(R"({"path":"/","where":{"field":"f","op":"in","value":1}})"),
            "'in' operation requires array value for field 'f'");
  EXPECT_EQ(err(R"({"path":"/","where":{"field":"f","op":"match","value":1}})"), "'match' requires string value for field 'f'");
  EXPECT_EQ(err(R"({"path":"/","where":5})"), "Invalid where clause structure: 5");
  auto q = parse_query(json::parse(R"({"path":"/","where":{"field":"f","op":"fuzzy","value":"x","fuzziness":-3,
    "algorithm":"jaro_winkler"},"limit":-1,"order_by":[{"field":"a","direction":"desc"},{"x":1}],"include_total":true})"));
  ASSERT_TRUE(q);
  // A negative fuzziness becomes 0 instead of wrapping to a huge unsigned number.
  EXPECT_EQ(q->where->fuzziness, 0u);
  EXPECT_TRUE(q->where->jaro_winkler);
  // A negative limit counts as no limit given.
  EXPECT_FALSE(q->limit);
  // The second order_by entry has no field and is dropped without an error.
  ASSERT_EQ(q->order_by.size(), 1u);
  EXPECT_TRUE(q->order_by[0].descending);
  // An empty "and" at the top leaves the query with no where clause at all, and the engine answers
  // such a query with no rows.
  EXPECT_FALSE(parse_query(json::parse(R"({"path":"/","where":{"and":[]}})"))->where);
}

}  // namespace
}  // namespace ymradb::index
