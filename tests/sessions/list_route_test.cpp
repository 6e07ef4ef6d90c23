// The list route (and the search route without a text) keeps the session order between requests
// and reads only the page's documents; its answers must be those of reading every session's
// document, sorting them all by created_at and paging afterwards. The reference here does exactly
// that. The corpus has equal, missing, numeric and changed created_at values, documents that are
// arrays or broken, folders without a document and a plain file, and it changes between requests:
// a few sessions at a time (read from their documents) and many at once (taken from the index),
// in a /sessions listing that is flat at first and a B-tree later.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "session_server.h"
#include "src/app/bootstrap.h"
#include "src/sessions/session_store.h"

namespace {

using namespace session_test;
using nlohmann::json;

json reference(SessionServer& s, const std::optional<std::string>& since, std::uint64_t offset,
               std::optional<std::uint64_t> limit) {
  std::vector<json> records;
  for (const auto& name : tessivar::store::list_dir(s.db, "/sessions"))
    if (auto doc = tessivar::store::read_json(s.db, "/sessions/" + name + "/session.json")) records.push_back(*doc);
  auto key = [](const json& r) -> std::string {
    return r.is_object() && r.contains("created_at") && r["created_at"].is_string() ? r["created_at"].get<std::string>()
                                                                                   : "";
  };
  std::stable_sort(records.begin(), records.end(), [&](const json& a, const json& b) { return key(a) > key(b); });
  if (since)
    std::erase_if(records, [&](const json& r) {
      return !(r.is_object() && r.contains("created_at") && r["created_at"].is_string() && key(r) > *since);
    });
  json out = json::array();
  for (std::uint64_t i = offset; i < records.size() && (!limit || out.size() < *limit); ++i) out.push_back(records[i]);
  return out;
}

class ListRoute : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tessivar::app::bootstrap_session_indexes(s.db)); }

  void put(const std::string& id, const json& doc) {
    ASSERT_TRUE(tessivar::store::put_json(s.db, "/sessions/" + id + "/session.json", doc));
  }
  void put_bytes(const std::string& path, std::string_view bytes) {
    ASSERT_TRUE(tessivar::store::put_file(s.db, path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                          "application/json"));
  }
  json session(const std::string& id, const json& created_at) {
    json doc = {{"id", id}, {"comments", json::array()}, {"texts", json::array()}, {"ocr_text", "words " + id}};
    if (!created_at.is_null()) doc["created_at"] = created_at;
    return doc;
  }
  // created_at texts a few seconds apart, some repeated.
  std::string stamp() {
    if (rng() % 6 != 0) second += 1 + static_cast<int>(rng() % 5);
    return fmt::format("2025-03-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", 1 + second / 86400 % 28, second / 3600 % 24,
                       second / 60 % 60, second % 60, rng() % 2 ? 0 : 500);
  }

  // Every page shape, through both routes, against the reference.
  void expect_pages(const std::string& when) {
    struct Page {
      std::optional<std::string> since;
      std::uint64_t offset;
      std::optional<std::uint64_t> limit;
    };
    const std::vector<Page> pages = {
        {std::nullopt, 0, std::nullopt}, {std::nullopt, 0, 50},  {std::nullopt, 0, 1},  {std::nullopt, 7, 5},
        {std::nullopt, 140, 50},         {std::nullopt, 1000, 5}, {std::nullopt, 3, 0},
        {"2025-03-01T00:10", 0, 20},     {"2025-03-01T00:10", 4, std::nullopt},
        {"", 0, std::nullopt},           {"2025-03-01T00:05:00.500+00:00", 0, 1000}};
    for (const auto& p : pages) {
      std::string query = "?offset=" + std::to_string(p.offset);
      if (p.limit) query += "&limit=" + std::to_string(*p.limit);
      if (p.since) {
        query += "&since=";
        for (char c : *p.since) query += c == '+' ? std::string("%2B") : std::string(1, c);
      }
      const std::string target = "/api/v1/sessions/list" + query;
      auto r = s.get(target);
      ASSERT_EQ(r.status, 200) << when << " " << target;
      EXPECT_EQ(json::parse(r.body), reference(s, p.since, p.offset, p.limit)) << when << " " << target;
      if (p.since) continue;
      auto found = s.get("/api/v1/sessions/search?q=%20&offset=" + std::to_string(p.offset) +
                         "&limit=" + std::to_string(p.limit.value_or(50)));
      EXPECT_EQ(json::parse(found.body), reference(s, std::nullopt, p.offset, p.limit.value_or(50)))
          << when << " search " << query;
    }
  }

  SessionServer s;
  std::mt19937 rng{5};
  int second = 0;
};

