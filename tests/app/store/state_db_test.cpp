#include "src/app/state_db.h"

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "tests/app/store/store_fixture.h"
#include "ymradb/util/log.h"

namespace tessivar::store {
namespace {

using StateDb = testing::StateDbTest;

std::vector<std::filesystem::path> backups(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("tessivar.ymradb.corrupt.")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(StateDb, NewDatabaseHasTheThreeFoldersAndIsOwnerOnly) {
  const auto nested = dir_ / "a" / "b" / "tessivar.ymradb";
  auto db = open_state_db(nested);
  ASSERT_TRUE(db) << db.error();
  auto root = list_dir(*db, "/");
  std::sort(root.begin(), root.end());
  EXPECT_EQ(root, (std::vector<std::string>{"config", "sessions", "snapshots"}));
  for (const char* marker : {"/sessions/.keep", "/snapshots/.keep", "/config/.keep"}) EXPECT_EQ(text(*db, marker), "{}");
  struct stat st{};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateDb, ReopenKeepsDataAndStoresOnlyMissingMarkers) {
  {
    auto db = open();
    ASSERT_TRUE(put_json(db, "/config/settings.json", nlohmann::json{{"hotkey", "F9"}}));
    shutdown_state_db(db);
  }
  auto db = open();
  EXPECT_EQ(read_json(db, "/config/settings.json"), (nlohmann::json{{"hotkey", "F9"}}));
  EXPECT_TRUE(backups(dir_).empty());
}

// Held by another handle, also once its lock file was removed: both opens fail as locked, and
// nothing is moved aside.
TEST_F(StateDb, LockedDatabaseFailsAtOnceAndIsLeftAlone) {
  auto first = open();
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "lock file removed" : "lock file in place");
    if (removed) {
      ASSERT_TRUE(std::filesystem::remove(db_path().string() + ".lock"));
    }
    auto second = open_state_db(db_path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("database is locked by another process — will retry: "));
    EXPECT_NE(second.error().find("locked by another process"), std::string::npos);
    auto reader = open_state_db_read_only(db_path());
    ASSERT_FALSE(reader);
    EXPECT_TRUE(reader.error().locked) << reader.error().message;
    EXPECT_TRUE(reader.error().message.starts_with("database is locked by another process — will retry: "));
    EXPECT_TRUE(backups(dir_).empty());
    EXPECT_TRUE(read_json(first, "/config/.keep"));
  }
}

TEST_F(StateDb, RetriesTenTimesHalfASecondApart) {
  auto first = open();
  ymradb::log::Capture logs;
  std::vector<std::chrono::milliseconds> pauses;
  auto result = open_state_db_with_retries(db_path(), [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("locked by another process"), std::string::npos);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(500)));
  auto lines = logs.find("retrying database open", "tessivar");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0].message, "retrying database open (attempt 1/10)...");
  EXPECT_EQ(lines[9].message, "retrying database open (attempt 10/10)...");

  first.reset();  // the other holder lets go: the next attempt succeeds
  int calls = 0;
  EXPECT_TRUE(open_state_db_with_retries(db_path(), [&](auto) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

// Waiting mends a lock that a stopping instance still holds, not a path that cannot be a folder
// (nor a read-only disk or a denied permission): those fail at the first attempt.
TEST_F(StateDb, AFailureThatWaitingCannotMendIsNotRetried) {
  std::ofstream(dir_ / "file") << "not a folder";
  int pauses = 0;
  ymradb::log::Capture logs;
  auto result = open_state_db_with_retries(dir_ / "file" / "tessivar.ymradb", [&](auto) { ++pauses; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (dir_ / "file").string() + ": " + std::error_code(ENOTDIR, std::generic_category()).message());
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(logs.find("retrying database open").empty());
}

TEST_F(StateDb, DamagedFileIsBackedUpNeverOverwritingAnEarlierBackup) {
  for (int round = 0; round < 2; ++round) {
    std::ofstream(db_path()) << "not a database " << round;
    ymradb::log::Capture logs;
    auto db = open_state_db(db_path());
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(logs.contains("state database at " + db_path().string() + " is corrupted ("));
    EXPECT_TRUE(logs.contains("corrupted database backed up to " + db_path().string() + ".corrupt."));
    EXPECT_EQ(text(*db, "/config/.keep"), "{}");
    shutdown_state_db(*db);
  }
  auto saved = backups(dir_);
  ASSERT_EQ(saved.size(), 2u);  // two within the same second get distinct names
  std::set<std::string> contents;
  for (const auto& p : saved) {
    std::ifstream f(p);
    contents.insert(std::string((std::istreambuf_iterator<char>(f)), {}));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"not a database 0", "not a database 1"}));
}

// Where a damaged file went and why reaches the caller (for the dialog) and the log.
TEST_F(StateDb, ADamagedFileMovedAsideIsReportedWithWhereItWentAndWhy) {
  std::ofstream(db_path()) << "random bytes, not a database";
  ymradb::log::Capture logs;
  auto opened = open_state_db_with_retries(db_path(), [](auto) {});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->moved_aside);
  const auto saved = backups(dir_);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(opened->moved_aside->backup, saved[0]);
  const std::string reason = opened->moved_aside->reason;  // the engine's words for what it met first
  EXPECT_TRUE(logs.contains("is corrupted (" + reason + ")"));
  const std::string told = moved_aside_text(db_path(), *opened->moved_aside);
  EXPECT_EQ(told, "The database " + db_path().string() + " could not be read (" + reason + "). It was moved to " +
                      saved[0].string() +
                      ", and a new, empty database was started: the captures and settings stored before are in the "
                      "moved file.");
  EXPECT_TRUE(logs.contains(told, "tessivar::store"));
  shutdown_state_db(opened->db);
  opened->db.reset();

  // A healthy file is opened as it is, and nothing is reported.
  auto again = open_state_db_with_retries(db_path(), [](auto) {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->moved_aside);
}

TEST_F(StateDb, AnInputOutputErrorFailsWithoutMovingAnything) {
  std::filesystem::create_directories(db_path());  // a folder where the file should be
  auto db = open_state_db(db_path());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("failed to open state database at ")) << db.error();
  EXPECT_TRUE(std::filesystem::is_directory(db_path()));
  EXPECT_TRUE(backups(dir_).empty());
}

// Closing twice is harmless; after the close every write is refused (reads go on), so nothing
// lands behind what the close wrote.
TEST_F(StateDb, ClosingTwiceIsHarmlessAndLogsBothLinesEachTime) {
  auto db = open();
  ymradb::log::Capture logs;
  shutdown_state_db(db);
  shutdown_state_db(db);
  EXPECT_EQ(logs.find("shutting down state database...", "tessivar::store").size(), 2u);
  EXPECT_EQ(logs.find("state database shut down cleanly", "tessivar::store").size(), 2u);
  auto after = put_json(db, "/config/after.json", nlohmann::json::object());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "failed to store /config/after.json: Database closed");
  EXPECT_EQ(text(db, "/config/.keep"), "{}");
}

}  // namespace
}  // namespace tessivar::store
