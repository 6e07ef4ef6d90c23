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
#include "src/app/state_db.h"
#include "src/sessions/search.h"
#include "ymradb/index/query_engine.h"
#include "ymradb/index/search_corpus.h"

namespace {

using namespace session_test;
using nlohmann::json;

json reference(const tessivar::store::Db& db, const std::string& text, std::uint64_t offset, std::uint64_t limit) {
  auto found = ymradb::index::search::search_directory(*db, "/sessions/", text, std::nullopt, UINT64_MAX - 1, 0);
  EXPECT_TRUE(found) << found.error().to_string();
  std::vector<json> records;
  for (const auto& hit : found->hits) {
    auto doc = tessivar::store::read_json(db, hit.path);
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

json reference(SessionServer& s, const std::string& text, std::uint64_t offset, std::uint64_t limit) {
  return reference(s.db, text, offset, limit);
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

// Pages cut from many sessions of one created_at, where the score decides the order: the better
// matches carry the later paths, some keys hold no hit with the top score at all, a newer key
// holds fewer hits than a page, one session is also indexed by a folder of its own (its hit may
// come from either folder), and some ids name other folders than their own.
TEST(SearchRoute, PagesOfEqualCreatedAtFollowTheScores) {
  SessionServer s;
  ASSERT_TRUE(tessivar::app::bootstrap_session_indexes(s.db));
  auto put = [&](const std::string& id, const json& doc) {
    ASSERT_TRUE(tessivar::store::put_json(s.db, "/sessions/" + id + "/session.json", doc));
  };
  auto session = [](const std::string& id, const std::string& created, const std::string& ocr) {
    return json{{"id", id}, {"created_at", created}, {"ocr_text", ocr}, {"comments", json::array()},
                {"bubbles", json::array()}, {"texts", json::array()}};
  };
  // "2024" scores 1 only where a value equals it; "2025" and "12024" score below 1.
  const char* shared = "2026-03-01T00:00:00+00:00";
  for (int i = 0; i < 90; ++i) {
    const std::string id = "t" + std::to_string(100 + i);
    put(id, session(id, shared, i < 40 ? (i % 2 ? "2025" : "12024 numbers") : (i % 3 ? "2024" : "2025 2024 x")));
  }
  for (int i = 0; i < 70; ++i) {
    const std::string id = "u" + std::to_string(100 + i);
    put(id, session(id, "2026-02-01T00:00:00+00:00", i % 2 ? "2025" : "x 2024"));
  }
  for (int i = 0; i < 3; ++i) {
    const std::string id = "v" + std::to_string(100 + i);
    put(id, session(id, "2026-04-01T00:00:00+00:00", i == 1 ? "2024" : "2023"));
  }
  ASSERT_TRUE(tessivar::store::put_json(
      s.db, "/sessions/t150/.ymradb-config/indexes.json",
      json::parse(R"({"glob":"session.json","indexes":[{"name":"created_at","type":"string"},
                     {"name":"id","type":"trigram"}]})")));
  put("t150", session("t150", shared, "2025"));
  put("t151", session("t151", shared, "2024"));
  // Ids that name another folder than their own, one an existing session's: the id tells such a
  // session's path only when the path's key is the file's.
  put("t190", session("t101", shared, "2024"));
  put("a100", session("t189", shared, "2024 x"));
  put("t191", session("../t103", shared, "2025"));
  put("t192", session("gone", shared, "2024"));
  // created_at values the index cannot vouch for (8 bytes, "[", a number) are read from the
  // documents; they fall between, before or on the index's keys ("" for the number).
  {
    auto odd = [&](const std::string& id, const json& created, const std::string& ocr) {
      auto doc = session(id, "", ocr);
      doc["created_at"] = created;
      put(id, doc);
    };
    odd("w100", "", "2025");
    odd("w101", 12345, "2024");
    odd("w102", "2026-03-", "2024");
    odd("w103", "[2026]", "2025");
    odd("w104", "", "2024 x");
    odd("w105", json(nullptr), "2024");
    // Keys of up to 24 bytes, one the beginning of another.
    odd("w106", "2026-03-01T00:00:00.000Z", "2024");
    odd("w107", "2026-03-01T00:00:00.000", "2024");
    odd("w108", "2026-03-01T00:00:00.000Z", "2025");
    odd("w109", "2026-03-01T00:00:00.001", "2025");
    odd("w110", std::string("2026-03-01T00:00:00.000\0", 24), "2025");
  }
  // Documents that can no longer be read keep their index entries and stay hits: they yield no
  // record and do not count towards the offset.
  for (const char* id : {"t102", "t141", "t160", "u104"}) {
    const std::string broken = "{\"created_at\": oops";
    ASSERT_TRUE(tessivar::store::put_file(s.db, "/sessions/" + std::string(id) + "/session.json",
                                          std::span(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()),
                                          "application/json"));
  }

  struct Page {
    std::uint64_t offset, limit;
  };
  for (const char* text : {"2024", "2025", "t150", "12024", "x"}) {
    for (Page p : {Page{0, 50}, Page{0, 1}, Page{0, 4}, Page{2, 30}, Page{60, 50}, Page{45, 200}, Page{150, 50}}) {
      const std::string query = "/api/v1/sessions/search?q=" + std::string(text) + "&offset=" + std::to_string(p.offset) +
                                "&limit=" + std::to_string(p.limit);
      auto r = s.get(query);
      ASSERT_EQ(r.status, 200) << query;
      EXPECT_EQ(json::parse(r.body), reference(s, text, p.offset, p.limit)) << query;
    }
  }
}

// The first search of a freshly opened database reads its indexes only in part (the folders
// that hold indexes from what an earlier handle kept, a hit's path from its id, the keys of
// created_at beside the matching) and works through its candidates on several threads.
// Its pages must be a later search's and those of reading every hit. The first two queries find
// sessions whose paths no search has learnt yet (the later ones known sessions), many of
// them sharing a created_at.
TEST(SearchRoute, AFirstSearchAfterAStartPagesAsALaterOne) {
  const auto dir = fresh_dir("first-search");
  const auto path = dir / "tessivar.ymradb";
  const std::vector<std::string> words = {"alpha", "bravo"};
  {
    auto db = tessivar::store::open_state_db(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(tessivar::app::bootstrap_session_indexes(*db));
    for (int i = 0; i < 1200; ++i) {
      const std::string id = "s" + std::to_string(10000 + (i * 7919) % 1200);
      const std::string created = "2026-01-0" + std::to_string(1 + i % 5) + "T00:00:00+00:00";
      // A few ids name another session's folder: their paths come from the records.
      const std::string named = i % 97 == 5 ? "s" + std::to_string(10000 + (i + 1) % 1200) : id;
      const std::string ocr = words[i % 2] + (i % 3 ? " shared" : " alph brav") + (i % 11 ? "" : " " + words[i % 2]);
      json doc = {{"id", named}, {"created_at", created}, {"ocr_text", ocr}, {"comments", json::array()},
                  {"bubbles", json::array()}, {"texts", json::array()}};
      ASSERT_TRUE(tessivar::store::put_json(*db, "/sessions/" + id + "/session.json", doc));
    }
    // Deleted sessions keep their index entries, and their ids still name their folders: they are
    // no hits and take no place in a page.
    for (int i = 3; i < 1200; i += 41)
      ASSERT_TRUE(tessivar::store::delete_file(*db, "/sessions/s" + std::to_string(10000 + i) + "/session.json"));
    // One handle's search first, so that later ones find the folders it kept.
    ASSERT_TRUE(tessivar::sessions::search_page(*db, "zzzz", 0, 10));
    tessivar::store::shutdown_state_db(*db);
  }
  struct Query {
    std::string text;
    std::uint64_t offset, limit;
    std::size_t size = 0;  // the page's size, where the corpus makes it plain
  };
  for (const Query& q : {Query{"alpha", 0, 50}, Query{"bravo", 37, 20}, Query{"alph", 100, 30},
                         Query{"shared", 0, 1000, 780}, Query{"alpha", 560, 50}}) {
    auto db = tessivar::store::open_state_db(path);
    ASSERT_TRUE(db) << db.error();
    auto first = tessivar::sessions::search_page(*db, q.text, q.offset, q.limit);
    ASSERT_TRUE(first) << first.error();
    auto later = tessivar::sessions::search_page(*db, q.text, q.offset, q.limit);
    ASSERT_TRUE(later) << later.error();
    const json expected = reference(*db, q.text, q.offset, q.limit);
    EXPECT_FALSE(expected.empty()) << q.text;
    if (q.size) EXPECT_EQ(first->size(), q.size) << q.text;
    EXPECT_EQ(json(*first), expected) << q.text << " " << q.offset;
    EXPECT_EQ(json(*later), expected) << q.text << " " << q.offset;
    tessivar::store::shutdown_state_db(*db);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
