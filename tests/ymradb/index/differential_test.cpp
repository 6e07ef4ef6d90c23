// Search results against a recorded run: a generated corpus (sessions and people, with stale
// entries, deletions and re-stores) and a table of queries whose every result, score, label and
// order is written as text and compared line by line with fixtures/search_golden.txt. The same
// table runs on a freshly opened database (indexes read back from their files).
//
// Where the Parts leave an order free (results of equal score outside the ranked directory
// search, set order on the indexed path) the lines are sorted by path before comparing.
//
// YMRADB_WRITE_GOLDEN=<file> writes the lines to that file instead of comparing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "index_fixture.h"
#include "search_corpus.h"
#include "ymradb/index/query_engine.h"

namespace ymradb::index {
namespace {

using nlohmann::json;

// Seventeen significant digits are enough to tell any two different doubles apart, so a score that
// moves by its last bit changes the line. The price is text such as 0.10000000000000001 for 0.1.
std::string num(double d) {
  char b[64];
  std::snprintf(b, sizeof b, "%.17g", d);
  return b;
}

// Keeps the order of the labels, so a change in that order changes the line too. An empty list
// gives an empty string, which leaves a trailing or doubled space in the result line.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Holds the three stages the tests share: build_corpus fills the database, run_table turns queries
// into lines of text, and compare checks them against the golden file. The helpers between them
// each append a heading for the query first and then its results or one ERR line, so an expected
// error is recorded and compared like a result.
class DifferentialTest : public testing::IndexTest {
 protected:
  // The seed, the loop counts, the clock steps and the order of the stores all shape the data the
  // golden lines were recorded from. Changing one of them calls for a newly written golden file.
  void build_corpus() {
    config("/sessions", testing::kSessionConfig);
    config("/people", testing::kPeopleConfig);
    testing::CorpusGen gen(20260101);
    // Kept so that the later loops can reach a session by its index: entry 0 is
    // /sessions/s1000/session.json, entry 13 is s1013.
    std::vector<std::string> session_paths;
    for (std::size_t i = 0; i < 260; ++i) {
      // The clock moves by a fixed step rather than with real time, because search prints
      // created_at and updated_at and these must be the same on each run.
      clock_->advance_ms(7);
      const std::string path = "/sessions/s" + std::to_string(1000 + i) + "/session.json";
      store(path, gen.session(i).dump(2), "application/json");
      session_paths.push_back(path);
    }
    for (std::size_t i = 0; i < 70; ++i) {
      clock_->advance_ms(3);
      store("/people/p" + std::to_string(100 + i) + ".json", gen.person(i).dump(), "application/json");
    }
    store("/sessions/notes.txt", "report numbers in a plain text file", "text/plain");
    store("/sessions/s9999/other.json", R"({"ocr_text":"report outside the glob"})", "application/json");
    // Re-stores: changed values replace the old ones; a field that is gone keeps its old entries.
    for (std::size_t i = 0; i < 260; i += 13) {
      // The loop takes indexes 0, 13, 26 up to 247, twenty sessions in all. Moving the clock first
      // gives the new version a later time than the one it replaces.
      clock_->advance_ms(11);
      // Adding 5000 asks the generator for a document number not used above, while the path stays
      // that of session i.
      auto doc = gen.session(i + 5000);
      // True for every second re-store (0, 26, 52 up to 234), so ten sessions lose the field and
      // ten get a new value for it.
      if (i % 26 == 0) doc.erase("ocr_text");
      store(session_paths[i], doc.dump(2), "application/json");
    }
    // An exact comment and an exact OCR text, for the "exact" label.
    store("/sessions/s2000/session.json",
          R"({"id":"s2000","created_at":"2026-02-01T00:00:00+00:00","comments":[{"text":"Quarterly Report"}],
              "ocr_text":"quarterly report","bubbles":[],"texts":[]})",
          "application/json");
    // A document that became an array keeps the entries of its object days.
    store("/sessions/s2001/session.json", R"({"id":"s2001","ocr_text":"Schmidt and Smith report"})", "application/json");
    // The second store goes to the same path, so the object is indexed first and then replaced by
    // an array that has no fields at all.
    store("/sessions/s2001/session.json", R"([1,2,3])", "application/json");
    // Deleted documents: their entries stay in the indexes, their records are gone.
    for (std::size_t i = 3; i < 260; i += 37) {
      // The indexes are 3, 40, 77 up to 225, seven sessions, none of them a multiple of 13, so no
      // deleted session was re-stored before. The ASSERT macros return from the function they
      // stand in, which is why this one returns void.
      ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(), session_paths[i]));
    }
    ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(), "/people/p105.json"));
  }

  // --- the query table --------------------------------------------------------------------------

  void search(std::vector<std::string>& out, const std::string& base, const std::string& text,
              std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
    // The bars around the text keep leading, trailing and doubled spaces visible. An absent limit
    // or offset is written as "-", which sets it apart from a given 0.
    out.push_back("search " + base + " |" + text + "| limit " + (limit ? std::to_string(*limit) : "-") + " offset " +
                  (offset ? std::to_string(*offset) : "-"));
    auto r = search::search_directory(*engine_, base, text, std::nullopt, limit, offset);
    // push_back returns void, so recording the error and leaving fit in one statement.
    if (!r) return out.push_back("ERR " + r.error().to_string());
    out.push_back("total " + std::to_string(r->total) + " more " + std::to_string(r->has_more));
    // Hits are written in the order the search returned them, without sorting, so the ranking
    // itself is compared.
    for (const auto& h : r->hits)
      out.push_back(h.path + " " + num(h.score) + " " + join(h.matched_by) + " " + h.directory + " " +
                    h.content_type.value_or("-") + " " + std::to_string(h.total_size) + " " +
                    std::to_string(h.created_at) + " " + std::to_string(h.updated_at));
  }

  void structured(std::vector<std::string>& out, const std::string& base, const std::string& where) {
    // The condition is written as passed in, not parsed and dumped as in execute, so it must not
    // contain a line break: the golden file is read back line by line.
    out.push_back("structured " + base + " " + where);
    // The path "/" only completes the query for the parser. Just the condition is taken from the
    // result; base decides where the search runs.
    auto node = parse_query(json{{"path", "/"}, {"where", json::parse(where)}});
    if (!node) return out.push_back("ERR " + node.error().to_string());
    // The limit is given but far above the number of stored files, so it cuts no hits off and the
    // lines cover the whole result.
    auto r = search::search_directory(*engine_, base, std::nullopt, node->where, UINT64_MAX - 1, std::nullopt);
    if (!r) return out.push_back("ERR " + r.error().to_string());
    out.push_back("total " + std::to_string(r->total));
    for (const auto& h : r->hits) out.push_back(h.path + " " + num(h.score) + " " + join(h.matched_by));
  }

  // Results of one query, ties (and sets) ordered by path.
  void execute(std::vector<std::string>& out, const std::string& query) {
    // Dumping the parsed query sorts its keys and drops line breaks and spacing, so reformatting a
    // query in the table leaves the heading unchanged.
    out.push_back("execute " + json::parse(query).dump());
    auto q = parse_query(json::parse(query));
    if (!q) return out.push_back("ERR " + q.error().to_string());
    auto r = QueryEngine::execute(*engine_, *q);
    if (!r) return out.push_back("ERR " + r.error().to_string());
    auto rs = *r;
    // Highest score first, then path: /b at 0.8, /c at 1 and /a at 0.8 become /c, /a, /b. Scores
    // are compared exactly, so two that differ in the last bit are not a tie. The order the engine
    // returned is not checked here; pages does that.
    std::stable_sort(rs.begin(), rs.end(), [](const QueryResult& a, const QueryResult& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.record.path < b.record.path;
    });
    out.push_back("count " + std::to_string(rs.size()));
    for (const auto& x : rs) out.push_back(x.record.path + " " + num(x.score) + " " + join(x.matched_by));
  }

  // A page and the pages its cursors lead to.
  void pages(std::vector<std::string>& out, const std::string& query) {
    out.push_back("pages " + json::parse(query).dump());
    // This copy is changed from page to page, while the heading above shows the query as it was
    // first asked.
    json doc = json::parse(query);
    // At most four pages: the first three go forward, and the fourth steps back from the third
    // when that page has cursors both ways.
    for (int step = 0; step < 4; ++step) {
      auto q = parse_query(doc);
      if (!q) return out.push_back("ERR " + q.error().to_string());
      auto p = QueryEngine::execute_paginated(*engine_, *q);
      if (!p) return out.push_back("ERR " + p.error().to_string());
      out.push_back("page total " + (p->total ? std::to_string(*p->total) : "-") + " more " +
                    std::to_string(p->has_more) + " default " + std::to_string(p->default_limit_hit) + " next " +
                    std::to_string(p->next_cursor.has_value()) + " prev " + std::to_string(p->prev_cursor.has_value()));
      // Rows stay in the order returned. The queries in the table that set a limit therefore sort
      // by @path last, which settles ties and makes the page borders repeatable.
      for (const auto& x : p->results) out.push_back(x.record.path + " " + num(x.score) + " " + join(x.matched_by));
      // This check comes before the step back, so a result that ends by the third page never tries
      // its previous cursor.
      if (!p->next_cursor) break;
      // A cursor already says where to continue, so the offset must not be applied a second time.
      // Erasing a key that is absent does nothing.
      doc.erase("offset");
      doc.erase("before");
      doc["after"] = *p->next_cursor;
      // Replaces the cursor just set: a query carries either after or before, not both. Going back
      // from the third page asks for the rows of the second again.
      if (step == 2 && p->prev_cursor) {
        doc.erase("after");
        doc["before"] = *p->prev_cursor;
      }
    }
  }

  void aggregate(std::vector<std::string>& out, const std::string& query) {
    out.push_back("aggregate " + json::parse(query).dump());
    auto q = parse_query(json::parse(query));
    if (!q) return out.push_back("ERR " + q.error().to_string());
    auto r = QueryEngine::aggregate(*engine_, *q);
    if (!r) return out.push_back("ERR " + r.error().to_string());
    json j = r->to_json();
    if (j.contains("groups")) {
      auto groups = j["groups"];
      // Larger groups first, equal counts by the JSON text of the key. Text order works for keys
      // of every type but is not numeric: 10 sorts before 9. Both members must be present in each
      // group, as reading a missing key from a const object is not allowed.
      std::sort(groups.begin(), groups.end(), [](const json& a, const json& b) {
        if (a["count"] != b["count"]) return a["count"] > b["count"];
        return a["key"].dump() < b["key"].dump();
      });
      j["groups"] = groups;
    }
    out.push_back(j.dump());
  }

  // The order of the calls is the order of the golden lines. A query added in the middle moves
  // everything after it, so the file has to be written anew.
  std::vector<std::string> run_table() {
    std::vector<std::string> out;
    // Covers case, swapped letters (report, reprot), names that sound alike, British and American
    // spelling, digits, accents and sharp s, texts shorter than a trigram, several words, doubled
    // spaces and a text meant to find nothing.
    const std::vector<std::string> texts = {
        "report", "Report", "reprot", "quarterly report", "Quarterly Report", "numbers", "invoice", "invioce",
        "Robert", "Rupert", "Smith", "Smyth", "Schmidt", "Shmidt", "Thomas", "Tomas", "Knight", "Nite", "Phone",
        "colour", "color", "centre", "abc1", "abc5", "v1.2", "2024", "2026", "404", "Straße", "strasse", "naive",
        "naïve", "İstanbul", "istanbul", "café", "résumé", "ß", "x", "ab", "abc", "cab", "kitten", "sittin",
        "Ashcroft", "Tymczak", "Egg", "Box", "Back", "Aeon", "login error", "error timeout retry",
        "screenshot window dialog button", "session-2026", "s1010", "zzzzqqq", "a b c", "Quarterly  Report  2024"};
    for (const auto& t : texts) search(out, "/sessions/", t, UINT64_MAX - 1, 0);
    search(out, "/", "report", std::nullopt, std::nullopt);
    search(out, "/", "Smith", 7, 3);
    search(out, "/sessions", "error", 10, 0);
    // The page that follows the one above. The next two calls ask for no hits at all and for an
    // offset far beyond the last hit, where the total and the has_more flag are what is left to
    // compare.
    search(out, "/sessions", "error", 10, 10);
    search(out, "/sessions", "error", 0, 0);
    search(out, "/sessions", "error", 5, 100000);
    search(out, "/people", "Smith", UINT64_MAX - 1, 0);
    search(out, "/nowhere", "report", std::nullopt, std::nullopt);

    structured(out, "/", R"({"field":"team","op":"eq","value":"red"})");
    structured(out, "/sessions/", R"({"field":"ocr_text","op":"contains","value":"port"})");
    structured(out, "/", R"({"field":"name","op":"phonetic","value":"Rupert"})");

    for (const char* field : {"ocr_text", "comment_text", "id"}) {
      // A std::string is needed because the query pieces are joined with +, which does not work
      // between a literal and a char pointer.
      const std::string f = field;
      auto q = [&](const std::string& where) { return R"({"path":"/sessions","where":)" + where + "}"; };
      execute(out, q(R"({"field":")" + f + R"(","op":"contains","value":"port"})"));
      // At two characters this value is shorter than one trigram, while "port" above holds two,
      // por and ort.
      execute(out, q(R"({"field":")" + f + R"(","op":"contains","value":"ab"})"));
      execute(out, q(R"({"field":")" + f + R"(","op":"contains","value":"error timeout"})"));
      // A threshold of 0 lets even the weakest similarity through, so low scores are recorded as
      // well; the next query keeps only the upper part.
      execute(out, q(R"({"field":")" + f + R"(","op":"similar","value":"report numbers","threshold":0})"));
      execute(out, q(R"({"field":")" + f + R"(","op":"similar","value":"quarterly report","threshold":0.5})"));
      execute(out, q(R"({"field":")" + f + R"(","op":"fuzzy","value":"reprot"})"));
      execute(out, q(R"({"field":")" + f + R"(","op":"fuzzy","value":"lunch menu","fuzziness":3})"));
      execute(out, q(R"({"field":")" + f + R"(","op":"fuzzy","value":"lunch","algorithm":"jaro_winkler"})"));
      execute(out, q(R"({"field":")" + f + R"(","op":"fuzzy","value":"lunch","algorithm":"jaro_winkler","fuzziness":2})"));
      execute(out, q(R"({"field":")" + f + R"(","op":"match","value":"Schmidt"})"));
      execute(out, q(R"({"field":")" + f + R"(","op":"match","value":"abc3"})"));
      execute(out, q(R"({"field":")" + f + R"(","op":"phonetic","value":"Smith"})"));
    }
    auto people = [&](const std::string& where) { return R"({"path":"/people","where":)" + where + "}"; };
    execute(out, people(R"({"field":"name","op":"phonetic","value":"Rupert Schmidt"})"));
    execute(out, people(R"({"field":"name","op":"phonetic","value":"Sch Smith"})"));
    execute(out, people(R"({"field":"name","op":"match","value":"Smyth"})"));
    execute(out, people(R"({"field":"tags","op":"match","value":"report"})"));
    execute(out, people(R"({"field":"tags","op":"contains","value":"rep"})"));
    execute(out, people(R"({"field":"team","op":"eq","value":"red"})"));
    execute(out, people(R"({"field":"team","op":"in","value":["blue","Red"]})"));
    execute(out, people(R"({"field":"age","op":"gt","value":30})"));
    // The range takes its lower end from value and its upper end from value2. The negative bound
    // makes sure signed numbers sort below zero correctly.
    execute(out, people(R"({"field":"age","op":"between","value":-5,"value2":20})"));
    execute(out, people(R"({"field":"score","op":"lt","value":-2.5})"));
    execute(out, people(R"({"field":"joined","op":"between","value":"2024-03-01","value2":"2024-06-30"})"));
    execute(out, people(R"({"not":{"field":"team","op":"eq","value":"red"}})"));
    execute(out, people(R"({"and":[{"field":"team","op":"eq","value":"blue"},{"field":"age","op":"gt","value":10}]})"));
    execute(out, people(R"({"or":[{"field":"team","op":"eq","value":"green"},{"field":"@size","op":"gt","value":90}]})"));
    execute(out, people(R"({"field":"name","op":"eq","value":"report Smith"})"));
    execute(out, people(R"({"field":"@filename","op":"eq","value":"p101.json"})"));
    execute(out, R"({"path":"/sessions","where":{"field":"created_at","op":"eq","value":"2026-01-05T10:00:00+00:00"}})");
    execute(out, R"({"path":"/sessions","where":{"not":{"field":"ocr_text","op":"match","value":"x"}}})");

    pages(out, R"({"path":"/people","where":{"field":"age","op":"gt","value":0},"order_by":[{"field":"age","direction":"desc"},
      {"field":"@path"}],"limit":9,"include_total":true})");
    // The offset applies to the first page only, since pages removes it once a cursor takes over.
    pages(out, R"({"path":"/people","where":{"field":"name","op":"match","value":"Smith"},"order_by":[{"field":"@score","direction":"desc"},
      {"field":"@path"}],"limit":5,"offset":2})");
    pages(out, R"({"path":"/sessions","where":{"field":"ocr_text","op":"match","value":"report"},"order_by":[
      {"field":"created_at","direction":"desc"},{"field":"@path"}],"limit":11,"include_total":true})");
    pages(out, R"({"path":"/people","where":{"field":"team","op":"in","value":["red","blue"]},"order_by":[{"field":"name"},
      {"field":"@path"}],"limit":8})");
    // The only paged query without a limit, which is where the default flag in the page line
    // matters.
    pages(out, R"({"path":"/people","where":{"field":"tags","op":"match","value":"report"},"order_by":[{"field":"tags"}]})");

    // The condition is wide so that negative ages count too. Minimum and maximum are asked for
    // text fields as well as numbers.
    aggregate(out, R"({"path":"/people","where":{"field":"age","op":"gt","value":-100},"aggregate":{"count":true,
      "sum":["age","score"],"avg":["age"],"min":["age","name"],"max":["score","joined"]}})");
    aggregate(out, R"({"path":"/people","where":{"field":"name","op":"match","value":"Smith"},"aggregate":{"count":true,
      "group_by":["team"],"avg":["score"]},"limit":3})");
    return out;
  }

  void compare(const std::vector<std::string>& lines) {
    // With the variable set nothing is compared: the lines are written, replacing the file's
    // content, and the skip leaves the function.
    if (const char* w = std::getenv("YMRADB_WRITE_GOLDEN")) {
      std::ofstream f(w);
      for (const auto& l : lines) f << l << "\n";
      GTEST_SKIP() << "golden written to " << w;
    }
    std::ifstream f(std::string(TESSIVAR_SOURCE_DIR) + "/tests/ymradb/index/fixtures/search_golden.txt");
    ASSERT_TRUE(f) << "missing golden file";
    std::vector<std::string> golden;
    for (std::string l; std::getline(f, l);) golden.push_back(l);
    std::string context;
    // Runs to the end of the longer list. If one side is shorter, its missing lines read "<end>",
    // so lost or extra results at the end fail as well.
    for (std::size_t i = 0; i < std::max(golden.size(), lines.size()); ++i) {
      const std::string want = i < golden.size() ? golden[i] : "<end>";
      const std::string got = i < lines.size() ? lines[i] : "<end>";
      // Paths and the total, count and page lines do not replace the context. A wrong hit below
      // "search /sessions/ |report| ..." is thus reported together with that heading.
      if (!want.empty() && !want.starts_with('/') && !want.starts_with("total") && !want.starts_with("count") &&
          !want.starts_with("page"))
        context = want;
      // Stops at the first difference, because one extra or missing line shifts all those after it
      // and would make them fail too.
      ASSERT_EQ(got, want) << "line " << i + 1 << " of the golden file, under: " << context;
    }
  }
};

