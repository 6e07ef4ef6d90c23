/*
 * Starts the whole program in-process through launch() and checks what can be seen from outside:
 * answers over HTTP, the secret file in the data directory, the error for a taken port, and the
 * log and exit code after a signal. Each test uses a data directory of its own and port 0, so that
 * runs do not collide. At the end the server is told to stop and waited for before its directory
 * is removed.
 */
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <future>

#include <gtest/gtest.h>

#include "src/launch.h"
#include "src/security/launch_secret.h"
#include "support/http_client.h"
#include "ymradb/util/log.h"

namespace {

// Gives an empty directory. The process id keeps parallel runs apart, and leftovers under the same
// name are removed first.
std::filesystem::path temp_dir(const char* name) {
  auto d = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

TEST(Launch, StartsServingAndWritesThePrivateLaunchSecret) {
  auto dir = temp_dir("tessivar-launch");
  tessivar::server::LaunchOptions o;
  o.data_dir = dir;
  o.listen = "127.0.0.1:0";
  o.handle_signals = false;
  o.threads = 2;
  auto launched = tessivar::server::launch(std::move(o));
  ASSERT_TRUE(launched) << launched.error();
  auto port = launched->server->address().port;
  EXPECT_EQ(launched->base_url(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(test_http::exchange(port, "GET", "/api/v1/server/info").status, 200);

  auto secret = tessivar::security::launch_secret::read_file(dir).value();
  // The file holds the hex form of the very secret the running server keeps in memory, not a
  // second one.
  EXPECT_EQ(secret, tessivar::security::launch_secret::to_hex(*launched->state.launch_secret));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "launch-secret").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: reading and writing for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The secret is what a local tool of the same user presents to mint a token.
  auto a = test_http::exchange(port, "POST", "/api/v1/_session/issue",
                               {{"Origin", "http://127.0.0.1:" + std::to_string(port)},
                                {"Content-Type", "application/json"},
                                {"X-Tessivar-Launch-Secret", secret}},
                               "{\"subject\":\"tool\"}");
  EXPECT_EQ(a.status, 200);

  launched->state.shutdown_requested->notify();
  launched->server->wait();
  std::filesystem::remove_all(dir);
}

TEST(Launch, ReportsATakenPort) {
  auto dir = temp_dir("tessivar-launch-taken");
  tessivar::server::LaunchOptions first;
  first.data_dir = dir;
  first.listen = "127.0.0.1:0";
  first.handle_signals = false;
  first.threads = 1;
  auto a = tessivar::server::launch(std::move(first));
  ASSERT_TRUE(a);
  tessivar::server::LaunchOptions second;
  second.data_dir = dir;
  const std::string taken = "127.0.0.1:" + std::to_string(a->server->address().port);
  second.listen = taken;
  second.handle_signals = false;
  second.threads = 1;
  auto b = tessivar::server::launch(std::move(second));
  ASSERT_FALSE(b);
  // Just the start of the message is compared, as the cause after it comes from the system.
  EXPECT_TRUE(b.error().starts_with("failed to bind to " + taken + ": ")) << b.error();
  a->state.shutdown_requested->notify();
  a->server->wait();
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(Launch, ConsoleInterruptClosesTheDatabaseAndExits) {
  auto dir = temp_dir("tessivar-launch-signal");
  auto store = std::make_shared<tessivar::state::MemoryStateStore>();
  std::promise<int> exited;
  auto exit_future = exited.get_future();
  tessivar::server::LaunchOptions o;
  o.data_dir = dir;
  o.db = store;
  o.listen = "127.0.0.1:0";
  o.threads = 2;
  o.handle_signals = true;
  // Replaces the real exit, so the test process lives on. A promise takes one value only; a second
  // call would throw.
  o.exit_process = [&exited](int code) { exited.set_value(code); };
  ymradb::log::Capture logs;
  auto launched = tessivar::server::launch(std::move(o));
  ASSERT_TRUE(launched);
  ::raise(SIGTERM);
  // The signal is handled on another path than this thread's, so the exit is awaited, for at most
  // 5 seconds.
  ASSERT_EQ(exit_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(exit_future.get(), 0);
  EXPECT_EQ(store->shutdown_count(), 1);
  auto recs = logs.records();
  std::vector<std::string> lines;
  for (const auto& r : recs)
    if (r.target == "tessivar") lines.push_back(r.message);
  // A missing line gives lines.size(), not -1. A comparison would thus pass if its later line were
  // absent, which is why the last check requires the final position to be below the size; the
  // chain then proves that all three lines exist.
  auto pos = [&](std::string_view t) { return std::find(lines.begin(), lines.end(), t) - lines.begin(); };
  EXPECT_LT(pos("received CTRL+C, shutting down..."), pos("signal received — shutting down database and exiting"));
  // The server stops serving before the database closes.
  EXPECT_LT(pos("signal received — shutting down database and exiting"), pos("tessivar shut down gracefully"));
  EXPECT_LT(pos("tessivar shut down gracefully"), static_cast<long>(lines.size()));
  launched->state.shutdown_requested->notify();
  launched->server->wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
