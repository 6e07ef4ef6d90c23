// The way out under load: whichever path ends the program, the requests in flight are answered
// before the database closes, nothing is answered 200 after it, and the file the close leaves
// opens clean with every session that was answered 200.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "src/app/database_store.h"
#include "src/app/state_db.h"
#include "src/launch.h"
#include "src/state/state_store.h"
#include "src/state/store.h"
#include "support/http_client.h"
#include "ymradb/util/log.h"

namespace {

namespace ts = tessivar::server;

std::filesystem::path temp_dir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("tessivar-stop-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

const std::string kSubmit =
    R"({"screenshot":"data:image/png;base64,UE5HLW1haW4=","comments":[],"bubbles":[],"texts":[]})";

// Where a line stands among the captured ones (npos: absent).
std::size_t line_of(const std::vector<ymradb::log::Record>& records, std::string_view text) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].message == text) return i;
  return std::string::npos;
}

struct Way {
  const char* name;
  bool handle_signals = false;
  std::function<void(ts::Launched&)> begin;
};
void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

class StopUnderLoad : public ::testing::TestWithParam<Way> {};

TEST_P(StopUnderLoad, EverySessionAnswered200IsInTheCleanlyClosedFile) {
  const Way& way = GetParam();
  const auto dir = temp_dir(way.name);
  const auto path = dir / "tessivar.ymradb";
  ymradb::log::Capture logs;

  auto exited = std::make_shared<std::promise<int>>();
  auto exit_future = exited->get_future();
  auto once = std::make_shared<std::once_flag>();
  ts::LaunchOptions o;
  o.data_dir = dir;
  o.db = std::make_shared<tessivar::app::DatabaseStateStore>(tessivar::store::open_state_db(path).value());
  o.listen = "127.0.0.1:0";
  o.threads = 2;
  o.handle_signals = way.handle_signals;
  o.dev_mode = true;  // the shutdown route's token guard lets this caller through
  o.allow_unsigned_plugins = true;
  o.exit_process = [exited, once](int code) { std::call_once(*once, [&] { exited->set_value(code); }); };
  auto launched = ts::launch(std::move(o));
  ASSERT_TRUE(launched) << launched.error();
  const auto port = launched->server->address().port;

  std::mutex mutex;
  std::vector<std::string> answered_200;
  std::atomic<bool> done{false};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      while (!done) {
        try {
          auto a = test_http::exchange(port, "POST", "/api/v1/sessions",
                                       {{"Origin", launched->base_url()}, {"Content-Type", "application/json"}}, kSubmit);
          if (a.status != 200) continue;
          const auto at = a.body.find("session-");
          std::lock_guard lock(mutex);
          answered_200.push_back(a.body.substr(at, a.body.find('"', at) - at));
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // refused: the server is gone
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (answered_200.size() >= 20) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  way.begin(*launched);
  ASSERT_EQ(exit_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(exit_future.get(), 0);
  // The file as the process would leave it: nothing is written to it after the close.
  const auto left = dir / "as-left.ymradb";
  std::filesystem::copy_file(path, left);
  done = true;
  for (auto& t : submitters) t.join();

  const auto records = logs.records();
  const auto drained = line_of(records, "tessivar shut down gracefully");
  const auto closing = line_of(records, "shutting down state database...");
  ASSERT_NE(drained, std::string::npos);
  ASSERT_NE(closing, std::string::npos);
  EXPECT_LT(drained, closing) << "the database closed while requests were still served";

  logs.clear();
  auto reopened = tessivar::store::open_state_db(left);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_FALSE(logs.contains("out of date"));
  EXPECT_FALSE(logs.contains("hot tail"));
  ASSERT_FALSE(answered_200.empty());
  for (const auto& id : answered_200)
    EXPECT_TRUE(tessivar::store::read_json(*reopened, "/sessions/" + id + "/session.json")) << id;

  launched->server->wait();
  std::filesystem::remove_all(dir);
}

// The stop waits for no request and no background task past its bounds: a handler still running
// is answered 503 (its own answer, when it comes, is dropped), a body still arriving is closed,
// and the database closes under a task that is still running.
TEST(StopInOrder, WhatOutlastsItsBoundIsAnswered503AndTheDatabaseClosesUnderIt) {
  ts::Runtime runtime(2);
  ts::AppStateOptions so;
  auto store = std::make_shared<tessivar::state::MemoryStateStore>();
  so.db = store;
  so.stop_timing = {std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  so.exit_process = [](int) {};
  auto state = ts::make_app_state(std::move(so)).value();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> late_answers{0};
  ts::Router router;
  router.add("GET", "/slow", ts::Group::ReadOnly, ts::BodyKind::None, [&](ts::Request&, ts::Responder respond) {
    ts::Runtime::spawn_blocking([released, respond, &late_answers] {
      released.wait();
      ++late_answers;
      respond(ts::Response::text(200, "stored"));
    });
  });
  router.add("POST", "/body", ts::Group::ReadOnly, ts::BodyKind::Bytes,
             [](ts::Request&, ts::Responder respond) { respond(ts::Response::empty(204)); });
  ts::ServerOptions o;
  o.listen = "127.0.0.1:0";
  auto server = ts::start(runtime, state, std::move(router), o).value();
  const auto port = server->address().port;
  test_http::Connection slow(port), body(port);
  slow.send(test_http::request("GET", "/slow", port));
  body.send(test_http::request("POST", "/body", port, {{"Content-Length", "100"}}, "", false) + "only part");
  std::atomic<bool> task_done{false};
  std::atomic<bool> closed_under_task{false};
  state.background->spawn([&] {
    released.wait();
    task_done = true;
  });
  store->on_shutdown([&] { closed_under_task = !task_done; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both requests are in

  ymradb::log::Capture logs;
  const auto began = std::chrono::steady_clock::now();
  ts::stop_in_order(state);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(store->shutdown_count(), 1);
  EXPECT_TRUE(closed_under_task);
  EXPECT_LT(took, std::chrono::seconds(5));
  const auto answer = slow.read_answer();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "the program is shutting down");
  EXPECT_THROW(body.read_answer(), std::runtime_error);  // closed without an answer
  EXPECT_TRUE(logs.contains("1 background task(s) still running after 300 ms; closing the database under them"));

  release.set_value();
  EXPECT_TRUE(state.background->wait_idle(std::chrono::seconds(5)));
  for (int i = 0; i < 100 && late_answers == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(late_answers, 1);  // the handler's own answer came, and went nowhere
  store->on_shutdown(nullptr);
  server->wait();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StopUnderLoad,
    ::testing::Values(Way{"console_interrupt", true, [](ts::Launched&) { ::raise(SIGTERM); }},
                      Way{"shutdown_request", false,
                          [](ts::Launched& l) {
                            auto a = test_http::exchange(l.server->address().port, "POST", "/api/v1/shutdown",
                                                         {{"Origin", l.base_url()}});
                            EXPECT_EQ(a.status, 200);
                          }},
                      // The tray's Quit and the replacement by a newer build stop in order this way.
                      Way{"quit", false,
                          [](ts::Launched& l) {
                            ts::Runtime::spawn_blocking([state = l.state] {
                              ts::stop_in_order(state);
                              state.exit_process(0);
                            });
                          }}),
    [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

}  // namespace