TEST_F(DifferentialTest, ResultsMatchTheRecordedRun) {
  build_corpus();
  compare(run_table());
}

// The indexes read back from their files (batched saves, a fresh database handle) answer alike.
TEST_F(DifferentialTest, ReopenedDatabaseAnswersAlike) {
  // Set before the corpus is built, so that its stores already run under the batched policy.
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 40, .fraction = 0.3, .min_delay = std::chrono::hours(1)});
  build_corpus();
  // With saves held back, changes may still be only in memory. They have to reach the files before
  // the handle goes, or the reopened indexes would lack them.
  ASSERT_TRUE(index_store::flush(*engine_));
  engine_.reset();
  auto e = engine::StorageEngine::open(dir_ / "t.ymradb");
  ASSERT_TRUE(e) << e.error().to_string();
  // run_table works on engine_, so the new handle must take its place there.
  engine_ = *e;
  // The lines are written by the test on the original handle. Running on would overwrite that file
  // with the lines of this one.
  if (std::getenv("YMRADB_WRITE_GOLDEN")) GTEST_SKIP();
  compare(run_table());
}

// Files settled one at a time, in reverse candidate order, give the hits of settling them all.
TEST_F(DifferentialTest, FilesSettledInAnyOrderMatchTheWholeSearch) {
  build_corpus();
  // A hit holds its directory and field as positions in lists kept by its own search, so the lists
  // of that same search must be passed along.
  auto line = [](const search::FoundFile& f, const std::vector<std::string>& dirs, const std::vector<std::string>& fields) {
    return f.file->path + " " + num(f.score) + " " + join(f.matched_by) + " " + dirs[f.directory] + " " + fields[f.field];
  };
  for (const char* text : {"report", "reprot", "Quarterly Report", "Smith", "2024", "abc5", "x", "error timeout retry"}) {
    for (const char* base : {"/", "/sessions/"}) {
      auto all = search::find_files(*engine_, base, text);
      ASSERT_TRUE(all) << all.error().to_string();
      std::vector<std::string> want, got;
      for (const auto& f : all->files) want.push_back(line(f, all->directories, all->fields));
      auto pending = search::PendingSearch::start(*engine_, base, text);
      ASSERT_TRUE(pending) << pending.error().to_string();
      // Testing before decrementing lets an unsigned index reach 0 and stop: three candidates are
      // visited as 2, 1, 0, and an empty list not at all.
      for (std::size_t i = pending->candidates().size(); i-- > 0;) {
        // The outer value tells failure from success, the inner one whether the candidate turned
        // out to be a hit. A candidate that is none is simply left out.
        auto hit = pending->settle(i);
        ASSERT_TRUE(hit) << hit.error().to_string();
        if (*hit) {
          EXPECT_LE((*hit)->score, search::PendingSearch::kTopScore) << text;
          got.push_back(line(**hit, pending->directories(), pending->fields()));
        }
      }
      // The two lists were filled in different orders, so both are sorted and only their content
      // is compared, repeated lines included.
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << text << " below " << base;
    }
  }
}

}  // namespace
}  // namespace ymradb::index
