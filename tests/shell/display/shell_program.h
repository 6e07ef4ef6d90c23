#pragma once
// The desktop program for display tests and benchmarks: started on a free port (with the session
// bus of a SessionBus), with stub pages that report the shell's hook calls through the client log, its
// output collected line by line. DISPLAY must name the X server to use.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/http_client.h"

namespace tessivar::testing {

using namespace std::chrono_literals;

constexpr const char* kStubPage = R"(<!doctype html><html><body><script>
function report(m){fetch('/api/v1/debug/log',{method:'POST',headers:{'Content-Type':'application/json'},
  body:JSON.stringify({source:'stub-NAME',message:m})});}
function command(c,a){return window.tessivarShell.invoke(c,a).then(
  function(r){report('cmd '+c+' ok '+JSON.stringify(r));},
  function(e){report('cmd '+c+' err '+(e && e.message !== undefined ? e.message : String(e)));});}
function follow(a,n){if(n>0)window.tessivarShell.invoke('get_cursor_position',{changedFrom:a}).then(
  function(r){report('cmd follow get_cursor_position ok '+JSON.stringify(r));follow(r,n-1);},
  function(e){report('cmd follow get_cursor_position err '+(e && e.message));});}
window.tessivarOnOverlayShow=function(){
  report('hook tessivarOnOverlayShow');
  command('get_cursor_position'); command('get_pointer_state');
  window.tessivarShell.invoke('get_cursor_position').then(function(r){follow(r,20);});
  command('open_external_url',{url:'ftp://example.com'}); command('no_such_command');
};
window.tessivarOnScreenshot=function(){report('hook tessivarOnScreenshot');};
window.addEventListener('keydown',function(e){report('keydown '+e.key);});
window.tessivarOnOverlayNativeFocus=function(){report('hook tessivarOnOverlayNativeFocus');};
var b=window.tessivarShell;
report('loaded bridge=' + (b ? 'yes secret=' + b.launchSecret.length : 'no'));
</script></body></html>)";

// Runs a command and returns its standard output.
inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Whether the program will open its client window on its own (an executable modified less than a
// minute ago looks like a fresh install).
inline bool executable_is_fresh(const std::string& executable = TESSIVAR_EXE) {
  const auto age = std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(executable);
  return age < std::chrono::seconds(65);
}

// The processes whose parent is `pid` (the program's web and network processes, for one).
inline std::vector<int> child_processes(int pid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    int parent = 0;
    char state = 0;
    if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == pid)
      out.push_back(std::stoi(name));
  }
  return out;
}

// The WebKitWebProcess children of `pid`.
inline std::vector<int> web_processes(int pid) {
  std::vector<int> out;
  for (const int child : child_processes(pid)) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() == "WebKitWebProcess")
      out.push_back(child);
  }
  return out;
}

using test_http::free_port;

// The program in a D-Bus session of its own, its output collected line by line. With
// `stub_pages` false the windows load the real web UI; `executable` runs another build.
class ShellProgram {
 public:
  explicit ShellProgram(std::vector<std::string> args = {}, bool stub_pages = true,
                        std::string executable = TESSIVAR_EXE, std::vector<std::pair<std::string, std::string>> env = {})
      : dir_(std::filesystem::temp_directory_path() / ("tessivar-shell-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_))),
        port_(free_port()) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "pages");
    std::filesystem::create_directories(dir_ / "config");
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
      if (stub_pages) ::setenv("TESSIVAR_TEST_PAGES", (dir_ / "pages").c_str(), 1);
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      ::setenv("NO_COLOR", "1", 1);
      for (const auto& [name, value] : env) {
        if (value.empty())
          ::unsetenv(name.c_str());
        else
          ::setenv(name.c_str(), value.c_str(), 1);
      }
      std::vector<std::string> argv{"sh", "-c", "echo PID:$$; exec \"$0\" \"$@\"", executable};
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
    if (!wait_for("PID:")) throw std::runtime_error("the program did not start");
    std::lock_guard l(mutex_);
    program_pid_ = std::stoi(out_.substr(out_.find("PID:") + 4));
  }

