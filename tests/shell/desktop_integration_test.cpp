// Single running instance and replacement, page commands, the restore notification, the tray's
// items and the dialogs seam, without a display.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/server/executable_hash.h"
#include "src/shell/commands.h"
#include "src/shell/single_instance.h"
#include "src/shell/workers.h"
#include "tests/shell/fake_shell.h"
#include "ymradb/util/log.h"

namespace tessivar::shell {
namespace {

using testing::FakeShell;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The process id in the name keeps test runs going on at the same time apart. Whatever the
// directory held is removed first, so a second call with the same name in one process empties it
// again.
fs::path temp_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("tessivar-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The first argument counts as the program's own path and is dropped. What follows keeps its
// order, an earlier replace flag goes together with its value, and the new flag and process id
// come last.
TEST(Replacement, LaunchArguments) {
  struct Case {
    Strings args;
    Strings expected;
  };
  // "--show" is added only when nothing else says what to open: "--snap", "--capture", "--show"
  // itself or a plugin address each suppress it, while "--dev-mode" does not. So
  // "--tessivar-replace-after-pid 7 --dev-mode" loses the pair with 7, keeps "--dev-mode", gains
  // "--show" and ends with 42. A flag that lacks its value is dropped as well.
  const Case cases[] = {
      {{"/usr/bin/tessivar"}, {"--show", "--tessivar-replace-after-pid", "42"}},
      {{}, {"--show", "--tessivar-replace-after-pid", "42"}},
      {{"tessivar", "--snap", "-o", "x.png"}, {"--snap", "-o", "x.png", "--tessivar-replace-after-pid", "42"}},
      {{"tessivar", "--capture"}, {"--capture", "--tessivar-replace-after-pid", "42"}},
      {{"tessivar", "--show", "--dev-mode"}, {"--show", "--dev-mode", "--tessivar-replace-after-pid", "42"}},
      {{"tessivar", "plugin://x/y"}, {"plugin://x/y", "--tessivar-replace-after-pid", "42"}},
      {{"tessivar", "--tessivar-replace-after-pid", "7", "--dev-mode"},
       {"--dev-mode", "--show", "--tessivar-replace-after-pid", "42"}},
      {{"tessivar", "--tessivar-replace-after-pid"}, {"--show", "--tessivar-replace-after-pid", "42"}},
  };
  for (const auto& c : cases) EXPECT_EQ(replacement_launch_args(c.args, 42), c.expected);
}

// A target comes back only when a known hash differs from that of the file at the path. An equal
// hash, no hash or a file that cannot be read all yield none, so the running instance stays.
TEST(Replacement, TargetOnlyForADifferentExecutable) {
  ymradb::log::Capture logs;
  auto dir = temp_dir("replacement");
  std::ofstream(dir / "a") << "one build";
  auto hash = server::hash_file(dir / "a").value();
  EXPECT_FALSE(replacement_target(hash, dir / "a"));
  std::string upper = hash;
  // std::toupper is undefined for negative values, which a plain char can hold, hence the step
  // through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(replacement_target(upper, dir / "a"));  // letter case does not count
  EXPECT_FALSE(replacement_target(std::nullopt, dir / "a"));
  auto target = replacement_target(std::string(64, '0'), dir / "a");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->path, dir / "a");
  // The target carries the hash computed from the file, not the one passed in for comparison.
  EXPECT_EQ(target->hash, hash);
  EXPECT_FALSE(replacement_target(hash, dir / "missing"));
  EXPECT_TRUE(logs.contains("single-instance: failed to hash notifying executable " + (dir / "missing").string() + ": "));
  fs::remove_all(dir);
}

TEST(Replacement, SpawnTakesAnArgumentVectorNotACommandLine) {
  auto dir = temp_dir("spawn");
  // A shell would split this name at the semicolon, touching "marker" and then running "touch
  // injected". Passed as one argument, it is a single odd file name.
  const auto marker = dir / "marker; touch injected";
  ASSERT_TRUE(spawn_replacement("/usr/bin/touch", {marker.string()}));
  // The child runs on its own, so the file can appear after the spawn has returned; this polls for
  // up to 200 × 10 ms, two seconds.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir / "injected"));
  // A shell would have resolved the bare name against the test's working directory, so that place
  // is checked besides the temporary one.
  EXPECT_FALSE(fs::exists("injected"));
  // A program that cannot be executed is reported in the result itself, as the system's error
  // text, so the caller learns of it without watching a child.
  auto missing = spawn_replacement(dir / "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  fs::remove_all(dir);
}

TEST(SingleInstance, AFurtherStartHandsOverItsArgumentsAndItsOwnExecutable) {
  auto dir = temp_dir("instance");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // The runtime directory has to be set before this call, so that the socket lies under the
  // temporary directory and not beside that of an instance the user is running.
  auto socket = instance_socket_path(dir / "data");
  ASSERT_TRUE(socket) << socket.error();
  // The mask leaves the nine permission bits, so a set-group-ID or sticky bit does not matter;
  // what remains must be exactly 0700.
  EXPECT_EQ(fs::status(socket->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(*socket, instance_socket_path(dir / "other").value());  // one instance per data directory

  EXPECT_FALSE(hand_off_to_running_instance(*socket, {"tessivar"}, "/"));  // nobody listens
  // The mutex guards `got`, which the listener's callback writes while the test waits for it.
  std::mutex m;
  std::condition_variable cv;
  std::optional<SecondStart> got;
  auto listener = InstanceListener::start(*socket, [&](const SecondStart& s) {
    std::lock_guard l(m);
    got = s;
    cv.notify_all();
  });
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_TRUE(hand_off_to_running_instance(*socket, {"/claimed/path", "--show"}, "/work"));
  std::unique_lock l(m);
  // The predicate covers a callback that ran before this wait began, whose notification would
  // otherwise be missed. The time limit turns a lost message into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return got.has_value(); }));
  EXPECT_EQ(got->args, (Strings{"/claimed/path", "--show"}));
  EXPECT_EQ(got->cwd, "/work");
  // Sender and listener are the same process here, so the process id and executable reported must
  // be the test's own.
  EXPECT_EQ(got->pid, ::getpid());
  EXPECT_EQ(got->executable, fs::read_symlink("/proc/self/exe"));  // not what the sender claims
  // The mutex is released before the listener is taken down, so that no callback could be left
  // blocked on it.
  l.unlock();

  // A socket left by an instance that ended is replaced.
  listener->reset();
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket->c_str());
    // Binding creates the socket's file and closing the descriptor does not remove it. The bind
    // succeeds only if the path is free, so this also shows that the listener took its own file
    // away.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listened: stale
  }
  // Binding to an existing path fails, so the start has to clear the leftover first. The listener
  // is a temporary and ends with this statement.
  EXPECT_TRUE(InstanceListener::start(*socket, [](const SecondStart&) {}));
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(dir);
}

TEST(PageCommands, PointerAnswersAreRelativeToTheClientAreaInLogicalPixels) {
  auto launch = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  PointerSample s;
  s.x = 300;
  s.y = -150;
  s.scale = 1.5;
  s.focused = false;
  s.primary_down = true;
  // The sample is captured by reference, so each later change to `s` shows in the next command's
  // answer.
  auto sample = [&]() -> std::expected<PointerSample, std::string> { return s; };
  // The result has two layers: the outer one is empty for a command not handled here, the inner
  // one holds the JSON answer or an error. Positions are divided by the scale: 300 / 1.5 = 200 and
  // -150 / 1.5 = -100.
  EXPECT_EQ(run_page_command("get_cursor_position", "null", sample, launch)->value(), "[200.0,-100.0,false]");
  EXPECT_EQ(run_page_command("get_pointer_state", "null", sample, launch)->value(), "[200.0,-100.0,false,true,false]");
  // A press the window's web view has: the page gets it as its own event.
  s.primary_in_view = true;
  EXPECT_EQ(run_page_command("get_pointer_state", "null", sample, launch)->value(), "[200.0,-100.0,false,true,true]");
  s.primary_down = false;  // and once the button is up, it is no press at all
  // `primary_in_view` is still true here; the last element is true only while the button is down
  // as well.
  EXPECT_EQ(run_page_command("get_pointer_state", "null", sample, launch)->value(), "[200.0,-100.0,false,false,false]");
  s.cursor_read = false;
  EXPECT_EQ(run_page_command("get_cursor_position", "null", sample, launch)->error(), "cursor read failed");
  EXPECT_EQ(run_page_command("get_pointer_state", "null", sample, launch)->error(), "pointer read failed");
  // An error from taking the sample reaches the page unchanged, whereas a failed cursor read gets
  // a text of its own for each command.
  auto window_error = []() -> std::expected<PointerSample, std::string> { return std::unexpected(std::string("gone")); };
  EXPECT_EQ(run_page_command("get_pointer_state", "null", window_error, launch)->error(), "gone");
  EXPECT_FALSE(run_page_command("Get_Cursor_Position", "null", sample, launch));  // not ours: the bridge answers
}

// The answers are compared as JSON values, so 200 equals 200.0, and all three elements must match.
// Arguments that are missing, of the wrong shape or not JSON never hold a call, so it is answered
// at once.
TEST(PageCommands, ACursorCallIsHeldOnlyWhileItsAnswerIsTheOneItNames) {
  const struct {
    const char* args;
    const char* answer;
    bool held;
  } cases[] = {
      {R"({"changedFrom":[200,-100,false]})", "[200.0,-100.0,false]", true},  // numbers as the page sends them back
      {R"({"changedFrom":[200.5,-100,true]})", "[200.5,-100.0,true]", true},
      {R"({"changedFrom":[201,-100,false]})", "[200.0,-100.0,false]", false},  // moved
      {R"({"changedFrom":[200,-100,true]})", "[200.0,-100.0,false]", false},   // the focus went
      {R"({"changedFrom":[200,-100]})", "[200.0,-100.0,false]", false},
      {"null", "[200.0,-100.0,false]", false},  // a plain call is answered at once
      {"{}", "[200.0,-100.0,false]", false},
      {R"({"changedFrom":"[200.0,-100.0,false]"})", "[200.0,-100.0,false]", false},
      {"[200,-100,false]", "[200.0,-100.0,false]", false},
      {"not json", "[200.0,-100.0,false]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_answer_unchanged(c.args, c.answer), c.held) << c.args << " " << c.answer;
}

TEST(PageCommands, OnlyWebAndMailAddressesAreOpened) {
  std::vector<std::string> opened;
  auto launch = [&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  };
  auto sample = []() -> std::expected<PointerSample, std::string> { return PointerSample{}; };
  // Calling value() removes only the outer layer, which is present for a known command; the inner
  // result, an answer or a refusal, is left for the checks.
  auto open = [&](const std::string& url) {
    return run_page_command("open_external_url", nlohmann::json{{"url", url}}.dump(), sample, launch).value();
  };
  for (const char* ok : {"https://example.com/a?b=1&c=2|x", "http://x", "mailto:", "https://"})
    EXPECT_EQ(open(ok), "null") << ok;
  for (const char* bad : {"HTTPS://example.com", "ftp://x", "file:///etc/passwd", "javascript:alert(1)", ""})
    EXPECT_EQ(open(bad).error(), std::string("only http(s) and mailto: URLs are allowed; got: ") + bad);
  // The list holds just the accepted addresses, in order and unaltered: a refused one never
  // reaches the launcher.
  EXPECT_EQ(opened, (Strings{"https://example.com/a?b=1&c=2|x", "http://x", "mailto:", "https://"}));
  // A missing or non-string address is an error in the inner result; the command still counts as
  // handled.
  EXPECT_FALSE(run_page_command("open_external_url", "{}", sample, launch)->has_value());
  EXPECT_FALSE(run_page_command("open_external_url", R"({"url":5})", sample, launch)->has_value());
  auto failing = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected(std::string("No such file or directory")); };
  EXPECT_EQ(run_page_command("open_external_url", R"({"url":"https://x"})", sample, failing)->error(),
            "spawn failed: No such file or directory");
}

TEST(RestoreNotification, RestoreBringsTheOverlayBackAndADismissalDoesNothing) {
  ymradb::log::Capture logs;
  FakeShell shell;
  auto focus = std::make_shared<server::WakeSignal>();
  shell.notification_outcome = std::string("restore");
  show_restore_toast(shell, focus);
  auto calls = shell.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "notify:Tessivar|You just closed your session. Click here to restore it.|restore|Restore|com.ymra.tessivar");
  // The window is raised and shown before it is made fullscreen and focused, and the focus script
  // runs last. The comparison is exact, so a change of order fails.
  EXPECT_EQ(Strings(calls.begin() + 1, calls.end()),
            (Strings{"overlay:always_on_top(true)", "overlay:show", "overlay:fullscreen(true)", "overlay:focus",
                     "overlay:eval(" + std::string(kRestoreFocusScript) + ")"}));
  EXPECT_TRUE(logs.contains("overlay restore notification activated via action restore"));
  // A zero timeout does not wait, so the signal must have been raised by the time
  // show_restore_toast returned.
  EXPECT_TRUE(focus->wait_for(std::chrono::milliseconds(0)));

  // Calls and logs are emptied so that the dismissal is judged alone: one notification, no window
  // call and no log record.
  shell.clear();
  logs.clear();
  shell.notification_outcome = std::string("__closed");
  show_restore_toast(shell, focus);
  EXPECT_EQ(shell.calls().size(), 1u);
  EXPECT_TRUE(logs.records().empty());

  shell.notification_outcome = std::unexpected(std::string("org.freedesktop.Notifications was not provided"));
  show_restore_toast(shell, focus);
  EXPECT_TRUE(logs.contains("failed to show overlay restore notification: org.freedesktop.Notifications was not provided"));

  shell.overlay = false;
  // The action is run directly, without a notification, to reach the case where the overlay window
  // is gone; it is logged and nothing is thrown.
  restore_toast_action(shell, "restore", focus);
  EXPECT_TRUE(logs.contains("restore notification clicked, but overlay window was not found"));
}

// The folder is matched by whole path components: "target/debug" and "target/release" drop the
// application id, "target/debugger" keeps it. An empty path has no id either.
TEST(RestoreNotification, NoApplicationIdFromABuildFolder) {
  EXPECT_EQ(restore_notification("/usr/bin/tessivar").app_id, "com.ymra.tessivar");
  EXPECT_EQ(restore_notification("/usr/bin/tessivar").icon, "tessivar");
  EXPECT_FALSE(restore_notification("/src/tessivar/target/debug/tessivar").app_id);
  EXPECT_FALSE(restore_notification("/src/tessivar/target/release/tessivar").app_id);
  EXPECT_EQ(restore_notification("/src/target/debugger/tessivar").app_id, "com.ymra.tessivar");
  EXPECT_FALSE(restore_notification("").app_id);
}

TEST(Tray, OpenBringsMainBackAndQuitEndsTheProgram) {
  ymradb::log::Capture logs;
  FakeShell shell;
  int quits = 0;
  auto quit = [&] { ++quits; };
  tray_menu_item(shell, "open", quit);
  EXPECT_EQ(shell.calls(), (Strings{"main:unminimize", "main:show", "main:focus"}));
  EXPECT_TRUE(logs.contains("tray: open client requested"));
  // Item ids are matched by exact case, so "Quit" does nothing and the counter stays at 0 until
  // "quit" arrives.
  tray_menu_item(shell, "Quit", quit);
  EXPECT_EQ(quits, 0);
  tray_menu_item(shell, "quit", quit);
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(logs.contains("quit requested from tray"));
  // Without this the calls of the "open" item would still be listed and the exact comparison below
  // would fail.
  shell.clear();
  tray_icon_double_click(shell);
  EXPECT_EQ(shell.calls(), (Strings{"main:unminimize", "main:show", "main:focus"}));
}

}  // namespace
}  // namespace tessivar::shell
