// The program stopped under load by each of its ways out: a console interrupt, the shutdown
// request, the tray's Quit and the replacement by another build, while four clients submit
// sessions. Every session answered 200 is in the file afterwards, and the next open finds a clean
// close (no out-of-date record of releasable chunks, no missing hot tail). TESSIVAR_STOP_ROUNDS
// sets the rounds of each way (the long form runs ten, see bench/stop_rounds.sh).
#include <csignal>
#include <future>
#include <cstdlib>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "src/app/state_db.h"
#include "src/state/store.h"
#include "ymradb/util/log.h"
// Last: Xlib defines names such as Status as macros.
#include "tests/shell/display/desktop_fixture.h"
#include "tests/shell/display/tray_host.h"

namespace tessivar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Program = testing::ShellProgram;

enum class Way { Interrupt, Request, Quit, Replacement };
const char* name_of(Way way) {
  switch (way) {
    case Way::Interrupt: return "ConsoleInterrupt";
    case Way::Request: return "ShutdownRequest";
    case Way::Quit: return "TrayQuit";
    case Way::Replacement: return "Replacement";
  }
  return "";
}
void PrintTo(Way way, std::ostream* os) { *os << name_of(way); }

int rounds() {
  const char* v = std::getenv("TESSIVAR_STOP_ROUNDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 1;
}

// The build under test: this one, or another named by TESSIVAR_STOP_EXE (an older build, to see
// it beside this one in the same run).
std::string executable() {
  const char* v = std::getenv("TESSIVAR_STOP_EXE");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(TESSIVAR_EXE);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

// A submit whose screenshot no other holds: its chunks are new, and the close has releasable
// chunks to record.
std::string submit_body(std::mt19937_64& random) {
  std::string shot(96 * 1024, '\0');
  for (auto& c : shot) c = static_cast<char>(random());
  return R"({"screenshot":"data:image/png;base64,)" + base64(shot) +
         R"(","comments":[],"bubbles":[{"text":"b","target_x":1,"target_y":2}],"texts":[]})";
}

std::string token(Program& p) {
  auto a = p.post("/api/v1/_session/issue", R"({"subject":"test"})", {{"X-Tessivar-Launch-Secret", p.launch_secret()}});
  auto t = a.body.substr(a.body.find("\"token\":\"") + 9);
  return t.substr(0, t.find('"'));
}

// The replacement the program started: the newer build with the argument that makes it wait.
pid_t replacement_of(const fs::path& exe) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != exe || ec) continue;
    std::ifstream in(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(in)), {});
    if (args.find("--tessivar-replace-after-pid") != std::string::npos) return std::stoi(entry.path().filename());
  }
  return -1;
}

bool answers(Program& p) {
  try {
    return p.get("/api/v1/server/info").status == 200;
  } catch (...) {
    return false;
  }
}

struct Tally {
  int answered_200 = 0;
  int lost = 0;
  int unclean_opens = 0;
};

