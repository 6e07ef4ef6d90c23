// A program that links the database library and nothing else, as a library user would: its
// stores feed the indexes and its own crashed database opens again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "ymradb/index/index_store.h"
#include "ymradb/index/query_engine.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/hash.h"

namespace ymradb {
namespace {

namespace dir_ops = engine::directory_ops;

// Exit codes of the child, each naming the step that failed.
enum Step : int { kCreate = 10, kConfig, kStore, kNotIndexed, kDelete, kLate };

engine::ByteView bytes(std::string_view s) { return util::as_bytes(s); }

// Stores two documents into an indexed folder, deletes one, stores a third inside a transaction
// and dies there.
[[noreturn]] void write_and_die(const std::filesystem::path& db) {
  auto e = engine::StorageEngine::create(db);
  if (!e || !dir_ops::ensure_root_directory(**e)) ::_exit(kCreate);
  auto& engine = **e;
  index::index_store::set_save_policy(engine, index::SavePolicy{.min_changes = 0});
  const auto ctx = engine::RequestContext::system();
  const std::string json = "application/json";
  if (!dir_ops::store_file_indexed(engine, ctx, "/d/.ymradb-config/indexes.json",
                                   bytes(R"({"indexes":[{"name":"t","type":"trigram"}]})"), json))
    ::_exit(kConfig);
  if (!dir_ops::store_file_indexed(engine, ctx, "/d/kept.json", bytes(R"({"t":"saffron"})"), json) ||
      !dir_ops::store_file_indexed(engine, ctx, "/d/gone.json", bytes(R"({"t":"saffron"})"), json))
    ::_exit(kStore);
  // Only the store hooks save index files.
  auto saved = dir_ops::list_directory(engine, "/d/.ymradb-indexes");
  if (!saved || saved->empty()) ::_exit(kNotIndexed);
  // Recovery replays this deletion by the path's keys.
  if (!dir_ops::delete_file(engine, ctx, "/d/gone.json")) ::_exit(kDelete);
  // Writes no commit covers: the open rebuilds its index from the log.
  engine.begin_transaction();
  if (!dir_ops::store_file_indexed(engine, ctx, "/d/late.json", bytes(R"({"t":"ochre"})"), json)) ::_exit(kLate);
  ::raise(SIGKILL);
  ::_exit(0);
}

TEST(PlainLink, StoresWithTheIndexAndOpensItsCrashedDatabase) {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("ymradb-plain-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  const auto db = dir / "t.ymradb";

  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) write_and_die(db);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child stopped at step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  {
    auto e = engine::StorageEngine::open(db);
    ASSERT_TRUE(e) << e.error().to_string();
    auto& engine = **e;
    EXPECT_EQ(dir_ops::exists(engine, "/d/kept.json"), true);
    EXPECT_EQ(dir_ops::exists(engine, "/d/gone.json"), false);
    auto found = index::search::search_directory(engine, "/d", "saffron", std::nullopt, 10, 0);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->hits.size(), 1u);
    EXPECT_EQ(found->hits[0].path, "/d/kept.json");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace ymradb
