// The program itself started with a plugin:// argument: exit codes, standard streams, hooks.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "package.h"
#include "support/foreign_listener.h"

using package::MainApp;
using package::Package;
using package::TempDir;

namespace {

// code is -1 when the program did not exit by itself, for example when a signal ended it.
struct Result {
  int code = -1;
  std::string out, err;
};

// Runs the program with the argument, the environment and standard input (then closed). The
// packages are signed with the test key, which the host trusts only under --dev-mode.
Result run_host(const std::string& arg, std::map<std::string, std::string> env, const std::string& input = "",
                std::vector<std::string> flags = {"--dev-mode"}) {
  // emplace leaves an entry the caller already set, so a test can pass a key of its own.
  env.emplace("TESSIVAR_TEST_PUBLIC_KEY", package::test_key_env());
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The copies on 0, 1 and 2 stay open. The originals must go: a child still holding in[1] would
    // never see the end of its own standard input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    // The child gets only these variables, not the environment of the test. vars is filled
    // completely before pointers into it are taken, since a growing vector moves its strings and
    // would leave envp dangling.
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    vars.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = TESSIVAR_EXE;
    std::vector<char*> argv{exe.data(), const_cast<char*>(arg.c_str())};
    for (auto& f : flags) argv.push_back(f.data());
    argv.push_back(nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The whole input goes out before any output is read, so it has to fit in the pipe's buffer.
  // Closing in[1] afterwards gives the child its end of input.
  if (!input.empty()) {
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  ::close(in[1]);
  Result r;
  // Both pipes are drained together: reading one to its end first could leave the child blocked on
  // the other once that one is full.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable because a pipe whose writer is gone may report it without
      // POLLIN; the read that then returns 0 is what retires the entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// No server answers at this address, which leaves the host only the database in the data directory
// to find packages in.
std::string closed_base() { return "http://127.0.0.1:" + std::to_string(peer::closed_port()); }

}  // namespace

TEST(HostProcess, UrlAndResolutionFailures) {
  TempDir dir;
  auto no_entry = Package::lua("n", "org.example.n", "");
  no_entry.files.erase("main.lua");
  auto tampered = Package::lua("t", "org.example.t", "tvr.register({})");
  // The entry's bytes no longer match the hash that was signed for them, which the row expecting
  // 77 depends on.
  tampered.tamper["main.lua"] = "tvr.register({}) -- changed";
  package::write_db(dir.path, {no_entry, tampered, Package::lua("s", "org.example.s", "this is not lua")});
  std::map<std::string, std::string> env{{"TESSIVAR_API_BASE", closed_base()}, {"TESSIVAR_DATA_DIR", dir.path.string()}};

  const std::tuple<const char*, int, const char*> cases[] = {
      {"plugin://x", 64, "tessivar: plugin URL parse error: URL is missing a mode (expected plugin://<id>/<mode>)\n"},
      {"plugin://org.example.missing/run", 64, "tessivar: plugin not installed: org.example.missing\n"},
      {"plugin://org.example.n/run", 78,
       "tessivar: plugin org.example.n (directory n) has no subprocess.mjs — no subprocess mode declared\n"},
      {"plugin://org.example.t/run", 77, "tessivar: re-hash-on-run mismatch for plugin org.example.t (directory t): "},
      {"plugin://org.example.s/run", 70, "tessivar: plugin org.example.s: syntax error: "},
  };
  // Rows that end in a newline fix the whole line; the others stop where the details of the
  // mismatch or of the syntax error follow.
  for (const auto& [arg, code, err] : cases) {
    auto r = run_host(arg, env);
    EXPECT_EQ(r.code, code) << arg << "\n" << r.err;
    // The line stands on its own (the database's own log lines may come before it).
    EXPECT_TRUE(r.err.starts_with(err) || r.err.find("\n" + std::string(err)) != std::string::npos) << arg << "\n" << r.err;
    EXPECT_EQ(r.out, "") << arg;
  }
}

// The host's own switches, after the URL: without --dev-mode the test key is not trusted, and
// unsigned plug-ins need both switches.
TEST(HostProcess, TrustSwitchesAfterTheUrl) {
  TempDir dir;
  auto unsigned_pkg = Package::lua("u", "org.example.u", "tvr.register({ on_startup = function() tvr.shutdown(0) end })");
  unsigned_pkg.sign = false;
  package::write_db(dir.path, {Package::lua("s", "org.example.s", "tvr.register({ on_startup = function() tvr.shutdown(0) end })"),
                               unsigned_pkg});
  std::map<std::string, std::string> env{{"TESSIVAR_API_BASE", closed_base()}, {"TESSIVAR_DATA_DIR", dir.path.string()}};
  struct Case {
    const char* url;
    std::vector<std::string> flags;
    int code;
    const char* err;  // a part of standard error
  };
  // One signed and one unsigned package run under differing switches. Trust failures end with 77,
  // while the last row fails on the combination of switches itself and ends with 64.
  const Case cases[] = {
      {"plugin://org.example.s/run", {"--dev-mode"}, 0, ""},
      {"plugin://org.example.s/run", {}, 77, "failed signature verification: unsupported key id: test"},
      {"plugin://org.example.u/run", {"--dev-mode"}, 77, "has no readable .tessivar-sig"},
      {"plugin://org.example.u/run", {"--dev-mode", "--unsafe-allow-unsigned-plugins"}, 0, ""},
      {"plugin://org.example.u/run", {"--unsafe-allow-unsigned-plugins"}, 64,
       "tessivar: --unsafe-allow-unsigned-plugins requires --dev-mode to also be set."},
  };
  for (const auto& c : cases) {
    auto r = run_host(c.url, env, "", c.flags);
    EXPECT_EQ(r.code, c.code) << c.url << " " << c.flags.size() << "\n" << r.err;
    // An empty err is found at position 0, so the rows that succeed are judged by their exit code.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// Standard output carries only what the plug-in writes; logs, print and the host's own lines go
// to standard error.
TEST(HostProcess, StreamsAndShutdownCode) {
  MainApp app;
  app.packages = {Package::lua("p", "org.example.p", R"(
    print("printed")
    tvr.register({
      on_startup = function() tvr.log("started", tvr.mode, tvr.params.k) tvr.shutdown(3) end,
      on_shutdown = function(reason) tvr.stdout_write("bye " .. reason) end,
    }))")};
  // The data directory does not exist, so the package can come only from the running instance. The
  // %21 in the query decodes to an exclamation mark, which makes tvr.params.k "v!" and the log
  // line "started run v!".
  auto r = run_host("plugin://org.example.p/run?k=v%21",
                    {{"TESSIVAR_API_BASE", app.base()}, {"TESSIVAR_DATA_DIR", "/nonexistent"}, {"TESSIVAR_LOG", "debug"}});
  EXPECT_EQ(r.code, 3) << r.err;
  // The shutdown hook still runs after tvr.shutdown(3) and gets the reason "requested". Its text
  // is all that may appear here, although print and tvr.log ran as well.
  EXPECT_EQ(r.out, "bye requested");
  EXPECT_NE(r.err.find("[plugin/org.example.p] printed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[plugin/org.example.p] started run v!\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exiting 3"), std::string::npos) << r.err;
}

TEST(HostProcess, StandardInputToEnd) {
  TempDir dir;
  package::write_db(dir.path, {Package::lua("p", "org.example.p", R"(
    tvr.register({
      on_stdin_line = function(l) tvr.stdout_write(l:upper() .. "\n") end,
      on_shutdown = function(reason) tvr.stdout_write(reason) end,
    }))")});
  // The input ends without a newline, yet "two" must arrive as a line of its own.
  auto r = run_host("plugin://org.example.p/run",
                    {{"TESSIVAR_API_BASE", closed_base()}, {"TESSIVAR_DATA_DIR", dir.path.string()}}, "one\ntwo");
  EXPECT_EQ(r.code, 0) << r.err;
  // Lines reach the hook without their terminator, since each shows just the newline the hook
  // adds. The shutdown hook comes after the last line, with the reason "eof".
  EXPECT_EQ(r.out, "ONE\nTWO\neof");
}

// A start hook that never hands control back is still held to its budget.
TEST(HostProcess, BusyStartHookEndsAfterItsBudget) {
  TempDir dir;
  package::write_db(dir.path, {Package::lua("p", "org.example.p", R"(
    tvr.register({
      on_startup = function() while true do end end,
      on_shutdown = function() tvr.stdout_write("shutdown ran") end,
    }))")});
  // No clock is replaced in the child process, so this test waits out the real budget.
  auto r = run_host("plugin://org.example.p/run", {{"TESSIVAR_API_BASE", closed_base()}, {"TESSIVAR_DATA_DIR", dir.path.string()}});
  EXPECT_EQ(r.code, 70);
  // The newline in front requires the message to start a line, and ends_with requires it to be the
  // last thing the host says.
  EXPECT_TRUE(r.err.ends_with("\ntessivar: plugin on_startup exceeded 30s budget\n")) << r.err;
  // The shutdown hook would have written here, so empty output shows that it is skipped once the
  // start hook has overrun.
  EXPECT_EQ(r.out, "");
}

// Another user's program holds the API address: the host starts nothing and sends it nothing.
TEST(HostProcess, RefusesToStartWhenAnotherUserServesTheApi) {
  test_support::ForeignListener foreign;
  // Without a real port the address below would lead to no listener, so the test stops here.
  ASSERT_NE(foreign.port(), 0);
  TempDir dir;
  package::write_db(dir.path, {Package::lua("p", "org.example.p", "tvr.register({})")});
  const std::string address = "127.0.0.1:" + std::to_string(foreign.port());
  // The database holds a signed package with this ID, so the refusal must come from the owner of
  // the listening socket and not from a failed lookup.
  auto r = run_host("plugin://org.example.p/run", {{"TESSIVAR_API_BASE", "http://" + address}, {"TESSIVAR_DATA_DIR", dir.path.string()}});
  EXPECT_EQ(r.code, 70);
  // The child inherits the effective uid of the test, so geteuid() here gives the number the host
  // prints.
  EXPECT_NE(r.err.find("tessivar: plugin-host refused to start: the API at " + address + " is served by uid 65534, not by "
                       "this user (uid " + std::to_string(::geteuid()) + "); the launch secret is not sent to it\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}
