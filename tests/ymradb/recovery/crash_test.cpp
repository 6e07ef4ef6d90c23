// A writer process killed with SIGKILL at several points: after the parent reopens, every store
// that had returned reads back.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {
namespace {

using namespace testing;

std::size_t size_of(std::uint64_t i) { return 30 + (i * 53) % 900; }

// Child: stores entries 0, 1, 2, ... reporting each returned store on the pipe, with a HEAD move
// now and then (a header write) and transactions around some stretches.
[[noreturn]] void child(const std::filesystem::path& db, int out, std::uint64_t limit) {
  auto engine = StorageEngine::open(db);
  if (!engine) _exit(3);
  auto& e = **engine;
  for (std::uint64_t i = 0; i < limit; ++i) {
    if (i % 700 == 100) e.begin_transaction();
    if (!e.store_entry(EntryType::Chunk, key_for(i), magic_value(i, size_of(i)))) _exit(4);
    if (i % 250 == 0) (void)e.update_head(key_for(i));
    if (i % 700 == 400) e.end_transaction();
    if (::write(out, &i, sizeof i) != sizeof i) _exit(5);
  }
  _exit(0);
}

// Returns the last index the child reported before it died.
std::optional<std::uint64_t> run_and_kill(const std::filesystem::path& db, std::uint64_t kill_after) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child(db, fds[1], kill_after + 100000);
  }
  ::close(fds[1]);
  std::optional<std::uint64_t> last;
  std::uint64_t i = 0;
  while (::read(fds[0], &i, sizeof i) == sizeof i) {
    last = i;
    if (i >= kill_after) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Reports written before the kill are still in the pipe.
  while (::read(fds[0], &i, sizeof i) == sizeof i) last = i;
  ::close(fds[0]);
  return last;
}

TEST(Crash, EveryReturnedStoreSurvivesSigkill) {
  // Early, around the stage 0 -> 1 growth, inside transactions, just after a transaction's end
  // (one sync covers its log and hot tail before the header), and past stage 1 -> 2.
  for (std::uint64_t point : {0ull, 5ull, 400ull, 530ull, 1100ull, 1300ull, 1800ull, 4100ull, 12500ull}) {
    SCOPED_TRACE("killed after " + std::to_string(point));
    TempDir dir;
    { ASSERT_TRUE(StorageEngine::create(dir.db())); }
    auto last = run_and_kill(dir.db(), point);
    ASSERT_TRUE(last.has_value());
    ASSERT_GE(*last, point);

    auto engine = StorageEngine::open(dir.db());
    ASSERT_TRUE(engine) << engine.error().to_string();
    for (std::uint64_t i = 0; i <= *last; ++i) {
      auto got = (*engine)->get_entry_verified(key_for(i));
      ASSERT_TRUE(got) << i << ": " << got.error().to_string();
      ASSERT_TRUE(got->has_value()) << i << " of " << *last;
      ASSERT_EQ((*got)->value, magic_value(i, size_of(i))) << i;
    }
    // And the database goes on working: more stores, a clean reopen.
    for (std::uint64_t i = *last + 1; i < *last + 50; ++i) {
      ASSERT_TRUE((*engine)->store_entry(EntryType::Chunk, key_for(i), magic_value(i, size_of(i))));
    }
    engine->reset();
    log::Capture cap;
    auto again = StorageEngine::open(dir.db());
    ASSERT_TRUE(again);
    EXPECT_FALSE(cap.contains("Dirty startup"));
    for (std::uint64_t i = 0; i < *last + 50; ++i) ASSERT_TRUE((*again)->has_entry(key_for(i))) << i;
  }
}

}  // namespace
}  // namespace ymradb::engine