class StopRounds : public Desktop, public ::testing::WithParamInterface<Way> {
 protected:
  // One round: the program under load, stopped the way under test; what the file then holds.
  void round(Tally& tally) {
    const Way way = GetParam();
    std::optional<testing::TrayHost> host;
    if (way == Way::Quit) host.emplace();
    Program p({}, true, executable());
    ASSERT_TRUE(p.wait_ready()) << p.output();
    std::optional<testing::TrayHost::Item> item;
    if (host) {
      item = host->wait_for_item(60s);
      ASSERT_TRUE(item) << p.output();
    }
    const std::string bearer = "Bearer " + token(p);

    std::mutex mutex;
    std::vector<std::string> acknowledged;
    std::atomic<bool> done{false};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&, t] {
        std::mt19937_64 random(std::random_device{}() + t);
        while (!done) {
          try {
            auto a = p.post("/api/v1/sessions", submit_body(random));
            if (a.status != 200) continue;
            std::lock_guard lock(mutex);
            acknowledged.push_back(nlohmann::json::parse(a.body)["session_id"].get<std::string>());
          } catch (...) {
            std::this_thread::sleep_for(5ms);  // refused: the program is on its way out
          }
        }
      });
    }
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mutex);
        if (acknowledged.size() >= 12) break;
      }
      std::this_thread::sleep_for(25ms);
    }

    fs::path next;
    pid_t replacement = -1;
    std::future<int> handed_over;
    switch (way) {
      case Way::Interrupt: p.signal(SIGINT); break;
      case Way::Request: EXPECT_EQ(p.post("/api/v1/shutdown", {}, {{"Authorization", bearer}}).status, 200); break;
      case Way::Quit: EXPECT_EQ(testing::TrayHost::click(*item, "Quit"), ""); break;
      case Way::Replacement: {
        next = p.dir() / "tessivar-next";
        fs::copy_file(executable(), next);
        std::ofstream(next, std::ios::app) << '\n';
        fs::permissions(next, fs::perms::owner_exec, fs::perm_options::add);
        handed_over = std::async(std::launch::async, [&p, next] { return p.start_again(next.string()).first; });
        // The newer build waits for this one to let go of the file; it is held still meanwhile, so
        // that the file is looked at as this one's stop left it.
        ASSERT_TRUE(p.wait_for("replacing current process with")) << p.output();
        for (int i = 0; i < 200 && replacement < 0; ++i) {
          replacement = replacement_of(next);
          if (replacement < 0) std::this_thread::sleep_for(5ms);
        }
        ASSERT_GT(replacement, 0);
        ::kill(replacement, SIGSTOP);
        break;
      }
    }
    EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
    done = true;
    for (auto& t : submitters) t.join();
    const auto database = p.dir() / "data" / "tessivar.ymradb";
    const auto left = p.dir() / "as-left.ymradb";
    fs::copy_file(database, left);
    if (way == Way::Replacement) {
      // The newer build goes on from the file, serves, and is stopped in its turn.
      EXPECT_EQ(handed_over.get(), 0);
      ::kill(replacement, SIGCONT);
      for (int i = 0; i < 600 && !answers(p); ++i) std::this_thread::sleep_for(100ms);
      const std::string next_bearer = "Bearer " + token(p);
      EXPECT_EQ(p.post("/api/v1/shutdown", {}, {{"Authorization", next_bearer}}).status, 200);
      for (int i = 0; i < 300 && ::kill(replacement, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    }

    ymradb::log::Capture logs;
    auto opened = store::open_state_db_with_retries(left, [](auto pause) { std::this_thread::sleep_for(pause); });
    ASSERT_TRUE(opened) << opened.error();
    const bool unclean = logs.contains("are out of date") || logs.contains("missing hot tail");
    EXPECT_FALSE(unclean) << p.output();
    int lost = 0;
    for (const auto& id : acknowledged)
      if (!store::read_json(opened->db, "/sessions/" + id + "/session.json")) {
        ++lost;
        ADD_FAILURE() << id << " was answered 200 and is missing";
      }
    store::shutdown_state_db(opened->db);
    tally.answered_200 += static_cast<int>(acknowledged.size());
    tally.lost += lost;
    tally.unclean_opens += unclean ? 1 : 0;
  }
};

TEST_P(StopRounds, EverySessionAnswered200IsThereAndTheNextOpenFindsACleanClose) {
  Tally tally;
  const int n = rounds();
  for (int i = 0; i < n; ++i) {
    round(tally);
    if (HasFatalFailure()) break;
  }
  std::printf("stop rounds (%s): %d rounds, %d sessions answered 200, %d lost, %d unclean opens\n",
              ::testing::UnitTest::GetInstance()->current_test_info()->name(), n, tally.answered_200, tally.lost,
              tally.unclean_opens);
}

INSTANTIATE_TEST_SUITE_P(Ways, StopRounds, ::testing::Values(Way::Interrupt, Way::Request, Way::Quit, Way::Replacement),
                         [](const ::testing::TestParamInfo<Way>& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace tessivar