TEST_F(ListRoute, PagesLikeReadingEverySessionAsTheSessionsChange) {
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    ids.push_back(fmt::format("session-{:03}", (i * 37) % 150));  // listed in another order than named
    put(ids.back(), session(ids.back(), stamp()));
  }
  put("odd-number", session("odd-number", 12345));
  put("odd-missing", session("odd-missing", nullptr));
  put("odd-array", json::array({1, 2}));
  put("odd-empty", session("odd-empty", ""));
  put_bytes("/sessions/odd-broken/session.json", "{\"created_at\": oops");
  put_bytes("/sessions/odd-screenshot-only/screenshot.png", "png");
  put_bytes("/sessions/notes.txt", "a plain file");
  expect_pages("first request");

  // A few changes at a time, read from the documents.
  auto doc = session(ids[3], "2026-01-01T00:00:00+00:00");
  put(ids[3], doc);  // created_at moved to the newest
  expect_pages("created_at changed");
  doc["created_at"] = 7;
  put(ids[3], doc);
  put(ids[4], json::array());
  expect_pages("created_at a number, a document an array");
  ASSERT_TRUE(tessivar::store::delete_file(s.db, "/sessions/" + ids[5] + "/session.json"));
  ASSERT_TRUE(tessivar::sessions::delete_tree(s.db, "/sessions/" + ids[6]));
  put_bytes("/sessions/" + ids[7] + "/session.json", "[1,");
  expect_pages("deleted, broken");
  put("odd-broken", session("odd-broken", "2025-03-01T00:05:00.500+00:00"));
  put(ids[6], session(ids[6], "2025-03-01T00:05:00.500+00:00"));  // back, at the end of the listing
  expect_pages("mended, re-created");

  // Many at once (the index vouches for most of them), turning the listing into a B-tree.
  for (int i = 0; i < 150; ++i) {
    const std::string id = fmt::format("later-{:03}", i);
    put(id, session(id, stamp()));
  }
  for (int i = 20; i < 40; ++i) put(ids[i], session(ids[i], i % 3 ? json(stamp()) : json(nullptr)));
  doc.erase("created_at");
  put(ids[41], doc);
  put(ids[42], session(ids[42], json::array({"2027"})));
  put_bytes("/sessions/" + ids[43] + "/session.json", "{}x");
  ASSERT_TRUE(tessivar::store::delete_file(s.db, "/sessions/" + ids[44] + "/session.json"));
  expect_pages("many changed");

  // A few again, now in a B-tree: the untouched parts of the order stay, the changed join it.
  put(ids[50], session(ids[50], "2026-06-01T00:00:00+00:00"));
  expect_pages("one moved to the front");
  put(ids[51], session(ids[51], "2025-03-01T00:05:00.500+00:00"));  // equal to others: by name
  put("later-new", session("later-new", stamp()));
  ASSERT_TRUE(tessivar::sessions::delete_tree(s.db, "/sessions/" + ids[52]));
  expect_pages("one equal, one new, one deleted");

  // Nothing changed: the kept order and texts answer.
  expect_pages("unchanged");
}

TEST_F(ListRoute, SessionsCreatedOverTheApiAppearNewestFirst) {
  std::vector<std::string> created;
  for (int i = 0; i < 3; ++i) {
    auto a = s.post_json("/api/v1/sessions", R"({"screenshot":")" + data_url("shot") +
                                                 R"(","comments":[],"bubbles":[],"texts":[]})");
    ASSERT_EQ(a.status, 200) << a.body;
    created.push_back(json::parse(a.body)["session_id"].get<std::string>());
    auto page = json::parse(s.get("/api/v1/sessions/list?limit=50").body);
    ASSERT_EQ(page.size(), created.size());
    EXPECT_EQ(page[0]["id"], created.back());
    EXPECT_EQ(page, reference(s, std::nullopt, 0, 50));
  }
  s.state.background->wait_idle();  // the documents are indexed after the answer
  EXPECT_EQ(json::parse(s.get("/api/v1/sessions/list").body), reference(s, std::nullopt, 0, std::nullopt));
}

}  // namespace
