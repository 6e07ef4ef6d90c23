// The search route pages in session order before reading documents; its answers must be those of
// reading every hit's document, sorting them all by created_at and paging afterwards. The
// reference here does exactly that over the database's ranked hits, on a generated corpus with
// missing, numeric, shared and changed created_at values, a document that became an array,
// a created_at taken away by a later store, and deleted sessions.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "session_server.h"
#include "src/app/bootstrap.h"
#include "ymradb/index/query_engine.h"
#include "ymradb/index/search_corpus.h"

namespace {

using namespace session_test;
using nlohmann::json;

json reference(SessionServer& s, const std::string& text, std::uint64_t offset, std::uint64_t limit) {
  auto found = ymradb::index::search::search_directory(*s.db, "/sessions/", text, std::nullopt, UINT64_MAX - 1, 0);
  EXPECT_TRUE(found) << found.error().to_string();
  std::vector<json> records;
  for (const auto& hit : found->hits) {
    auto doc = tessivar::store::read_json(s.db, hit.path);
    if (!doc) continue;
    if (doc->is_object()) (*doc)["_score"] = std::isfinite(hit.score) ? json(hit.score) : json(nullptr);
    records.push_back(std::move(*doc));
  }
  auto key = [](const json& r) -> std::string {
    return r.is_object() && r.contains("created_at") && r["created_at"].is_string() ? r["created_at"].get<std::string>() : "";
  };
  std::stable_sort(records.begin(), records.end(), [&](const json& a, const json& b) { return key(a) > key(b); });
  json out = json::array();
  for (std::uint64_t i = offset; i < records.size() && out.size() < limit; ++i) out.push_back(records[i]);
  return out;
}

TEST(SearchRoute, PagesInSessionOrderLikeReadingEveryHit) {
  SessionServer s;
  ASSERT_TRUE(tessivar::app::bootstrap_session_indexes(s.db));
  ymradb::index::testing::CorpusGen gen(77);
  auto put = [&](const std::string& id, const json& doc) {
    ASSERT_TRUE(tessivar::store::put_json(s.db, "/sessions/" + id + "/session.json", doc));
  };
  for (int i = 0; i < 140; ++i) put("s" + std::to_string(100 + i), gen.session(static_cast<std::size_t>(i)));
  // created_at changed, made a number, taken away; a document that became an array; deletions.
  auto doc = gen.session(900);
  doc["created_at"] = "2027-01-01T00:00:00+00:00";
  put("s101", doc);
  doc["created_at"] = 5;
  put("s102", doc);
  doc.erase("created_at");
  put("s103", doc);
  put("s104", json::array({1, 2}));
  for (int i = 110; i < 140; i += 9)
    ASSERT_TRUE(tessivar::store::delete_file(s.db, "/sessions/s" + std::to_string(i) + "/session.json"));

  struct Page {
    std::uint64_t offset, limit;
  };
  for (const char* text : {"report", "Smith", "reprot", "2024", "abc5", "error timeout", "x", "zzzzqqq"}) {
    for (Page p : {Page{0, 50}, Page{0, 3}, Page{7, 5}, Page{40, 50}, Page{0, 1000}, Page{500, 5}}) {
      const std::string target = "/api/v1/sessions/search?q=" + json(text).get<std::string>() + "&offset=" +
                                 std::to_string(p.offset) + "&limit=" + std::to_string(p.limit);
      std::string query = target;
      for (auto& c : query)
        if (c == ' ') c = '+';
      auto r = s.get(query);
      ASSERT_EQ(r.status, 200) << query;
      EXPECT_EQ(json::parse(r.body), reference(s, text, p.offset, p.limit)) << query;
    }
  }
}

}  // namespace