  ~ShellProgram() {
    if (!exited_) {
      ::kill(program_pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    std::filesystem::remove_all(dir_);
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

  // Each thread of the program and of its child processes, with its state and where the kernel
  // has it waiting: what a stalled start leaves behind, for a failure's message.
  std::string threads() const {
    const auto read = [](const std::filesystem::path& path) {
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    };
    std::vector<int> pids{program_pid_};
    for (const int child : child_processes(program_pid_)) pids.push_back(child);
    std::string report = "threads:\n";
    for (const int pid : pids) {
      const std::filesystem::path proc = "/proc/" + std::to_string(pid);
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
        const std::string stat = read(task.path() / "stat");
        const auto close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        report += std::to_string(pid) + "/" + task.path().filename().string() + " " + read(task.path() / "comm") + " " +
                  state + " " + read(task.path() / "wchan") + " syscall " + read(task.path() / "syscall") + "\n";
      }
    }
    return report;
  }

  // Waits for both stub pages to load (the shortcut is registered by then). A start is the
  // slowest step (the shell's libraries, the web and network processes): a few seconds on a quiet
  // machine, and 25 to 35 s was seen beside a build.
  bool wait_ready(std::chrono::milliseconds timeout = 120s) {
    return wait_for("[stub-overlay] loaded bridge=yes secret=64", timeout) &&
           wait_for("[stub-client] loaded bridge=yes secret=64", timeout);
  }

  test_http::Answer post(std::string_view target, std::string_view json = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port_));
    if (!json.empty()) headers.emplace_back("Content-Type", "application/json");
    return test_http::exchange(port_, "POST", target, std::move(headers), json);
  }
  test_http::Answer get(std::string_view target) { return test_http::exchange(port_, "GET", target); }

  void signal(int sig) { ::kill(program_pid_, sig); }
  pid_t pid() const { return program_pid_; }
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

  // Starts the program once more with this one's environment; its exit status and output.
  std::pair<int, std::string> start_again(const std::string& executable, const std::string& args = {}) {
    const std::string cmd = "TESSIVAR_DATA_DIR='" + (dir_ / "data").string() + "' XDG_CONFIG_HOME='" +
                            (dir_ / "config").string() + "' TESSIVAR_TEST_PORT=" + std::to_string(port_) +
                            " timeout 30 '" + executable + "' " + args + " 2>&1; echo EXIT:$?";
    auto out = run_command(cmd);
    const auto at = out.rfind("EXIT:");
    return {at == std::string::npos ? -1 : std::stoi(out.substr(at + 5)), out};
  }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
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
  std::filesystem::path dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  pid_t program_pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_;
};


// A D-Bus session bus for as long as it lives (DBUS_SESSION_BUS_ADDRESS points at it). It outlives
// any one program, as a desktop session's bus does.
class SessionBus {
 public:
  SessionBus() {
    auto out = run_command("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null");
    auto nl = out.find('\n');
    if (nl == std::string::npos) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", out.substr(0, nl).c_str(), 1);
    pid_ = std::stoi(out.substr(nl + 1));
  }
  ~SessionBus() {
    ::kill(pid_, SIGTERM);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

 private:
  pid_t pid_ = -1;
};

// openbox on $DISPLAY for as long as it lives.
class WindowManager {
 public:
  WindowManager() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("openbox", "openbox", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    wait_until_managing();
  }
  ~WindowManager() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  // Openbox names its check window on the root once it manages the screen; only then may a test
  // paint its desktop. It stacks its frames just beneath that window, so a desktop painted and
  // lowered before openbox made it would lie above every program window, taking their clicks. On
  // a loaded machine openbox takes seconds to get there.
  void wait_until_managing() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    for (int i = 0; i < 3000; ++i) {  // a minute at most
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      const bool named = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                            &after, &data) == Success &&
                         count == 1;
      if (data != nullptr) XFree(data);
      if (named) break;
      std::this_thread::sleep_for(20ms);
    }
    XCloseDisplay(d);
  }

  pid_t pid_ = -1;
};

}  // namespace tessivar::testing
