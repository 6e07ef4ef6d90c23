// The program under its own load (submitters, an OCR-text setter, a deleter, searchers), killed
// with SIGKILL at a random moment and started again, round after round: every session it answered
// 200 for and did not delete is listed, readable and found by its words after every start, and the
// indexes equal a rebuild. TESSIVAR_SIGKILL_ROUNDS sets the number of rounds (the long form runs
// many more, see bench/sigkill_rounds.sh).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "src/app/state_db.h"
#include "src/state/store.h"
#include "support/http_client.h"
#include "ymradb/index/index_store.h"
// Last: Xlib defines names such as Status as macros.
#include "app/display/xvfb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using test_http::free_port;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

// A word of eight letters for a number, the numbers scattered so that no two words look alike:
// the search also answers near matches, newest first.
std::string word(char lead, std::uint64_t n) {
  constexpr std::uint64_t kSpace = 26ull * 26 * 26 * 26 * 26 * 26 * 26;
  n = (n * 2654435761ull + 12345) % kSpace;
  std::string w(1, lead);
  for (int i = 0; i < 7; ++i, n /= 26) w += static_cast<char>('a' + n % 26);
  return w;
}

// The real program, headless, on its own port and data directory.
class Program {
 public:
  Program(fs::path dir, std::string display) : dir_(std::move(dir)), display_(std::move(display)) {}
  ~Program() { kill(); }

