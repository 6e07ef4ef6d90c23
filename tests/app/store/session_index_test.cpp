// The session index configuration written at start-up makes stored session documents searchable.
#include <cmath>

#include "src/app/bootstrap.h"
#include "src/state/store.h"
#include "tests/app/store/store_fixture.h"
#include "ymradb/index/index_store.h"
#include "ymradb/index/query_engine.h"

namespace tessivar {
namespace {

using SessionIndexes = testing::StateDbTest;

TEST_F(SessionIndexes, StoredSessionsProduceIndexFilesAndAreFound) {
  auto db = open();
  ASSERT_TRUE(db);
  // The configuration goes in before the session, so the index files can be listed right after the
  // write, without waiting for a background reindex.
  ASSERT_TRUE(app::bootstrap_session_indexes(db));
  ASSERT_TRUE(store::put_json(db, "/sessions/session-1/session.json",
                              nlohmann::json{{"id", "session-1"},
                                             {"created_at", "2026-01-01T10:00:00.000Z"},
                                             {"comments", {{{"text", "quarterly report"}}, {{"text", "second note"}}}},
                                             {"bubbles", nlohmann::json::array()},
                                             {"texts", nlohmann::json::array()}}));
  auto names = ymradb::index::index_store::list_index_files(*db, "/sessions");
  ASSERT_TRUE(names);
  // Index files are named by index and kind. comment_text.trigram shows that text nested in the
  // comments array is indexed too.
  for (const char* want : {"id.string", "id.trigram", "created_at.string", "comment_text.trigram"})
    EXPECT_NE(std::find(names->begin(), names->end(), want), names->end()) << want;

  // "Reprot" is a misspelling that shares the trigram "rep" with "report" once case is ignored,
  // and it must still hit. "second" occurs only in the second comment, so every element of the
  // array has to be indexed.
  for (const char* q : {"Reprot", "second"}) {
    auto r = ymradb::index::search::search_directory(*db, "/sessions/", std::string(q), std::nullopt,
                                                     UINT64_MAX - 1, 0);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->hits.size(), 1u) << q;
    EXPECT_EQ(r->hits[0].path, "/sessions/session-1/session.json");
    EXPECT_GT(r->hits[0].score, 0.0);
  }
  // A reopened database reads the saved indexes.
  store::shutdown_state_db(db);
  // A live handle keeps the database locked, so it is released before the reopen. No session is
  // stored afterwards; the hit must come from what was saved.
  db.reset();
  db = open();
  auto again = ymradb::index::search::search_directory(*db, "/sessions/", std::string("quarterly"), std::nullopt,
                                                       UINT64_MAX - 1, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hits.size(), 1u);
}

}  // namespace
}  // namespace tessivar
