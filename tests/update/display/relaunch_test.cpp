// The whole self-update with the real program: a copy of the executable in a temporary folder
// checks a fake update service, applies the offered build (the same program with bytes appended,
// so its digest differs), stops in order, and the relauncher starts the new file with --show. The
// program is taken without its debug sections: the same code, copied, served, downloaded and
// hashed in a fraction of the time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "src/security/sig.h"
#include "support/fake_service.h"
#include "support/http_client.h"
#include "support/test_signer.h"
// Last: Xlib defines macros (Bool, Cursor) that other headers use as names.
#include "app/display/xvfb.h"

extern char** environ;

namespace tessivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bound of each step: far above what a loaded two-core machine needs.
constexpr auto kPatience = 120s;

// Polls `done` every 100 ms until it holds or `bound` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The process whose executable is `exe` (the relaunched program is no child of this test).
std::optional<pid_t> find_process(const fs::path& exe) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto target = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && target == exe) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

std::optional<test_http::Answer> try_exchange(std::string_view method, std::string_view target,
                                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  try {
    return test_http::exchange(9500, method, target, std::move(headers));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The desktop run always binds 127.0.0.1:9500: wait (bounded) for other programs to leave it.
bool port_9500_free() {
  return wait_until([] { return !try_exchange("GET", "/api/v1/server/info"); });
}

TEST(SelfUpdate, AppliesStopsAndRelaunchesTheNewBuild) {
  if (!port_9500_free()) GTEST_SKIP() << "another program holds 127.0.0.1:9500";
  testing::Xvfb xvfb(800, 600);
  testing::Painter painter(xvfb.display());
  painter.set_monitors({{"ONLY", 0, 0, 800, 600}});

  const fs::path dir = fs::temp_directory_path() / ("tessivar-relaunch-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The copies of the program go when the test ends, failed or not.
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_dir{dir};
  fs::create_directories(dir / "bin");
  const fs::path exe = dir / "bin" / "tessivar";
  fs::copy_file(TESSIVAR_STRIPPED_EXE, exe);
  std::ofstream(dir / "bin" / "tessivar.old") << "left by an earlier update";
  // The offered build and its digest are ready before the program starts: the service only hands
  // them out.
  const std::string new_build = slurp(TESSIVAR_STRIPPED_EXE) + std::string("\0new build", 10);
  const std::string new_sha = security::sig::sha256_hex(new_build);

  test_sig::Signer signer;
  nlohmann::json envelope = {{"version", "0.12.0"},
                             {"platforms", {{"linux-x86_64", {{"file", "tessivar-0.12.0"}, {"sha256", new_sha}}}}}};
  const std::string answer = nlohmann::json{{"version", "0.12.0"}, {"signed_manifest", envelope}, {"key_id", "loopback"},
                                            {"signature", signer.sign_base64(envelope)}}
                                 .dump();
  test_http::FakeService service([&](const std::string&, const std::string& target) {
    if (target == "/downloads/tessivar-0.12.0") return test_http::FakeAnswer{200, "OK", new_build, "application/octet-stream"};
    if (target.starts_with("/api/version")) return test_http::FakeAnswer{200, "OK", answer};
    return test_http::FakeAnswer{404, "Not Found", ""};
  });

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("DISPLAY=" + xvfb.display());
  env_text.push_back("TESSIVAR_DATA_DIR=" + (dir / "data").string());
  env_text.push_back("TESSIVAR_UPDATE_ENDPOINT=" + service.base());
  env_text.push_back("TESSIVAR_TEST_PUBLIC_KEY=loopback:" + signer.public_hex());
  env_text.push_back("NO_COLOR=1");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Whatever fails below, neither program outlives the test holding the port the next test needs:
  // each is stopped as Ctrl+C would, then killed. The relaunched one is no child of this test.
  struct StopRelaunched {
    fs::path exe;
    ~StopRelaunched() {
      auto relaunched = find_process(exe);
      if (!relaunched) return;
      ::kill(*relaunched, SIGTERM);
      wait_until([&] { return !find_process(exe); }, 10s);
      if (auto left = find_process(exe)) ::kill(*left, SIGKILL);
    }
  } stop_relaunched{exe};
  struct StopStarted {
    pid_t pid = -1;
    ~StopStarted() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      if (!wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } stop_started;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_file = (dir / "stdout.txt").string();
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out_file.c_str(), O_WRONLY | O_APPEND, 0600);
  const std::string exe_text = exe.string();
  char dev[] = "--dev-mode";
  char* argv[] = {const_cast<char*>(exe_text.c_str()), dev, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe_text.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  stop_started.pid = pid;

  // The start-up check finds the signed update.
  const bool available = wait_until([&] {
    auto status = try_exchange("GET", "/api/v1/update/status");
    return status && status->body.find("\"available\":true") != std::string::npos;
  });
  if (!available && slurp(out_file).find("failed to bind to 127.0.0.1:9500") != std::string::npos) {
    waitpid(pid, nullptr, 0);
    stop_started.pid = -1;
    GTEST_SKIP() << "another program took 127.0.0.1:9500 first";
  }
  ASSERT_TRUE(available) << slurp(out_file);
  EXPECT_FALSE(fs::exists(dir / "bin" / "tessivar.old")) << "the leftover backup is removed at start";

  // The answer streams while the program downloads and checks the build: every step may be slow
  // on a loaded machine, and the client waits for each as long as kPatience.
  test_http::Connection apply(9500);
  apply.set_timeout(kPatience);
  apply.send(test_http::request("POST", "/api/v1/update/apply", 9500, {{"Origin", "http://127.0.0.1:9500"}}));
  EXPECT_EQ(apply.read_answer(false, true).status, 200);
  std::string body;
  while (auto chunk = apply.next_chunk()) {
    if (chunk->empty()) break;
    body += *chunk;
  }
  const std::string size = std::to_string(new_build.size());
  EXPECT_TRUE(body.starts_with("{\"phase\":\"downloading\",\"bytes\":0,\"total\":" + size + "}\n")) << body;
  EXPECT_TRUE(body.ends_with("{\"phase\":\"downloading\",\"bytes\":" + size + ",\"total\":" + size +
                             "}\n{\"phase\":\"verifying\"}\n{\"phase\":\"staging\"}\n{\"phase\":\"complete\"}\n"))
      << body << slurp(out_file);

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  stop_started.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string first_log = slurp(out_file);
  EXPECT_NE(first_log.find("update applied — exiting to let relauncher swap in new binary"), std::string::npos) << first_log;

  // The new build answers from the same path, and the swap leaves no staged or backup file.
  std::optional<test_http::Answer> info;
  wait_until([&] {
    info = try_exchange("GET", "/api/v1/server/info");
    return info && info->body.find(new_sha) != std::string::npos;
  });
  ASSERT_TRUE(info) << "the relaunched program never answered; running: " << find_process(exe).has_value();
  EXPECT_NE(info->body.find(new_sha), std::string::npos) << info->body;
  EXPECT_NE(info->body.find("\"executablePath\":\"" + exe.string() + "\""), std::string::npos) << info->body;
  EXPECT_EQ(security::sig::sha256_hex(slurp(exe)), new_sha);
  EXPECT_FALSE(fs::exists(dir / "bin" / "tessivar.new"));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / "bin" / "tessivar.old"); }));

  // The relaunched program is stopped as Ctrl+C would.
  if (auto relaunched = find_process(exe)) ::kill(*relaunched, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !find_process(exe); })) << "the relaunched program outlived SIGTERM";
}

}  // namespace
}  // namespace tessivar