  void start() {
    port_ = free_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      std::FILE* log = std::fopen((dir_ / "program.log").c_str(), "a");
      if (log) {
        ::dup2(::fileno(log), 1);
        ::dup2(::fileno(log), 2);
      }
      ::setenv("DISPLAY", display_.c_str(), 1);
      ::setenv("TESSIVAR_DATA_DIR", (dir_ / "data").c_str(), 1);
      ::setenv("HOME", dir_.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
      ::setenv("TESSIVAR_TEST_PORT", std::to_string(port_).c_str(), 1);
      ::setenv("TESSIVAR_TEST_NO_WINDOWS", "1", 1);
      ::setenv("NO_COLOR", "1", 1);
      ::execl(TESSIVAR_EXE, TESSIVAR_EXE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // Whether it answers within the bound; then a token for the routes that want one.
  bool ready() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      try {
        if (test_http::exchange(port_, "GET", "/api/v1/server/info", {}).status == 200) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream in(dir_ / "data" / "launch-secret");
    std::string secret;
    in >> secret;
    auto a = request("POST", "/api/v1/_session/issue", "{}", {{"X-Tessivar-Launch-Secret", secret}});
    if (!a || a->status != 200) return false;
    token_ = json::parse(a->body).value("token", "");
    return true;
  }

  // None when the program is gone (or going) before it answers.
  std::optional<test_http::Answer> request(std::string_view method, std::string_view target, std::string_view body = {},
                                           std::vector<std::pair<std::string, std::string>> headers = {}) const {
    headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port_));
    if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    try {
      return test_http::exchange(port_, method, target, std::move(headers), body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void kill(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    token_.clear();
  }

  fs::path database() const { return dir_ / "data" / "tessivar.ymradb"; }

 private:
  fs::path dir_;
  std::string display_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

struct Session {
  std::string word;        // of its bubble
  std::string screenshot;  // its image's bytes
  std::optional<std::string> ocr;          // OCR text answered 200
  std::optional<std::string> ocr_pending;  // OCR text sent, no answer yet
  bool deleted = false;
  bool delete_pending = false;
  bool delete_cut = false;  // its deletion was under way at a kill
};

// What the load was answered, shared by its threads.
struct Ledger {
  std::mutex mu;
  std::map<std::string, Session> sessions;
  std::uint64_t submitted = 0, ocr_set = 0, deleted = 0, deletes_cut = 0, searches = 0;

  std::optional<std::string> pick(std::mt19937_64& rng, int parity) {
    std::lock_guard lock(mu);
    if (sessions.size() < 4) return std::nullopt;
    for (int tries = 0; tries < 8; ++tries) {
      auto it = std::next(sessions.begin(), static_cast<long>(rng() % sessions.size()));
      if (it->second.deleted || it->second.delete_pending || it->second.delete_cut) continue;
      if (parity >= 0 && static_cast<int>(std::hash<std::string>{}(it->first) % 2) != parity) continue;
      return it->first;
    }
    return std::nullopt;
  }
};

struct Figures {
  std::uint64_t rounds = 0, lost = 0;
};

class SigkillRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessivar-sigkill-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override {
    program_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  void load(std::chrono::milliseconds run_for, std::mt19937_64& rng) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < 3; ++s)
      threads.emplace_back([&, s] {
        while (!stop) {
          std::uint64_t n;
          {
            std::lock_guard lock(ledger_.mu);
            n = next_++;
          }
          const std::string w = word('b', n);
          const std::string image = "image " + std::to_string(n) + " of submitter " + std::to_string(s);
          const json body = {{"screenshot", "data:image/png;base64," + base64(image)},
                             {"comments", json::array()},
                             {"bubbles", json::array({{{"text", "note " + w}, {"target_x", 1}, {"target_y", 2}}})},
                             {"texts", json::array()}};
          auto a = program_->request("POST", "/api/v1/sessions", body.dump());
          if (!a) break;
          if (a->status != 200) continue;
          std::lock_guard lock(ledger_.mu);
          ledger_.sessions[json::parse(a->body).at("session_id").get<std::string>()] = Session{w, image};
          ++ledger_.submitted;
        }
      });
    threads.emplace_back([&] {  // the OCR-text setter
      std::mt19937_64 own(rng());
      for (std::uint64_t n = 0; !stop; ++n) {
        auto id = ledger_.pick(own, 0);
        if (!id) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        const std::string text = word('o', own());
        {
          std::lock_guard lock(ledger_.mu);
          ledger_.sessions[*id].ocr_pending = text;
        }
        auto a = program_->request("POST", "/api/v1/sessions/" + *id + "/ocr-text", json{{"text", "seen " + text}}.dump());
        if (!a) break;
        std::lock_guard lock(ledger_.mu);
        auto& s = ledger_.sessions[*id];
        s.ocr_pending.reset();
        if (a->status == 200) {
          s.ocr = text;
          ++ledger_.ocr_set;
        }
      }
    });
    threads.emplace_back([&] {  // the deleter
      std::mt19937_64 own(rng());
      while (!stop) {
        std::this_thread::sleep_for(20ms);
        auto id = ledger_.pick(own, 1);
        if (!id) continue;
        {
          std::lock_guard lock(ledger_.mu);
          ledger_.sessions[*id].delete_pending = true;
        }
        auto a = program_->request("DELETE", "/api/v1/sessions/" + *id);
        if (!a) break;
        std::lock_guard lock(ledger_.mu);
        auto& s = ledger_.sessions[*id];
        s.delete_pending = false;
        if (a->status == 204) {
          s.deleted = true;
          ++ledger_.deleted;
        }
      }
    });
    for (int q = 0; q < 2; ++q)
      threads.emplace_back([&] {
        std::mt19937_64 own(rng());
        while (!stop) {
          auto id = ledger_.pick(own, -1);
          if (!id) {
            std::this_thread::sleep_for(5ms);
            continue;
          }
          std::string w;
          {
            std::lock_guard lock(ledger_.mu);
            w = ledger_.sessions[*id].word;
          }
          auto a = program_->request("GET", "/api/v1/sessions/search?q=" + w + "&limit=10");
          if (!a) break;
          if (a->status == 200) {
            std::lock_guard lock(ledger_.mu);
            ++ledger_.searches;
          }
        }
      });
    std::this_thread::sleep_for(run_for);
    program_->kill();  // SIGKILL, whatever is in flight
    stop = true;
    for (auto& t : threads) t.join();
  }

  // The sessions found for a word (ids).
  std::set<std::string> found(const std::string& w) {
    std::set<std::string> out;
    auto a = program_->request("GET", "/api/v1/sessions/search?q=" + w + "&limit=1000");
    if (!a || a->status != 200) {
      ADD_FAILURE() << "search for " << w << ": " << (a ? a->body : "no answer");
      return out;
    }
    for (const auto& r : json::parse(a->body)) out.insert(r.value("id", ""));
    return out;
  }

  // After a start: what was in flight at the kill becomes what the program kept; everything
  // answered 200 must be there.
  void check(Figures& figures) {
    auto listed_answer = program_->request("GET", "/api/v1/sessions/list");
    ASSERT_TRUE(listed_answer && listed_answer->status == 200);
    std::map<std::string, json> listed;
    for (auto& r : json::parse(listed_answer->body)) listed[r.value("id", "")] = r;
    std::lock_guard lock(ledger_.mu);
    for (auto& [id, s] : ledger_.sessions) {
      // A deletion cut by the kill may have removed some of the session's files: it is neither
      // acknowledged as deleted nor whole any more.
      if (s.delete_pending) {
        s.delete_pending = false;
        s.delete_cut = true;
        ++ledger_.deletes_cut;
      }
      if (s.delete_cut) continue;
      if (s.ocr_pending) {
        auto it = listed.find(id);
        if (it != listed.end() && it->second.value("ocr_text", "") == "seen " + *s.ocr_pending) s.ocr = s.ocr_pending;
        s.ocr_pending.reset();
      }
      if (s.deleted) {
        EXPECT_FALSE(listed.contains(id)) << id << " was deleted and is listed again";
        continue;
      }
      const auto it = listed.find(id);
      bool lost = it == listed.end();
      EXPECT_FALSE(lost) << id << " is not listed";
      auto shot = program_->request("GET", "/api/v1/sessions/" + id + "/files/screenshot.png");
      EXPECT_TRUE(shot && shot->status == 200 && shot->body == s.screenshot)
          << id << " cannot be read: " << (shot ? std::to_string(shot->status) + " " + shot->body.substr(0, 80) : "");
      lost = lost || !shot || shot->body != s.screenshot;
      if (!found(s.word).contains(id)) {
        ADD_FAILURE() << id << " is not found by " << s.word;
        lost = true;
      }
      if (s.ocr && !found(*s.ocr).contains(id)) {
        ADD_FAILURE() << id << " is not found by its OCR text " << *s.ocr;
        lost = true;
      }
      if (lost) ++figures.lost;
    }
  }

  // The indexes of the database as the kill left it, opened by the library on a copy (the program
  // runs on the original): equal to a rebuild once opened.
  void check_indexes() {
    const fs::path copy = dir_ / "copy.ymradb";
    fs::copy_file(program_->database(), copy, fs::copy_options::overwrite_existing);
    {
      auto db = tessivar::store::open_state_db(copy);
      ASSERT_TRUE(db) << db.error();
      auto diff = ymradb::index::index_store::differences_from_rebuild(**db, "/sessions");
      ASSERT_TRUE(diff) << diff.error().to_string();
      EXPECT_EQ(*diff, std::vector<std::string>{});
      tessivar::store::shutdown_state_db(*db);
    }
    fs::remove(copy);
  }

  fs::path dir_;
  std::unique_ptr<Program> program_;
  Ledger ledger_;
  std::uint64_t next_ = 0;
};

TEST_F(SigkillRounds, EveryAnsweredSessionSurvivesTheKill) {
  int rounds = 8;
  if (const char* v = std::getenv("TESSIVAR_SIGKILL_ROUNDS")) rounds = std::max(1, std::atoi(v));
  std::random_device rd;
  const auto seed = rd();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  tessivar::testing::Xvfb xvfb(800, 600);
  tessivar::testing::Painter painter(xvfb.display());
  painter.set_monitors({{"ONLY", 0, 0, 800, 600}});
  program_ = std::make_unique<Program>(dir_, xvfb.display());

  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    program_->start();
    ASSERT_TRUE(program_->ready()) << "the program did not start; see " << (dir_ / "program.log");
    check(figures);
    if (HasFailure()) {
      program_->kill();
      break;
    }
    load(std::chrono::milliseconds(300 + rng() % 2500), rng);
    check_indexes();
    ++figures.rounds;
  }
  program_->start();
  ASSERT_TRUE(program_->ready());
  check(figures);
  program_->kill(SIGTERM);
  std::printf("sigkill rounds: %llu, sessions answered 200: %llu, OCR texts set: %llu, deleted: %llu "
              "(%llu more cut by a kill), searches: %llu, sessions lost: %llu\n",
              static_cast<unsigned long long>(figures.rounds), static_cast<unsigned long long>(ledger_.submitted),
              static_cast<unsigned long long>(ledger_.ocr_set), static_cast<unsigned long long>(ledger_.deleted),
              static_cast<unsigned long long>(ledger_.deletes_cut),
              static_cast<unsigned long long>(ledger_.searches), static_cast<unsigned long long>(figures.lost));
}

}  // namespace
