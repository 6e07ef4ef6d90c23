// The update endpoints against a fake update service on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "src/security/sig.h"
#include "src/update/apply.h"
#include "support/fake_service.h"
#include "support/test_server.h"
#include "support/test_signer.h"

namespace tessivar::api {
namespace {

using test_http::FakeAnswer;
using namespace std::chrono_literals;

// Polls `done` until it holds, within a bound that a loaded machine stays far below.
bool wait_until(const std::function<bool()>& done) {
  // The steady clock keeps the limit unaffected by changes to the system time. The full wait is
  // spent only when the condition never comes true.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Joins a real test server to a fake update service. The installer's hooks send its requests to
// that service, its file work to a temporary directory and its relaunch to a counter, so a whole
// apply can run without touching the test program. Tests set the service's answers with offer()
// and can hold a download to keep an apply under way.
class UpdateEndpoints : public ::testing::Test {
 protected:
  UpdateEndpoints()
      : service_([this](const std::string&, const std::string& target) {
          std::unique_lock l(mu_);
          if (!target.starts_with("/downloads/")) return version_;
          // The wait gives up the mutex while it sleeps, so the test can still change the answers
          // and other requests are still served during a held download.
          released_.wait(l, [this] { return !hold_downloads_; });
          return download_;
        }) {
    // The registered keys outlive a fixture, so any left from before are cleared first. The new
    // callback refers to this object, which is why the destructor clears the keys again.
    security::sig::reset_trust_keys_for_testing();
    // The id before the colon is the key_id that offer() puts in its answers, and the hex is the
    // public half of the key that signs them.
    security::sig::register_test_key(
        true, [this](const char*) -> std::optional<std::string> { return "loopback:" + signer_.public_hex(); });
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("tessivar-update-api-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "tessivar") << "old";
    auto& inst = *server_.state.update_installer;
    const std::string base = service_.base();
    // Every other variable reads as unset, so the settings of the machine running the tests cannot
    // change the result.
    inst.env = [base](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "TESSIVAR_UPDATE_ENDPOINT") return base;
      return std::nullopt;
    };
    inst.executable_path = [this]() -> std::expected<std::filesystem::path, std::string> { return dir_ / "tessivar"; };
    // Counts the call and reports success instead of starting a process.
    inst.spawn_relauncher = [this](std::uint32_t, const auto&, const auto&) -> std::expected<void, std::string> {
      ++relaunches_;
      return {};
    };
  }
  ~UpdateEndpoints() override {
    hold_downloads(false);  // a test that failed early must not leave the service waiting
    security::sig::reset_trust_keys_for_testing();
    std::filesystem::remove_all(dir_);
  }

  // Publishes a signed version and the build it points to. An empty sha means the build's true
  // digest; a caller can pass another to get a manifest whose signature holds but whose download
  // fails its check.
  void offer(const std::string& version, const std::string& build, std::string sha = {}) {
    if (sha.empty()) sha = security::sig::sha256_hex(build);
    nlohmann::json env = {{"version", version}, {"platforms", {{"linux-x86_64", {{"file", "t.bin"}, {"sha256", sha}}}}}};
    nlohmann::json answer = {{"version", version}, {"signed_manifest", env}, {"key_id", "loopback"},
                             {"signature", signer_.sign_base64(env)}};
    // The service reads both answers under this mutex, so they change together and no request sees
    // a new version with an old build.
    std::lock_guard l(mu_);
    version_ = {200, "OK", answer.dump()};
    download_ = {200, "OK", build, "application/octet-stream"};
  }
  test_http::Answer post(std::string_view target) { return server_.post_json(target, ""); }
  // While held, a download is answered only once it is released.
  void hold_downloads(bool hold) {
    {
      // The flag changes under the mutex, since a handler between testing it and going to sleep
      // could otherwise miss the notification.
      std::lock_guard l(mu_);
      hold_downloads_ = hold;
    }
    released_.notify_all();
  }
  bool asked_for(std::string_view target) { return std::ranges::count(service_.targets(), target) > 0; }

  // Guards the two answers and the hold flag. These members are declared before the service
  // because its handler uses them: they exist before it starts and are destroyed after it.
  std::mutex mu_;
  std::condition_variable released_;
  bool hold_downloads_ = false;
  FakeAnswer version_{404, "Not Found", ""};
  FakeAnswer download_{404, "Not Found", ""};
  test_sig::Signer signer_;
  test_http::FakeService service_;
  test_http::TestServer server_;
  std::filesystem::path dir_;
  // Atomic because the installer's callback may run on another thread than the test that reads the
  // count.
  std::atomic<int> relaunches_{0};
};

TEST_F(UpdateEndpoints, StatusAndCheck) {
  auto a = server_.get("/api/v1/update/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.body, R"({"available":false,"current_version":"0.11.1","latest_version":null,"release_notes_url":null,)"
                    R"("download_url":null,"size":null,"sha256":null,"platform":"linux-x86_64","last_checked":null,"error":null})");
  {
    std::lock_guard l(mu_);
    version_ = {500, "Internal Server Error", ""};
  }
  a = post("/api/v1/update/check");
  EXPECT_EQ(a.status, 200);
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["error"], "server returned 500");
  // The failed check is kept: the status repeats its answer exactly, error included.
  EXPECT_EQ(server_.get("/api/v1/update/status").body, a.body);

  offer("0.12.0", "new build");
  a = post("/api/v1/update/check");
  j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["latest_version"], "0.12.0");
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["key_id"], "loopback");
  // The check sits behind the origin guard.
  EXPECT_EQ(test_http::exchange(server_.port, "POST", "/api/v1/update/check", {{"Origin", "http://evil.example"}}).status, 403);
}

TEST_F(UpdateEndpoints, ApplyWithoutAnUpdateIsRefused) {
  auto a = post("/api/v1/update/apply");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "no update available");
}

