// The desktop program under its own Xvfb with openbox and a D-Bus session: the global shortcut,
// the overlay with its hooks, the control requests, --capture and every way out. Pages are stubs
// that report the hooks they see through the client log.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/http_client.h"
#include "tests/app/display/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStubPage = R"(<!doctype html><html><body><script>
function report(m){fetch('/api/v1/debug/log',{method:'POST',headers:{'Content-Type':'application/json'},
  body:JSON.stringify({source:'stub-NAME',message:m})});}
window.tessivarOnOverlayShow=function(){report('hook tessivarOnOverlayShow');};
window.tessivarOnScreenshot=function(){report('hook tessivarOnScreenshot');};
window.tessivarOnOverlayNativeFocus=function(){report('hook tessivarOnOverlayNativeFocus');};
var b=window.__TESSIVAR__;
report('loaded bridge=' + (b ? 'yes secret=' + b.launchSecret.length : 'no'));
</script></body></html>)";

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// One Xvfb with openbox for each test.
class Desktop : public ::testing::Test {
 protected:
  Desktop() : xvfb_(1920, 1080), painter_(xvfb_.display()) {
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    wm_ = ::fork();
    if (wm_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("openbox", "openbox", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(300ms);
    painter_.fill(0, 0, 1920, 1080, 0x3060a0);
  }
  ~Desktop() override {
    ::kill(wm_, SIGTERM);
    ::waitpid(wm_, nullptr, 0);
  }

  // Windows titled "Tessivar" that are mapped.
  int visible_windows() {
    auto out = run("xdotool search --onlyvisible --name '^Tessivar$' 2>/dev/null");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
  static void key(const std::string& keys) { std::system(("xdotool key " + keys).c_str()); }

  // Grabs a key on the root window the way another program holding a shortcut does.
  void grab_elsewhere(KeySym sym, unsigned modifiers) {
    Display* d = painter_.display();
    XGrabKey(d, XKeysymToKeycode(d, sym), modifiers, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
  }

  tessivar::testing::Xvfb xvfb_;
  tessivar::testing::Painter painter_;
  pid_t wm_ = -1;
};

// The program in a D-Bus session of its own, its output collected line by line.
class Program {
 public:
  explicit Program(std::vector<std::string> args = {})
      : dir_(fs::temp_directory_path() / ("tessivar-shell-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_))),
        port_(free_port()) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "pages");
    fs::create_directories(dir_ / "config");
    for (const char* name : {"overlay", "client"}) {
      std::string page = kStubPage;
      page.replace(page.find("NAME"), 4, name);
      std::ofstream(dir_ / "pages" / (std::string(name) + ".html")) << page;
    }
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::setenv("TESSIVAR_DATA_DIR", (dir_ / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
      ::setenv("TESSIVAR_TEST_PORT", std::to_string(port_).c_str(), 1);
      ::setenv("TESSIVAR_TEST_PAGES", (dir_ / "pages").c_str(), 1);
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      ::setenv("NO_COLOR", "1", 1);
      std::vector<std::string> argv{"dbus-run-session", "--", "sh", "-c", "echo PID:$$; exec \"$0\" \"$@\"", TESSIVAR_EXE};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard l(mutex_);
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
    EXPECT_TRUE(wait_for("PID:"));
    std::lock_guard l(mutex_);
    program_pid_ = std::stoi(out_.substr(out_.find("PID:") + 4));
  }

  ~Program() {
    if (!exited_) {
      ::kill(program_pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    fs::remove_all(dir_);
  }

  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 20s, int times = 1) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, timeout, [&] { return count_locked(needle) >= times; });
  }
  int count(std::string_view needle) {
    std::lock_guard l(mutex_);
    return count_locked(needle);
  }
  std::string output() {
    std::lock_guard l(mutex_);
    return out_;
  }
  // Where `needle` first appears in the output (npos when absent).
  std::size_t position(std::string_view needle) {
    std::lock_guard l(mutex_);
    return out_.find(needle);
  }

  // Waits for both stub pages to load (the shortcut is registered by then).
  void wait_ready() {
    ASSERT_TRUE(wait_for("[stub-overlay] loaded bridge=yes secret=64")) << output();
    ASSERT_TRUE(wait_for("[stub-client] loaded bridge=yes secret=64")) << output();
  }

  test_http::Answer post(std::string_view target, std::string_view json = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port_));
    if (!json.empty()) headers.emplace_back("Content-Type", "application/json");
    return test_http::exchange(port_, "POST", target, std::move(headers), json);
  }
  test_http::Answer get(std::string_view target) { return test_http::exchange(port_, "GET", target); }

  void signal(int sig) { ::kill(program_pid_, sig); }
  // The exit status, or -1 when the process is still running after `timeout`.
  int wait_exit(std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  const fs::path& dir() const { return dir_; }
  std::string launch_secret() {
    std::ifstream in(dir_ / "data" / "launch-secret");
    std::string s;
    in >> s;
    return s;
  }

 private:
  int count_locked(std::string_view needle) const {
    int n = 0;
    for (auto at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + needle.size())) ++n;
    return n;
  }

  static inline int counter_ = 0;
  fs::path dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  pid_t program_pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_;
};

void expect_closed_once(Program& p) {
  EXPECT_EQ(p.count("shutting down state database..."), 1) << p.output();
  EXPECT_EQ(p.count("state database shut down cleanly"), 1) << p.output();
}

TEST_F(Desktop, TheShortcutCapturesIntoTheOverlayAndAPressWhileItIsUpHidesIt) {
  Program p;
  p.wait_ready();
  EXPECT_EQ(visible_windows(), 0);  // main starts hidden, the overlay too

  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("global shortcut triggered: control+Backquote")) << p.output();
  ASSERT_TRUE(p.wait_for("screenshot raw frame ready (id=1, 8294400 bytes")) << p.output();
  ASSERT_TRUE(p.wait_for("screenshot PNG encoded async (id=1, ")) << p.output();
  ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnOverlayShow")) << p.output();
  ASSERT_TRUE(p.wait_for("[stub-overlay] hook tessivarOnScreenshot")) << p.output();
  ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();
  EXPECT_EQ(visible_windows(), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.count("hook tessivarOnOverlayShow"), 1);
  EXPECT_EQ(p.count("hook tessivarOnScreenshot"), 1);

  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("overlay hidden\n")) << p.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(visible_windows(), 0);
  EXPECT_EQ(p.count("capturing monitor"), 1);

  // Record mode: the press is written down, nothing is captured.
  EXPECT_EQ(p.post("/api/v1/hotkey/suspend", R"({"suspended":true})").status, 202);
  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("global shortcut captured in record mode: control+Backquote")) << p.output();
  EXPECT_EQ(p.get("/api/v1/hotkey/captured").body, "{\"hotkey\":\"control+Backquote\"}");
  EXPECT_EQ(p.post("/api/v1/hotkey/suspend", R"({"suspended":false})").status, 202);
  EXPECT_EQ(p.count("capturing monitor"), 1);

