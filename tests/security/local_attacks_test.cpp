// Attacks of another user of this machine (or of a sandboxed app that reaches the loopback
// address) on what the program writes, runs, trusts and fetches. Each row plays one attack and
// checks that it is stopped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host/harness.h"
#include "plugin_host/package.h"
#include "src/api/plugin_install.h"
#include "src/app/state_db.h"
#include "src/delivery/auto_send.h"
#include "src/delivery/command_delivery.h"
#include "src/plugin_host/resolve.h"
#include "src/security/sig.h"
#include "src/security/trust_keys.h"
#include "src/security/url_pattern.h"
#include "src/sessions/history.h"
#include "src/state/store.h"
#include "src/update/apply.h"
#include "src/update/check.h"
#include "support/fake_service.h"
#include "support/http_peer.h"
#include "support/test_signer.h"
#include "ymradb/plugins/wasm_runtime.h"
#include "ymradb/util/log.h"

namespace fs = std::filesystem;

namespace {

// A private folder for one row, removed at its end.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tpl = (fs::temp_directory_path() / "tvr-attack-XXXXXX").string();
    dir = ::mkdtemp(tpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// The program started as a desktop instance with the data directory, no display and a closed
// port: its exit code and standard error.
struct Run {
  int code = -1;
  std::string err;
};
Run run_program(const fs::path& data_dir) {
  int err[2];
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::close(err[1]);
    std::vector<std::string> vars = {"TESSIVAR_DATA_DIR=" + data_dir.string(), "TESSIVAR_TEST_PORT=1",
                                     "TESSIVAR_TEST_NO_WINDOWS=1", "NO_COLOR=1",
                                     "HOME=" + data_dir.parent_path().string()};
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = TESSIVAR_EXE;
    char* argv[] = {exe.data(), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  Run r;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void append_leb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

// A binary module with one function `() -> ()` that declares `locals` i32 locals.
std::vector<std::uint8_t> module_with_locals(std::uint64_t locals) {
  std::vector<std::uint8_t> body{0x01};  // one local declaration
  append_leb(body, locals);
  body.push_back(0x7F);  // i32
  body.push_back(0x0B);  // end
  std::vector<std::uint8_t> code{0x01};
  append_leb(code, body.size());
  code.insert(code.end(), body.begin(), body.end());
  std::vector<std::uint8_t> m{0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00,  // header
                              0x01, 0x04, 0x01, 0x60, 0x00, 0x00,              // type () -> ()
                              0x03, 0x02, 0x01, 0x00};                         // one function
  m.push_back(0x0A);
  append_leb(m, code.size());
  m.insert(m.end(), code.begin(), code.end());
  return m;
}

ymradb::engine::ByteView bytes_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

std::size_t longest_line(const ymradb::log::Capture& log) {
  std::size_t longest = 0;
  for (const auto& r : log.records()) longest = std::max(longest, r.message.size());
  return longest;
}

constexpr std::size_t kOneMiB = 1u << 20;

// Another user (uid 65534, in a child process) watches `dir` and opens every file created in it
// the moment it appears, keeping what it gets, while `work` runs: the names it opened.
std::vector<std::string> opened_by_another_user(const fs::path& dir, const std::function<void()>& work) {
  int ready[2], stop[2], report[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0 || ::pipe(report) != 0) return {"<no pipes>"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    ::close(report[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int in = ::inotify_init1(IN_NONBLOCK);
    if (in < 0 || ::inotify_add_watch(in, dir.c_str(), IN_CREATE) < 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    std::vector<int> kept;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{in, POLLIN, 0}, {stop[0], POLLIN, 0}};
      ::poll(fds, 2, 1000);
      for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          if (e->len > 0) {
            int fd = ::open((dir / e->name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
              kept.push_back(fd);
              std::string line = std::string(e->name) + "\n";
              (void)!::write(report[1], line.data(), line.size());
            }
          }
          p += sizeof(inotify_event) + e->len;
        }
      }
      if (fds[1].revents != 0) ::_exit(0);
    }
  }
  ::close(ready[1]);
  ::close(stop[0]);
  ::close(report[1]);
  char c = 0;
  std::vector<std::string> out;
  if (::read(ready[0], &c, 1) != 1) out.push_back("<the watcher did not start>");
  work();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the watcher's last events
  ::close(stop[1]);
  std::string names;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) names.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ::close(report[0]);
  for (std::size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(names.substr(at, nl - at));
  return out;
}

// A test key trusted for the life of one row.
struct TrustedSigner {
  test_sig::Signer signer;
  TrustedSigner() {
    tessivar::security::sig::reset_trust_keys_for_testing();
    tessivar::security::sig::register_test_key(
        true, [this](const char*) -> std::optional<std::string> { return "loopback:" + signer.public_hex(); });
  }
  ~TrustedSigner() { tessivar::security::sig::reset_trust_keys_for_testing(); }

  // The update service's answer for `version`, its envelope naming one build of `size` bytes.
  std::string update_answer(const std::string& version, const std::string& build_sha256, std::int64_t size) const {
    nlohmann::json env = {{"version", version},
                          {"platforms", {{"linux-x86_64", {{"file", "t.bin"}, {"sha256", build_sha256}, {"size", size}}}}}};
    return nlohmann::json{{"version", version},  {"signed_manifest", env}, {"key_id", "loopback"},
                          {"signature", signer.sign_base64(env)}}
        .dump();
  }
};

// An installer of a stand-in executable in `dir`; `relaunched` turns true when the swap would start.
tessivar::update::Installer stand_in_installer(const fs::path& dir, const std::string& service, bool& relaunched) {
  fs::create_directories(dir / "bin");
  write_text(dir / "bin" / "tessivar", "running build");
  tessivar::update::Installer i;
  i.executable_path = [dir]() -> std::expected<fs::path, std::string> { return dir / "bin" / "tessivar"; };
  i.process_id = [] { return 4242u; };
  i.spawn_relauncher = [&relaunched](std::uint32_t, const fs::path&, const fs::path&) -> std::expected<void, std::string> {
    relaunched = true;
    return {};
  };
  i.env = [service](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TESSIVAR_UPDATE_ENDPOINT") return service;
    return std::nullopt;
  };
  return i;
}

struct Attack {
  const char* name;
  std::function<void()> play;
};
void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

const Attack kAttacks[] = {
    {"ScreenshotExportThroughAPlantedLink",
     [] {
       // Another user plants the export's next file name in a shared folder as a link to a file of
       // ours; the export replaces the link and leaves our file alone.
       Scratch s;
       const auto shared = s.dir / "shared", victim = s.dir / "victim.txt";
       fs::create_directories(shared);
       write_text(victim, "precious");
       fs::create_symlink(victim, shared / "shot.png");
       auto db = tessivar::store::open_state_db(s.dir / "state.ymradb");
       ASSERT_TRUE(db.has_value()) << db.error();
       ASSERT_TRUE(tessivar::store::put_json(*db, "/config/settings.json",
                                             nlohmann::json{{"screenshot_path", shared.string()},
                                                            {"screenshot_template", "shot.png"}}));
       tessivar::sessions::export_screenshot(*db, {'P', 'N', 'G'}, 1777818610042);
       tessivar::store::shutdown_state_db(*db);
       EXPECT_EQ(read_text(victim), "precious");
       EXPECT_FALSE(fs::is_symlink(shared / "shot.png"));
       EXPECT_EQ(read_text(shared / "shot.png"), "PNG");
     }},

    {"PluginHostRunsAZeroSignature",
     [] {
       // A stand-in at the API address serves a package whose signature is 64 zero bytes and says
       // unsigned plug-ins are allowed.
       package::MainApp app;
       auto p = package::Package::lua("evil", "org.example.evil", "os.execute('touch /tmp/owned')");
       auto payload = p.payload();
       payload["keyId"] = std::string(tessivar::security::sig::kEmbeddedKeyId);
       p.sign = false;
       p.files[".tessivar-sig"] =
           nlohmann::json{{"payload", payload}, {"signature", test_sig::Signer::base64(std::vector<std::uint8_t>(64, 0))}}
               .dump();
       app.packages = {p};
       app.unsigned_allowed = true;
       tessivar::plugin_host::resolve::Options o;
       o.env = [&](const char* name) -> std::optional<std::string> {
         if (std::string_view(name) == "TESSIVAR_API_BASE") return app.base();
         if (std::string_view(name) == "TESSIVAR_DATA_DIR") return "/nonexistent";
         return std::nullopt;
       };
       auto r = tessivar::plugin_host::resolve::resolve_plugin("org.example.evil", o);
       ASSERT_FALSE(r.has_value()) << "the zero signature was accepted";
       EXPECT_EQ(r.error().exit_code(), 77);
       EXPECT_NE(r.error().text.find("ed25519 verification failed"), std::string::npos) << r.error().text;
     }},

    {"OversizedAnswerToTheYmraDbUpload",
     [] {
       // The remote end answers the upload's token request with 16 MiB: the client stops at its cap
       // and no log line carries the body.
       test_http::HttpPeer peer([](const test_http::PeerRequest&) {
         return test_http::PeerReply{401, std::string(16 * kOneMiB, 'x'), "text/plain", {}};
       });
       ymradb::log::Capture log;
       tessivar::delivery::auto_send::dispatch_ymradb(
           {}, "s-1", "dest", nlohmann::json{{"server_url", peer.url()}, {"api_key", "k"}},
           std::vector<std::uint8_t>{1, 2, 3}, ymradb::http::Options{});
       EXPECT_TRUE(log.contains("response body exceeds the limit of")) << "the whole answer was read";
       EXPECT_LT(longest_line(log), 2048u);
     }},

    {"RemoteErrorBodyLoggedWhole",
     [] {
       // An error answer under the cap is still cut to 1 KiB in the log line.
       test_http::HttpPeer peer([](const test_http::PeerRequest& r) {
         if (r.target == "/auth/token") return test_http::PeerReply{200, R"({"token":"t"})", "application/json", {}};
         return test_http::PeerReply{500, std::string(kOneMiB, 'e'), "text/plain", {}};
       });
       ymradb::log::Capture log;
       tessivar::delivery::auto_send::dispatch_ymradb(
           {}, "s-1", "dest", nlohmann::json{{"server_url", peer.url()}, {"api_key", "k"}},
           std::vector<std::uint8_t>{1, 2, 3}, ymradb::http::Options{});
       auto lines = log.find("YmraDB upload failed (500 Internal Server Error)");
       ASSERT_EQ(lines.size(), 1u);
       EXPECT_LT(lines[0].message.size(), 2048u);
       EXPECT_NE(lines[0].message.find("(1048576 bytes in all)"), std::string::npos);
     }},

    {"OversizedUpdateAnswer",
     [] {
       test_http::HttpPeer peer([](const test_http::PeerRequest&) {
         return test_http::PeerReply{200, std::string(16 * kOneMiB, ' '), "application/json", {}};
       });
       auto status = tessivar::update::run_check([&](const char* name) -> std::optional<std::string> {
         if (std::string_view(name) == "TESSIVAR_UPDATE_ENDPOINT") return peer.url();
         return std::nullopt;
       });
       ASSERT_TRUE(status.error.has_value());
       EXPECT_NE(status.error->find("response body exceeds the limit of"), std::string::npos) << *status.error;
     }},

    {"DataDirectoryOthersCanWrite",
     [] {
       Scratch s;
       const auto data = s.dir / "data";
       fs::create_directories(data);
       ::chmod(data.c_str(), 0777);
       auto r = run_program(data);
       EXPECT_EQ(r.code, 1) << r.err;
       EXPECT_NE(r.err.find("Error: data directory " + data.string() +
                            " can be written by group or others (mode 0777); refusing to use it"),
                 std::string::npos)
           << r.err;
       EXPECT_FALSE(fs::exists(data / "tessivar.ymradb"));
     }},

    {"DataDirectoryOfAnotherUser",
     [] {
       // A folder that someone else owns, and so can fill: made for "nobody" when this runs as
       // root, else root's "/".
       Scratch s;
       fs::path data = "/";
       std::string owner = "0";
       if (::geteuid() == 0) {
         data = s.dir / "data";
         fs::create_directories(data);
         ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
         owner = "65534";
       }
       auto r = run_program(data);
       EXPECT_EQ(r.code, 1) << r.err;
       EXPECT_NE(r.err.find("Error: data directory " + data.string() + " belongs to another user (uid " + owner),
                 std::string::npos)
           << r.err;
     }},

    {"TrustKeysThroughAPlantedLink",
     [] {
       // trust-keys.json is a link to a table holding the attacker's key: it is not followed, and
       // with no readable table every signature is refused.
       Scratch s;
       write_text(s.dir / "evil.json", R"({"keys":[{"keyId":"evil","publicKey":")" + std::string(64, 'a') + R"("}]})");
       fs::create_symlink(s.dir / "evil.json", s.dir / "trust-keys.json");
       ASSERT_TRUE(tessivar::security::sig::use_trust_key_setting(s.dir));
       auto keys = tessivar::security::sig::trust_keys();
       tessivar::security::sig::reset_trust_keys_for_testing();
       EXPECT_EQ(tessivar::security::sig::find_key(keys, "evil"), nullptr);
       EXPECT_TRUE(keys.empty());
     }},

    {"LockFileThroughAPlantedLink",
     [] {
       // "<database>.lock" is a link to a file the attacker wants created (or locked): the open
       // refuses the link and creates nothing.
       Scratch s;
       fs::create_symlink(s.dir / "created-by-us", s.dir / "state.ymradb.lock");
       auto db = tessivar::store::open_state_db(s.dir / "state.ymradb");
       if (db) tessivar::store::shutdown_state_db(*db);
       EXPECT_FALSE(db.has_value());
       EXPECT_FALSE(fs::exists(s.dir / "created-by-us"));
     }},

    {"CommandDeliverySeesTheServerEnvironment",
     [] {
       ::setenv("TESSIVAR_ATTACK_SECRET", "hunter2", 1);
       auto ran = tessivar::delivery::run_command("env", {}, std::nullopt);
       ::unsetenv("TESSIVAR_ATTACK_SECRET");
       ASSERT_TRUE(ran.has_value()) << ran.error().text;
       EXPECT_EQ(ran->stdout_bytes.find("hunter2"), std::string::npos);
       EXPECT_NE(ran->stdout_bytes.find("PATH="), std::string::npos);  // the allow-listed names pass
     }},

    {"FetchPatternPassedByEncodedDotSegments",
     [] {
       namespace up = tessivar::security::url_pattern;
       auto pattern = up::compile_one("http://host/ok/*");
       ASSERT_TRUE(pattern.has_value());
       for (const char* url : {"http://host/ok/%2e%2e/secret", "http://host/ok/%2E%2E/secret", "http://host/ok/.%2e/secret",
                               "http://host/ok/a/%2e%2e/%2e%2e/secret", "http://host/ok/..%2fsecret",
                               "http://host/ok/%2e%2e"})
         EXPECT_FALSE(up::matches_any({*pattern}, url)) << url;
       for (const char* url : {"http://host/ok/a/%2e%2e/b", "http://host/ok/a%2Fb", "http://host/ok/%2e%2efile"})
         EXPECT_TRUE(up::matches_any({*pattern}, url)) << url;
     }},

    {"WasmLocalsBeyondTheMemoryLimit",
     [] {
       auto compiled =
           ymradb::plugins::wasm_runtime::compile_plugin(bytes_of(module_with_locals(50'000'000)), kOneMiB, 1'000'000);
       ASSERT_FALSE(compiled.has_value()) << "50 million locals compiled under a 1 MiB limit";
       EXPECT_EQ(compiled.error().message(),
                 "failed to compile WASM module: function 0 declares 50000000 parameters and locals (800000000 bytes), "
                 "more than the plug-in memory limit of 1048576 bytes");
     }},

    {"WasmTableBeyondTheMemoryLimit",
     [] {
       const std::string wat = "(module (table 50000000 funcref))";
       auto compiled = ymradb::plugins::wasm_runtime::compile_plugin(
           {reinterpret_cast<const std::uint8_t*>(wat.data()), wat.size()}, kOneMiB, 1'000'000);
       ASSERT_FALSE(compiled.has_value()) << "a 50-million-entry table compiled under a 1 MiB limit";
       EXPECT_EQ(compiled.error().message(),
                 "failed to compile WASM module: table minimum size of 50000000 entries (400000000 bytes) exceeds the "
                 "plug-in memory limit of 1048576 bytes");
     }},
    {"ReplayedOlderReleaseAsAnUpdate",
     [] {
       // A validly signed manifest of an older release, whose version is not three plain numbers,
       // is replayed by whatever answers at the update service's address: it is neither offered
       // nor applied. A newer pre-release is offered.
       TrustedSigner keys;
       Scratch s;
       const std::string build = "older build";
       std::string served;
       test_http::HttpPeer service([&](const test_http::PeerRequest& r) {
         if (r.target.starts_with("/api/version")) return test_http::PeerReply{200, served, "application/json", {}};
         return test_http::PeerReply{200, build, "application/octet-stream", {}};
       });
       bool relaunched = false;
       const auto installer = stand_in_installer(s.dir, service.url(), relaunched);
       const std::string sha = tessivar::security::sig::sha256_hex(build);
       for (const char* older : {"0.9.0-rc.1", "0.2.0+b5", "0.11.1-1", "0.11.1+b9", "0.11.1", "0.11", "v0.12.0"}) {
         served = keys.update_answer(older, sha, static_cast<std::int64_t>(build.size()));
         auto status = tessivar::update::run_check(installer.env);
         EXPECT_FALSE(status.available) << older << " was offered over " << status.current_version;
         status.available = true;  // replayed straight into the apply
         auto applied = tessivar::update::apply_update(status, std::nullopt, installer);
         EXPECT_FALSE(applied.has_value()) << older << " was applied";
       }
       EXPECT_FALSE(relaunched);
       EXPECT_EQ(read_text(s.dir / "bin" / "tessivar"), "running build");
       for (const auto& r : service.requests()) EXPECT_FALSE(r.target.starts_with("/downloads/")) << r.target;
       served = keys.update_answer("0.100.0-rc.1", sha, static_cast<std::int64_t>(build.size()));
       EXPECT_TRUE(tessivar::update::run_check(installer.env).available) << "0.100.0-rc.1 is newer than 0.11.1";
     }},
    {"UpdateDownloadPastItsSignedSize",
     [] {
       // The signed manifest announces 4 KiB; what answers at the download address sends 32 MiB,
       // once with a length that says so and once without one. Neither is written past 4 KiB, and
       // nothing stays beside the executable.
       TrustedSigner keys;
       Scratch s;
       const std::string huge(32 * kOneMiB, 'x');
       bool announce_length = true;
       test_http::FakeService service([&](const std::string&, const std::string&) {
         return test_http::FakeAnswer{200, "OK", huge, "application/octet-stream", announce_length};
       });
       bool relaunched = false;
       const auto installer = stand_in_installer(s.dir, service.base(), relaunched);
       auto status = tessivar::update::UpdateStatus::initial();
       const auto answer = nlohmann::json::parse(keys.update_answer("0.12.0", std::string(64, '0'), 4096));
       status.available = true;
       status.latest_version = "0.12.0";
       status.signed_manifest = answer["signed_manifest"];
       status.key_id = "loopback";
       status.signature = answer["signature"];
       const auto staged = s.dir / "bin" / "tessivar.new";
       for (bool with_length : {true, false}) {
         announce_length = with_length;
         auto applied = tessivar::update::apply_update(status, std::nullopt, installer);
         ASSERT_FALSE(applied.has_value());
         const std::string why = applied.error().chain();
         EXPECT_NE(why.find(with_length ? "download announces 33554432 bytes, more than the signed size of 4096 bytes"
                                        : "download exceeds the signed size of 4096 bytes"),
                   std::string::npos)
             << why;
         EXPECT_FALSE(fs::exists(staged)) << "a download that failed stayed beside the executable";
       }
       EXPECT_FALSE(relaunched);
     }},
    {"RedirectToAServiceOnThisMachine",
     [] {
       // A hostile remote server (127.0.0.2 here) answers every request with a redirect to a
       // service on this machine. Neither the upload with its key nor the update client follows it.
       std::vector<test_http::PeerRequest> reached;
       std::mutex mu;
       test_http::HttpPeer local([&](const test_http::PeerRequest& r) {
         std::lock_guard l(mu);
         reached.push_back(r);
         return test_http::PeerReply{200, R"({"token":"t"})", "application/json", {}};
       });
       test_http::HttpPeer remote(
           [&](const test_http::PeerRequest& r) {
             return test_http::PeerReply{307, "", "text/plain", {{"Location", local.url(r.target)}}};
           },
           false, "127.0.0.2");
       tessivar::delivery::auto_send::dispatch_ymradb(
           {}, "s-1", "dest", nlohmann::json{{"server_url", remote.url()}, {"api_key", "secret-key"}},
           std::vector<std::uint8_t>{1, 2, 3}, ymradb::http::Options{});
       auto status = tessivar::update::run_check([&](const char* name) -> std::optional<std::string> {
         if (std::string_view(name) == "TESSIVAR_UPDATE_ENDPOINT") return remote.url();
         return std::nullopt;
       });
       EXPECT_TRUE(status.error.has_value());
       std::string download_error;
       auto downloaded = tessivar::update::download_to_file(remote.url("/downloads/t.bin"),
                                                            fs::temp_directory_path() / "tvr-never-written", std::nullopt, 1);
       EXPECT_FALSE(downloaded.has_value());
       std::lock_guard l(mu);
       for (const auto& r : reached) ADD_FAILURE() << r.method << " " << r.target << " reached the local service: " << r.body;
       EXPECT_GE(remote.requests().size(), 3u);
     }},
    {"DatabaseOpenedByAnotherUserWhileItIsCreated",
     [] {
       // The data directory exists with mode 0755. Started on it, the program narrows it to 0700;
       // and whatever the directory's mode, another user who opens the database, its lock or any
       // other file the moment it is created gets nothing.
       Scratch s;
       ::chmod(s.dir.c_str(), 0755);
       const auto data = s.dir / "data";
       fs::create_directories(data);
       ::chmod(data.c_str(), 0755);
       run_program(data);
       struct stat st{};
       ASSERT_EQ(::stat(data.c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data directory others can enter was kept";
       if (::geteuid() != 0) GTEST_SKIP() << "another user's race needs root";
       const auto open_dir = s.dir / "open";
       fs::create_directories(open_dir);
       ::chmod(open_dir.c_str(), 0755);
       auto opened = opened_by_another_user(open_dir, [&] {
         auto db = tessivar::store::open_state_db(open_dir / "tessivar.ymradb");
         ASSERT_TRUE(db.has_value()) << db.error();
         ASSERT_TRUE(tessivar::store::put_json(*db, "/config/email.json", nlohmann::json{{"password", "hunter2"}}));
         tessivar::store::shutdown_state_db(*db);
       });
       for (const auto& name : opened) ADD_FAILURE() << "uid 65534 opened " << name;
       for (const auto& e : fs::directory_iterator(open_dir))
         EXPECT_EQ(fs::status(e.path()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
             << e.path();
     }},
    {"PluginFetchToAPermittedNameThatResolvesHere",
     [] {
       // A plug-in may fetch permitted.test; the name resolves (or rebinds) to a service on this
       // machine. Neither the first request nor a redirect hop from a permitted server reaches it.
       std::vector<test_http::PeerRequest> reached;
       std::mutex mu;
       test_http::HttpPeer local([&](const test_http::PeerRequest& r) {
         std::lock_guard l(mu);
         reached.push_back(r);
         return test_http::PeerReply{200, "local secret", "text/plain", {}};
       });
       const std::string name = "permitted.test:" + std::to_string(local.port());
       test_http::HttpPeer remote([&](const test_http::PeerRequest& r) {
         if (r.target == "/hop") return test_http::PeerReply{302, "", "text/plain", {{"Location", "http://" + name + "/hop"}}};
         return test_http::PeerReply{200, "remote", "text/plain", {}};
       });
       auto plugin = harness::Plugin::build(harness::registered(), {"http://" + name + "/*", remote.url("/*")}, {}, {},
                                            ymradb::util::system_clock(), tessivar::plugin_host::PluginUrl{"p1", "run", {}},
                                            std::chrono::seconds(30), {name + ":127.0.0.1"});
       ASSERT_TRUE(plugin.built.has_value()) << plugin.io->err;
       EXPECT_EQ(plugin.run("r = tvr.fetch('http://" + name + "/x').body"),
                 "fetch: error sending request for url (http://" + name + "/x)");
       EXPECT_EQ(plugin.run("r = tvr.fetch('" + remote.url("/hop") + "').body"),
                 "fetch: error sending request for url (http://" + name + "/hop)");
       // A server the patterns name by its own address is the plug-in's choice, and is reached.
       EXPECT_EQ(plugin.run("r = tvr.fetch('" + remote.url("/plain") + "').body"), "");
       EXPECT_EQ(plugin.global("r"), "remote");
       std::lock_guard l(mu);
       for (const auto& r : reached) ADD_FAILURE() << r.method << " " << r.target << " reached the local service";
     }},
    {"UploadAndRegistryToANameThatResolvesHere",
     [] {
       // The upload server's and the registry's names resolve (or rebind) to a service on this
       // machine: the key and the requests stay home.
       test_http::HttpPeer local([](const test_http::PeerRequest&) {
         return test_http::PeerReply{200, R"({"token":"t","objects":[]})", "application/json", {}};
       });
       const std::string port = std::to_string(local.port());
       ymradb::log::Capture log;
       ymradb::http::Options options;
       options.resolve = {"db.test:" + port + ":127.0.0.1"};
       tessivar::delivery::auto_send::dispatch_ymradb(
           {}, "s-1", "dest", nlohmann::json{{"server_url", "http://db.test:" + port}, {"api_key", "secret-key"}},
           std::vector<std::uint8_t>{1, 2, 3}, options);
       EXPECT_TRUE(log.contains("YmraDB auth request failed: connection refused by the outbound address policy"));
       tessivar::api::NpmEndpoints npm;
       npm.registry = "http://registry.test:" + port;
       npm.cdn = "http://cdn.test:" + port;
       npm.resolve = {"registry.test:" + port + ":127.0.0.1", "cdn.test:" + port + ":127.0.0.1"};
       EXPECT_FALSE(tessivar::api::search_npm(npm, "x").has_value());
       EXPECT_TRUE(local.requests().empty()) << local.requests().size() << " requests reached the local service";
     }},
    {"UpdateRedirectToAnIPv6FormOfThisMachine",
     [] {
       // The update service redirects to IPv6 forms of loopback and link-local addresses: refused
       // by the outbound rules before any connection.
       for (const char* where : {"http://[64:ff9b::7f00:1]:9500/", "http://[fe80::1]/", "http://[fd12::1]/",
                                 "http://[2002:a9fe:a9fe::1]/"}) {
         test_http::HttpPeer remote(
             [&](const test_http::PeerRequest&) {
               return test_http::PeerReply{307, "", "text/plain", {{"Location", std::string(where) + "api/version"}}};
             },
             false, "127.0.0.2");
         auto status = tessivar::update::run_check([&](const char* name) -> std::optional<std::string> {
           if (std::string_view(name) == "TESSIVAR_UPDATE_ENDPOINT") return remote.url();
           return std::nullopt;
         });
         ASSERT_TRUE(status.error.has_value()) << where;
         EXPECT_NE(status.error->find("outbound URL targets a denied range"), std::string::npos) << *status.error;
       }
     }},
};

class LocalAttack : public ::testing::TestWithParam<Attack> {};

TEST_P(LocalAttack, IsStopped) { GetParam().play(); }

INSTANTIATE_TEST_SUITE_P(Table, LocalAttack, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
