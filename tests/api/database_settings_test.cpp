// The settings endpoints over the real state database.
#include <gtest/gtest.h>

#include "src/api/router.h"
#include "src/app/database_store.h"
#include "src/app/state_db.h"
#include "src/server/server.h"
#include "support/http_client.h"

namespace {

// Runs a server over a state database in a temporary directory, posts settings through HTTP and
// checks both the answers and what the database then holds. The store given to the server wraps
// the same database handle that the test reads directly, so the two views can be compared. The
// server must have stopped before the database is shut down, and the directory goes last.
TEST(DatabaseSettings, MergesIntoTheStateDatabase) {
  auto dir = std::filesystem::temp_directory_path() / ("tessivar-dbsettings-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto db = tessivar::store::open_state_db(dir / "tessivar.ymradb");
  ASSERT_TRUE(db) << db.error();
  {
    tessivar::server::Runtime rt(2);
    tessivar::server::AppStateOptions so;
    so.db = std::make_shared<tessivar::app::DatabaseStateStore>(*db);
    auto state = tessivar::server::make_app_state(std::move(so)).value();
    tessivar::server::ServerOptions o;
    // Port 0 lets the system pick a free port, so the real one is read from the server's address
    // afterwards.
    o.listen = "127.0.0.1:0";
    auto server = tessivar::server::start(rt, state, tessivar::api::build_router(state, rt), o).value();
    auto port = server->address().port;
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    auto post = [&](std::string_view path, std::string_view body) {
      return test_http::exchange(port, "POST", path, {{"Origin", origin}, {"Content-Type", "application/json"}}, body)
          .status;
    };
    EXPECT_EQ(test_http::exchange(port, "GET", "/api/v1/settings").body, "{}");
    EXPECT_EQ(post("/api/v1/settings", R"({"hotkey":"Ctrl+K"})"), 200);
    EXPECT_EQ(post("/api/v1/settings", R"({"menu_opacity":80})"), 200);
    // The second post named only menu_opacity, so hotkey surviving here shows that a post merges
    // into the stored object.
    EXPECT_EQ(test_http::exchange(port, "GET", "/api/v1/settings").body, R"({"hotkey":"Ctrl+K","menu_opacity":80})");
    EXPECT_EQ(post("/api/v1/session-settings", R"({"tool_state":{"t":1}})"), 200);
    auto stored = tessivar::store::read_json(*db, "/config/settings.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["menu_opacity"], 80);
    EXPECT_EQ(tessivar::store::read_json(*db, "/config/session-settings.json")->dump(), R"({"tool_state":{"t":1}})");
    // Ask for the shutdown first, then wait: wait() returns once the server has ended.
    state.shutdown_requested->notify();
    server->wait();
  }
  tessivar::store::shutdown_state_db(*db);
  std::filesystem::remove_all(dir);
}

}  // namespace