  // The shutdown request ends the process through its exit task.
  auto token = p.post("/api/v1/_session/issue", R"({"subject":"test"})", {{"X-Tessivar-Launch-Secret", p.launch_secret()}});
  ASSERT_EQ(token.status, 200) << token.body;
  const auto bearer = token.body.substr(token.body.find("\"token\":\"") + 9);
  auto a = p.post("/api/v1/shutdown", {}, {{"Authorization", "Bearer " + bearer.substr(0, bearer.find('"'))}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_TRUE(p.wait_for("exiting process via shutdown API", 2s)) << p.output();
  EXPECT_LT(p.position("shutdown requested via API"), p.position("exiting process via shutdown API"));
  expect_closed_once(p);
}

TEST_F(Desktop, HotkeyChangesKeepAWorkingShortcutAndAutostartWritesTheEntry) {
  grab_elsewhere(XK_s, ControlMask | ShiftMask);  // another program holds Ctrl+Shift+S
  Program p;
  p.wait_ready();
  ASSERT_TRUE(p.wait_for("global hotkey registered: Ctrl+Backquote")) << p.output();

  EXPECT_EQ(p.post("/api/v1/hotkey", R"({"hotkey":"Ctrl+Nope"})").status, 202);
  ASSERT_TRUE(p.wait_for("ignoring invalid hotkey 'Ctrl+Nope': ")) << p.output();
  EXPECT_EQ(p.post("/api/v1/hotkey", R"({"hotkey":"Ctrl+Shift+S"})").status, 202);
  ASSERT_TRUE(p.wait_for("failed to register hotkey 'Ctrl+Shift+S': ")) << p.output();
  EXPECT_TRUE(p.wait_for("(keeping previous binding)", 1s, 2)) << p.output();
  key("ctrl+grave");
  ASSERT_TRUE(p.wait_for("global shortcut triggered: control+Backquote")) << p.output();
  ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();

  EXPECT_EQ(p.post("/api/v1/hotkey", R"({"hotkey":"Alt+F5"})").status, 202);
  ASSERT_TRUE(p.wait_for("global hotkey registered: Alt+F5")) << p.output();
  key("alt+F5");
  ASSERT_TRUE(p.wait_for("global shortcut triggered: alt+F5")) << p.output();
  ASSERT_TRUE(p.wait_for("overlay hidden\n")) << p.output();  // the overlay was up: this press hides it
  key("ctrl+grave");  // released: nothing happens
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.count("global shortcut triggered: control+Backquote"), 1);

  const auto entry = p.dir() / "config" / "autostart" / "tessivar.desktop";
  EXPECT_EQ(p.post("/api/v1/autostart", R"({"enabled":true})").status, 202);
  ASSERT_TRUE(p.wait_for("autostart applied: enabled=true")) << p.output();
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(p.post("/api/v1/autostart", R"({"enabled":false})").status, 202);
  ASSERT_TRUE(p.wait_for("autostart applied: enabled=false")) << p.output();
  EXPECT_FALSE(fs::exists(entry));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_TRUE(p.wait_for("signal received — shutting down database and exiting", 1s)) << p.output();
  expect_closed_once(p);
}

TEST_F(Desktop, WindowRequestsMoveTheWindowsThroughTheWorkers) {
  Program p({"--show"});
  p.wait_ready();
  EXPECT_EQ(visible_windows(), 1);  // main

  const auto start = std::chrono::steady_clock::now();
  auto a = p.post("/api/v1/client/hide-and-capture");
  EXPECT_EQ(a.status, 202);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_TRUE(p.wait_for("screenshot raw frame ready (id=1")) << p.output();
  EXPECT_LT(p.position("client window hidden via API"), p.position("capturing monitor 0"));
  ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(visible_windows(), 1);  // the overlay, main hidden

  EXPECT_EQ(p.post("/api/v1/overlay/hide", R"({"restorePrompt":false})").status, 200);
  ASSERT_TRUE(p.wait_for("overlay hidden via Esc/API")) << p.output();
  EXPECT_EQ(p.post("/api/v1/overlay/edit", R"({"sessionID":"session-1"})").status, 200);
  ASSERT_TRUE(p.wait_for("overlay shown for edit handshake")) << p.output();
  EXPECT_EQ(p.get("/api/v1/overlay/pending-edit").body, "{\"sessionID\":\"session-1\"}");
  EXPECT_EQ(p.post("/api/v1/client/show").status, 202);
  ASSERT_TRUE(p.wait_for("client window surfaced via API")) << p.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(visible_windows(), 2);
  EXPECT_EQ(p.count("capturing monitor"), 1);  // the edit hand-shake captures nothing

  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_TRUE(p.wait_for("received CTRL+C, shutting down...", 1s)) << p.output();
  EXPECT_EQ(p.count("tessivar shut down gracefully"), 0);
  expect_closed_once(p);
}

TEST_F(Desktop, CaptureAtStartHidesMainAndCapturesOnceAndAHeldShortcutIsReported) {
  grab_elsewhere(XK_grave, ControlMask);
  Program p({"--capture", "--show"});
  p.wait_ready();
  ASSERT_TRUE(p.wait_for("screenshot raw frame ready (id=1")) << p.output();
  EXPECT_TRUE(p.wait_for(
      "failed to register global hotkey 'Ctrl+Backquote': ")) << p.output();
  EXPECT_TRUE(p.wait_for("(another app may have claimed it)")) << p.output();
  ASSERT_TRUE(p.wait_for("overlay native focus event")) << p.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(visible_windows(), 1);  // the overlay; main was hidden first
  EXPECT_EQ(p.count("capturing monitor"), 1);

  // Nothing held, and the shortcut still taken: no binding.
  EXPECT_EQ(p.post("/api/v1/hotkey", R"({"hotkey":"Ctrl+Backquote"})").status, 202);
  ASSERT_TRUE(p.wait_for("failed to register hotkey 'Ctrl+Backquote': ")) << p.output();
  EXPECT_TRUE(p.wait_for("(no binding active)")) << p.output();

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  expect_closed_once(p);
}

}  // namespace
