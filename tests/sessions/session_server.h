/*
 * Starts the real router and HTTP server on a loopback port inside the test process and talks to
 * it over HTTP. The constructor opens the database, builds the application state on it and then
 * starts the server; the destructor takes these down in reverse, once background work has ended.
 * Tests share the public db and state with the running server, so they can plant documents or read
 * results behind the routes. The small helpers at the end build the image data that requests
 * carry.
 */
#pragma once
// An in-process server over a real state database in its own temporary folder, for the session
// and screenshot routes.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "src/api/router.h"
#include "src/app/database_store.h"
#include "src/app/state_db.h"
#include "src/server/app_state.h"
#include "src/server/server.h"
#include "src/state/store.h"
#include "support/http_client.h"

namespace session_test {

struct Options {
  std::shared_ptr<ymradb::util::Clock> clock = ymradb::util::system_clock();
  tessivar::server::SaveDialog save_dialog;
  tessivar::server::DispatchTiming dispatch_timing;
  std::shared_ptr<ymradb::engine::FileIo> io;  // the database's file I/O (default: the real one)
  bool watch_bodies = true;  // false: a submit's body is looked at only once it is read whole
  std::filesystem::path dir;  // the data folder of an earlier server (default: a fresh one)
  bool keep_dir = false;      // left in place at the end, for a server after this one
};

// The process id keeps parallel test programs apart and the counter keeps calls within one program
// apart. Leftovers of an earlier process with the same id are removed first.
inline std::filesystem::path fresh_dir(std::string_view tag) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("tessivar-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

struct SessionServer {
  explicit SessionServer(Options o = {})
      : dir(o.dir.empty() ? fresh_dir("sessions") : o.dir), keep_dir(o.keep_dir), runtime(2) {
    // A failure to open makes value() throw, so the test ends here and not on a half-built server.
    db = tessivar::store::open_state_db(dir / "tessivar.ymradb", ymradb::engine::EngineOptions{o.io, nullptr}).value();
    tessivar::server::AppStateOptions so;
    so.db = std::make_shared<tessivar::app::DatabaseStateStore>(db);
    so.clock = o.clock;
    so.save_dialog = std::move(o.save_dialog);
    so.dispatch_timing = o.dispatch_timing;
    state = tessivar::server::make_app_state(std::move(so)).value();
    tessivar::server::ServerOptions opts;
    // Port 0 lets the system pick a free one, which is read back after the start.
    opts.listen = "127.0.0.1:0";
    auto router = tessivar::api::build_router(state, runtime);
    if (!o.watch_bodies) router.watch_body("POST", "/api/v1/sessions", {});
    server = tessivar::server::start(runtime, state, std::move(router), opts).value();
    port = server->address().port;
  }

  // Background jobs use the database, so they finish before anything closes. Requests served until
  // the server stops may start more of them, hence the second wait. Only then is the database shut
  // down, and its folder goes last.
  ~SessionServer() {
    state.background->wait_idle();
    state.shutdown_requested->notify();
    server->wait();
    state.background->wait_idle();
    tessivar::store::shutdown_state_db(db);
    if (!keep_dir) std::filesystem::remove_all(dir);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Sends no Origin header, unlike the two helpers below.
  test_http::Answer get(std::string_view target) { return test_http::exchange(port, "GET", target, {}); }
  test_http::Answer post_json(std::string_view target, std::string_view body) {
    return test_http::exchange(port, "POST", target, {{"Origin", origin()}, {"Content-Type", "application/json"}},
                               body);
  }
  test_http::Answer send(std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {}) {
    headers.emplace_back("Origin", origin());
    return test_http::exchange(port, method, target, std::move(headers), body);
  }

  // Members are destroyed from the bottom up, so the server goes before the state and the runtime
  // it was started with.
  std::filesystem::path dir;
  bool keep_dir = false;
  tessivar::store::Db db;
  tessivar::server::Runtime runtime;
  tessivar::server::AppState state;
  std::shared_ptr<tessivar::server::HttpServer> server;
  std::uint16_t port = 0;
};

// Standard base64 with padding.
inline std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: "shot" has 4, (4 + 2) / 3 is 2, so 8
  // characters. The encoder also writes a closing zero, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

inline std::string data_url(std::string_view bytes) { return "data:image/png;base64," + base64(bytes); }

inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace session_test
