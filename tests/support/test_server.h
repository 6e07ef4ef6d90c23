#pragma once
// An in-process server on its own ephemeral port, with an in-memory state store and a recorded
// (not executed) process exit.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>

#include "src/api/router.h"
#include "src/app/database_store.h"
#include "src/app/state_db.h"
#include "src/security/launch_secret.h"
#include "src/server/app_state.h"
#include "src/server/server.h"
#include "support/http_client.h"

namespace test_http {

struct TestServerOptions {
  bool dev_mode = false;
  bool allow_unsigned = false;
  std::optional<std::string> sha = std::string(64, 'a');
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds header_timeout{30'000};
  std::size_t max_connections = 512;
  std::chrono::milliseconds body_timeout{30'000};
  std::uint64_t body_memory_limit = 268'435'456;
  std::shared_ptr<ymradb::util::Clock> clock = ymradb::util::system_clock();
  std::function<std::expected<std::size_t, std::string>()> count_monitors;
  // A state database in a folder of its own (removed at the end) in place of the in-memory store.
  bool on_disk = false;
};

struct TestServer {
  using Options = TestServerOptions;

  TestServer() : TestServer(Options{}) {}
  explicit TestServer(Options o) : runtime(2) {
    store = std::make_shared<tessivar::state::MemoryStateStore>();
    tessivar::server::AppStateOptions so;
    so.db = store;
    if (o.on_disk) {
      std::string tpl = (std::filesystem::temp_directory_path() / "tvr-server-XXXXXX").string();
      dir = ::mkdtemp(tpl.data());
      so.db = std::make_shared<tessivar::app::DatabaseStateStore>(
          tessivar::store::open_state_db(dir / "tessivar.ymradb").value());
    }
    so.dev_mode = o.dev_mode;
    so.allow_unsigned_plugins = o.allow_unsigned;
    so.executable_sha256 = o.sha;
    so.clock = o.clock;
    so.count_monitors = o.count_monitors;
    auto codes = exit_codes;
    so.exit_process = [codes](int code) { codes->add(code); };
    state = tessivar::server::make_app_state(std::move(so)).value();
    tessivar::server::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.keep_alive = o.keep_alive;
    opts.header_timeout = o.header_timeout;
    opts.max_connections = o.max_connections;
    opts.body_timeout = o.body_timeout;
    opts.body_memory_limit = o.body_memory_limit;
    auto started = tessivar::server::start(runtime, state, tessivar::api::build_router(state, runtime), opts);
    server = started.value();
    port = server->address().port;
  }

  ~TestServer() {
    state.shutdown_requested->notify();
    server->wait();
    if (!dir.empty()) {
      state.db->shutdown();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  Answer get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return exchange(port, "GET", target, std::move(headers));
  }
  // A request from the pages: their Origin, JSON body.
  Answer post_json(std::string_view target, std::string_view body,
                   std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view method = "POST") {
    headers.emplace_back("Origin", origin());
    headers.emplace_back("Content-Type", "application/json");
    return exchange(port, method, target, std::move(headers), body);
  }

  // A token of the pages, minted once with the launch secret as the pages do.
  const std::string& page_token() {
    if (page_token_.empty()) {
      auto a = post_json("/api/v1/_session/issue", R"({"subject":"ui-page"})",
                         {{"X-Tessivar-Launch-Secret", tessivar::security::launch_secret::to_hex(*state.launch_secret)}});
      auto at = a.body.find("\"token\":\"");
      if (at != std::string::npos) page_token_ = a.body.substr(at + 9, a.body.find('"', at + 9) - at - 9);
    }
    return page_token_;
  }
  // A request from the pages with their token.
  Answer post_as_page(std::string_view target, std::string_view body, std::string_view method = "POST") {
    return post_json(target, body, {{"Authorization", "Bearer " + page_token()}}, method);
  }

  tessivar::server::Runtime runtime;
  std::shared_ptr<tessivar::state::MemoryStateStore> store;
  std::filesystem::path dir;  // with Options::on_disk
  // Exit codes the server asked for (the process is not ended in tests).
  struct ExitCodes {
    std::mutex mutex;
    std::vector<int> codes;
    void add(int c) {
      std::lock_guard l(mutex);
      codes.push_back(c);
    }
    std::vector<int> get() {
      std::lock_guard l(mutex);
      return codes;
    }
  };
  std::shared_ptr<ExitCodes> exit_codes = std::make_shared<ExitCodes>();
  tessivar::server::AppState state;
  std::shared_ptr<tessivar::server::HttpServer> server;
  std::uint16_t port = 0;

 private:
  std::string page_token_;
};

}  // namespace test_http