TEST_F(UpdateEndpoints, AFailedApplyReportsOnceAndTheServerGoesOn) {
  // The digest has the right length but is not that of the build, and the signature covers it. The
  // check therefore offers the update, and the failure shows only once the file has been
  // downloaded.
  offer("0.12.0", "new build", std::string(64, '0'));
  ASSERT_EQ(nlohmann::json::parse(post("/api/v1/update/check").body)["available"], true);
  auto a = post("/api/v1/update/apply");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(a.header("cache-control"), "no-cache");
  EXPECT_EQ(a.header("x-accel-buffering"), "no");
  // The status line has gone out before the result is known, so a failure is reported as the last
  // line of a 200 answer.
  EXPECT_TRUE(a.body.ends_with(R"({"phase":"verifying"})" "\n"
                               R"({"phase":"error","message":"sha256 verify failed for )" +
                               (dir_ / "tessivar.new").string() + "\"}\n"))
      << a.body;
  EXPECT_EQ(relaunches_, 0);
  EXPECT_FALSE(server_.state.update_status->applying) << "the answer ends once another apply may start";
  EXPECT_TRUE(server_.exit_codes->get().empty());
  EXPECT_EQ(server_.get("/api/v1/server/info").status, 200);
  // The status still offers the update, and the apply can be asked for again.
  offer("0.12.0", "new build");
  EXPECT_EQ(post("/api/v1/update/check").status, 200);
  a = post("/api/v1/update/apply");
  EXPECT_TRUE(a.body.ends_with(R"({"phase":"complete"})" "\n")) << a.body;
}

TEST_F(UpdateEndpoints, ASuccessfulApplyStopsInOrderAndEndsTheProcess) {
  const std::string build(200000, 'b');
  offer("0.12.0", build);
  post("/api/v1/update/check");
  // The first apply's download is held until a second apply has been refused.
  hold_downloads(true);
  test_http::Connection first(server_.port);
  // The answer stays open while its download is held, so the read limit is as long as the wait
  // above.
  first.set_timeout(120s);
  // Nothing reads the first answer before the process begins to stop: what had arrived by then
  // is all the server sent before it.
  std::string arrived_at_stop;
  // Runs when the store is shut down. A fill with no waiting collects only bytes that have already
  // arrived, so nothing sent later can slip in.
  server_.store->on_shutdown([&] {
    while (first.fill(0ms)) {
    }
    arrived_at_stop = first.buffered();
  });
  // Removes the callback on every way out, including a failed ASSERT. It is declared after the
  // locals the callback refers to, so it is destroyed before them.
  struct ForgetStop {
    state::MemoryStateStore& store;
    ~ForgetStop() { store.on_shutdown(nullptr); }
  } forget_stop{*server_.store};
  first.send(test_http::request("POST", "/api/v1/update/apply", server_.port,
                                {{"Origin", server_.origin()}, {"Content-Type", "application/json"}}));
  // Once the download has been asked for, the first apply is certainly under way. Without this
  // wait the second request could get in first and be the one accepted.
  ASSERT_TRUE(wait_until([&] { return asked_for("/downloads/t.bin"); }));
  auto second = post("/api/v1/update/apply");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "an update is already being applied");
  hold_downloads(false);

  // The body ends before the stop begins (the database is closed, then the process ends).
  ASSERT_TRUE(wait_until([&] { return !server_.exit_codes->get().empty(); }));
  EXPECT_EQ(server_.exit_codes->get(), std::vector<int>{0});
  EXPECT_EQ(server_.store->shutdown_count(), 1);
  // After the last JSON line come the end of its chunk and the zero-length chunk that closes a
  // chunked body, which shows that the whole answer arrived before the stop.
  EXPECT_TRUE(arrived_at_stop.ends_with(R"({"phase":"complete"})" "\n\r\n0\r\n\r\n")) << arrived_at_stop;
  const auto a = first.read_answer();
  EXPECT_EQ(a.status, 200);
  // Only the first and the last progress lines are fixed, at 0 and 200000 bytes; how many come
  // between depends on how the download is read.
  EXPECT_TRUE(a.body.starts_with(R"({"phase":"downloading","bytes":0,"total":200000})" "\n")) << a.body;
  EXPECT_TRUE(a.body.ends_with(R"({"phase":"downloading","bytes":200000,"total":200000})" "\n"
                               R"({"phase":"verifying"})" "\n" R"({"phase":"staging"})" "\n"
                               R"({"phase":"complete"})" "\n"))
      << a.body;
  EXPECT_EQ(relaunches_, 1);
  EXPECT_EQ(std::ranges::count(service_.targets(), "/downloads/t.bin"), 1) << "the refused apply downloads nothing";
}

}  // namespace
}  // namespace tessivar::api
