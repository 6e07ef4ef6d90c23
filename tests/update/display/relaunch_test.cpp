// The whole self-update with the real program: a copy of the executable in a temporary folder
// checks a fake update service, applies the offered build (the same program with bytes appended,
// so its digest differs), stops in order, and the relauncher starts the new file with --show.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  for (int i = 0; i < 600; ++i) {
    if (!try_exchange("GET", "/api/v1/server/info")) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST(SelfUpdate, AppliesStopsAndRelaunchesTheNewBuild) {
  if (!port_9500_free()) GTEST_SKIP() << "another program holds 127.0.0.1:9500";
  testing::Xvfb xvfb(800, 600);
  testing::Painter painter(xvfb.display());
  painter.set_monitors({{"ONLY", 0, 0, 800, 600}});

  const fs::path dir = fs::temp_directory_path() / ("tessivar-relaunch-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A copy of the program is hundreds of megabytes: it goes when the test ends, failed or not.
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_dir{dir};
  fs::create_directories(dir / "bin");
  const fs::path exe = dir / "bin" / "tessivar";
  fs::copy_file(TESSIVAR_EXE, exe);
  std::ofstream(dir / "bin" / "tessivar.old") << "left by an earlier update";
  const std::string new_build = slurp(TESSIVAR_EXE) + std::string("\0new build", 10);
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

  // The start-up check finds the signed update.
  bool available = false;
  for (int i = 0; i < 300 && !available; ++i) {
    std::this_thread::sleep_for(100ms);
    auto status = try_exchange("GET", "/api/v1/update/status");
    available = status && status->body.find("\"available\":true") != std::string::npos;
  }
  if (!available && slurp(out_file).find("failed to bind to 127.0.0.1:9500") != std::string::npos) {
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
    GTEST_SKIP() << "another program took 127.0.0.1:9500 first";
  }
  ASSERT_TRUE(available) << slurp(out_file);
  EXPECT_FALSE(fs::exists(dir / "bin" / "tessivar.old")) << "the leftover backup is removed at start";

  auto apply = try_exchange("POST", "/api/v1/update/apply", {{"Origin", "http://127.0.0.1:9500"}});
  ASSERT_TRUE(apply);
  EXPECT_EQ(apply->status, 200);
  EXPECT_TRUE(apply->body.ends_with("{\"phase\":\"staging\"}\n{\"phase\":\"complete\"}\n")) << apply->body;

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string first_log = slurp(out_file);
  EXPECT_NE(first_log.find("update applied — exiting to let relauncher swap in new binary"), std::string::npos) << first_log;

  // Whatever fails below, the relaunched program (no child of this test) must not outlive it
  // holding the port the next test needs: stopped as Ctrl+C would, then killed.
  struct StopRelaunched {
    fs::path exe;
    ~StopRelaunched() {
      auto relaunched = find_process(exe);
      if (!relaunched) return;
      ::kill(*relaunched, SIGTERM);
      for (int i = 0; i < 200 && find_process(exe); ++i) std::this_thread::sleep_for(50ms);
      if (auto left = find_process(exe)) ::kill(*left, SIGKILL);
    }
  } stop_relaunched{exe};

  // The new build answers from the same path, and the swap leaves no staged or backup file.
  std::optional<test_http::Answer> info;
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(100ms);
    info = try_exchange("GET", "/api/v1/server/info");
    if (info && info->body.find(new_sha) != std::string::npos) break;
  }
  ASSERT_TRUE(info) << "the relaunched program never answered; running: " << find_process(exe).has_value();
  EXPECT_NE(info->body.find(new_sha), std::string::npos) << info->body;
  EXPECT_NE(info->body.find("\"executablePath\":\"" + exe.string() + "\""), std::string::npos) << info->body;
  EXPECT_EQ(security::sig::sha256_hex(slurp(exe)), new_sha);
  EXPECT_FALSE(fs::exists(dir / "bin" / "tessivar.new"));
  for (int i = 0; i < 60 && fs::exists(dir / "bin" / "tessivar.old"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir / "bin" / "tessivar.old"));

  // The relaunched program is stopped as Ctrl+C would.
  if (auto relaunched = find_process(exe)) {
    ::kill(*relaunched, SIGTERM);
    for (int i = 0; i < 100 && find_process(exe); ++i) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(find_process(exe));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessivar
