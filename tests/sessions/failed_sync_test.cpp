// One failed sync of the state database: the engine then takes no more writes, so the store opens
// the file again (with its recovery) and captures are stored again; when that open fails, the
// submit says that a restart is needed. Nothing acknowledged is lost either way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_server.h"
#include "src/api/router.h"
#include "src/app/database_store.h"
#include "src/app/state_db.h"
#include "src/server/server.h"
#include "ymradb/storage/file_io.h"

namespace {

using namespace session_test;
namespace ts = tessivar::server;

// Every submit sends this same body, and the last loop expects each stored screenshot.png to
// decode back to exactly "the capture".
const std::string kSubmit = R"({"screenshot":")" + data_url("the capture") + R"(","comments":[],"bubbles":[],"texts":[]})";

struct Case {
  const char* name;
  bool reopen_fails;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FailedSync : public ::testing::TestWithParam<Case> {};

TEST_P(FailedSync, ACaptureAfterItIsStoredOrSaysARestartIsNeeded) {
  const Case& c = GetParam();
  const auto dir = fresh_dir("failed-sync");
  const auto path = dir / "tessivar.ymradb";
  auto io = std::make_shared<ymradb::engine::FaultyFileIo>();
  std::vector<std::string> told;
  std::mutex told_mutex;
  // Holds ids from 200 answers only, so the submit that gets 500 is never looked for later. It is
  // declared outside the block because it is read after the server and the store are gone.
  std::vector<std::string> acknowledged;
  {
    tessivar::app::DatabaseStateStore::Reopening reopening;
    // The lambdas capture by reference, so the path, case and list they use are declared outside
    // the block and outlive the store that calls them.
    reopening.again = [&](const ymradb::engine::EngineOptions& o) -> std::expected<tessivar::store::Db, std::string> {
      if (c.reopen_fails) return std::unexpected(std::string("injected: the disk is gone"));
      return tessivar::store::reopen_state_db(path, o);
    };
    reopening.unusable = [&](const std::string& text) {
      std::lock_guard lock(told_mutex);
      told.push_back(text);
    };
    // The engine works through the same io object the test holds, which is how fail_sync below
    // reaches the running database.
    auto store = tessivar::app::DatabaseStateStore::open(
        [&](const ymradb::engine::EngineOptions& o) { return tessivar::store::open_state_db(path, o); },
        std::move(reopening), ymradb::engine::EngineOptions{io, nullptr});
    ASSERT_TRUE(store) << store.error();
    ts::Runtime runtime(2);
    ts::AppStateOptions so;
    so.db = *store;
    auto state = ts::make_app_state(std::move(so)).value();
    ts::ServerOptions opts;
    // Port 0 lets the system choose a free port; the real one is read back from the server's
    // address.
    opts.listen = "127.0.0.1:0";
    auto server = ts::start(runtime, state, tessivar::api::build_router(state, runtime), opts).value();
    const auto port = server->address().port;
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    auto submit = [&] {
      return test_http::exchange(port, "POST", "/api/v1/sessions",
                                 {{"Origin", origin}, {"Content-Type", "application/json"}}, kSubmit);
    };
    auto acknowledge = [&](const test_http::Answer& a) {
      acknowledged.push_back(nlohmann::json::parse(a.body)["session_id"].get<std::string>());
    };

    auto before = submit();
    ASSERT_EQ(before.status, 200) << before.body;
    acknowledge(before);
    // Background work left over from the first submit could use up the single injected failure,
    // and the second submit would then succeed. Waiting here leaves the failure to that submit.
    state.background->wait_idle();
    io->fail_sync(1);  // the next sync, once
    auto failed = submit();
    EXPECT_EQ(failed.status, 500) << failed.body;

    // Three seconds later, as a user would capture again.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto later = submit();
    if (c.reopen_fails) {
      EXPECT_EQ(later.status, 503);
      EXPECT_EQ(later.body,
                "the state database could not be opened again after a failed write (injected: the disk is gone); "
                "restart Tessivar");
      // The callback may run on a server thread, so the list is read under the mutex. It must hold
      // one entry, the same text the client was given.
      std::lock_guard lock(told_mutex);
      EXPECT_EQ(told, std::vector<std::string>{later.body});
    } else {
      ASSERT_EQ(later.status, 200) << later.body;
      acknowledge(later);
      EXPECT_TRUE(told.empty());
    }
    // Background work ends first, then the server stops, then the database shuts down, so nothing
    // still uses the file when it is opened again below.
    state.background->wait_idle();
    state.shutdown_requested->notify();
    server->wait();
    state.db->shutdown();
  }
  // This open goes without the faulty io and reads what reached the disk: one capture when
  // reopening failed, two when it worked.
  auto reopened = tessivar::store::open_state_db(path);
  ASSERT_TRUE(reopened) << reopened.error();
  for (const auto& id : acknowledged)
    EXPECT_EQ(as_text(*tessivar::store::read_file(*reopened, "/sessions/" + id + "/screenshot.png")), "the capture") << id;
  reopened->reset();
  std::filesystem::remove_all(dir);
}

// The case name becomes the end of the test name, where GoogleTest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Reopen, FailedSync,
                         ::testing::Values(Case{"opens_again", false}, Case{"cannot_open_again", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
