// Runs the HTTP server alone (documents in memory) for the wrk comparison of server_bench.sh.
// Usage: server_bench_host PORT [THREADS]; ends on SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "src/launch.h"
#include "ymradb/util/log.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  ymradb::log::install_from_env();
  tessivar::server::LaunchOptions o;
  o.data_dir = std::filesystem::temp_directory_path();
  o.listen = std::string("127.0.0.1:") + argv[1];
  o.threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  o.executable_sha256 = std::string(64, '0');
  auto launched = tessivar::server::launch(std::move(o));
  if (!launched) {
    std::fprintf(stderr, "Error: %s\n", launched.error().c_str());
    return 1;
  }
  launched->server->wait();
  return 0;
}
