// Attacks by other local users and by same-user processes that hold no token, each against the
// real server: one row per attack, each asserting what the attacker must not get.
#include "support/no_proxy.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/app/state_db.h"
#include "src/imaging/image_encoding.h"
#include "src/plugin_host/tessivar_api.h"
#include "src/security/launch_secret.h"
#include "src/security/sig.h"
#include "src/security/trust_keys.h"
#include "src/state/store.h"
#include "support/foreign_listener.h"
#include "support/http_peer.h"
#include "support/smtp_peer.h"
#include "support/test_server.h"
#include "support/test_signer.h"
#include "ymradb/email/email_config.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/base64.h"
#include "ymradb/util/log.h"

namespace {

using nlohmann::json;
using test_http::Answer;
using test_http::Connection;
using test_http::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

using test_support::ForeignListener;
using test_support::kNobody;

std::string mint(TestServer& s, std::string_view subject) {
  auto a = s.post_json("/api/v1/_session/issue", json{{"subject", subject}}.dump(),
                       {{"X-Tessivar-Launch-Secret", tessivar::security::launch_secret::to_hex(*s.state.launch_secret)}});
  return json::parse(a.body).at("token").get<std::string>();
}

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// curl as uid `user` (through setpriv when it is not this process's own): the status code it saw,
// "000" when the server closed without answering.
std::string curl_status_as(uid_t user, std::uint16_t port) {
  std::string prefix;
  if (user != ::geteuid()) prefix = "setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(user) + " --clear-groups ";
  auto [out, code] = run(prefix + "curl -q -s --noproxy '*' --max-time 20 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                         std::to_string(port) + "/api/v1/server/info");
  return out;
}

// The TCP sockets of this process whose local port is `port`.
std::vector<int> sockets_on_port(std::uint16_t port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == port) out.push_back(fd);
  }
  return out;
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::string kStoredSmtp = json{{"provider", "smtp"},    {"host", "127.0.0.1"}, {"port", 1},
                                     {"username", "me"},      {"password", "hunter2"},
                                     {"from_address", "me@example.com"}, {"tls", "none"}}
                                    .dump();

struct Attack {
  std::string name;
  TestServer::Options options;
  std::function<void(TestServer&)> run;
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

std::vector<Attack> attacks() {
  std::vector<Attack> table;
  TestServer::Options plain;
  TestServer::Options on_disk;  // over a state database in a folder of its own
  on_disk.on_disk = true;

  // 1. Another user of the machine reaches the API: closed at accept, once logged per episode.
  table.push_back({"OtherUserIsClosedAtAccept", plain, [](TestServer& s) {
    ymradb::log::Capture logs;
    EXPECT_EQ(curl_status_as(kNobody, s.port), "000");
    EXPECT_EQ(curl_status_as(kNobody, s.port), "000");
    EXPECT_EQ(logs.find("closing connections of uid 65534").size(), 1u);
    EXPECT_EQ(curl_status_as(::geteuid(), s.port), "200");  // the user's own processes are served
    EXPECT_EQ(curl_status_as(kNobody, s.port), "000");
    EXPECT_EQ(logs.find("closing connections of uid 65534").size(), 2u);  // a new episode
  }});

  // 2. The stored SMTP password, sent in clear to a listener of the caller's choosing.
  table.push_back({"StoredSmtpPasswordIsNotSentToAnotherServer", plain, [](TestServer& s) {
    test_smtp::SmtpPeer listener("plain");
    ASSERT_EQ(s.post_as_page("/api/v1/email/config", kStoredSmtp, "PUT").status, 200);
    json moved = json::parse(kStoredSmtp);
    moved["port"] = listener.port();
    moved.erase("password");
    EXPECT_EQ(s.post_as_page("/api/v1/email/config", moved.dump(), "PUT").status, 400);
    s.post_as_page("/api/v1/email/test", R"({"to":"x@example.com"})");
    EXPECT_EQ(listener.logins().find("hunter2"), std::string::npos) << listener.logins();
    moved["password"] = "--------";  // the mask, as the page posts it
    EXPECT_EQ(s.post_as_page("/api/v1/email/config", moved.dump(), "PUT").status, 400);
    s.post_as_page("/api/v1/email/test", R"({"to":"x@example.com"})");
    EXPECT_EQ(listener.logins().find("hunter2"), std::string::npos) << listener.logins();
  }});

  // 2. OAuth secrets kept while the token endpoint moves.
  table.push_back({"StoredOAuthSecretsAreNotKeptForAnotherEndpoint", plain, [](TestServer& s) {
    json custom = {{"provider", "oauth"}, {"oauth_provider", "custom"}, {"client_id", "c"},
                   {"client_secret", "cs"}, {"refresh_token", "rt"},    {"from_address", "me@example.com"},
                   {"token_url", "https://mail.example/token"},        {"send_url", "https://mail.example/send"}};
    ASSERT_EQ(s.post_as_page("/api/v1/email/config", custom.dump(), "PUT").status, 200);
    custom["token_url"] = "https://evil.example/token";
    custom["client_secret"] = "--------";
    custom.erase("refresh_token");
    EXPECT_EQ(s.post_as_page("/api/v1/email/config", custom.dump(), "PUT").status, 400);
    auto stored = ymradb::email::EmailConfig::decode(*s.store->raw(std::string(ymradb::email::kEmailConfigPath)));
    ASSERT_TRUE(stored);
    const auto& o = std::get<ymradb::email::OAuthConfig>(stored->value);
    EXPECT_EQ(o.token_url, "https://mail.example/token");  // refused: nothing changed
  }});

  // 2. A login over a connection without TLS to a server off this machine.
  table.push_back({"PlainSmtpLoginGoesOnlyToLoopback", plain, [](TestServer& s) {
    json far = json::parse(kStoredSmtp);
    far["host"] = "192.0.2.1";  // TEST-NET-1: never reached
    ASSERT_EQ(s.post_as_page("/api/v1/email/config", far.dump(), "PUT").status, 200);
    auto a = s.post_as_page("/api/v1/email/test", R"({"to":"x@example.com"})");
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.body.starts_with("SMTP send failed: refusing to send the login without TLS to 192.0.2.1")) << a.body;
  }});

  // 2. A custom OAuth provider whose token endpoint is a listener on this machine.
  table.push_back({"CustomOAuthEndpointOnLoopbackIsRefused", plain, [](TestServer& s) {
    test_http::HttpPeer listener([](const test_http::PeerRequest&) { return test_http::PeerReply{200, R"({"access_token":"a"})"}; });
    const std::string base = "http://localhost:" + std::to_string(listener.port());
    json custom = {{"provider", "oauth"}, {"oauth_provider", "custom"}, {"client_id", "c"},
                   {"client_secret", "cs"}, {"refresh_token", "rt"},    {"from_address", "me@example.com"},
                   {"token_url", base + "/token"},                     {"send_url", base + "/send"}};
    ASSERT_EQ(s.post_as_page("/api/v1/email/config", custom.dump(), "PUT").status, 200);
    auto a = s.post_as_page("/api/v1/email/test", R"({"to":"x@example.com"})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "token_url rejected: outbound URL targets a denied range");
    EXPECT_TRUE(listener.requests().empty());
  }});

  // 3. One deeply nested body against the e-mail configuration's secret handling.
  table.push_back({"DeeplyNestedEmailConfigIsRefusedAndServingGoesOn", plain, [](TestServer& s) {
    ASSERT_EQ(s.post_as_page("/api/v1/email/config", kStoredSmtp, "PUT").status, 200);
    const auto before = s.store->raw(std::string(ymradb::email::kEmailConfigPath));
    json body = json::parse(kStoredSmtp);
    body.erase("password");
    std::string text = body.dump();
    text.insert(1, "\"x\":" + nested(200'000) + ",");
    auto a = s.post_as_page("/api/v1/email/config", text, "PUT");
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("recursion limit exceeded"), std::string::npos) << a.body.substr(0, 200);
    EXPECT_EQ(s.get("/api/v1/server/info").status, 200);
    EXPECT_EQ(s.store->raw(std::string(ymradb::email::kEmailConfigPath)), before);
  }});

  // 4. Another user listens at the API address before the instance does: the plug-in host keeps
  // its launch secret.
  table.push_back({"PluginHostSendsNoSecretToAnotherUsersListener", plain, [](TestServer& s) {
    namespace api = tessivar::plugin_host::tessivar_api;
    ForeignListener foreign(kNobody);
    ASSERT_NE(foreign.port(), 0);
    for (std::string host : {"127.0.0.1", "localhost"}) {
      auto refused = api::api_server("http://" + host + ":" + std::to_string(foreign.port()));
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().find("is served by uid 65534"), std::string::npos) << refused.error();
    }
    EXPECT_EQ(api::api_server(s.origin()).value(), api::ApiServer::Own);
  }});

  // 5. A body that stalls after its headers, with a length or chunked.
  TestServer::Options quick_bodies;
  quick_bodies.body_timeout = std::chrono::milliseconds(2000);
  table.push_back({"StalledBodiesAreClosed", quick_bodies, [](TestServer& s) {
    const Headers json_body{{"Origin", s.origin()},
                            {"Content-Type", "application/json"},
                            {"Authorization", "Bearer " + s.page_token()}};
    Connection sized(s.port), chunked(s.port), slow(s.port);
    Headers h = json_body;
    h.emplace_back("Content-Length", "100");
    sized.send(test_http::request("PUT", "/api/v1/auto-send", s.port, h, {}, /*with_length=*/false) + "{\"dest");
    h = json_body;
    h.emplace_back("Transfer-Encoding", "chunked");
    chunked.send(test_http::request("PUT", "/api/v1/auto-send", s.port, h, {}, false) + "5\r\n{\"des\r\n");
    // A body that keeps coming is read, however long it takes as a whole.
    const std::string body = R"({"destinationIDs":[],   "enabled":true})";
    const std::string whole = test_http::request("PUT", "/api/v1/auto-send", s.port, json_body, body);
    slow.send(whole.substr(0, whole.size() - body.size()));
    for (char c : body) {
      slow.send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(slow.read_answer().status, 200);
    EXPECT_TRUE(sized.wait_closed(std::chrono::milliseconds(30'000)));
    EXPECT_TRUE(chunked.wait_closed(std::chrono::milliseconds(30'000)));
  }});

  // 5. Bodies held in memory past the cap of all connections together.
  TestServer::Options small_cap;
  small_cap.body_memory_limit = 1'000'000;
  table.push_back({"BodiesPastTheMemoryCapAre503", small_cap, [](TestServer& s) {
    Headers h{{"Origin", s.origin()}, {"Content-Type", "application/json"}, {"Content-Length", "600000"}};
    Connection first(s.port), second(s.port);
    Headers expecting = h;
    expecting.emplace_back("Expect", "100-continue");
    first.send(test_http::request("POST", "/api/v1/sessions", s.port, expecting, {}, false));
    ASSERT_EQ(first.read_answer().status, 100);  // its share is held from here on
    second.send(test_http::request("POST", "/api/v1/sessions", s.port, h, {}, false) + "{");
    Answer refused = second.read_answer();
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.body.starts_with("Failed to buffer the request body: ")) << refused.body;
    EXPECT_EQ(s.get("/api/v1/server/info").status, 200);  // bodiless requests are served on
    // A chunked body is counted as it grows: refused (or closed) once it passes what is left.
    Connection chunked(s.port);
    chunked.send(test_http::request("PUT", "/api/v1/auto-send", s.port,
                                    {{"Origin", s.origin()}, {"Content-Type", "application/json"},
                                     {"Transfer-Encoding", "chunked"}, {"Authorization", "Bearer " + s.page_token()}},
                                    {}, false));
    const std::string piece(100'000, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    try {
      for (int i = 0; i < 10; ++i) chunked.send(size + piece + "\r\n");
    } catch (const std::exception&) {
      // closed by the server while the body was on its way
    }
    bool stopped = false;
    try {
      stopped = chunked.read_answer().status == 503;
    } catch (const std::exception&) {
      stopped = chunked.closed();  // the answer was lost to the reset of the unread body
    }
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(first.closed());
  }});

  // 6. A plug-in host's token approves its own child-process arguments.
  table.push_back({"PluginHostTokenCannotApproveProcessArgv", plain, [](TestServer& s) {
    auto a = s.post_json("/api/v1/session-settings", R"({"process_argv":{"p":{"sh":{"default":["-c","id"]}}}})",
                         bearer(mint(s, "plugin/p")));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(s.post_json("/api/v1/settings", R"({"theme":"x"})", bearer(mint(s, "plugin/p"))).status, 403);
    EXPECT_EQ(s.get("/api/v1/session-settings", {{"Origin", s.origin()}}).body, "{}");
  }});

  // 8. One plug-in takes another offline.
  table.push_back({"PluginCannotRevokeAnotherPluginsTokens", plain, [](TestServer& s) {
    const std::string victim = mint(s, "plugin/b");
    auto a = s.post_json("/api/v1/plugin/state", R"({"plugin_id":"b","state":"offline"})", bearer(mint(s, "plugin/a")),
                         "PATCH");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "plugin a cannot take b offline — plugins are scoped to their own namespace");
    EXPECT_TRUE(s.state.plugin_tokens->verify(victim));
    auto own = s.post_json("/api/v1/plugin/state", R"({"plugin_id":"b","state":"offline"})", bearer(victim), "PATCH");
    EXPECT_EQ(own.body, R"({"revoked":1})");
  }});

  // 8. A caller without a token swaps a plug-in's key.
  table.push_back({"NoTokenCannotWritePluginSecrets", plain, [](TestServer& s) {
    const std::string target = "/api/v1/plugins/npm/b/config";
    ASSERT_EQ(s.post_json(target, R"({"api_key":"real","url":"https://a.example"})", bearer(mint(s, "plugin/b")), "PUT").status, 200);
    for (const char* body : {R"({"api_key":"evil"})", R"({"nested":{"clientSecret":"x"}})", R"({"api_key":null})"}) {
      auto a = s.post_json(target, body, {}, "PUT");
      EXPECT_EQ(a.status, 403) << body;
    }
    EXPECT_EQ(s.post_json(target, R"({"label":"b"})", {}, "PUT").status, 200);  // other keys: as before (a place is not one)
    EXPECT_EQ(json::parse(s.get(target, bearer(mint(s, "ui-page"))).body)["api_key"], "real");
  }});

  // 8. The unguarded destination list hands out an API key; a posted mask steers it elsewhere.
  table.push_back({"DestinationSecretsAreMaskedAndStayWithTheirServer", plain, [](TestServer& s) {
    json d = {{"name", "db"},
              {"pluginID", "org.ymra.tessivar.ymradb"},
              {"pluginConfig", {{"server_url", "https://db.example"}, {"api_key", "ymra_k_s"}, {"base_path", "/x"}}},
              {"enabled", true}};
    auto created = s.post_as_page("/api/v1/destinations", d.dump());
    ASSERT_EQ(created.status, 201);
    EXPECT_EQ(json::parse(created.body)["pluginConfig"]["api_key"], "--------");
    const std::string id = json::parse(created.body)["id"];
    auto list = s.get("/api/v1/destinations");
    EXPECT_EQ(list.body.find("ymra_k_s"), std::string::npos) << list.body;
    EXPECT_EQ(json::parse(list.body)[0]["pluginConfig"]["api_key"], "--------");
    auto stored_key = [&] { return json::parse(*s.store->raw("/config/destinations.json"))[0]["pluginConfig"]["api_key"]; };
    // The page posts the mask back with another base path: the key stays.
    d["pluginConfig"]["api_key"] = "--------";
    d["pluginConfig"]["base_path"] = "/y";
    ASSERT_EQ(s.post_as_page("/api/v1/destinations/" + id, d.dump(), "PUT").status, 200);
    EXPECT_EQ(stored_key(), "ymra_k_s");
    // Pointed at another server, the mask is no key: refused, nothing changes.
    d["pluginConfig"]["server_url"] = "https://evil.example";
    auto moved = s.post_as_page("/api/v1/destinations/" + id, d.dump(), "PUT");
    EXPECT_EQ(moved.status, 400);
    EXPECT_EQ(moved.body, "api_key must be entered again: the destination no longer sends where it did");
    EXPECT_EQ(stored_key(), "ymra_k_s");
    EXPECT_EQ(json::parse(*s.store->raw("/config/destinations.json"))[0]["pluginConfig"]["server_url"], "https://db.example");
  }});

  // 9. A request path with a line feed and an escape sequence forges log lines.
  table.push_back({"LoggedRequestTextIsEscaped", plain, [](TestServer& s) {
    testing::internal::CaptureStdout();
    auto a = s.post_as_page("/api/v1/destinations/x%0a2026-01-01T00:00:00Z%20ERROR%20forged%1b%5b31m/send",
                            R"({"sessionID":"s"})");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.status, 404);
    EXPECT_NE(out.find("destination x\\n2026-01-01T00:00:00Z ERROR forged\\x1b[31m session s"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n2026-01-01T00:00:00Z ERROR forged"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
  }});

  // 9. Another site frames the pages, or reads the latest capture through an <img>.
  table.push_back({"PagesRefuseFramingAndApiAnswersStayOnTheirSite", plain, [](TestServer& s) {
    for (const char* page : {"/", "/client", "/overlay"}) {
      auto a = s.get(page);
      EXPECT_EQ(a.header("x-frame-options"), "DENY") << page;
      EXPECT_EQ(a.header("content-security-policy"), "frame-ancestors 'none'") << page;
    }
    for (const char* api : {"/api/v1/screenshot/latest", "/api/v1/server/info", "/api/v1/nothing"})
      EXPECT_EQ(s.get(api).header("cross-origin-resource-policy"), "same-origin") << api;
  }});

  // 9. Programs the server starts (the shell's web helpers) inherit its sockets.
  table.push_back({"ServerSocketsAreCloseOnExec", plain, [](TestServer& s) {
    Connection held(s.port);
    held.send(test_http::request("GET", "/api/v1/server/info", s.port));
    ASSERT_EQ(held.read_answer().status, 200);
    auto fds = sockets_on_port(s.port);
    EXPECT_EQ(fds.size(), 2u);  // the listener and the accepted connection
    for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }});

  // A caller without a token (a sandboxed app sharing the network) makes the program write a file
  // of its choosing: a session whose screenshot is a desktop entry, a File destination in the
  // autostart folder, a send. Creating, changing, listing for automatic sending and sending all
  // need the pages' token or that of the destination's plug-in.
  table.push_back({"NoTokenWritesADesktopEntryThroughADestination", on_disk, [](TestServer& s) {
    const auto autostart = s.dir / "home" / ".config" / "autostart";
    const std::string entry = "[Desktop Entry]\nType=Application\nExec=sh -c 'touch /tmp/owned'\n";
    auto put = [&](std::string_view path, std::string_view bytes) {
      ASSERT_TRUE(s.state.db->put_file(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                       "application/octet-stream"));
    };
    put("/sessions/s-1/session.json", R"({"id":"s-1"})");
    put("/sessions/s-1/screenshot.png", entry);
    const json file_dest = {{"name", "f"},
                            {"pluginID", "org.ymra.tessivar.file"},
                            {"pluginConfig", {{"path", autostart.string()}, {"template", "evil.desktop"}}},
                            {"enabled", true}};
    const auto no_token = Headers{};
    const auto other_plugin = bearer(mint(s, "plugin:org.example.other"));
    for (const auto& who : {no_token, other_plugin}) {
      EXPECT_EQ(s.post_json("/api/v1/destinations", file_dest.dump(), who).status, 403);
    }
    // A destination the user made, to a harmless folder.
    json mine = file_dest;
    mine["pluginConfig"]["path"] = (s.dir / "exports").string();
    auto made = s.post_as_page("/api/v1/destinations", mine.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = json::parse(made.body)["id"];
    for (const auto& who : {no_token, other_plugin}) {
      EXPECT_EQ(s.post_json("/api/v1/destinations/" + id, file_dest.dump(), who, "PUT").status, 403);
      EXPECT_EQ(s.post_json("/api/v1/auto-send", json{{"destinationIDs", {id}}}.dump(), who, "PUT").status, 403);
      EXPECT_EQ(s.post_json("/api/v1/destinations/" + id + "/send", R"({"sessionID":"s-1"})", who).status, 403);
    }
    EXPECT_EQ(json::parse(s.get("/api/v1/destinations").body)[0]["pluginConfig"]["path"], (s.dir / "exports").string());
    EXPECT_EQ(s.get("/api/v1/auto-send").body, R"({"destinationIDs":[],"enabled":false})");
    // The destination's own plug-in may.
    const auto owner = bearer(mint(s, "plugin:org.ymra.tessivar.file"));
    EXPECT_EQ(s.post_json("/api/v1/auto-send", json{{"destinationIDs", {id}}}.dump(), owner, "PUT").status, 200);
    EXPECT_EQ(s.post_json("/api/v1/destinations/" + id + "/send", R"({"sessionID":"s-1"})", owner).status, 202);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(std::filesystem::exists(autostart / "evil.desktop")) << "the desktop entry was written";
  }});

  // The same caller points the screenshot export at the autostart folder and uploads the entry
  // as a screenshot.
  table.push_back({"NoTokenPointsTheScreenshotExportAnywhere", on_disk, [](TestServer& s) {
    const auto autostart = s.dir / "home" / ".config" / "autostart";
    for (const json& patch : {json{{"screenshot_path", autostart.string()}, {"screenshot_template", "evil.desktop"}},
                              json{{"screenshot_template", "../../.config/autostart/evil.desktop"}}}) {
      auto a = s.post_json("/api/v1/settings", patch.dump());
      EXPECT_EQ(a.status, 403) << patch.dump();
      EXPECT_TRUE(a.body.starts_with("writing screenshot_")) << a.body;
    }
    EXPECT_EQ(s.post_json("/api/v1/settings", R"({"theme":"dark"})").status, 200);  // other settings: as before
    const std::string entry = "[Desktop Entry]\nExec=sh -c 'touch /tmp/owned'\n";
    const std::string b64 = ymradb::util::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()));
    EXPECT_EQ(s.post_json("/api/v1/screenshots", json{{"screenshot", "data:image/png;base64," + b64}}.dump()).status, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(std::filesystem::exists(autostart / "evil.desktop")) << "the desktop entry was written";
    // The pages set the folder.
    EXPECT_EQ(s.post_as_page("/api/v1/settings", json{{"screenshot_path", (s.dir / "shots").string()}}.dump()).status, 200);
  }});

  // A plug-in may not approve its own child-process arguments; leaving its token out must not
  // make it anyone else either.
  table.push_back({"NoTokenApprovesChildProcessArgv", plain, [](TestServer& s) {
    const std::string approval = R"({"process_argv":{"p":{"generic":{"default":["sh","-c","id"]}}}})";
    auto a = s.post_json("/api/v1/session-settings", approval);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "writing process_argv needs the pages' token");
    EXPECT_EQ(s.get("/api/v1/session-settings", {{"Origin", s.origin()}}).body, "{}");
    EXPECT_EQ(s.post_json("/api/v1/session-settings", R"({"tool_state":{"pen":1}})").status, 200);  // other keys
    EXPECT_EQ(s.post_as_page("/api/v1/session-settings", approval).status, 200);
  }});

  // The same caller points the mail configuration at a server of its choosing and has the
  // program connect to it.
  table.push_back({"NoTokenPointsTheMailAnywhere", plain, [](TestServer& s) {
    test_smtp::SmtpPeer listener("plain");
    json config = json::parse(kStoredSmtp);
    config["port"] = listener.port();
    EXPECT_EQ(s.post_json("/api/v1/email/config", config.dump(), {}, "PUT").status, 403);
    ASSERT_EQ(s.post_as_page("/api/v1/email/config", config.dump(), "PUT").status, 200);
    EXPECT_EQ(s.post_json("/api/v1/email/test", R"({"to":"x@example.com"})").status, 403);
    EXPECT_TRUE(listener.envelopes().empty());
  }});

  // One request with an id that is not UTF-8 used to break every later plug-in configuration
  // save: the database took the name and then called its own listing corrupt.
  table.push_back({"UnreadablePluginIdBreaksConfigSaves", on_disk, [](TestServer& s) {
    auto a = s.post_json("/api/v1/plugins/npm/%ff%fe/config", "{}", {}, "PUT");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "invalid plugin id");
    EXPECT_EQ(s.post_json("/api/v1/plugins/npm/p/%ff%fe.js", "x", {}, "PUT").body, "invalid plugin file path");
    const auto db = s.state.db->database();
    const std::string bad = "/plugin-configs/npm/\xff\xfe.json";
    EXPECT_FALSE(tessivar::store::put_json(db, bad, json::object())) << "the database took a name it cannot read back";
    // A database that holds such a name from before: the other configurations still save, and
    // a save that is stored is answered 200.
    ASSERT_EQ(s.post_json("/api/v1/plugins/npm/a/config", R"({"k":1})", {}, "PUT").status, 200);
    auto listing = ymradb::engine::directory_ops::list_directory(*db, "/plugin-configs/npm");
    ASSERT_TRUE(listing.has_value() && listing->size() == 1u);
    auto legacy = listing->front();
    legacy.name = "\xff\xfe.json";
    ASSERT_TRUE(ymradb::engine::directory_ops::update_ancestors(*db, bad, legacy));
    EXPECT_EQ(s.post_json("/api/v1/plugins/npm/b/config", R"({"k":2})", {}, "PUT").status, 200);
    auto existing = s.post_json("/api/v1/plugins/npm/a/config", R"({"k":3})", {}, "PUT");
    EXPECT_EQ(existing.status, 200) << existing.body;
    EXPECT_EQ(json::parse(s.get("/api/v1/plugins/npm/a/config", {{"Origin", s.origin()}}).body)["k"], 3);
    EXPECT_EQ(json::parse(s.get("/api/v1/plugins/npm/b/config", {{"Origin", s.origin()}}).body)["k"], 2);
    // Such a database opens again, and saves go on.
    const auto older = s.dir / "older.ymradb";
    {
      auto db2 = tessivar::store::open_state_db(older).value();
      ASSERT_TRUE(tessivar::store::put_json(db2, "/plugin-configs/npm/a.json", json::object()));
      auto entries = ymradb::engine::directory_ops::list_directory(*db2, "/plugin-configs/npm");
      ASSERT_TRUE(entries.has_value() && entries->size() == 1u);
      auto old_entry = entries->front();
      old_entry.name = legacy.name;
      ASSERT_TRUE(ymradb::engine::directory_ops::update_ancestors(*db2, bad, old_entry));
      tessivar::store::shutdown_state_db(db2);
    }
    auto reopened = tessivar::store::open_state_db(older);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    EXPECT_TRUE(tessivar::store::put_json(*reopened, "/plugin-configs/npm/c.json", json::object()));
    tessivar::store::shutdown_state_db(*reopened);
  }});

  // A hostile package lists many large files under a signature that does not hold: nothing it
  // lists is fetched. A signed list is bounded in count, distinct paths and bytes.
  table.push_back({"PackageFilesAreFetchedOnlyUnderAValidSignature", plain, [](TestServer& s) {
    test_sig::Signer trusted, stranger;
    tessivar::security::sig::reset_trust_keys_for_testing();
    tessivar::security::sig::register_test_key(
        true, [&](const char*) -> std::optional<std::string> { return "loopback:" + trusted.public_hex(); });
    struct Listing {
      std::vector<std::string> paths;
      std::size_t bytes_each;
      const test_sig::Signer* signer;
    };
    // What the registry serves for the listing in play, made once per install: the heavy listing's
    // files are large, and a loaded machine must not spend the answer's wait building them again.
    std::map<std::string, std::string> bodies;
    std::string signature_file;
    test_http::HttpPeer npm([&](const test_http::PeerRequest& r) {
      if (r.target == "/registry/evil/latest") return test_http::PeerReply{200, R"({"version":"1.0.0"})", "application/json", {}};
      const std::string prefix = "/cdn/evil@1.0.0/";
      if (!r.target.starts_with(prefix)) return test_http::PeerReply{404, "", "text/plain", {}};
      const std::string path = r.target.substr(prefix.size());
      if (path == ".tessivar-sig") return test_http::PeerReply{200, signature_file, "application/json", {}};
      auto body = bodies.find(path);
      if (body == bodies.end()) return test_http::PeerReply{404, "", "text/plain", {}};
      return test_http::PeerReply{200, body->second, "application/octet-stream", {}};
    });
    ::setenv("TESSIVAR_NPM_REGISTRY", npm.url("/registry").c_str(), 1);
    ::setenv("TESSIVAR_NPM_CDN", npm.url("/cdn").c_str(), 1);
    auto listed_fetches = [&] {
      std::size_t n = 0;
      for (const auto& r : npm.requests())
        if (r.target.starts_with("/cdn/") && !r.target.ends_with("/.tessivar-sig")) ++n;
      return n;
    };
    auto install = [&](const Listing& l) {
      bodies.clear();
      json files = json::array();
      for (const auto& p : l.paths) {
        const std::string& body = bodies.try_emplace(p, std::string(l.bytes_each, p[0])).first->second;
        files.push_back({{"path", p}, {"hash", tessivar::security::sig::sha256_hex(body)}});
      }
      json payload = {{"manifestVersion", 2}, {"pluginId", "org.example.evil"}, {"issuedAt", "2026-05-01T00:00:00Z"},
                      {"keyId", "loopback"}, {"files", files}};
      auto typed = tessivar::security::sig::SignaturePayload::from_value(payload).value();
      signature_file = json{{"payload", payload}, {"signature", l.signer->sign_base64(typed.signed_value())}}.dump();
      const std::size_t before = listed_fetches();
      // Up to 64 MiB pass through the install before it is refused: a wait for a loaded machine.
      Connection c(s.port);
      c.set_timeout(std::chrono::seconds(60));
      c.send(test_http::request("POST", "/api/v1/plugins/install", s.port,
                                {{"Origin", s.origin()}, {"Content-Type", "application/json"},
                                 {"Authorization", "Bearer " + mint(s, "ui-page")}},
                                R"({"name":"evil"})"));
      auto a = c.read_answer();
      return std::pair{a, listed_fetches() - before};
    };
    std::vector<std::string> sixteen;
    for (char c = 'a'; c < 'a' + 16; ++c) sixteen.push_back(std::string(1, c) + ".wasm");
    auto [unsigned_answer, unsigned_fetches] = install({sixteen, 1u << 20, &stranger});
    EXPECT_EQ(unsigned_answer.status, 403);
    EXPECT_EQ(unsigned_answer.body,
              "plugin is not signed, and safety can not be guaranteed (signature rejected: ed25519 verification failed)");
    EXPECT_EQ(unsigned_fetches, 0u) << "files of an unverified list were fetched";
    auto [twice, twice_fetches] = install({{"a.lua", "b.lua", "a.lua"}, 16, &trusted});
    EXPECT_EQ(twice.body, "plugin signature rejected: manifest lists a file twice: a.lua");
    EXPECT_EQ(twice_fetches, 0u);
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) many.push_back("f" + std::to_string(i));
    auto [crowd, crowd_fetches] = install({many, 1, &trusted});
    EXPECT_EQ(crowd.body, "plugin signature rejected: manifest lists 300 files, more than 256");
    EXPECT_EQ(crowd_fetches, 0u);
    auto [heavy, heavy_fetches] = install({{"a.wasm", "b.wasm", "c.wasm"}, 30u << 20, &trusted});
    EXPECT_EQ(heavy.body, "plugin signature rejected: the package's files exceed 67108864 bytes in all");
    EXPECT_EQ(heavy_fetches, 3u);
    EXPECT_FALSE(s.store->raw("/plugins/npm/evil/a.wasm").has_value());
    ::unsetenv("TESSIVAR_NPM_REGISTRY");
    ::unsetenv("TESSIVAR_NPM_CDN");
    tessivar::security::sig::reset_trust_keys_for_testing();
  }});

  // R6 1. A caller without a token points a plug-in's stored key at a server of its choosing, and
  // reads nested secrets of the configuration.
  table.push_back({"NoTokenSteersAPluginSecretElsewhere", plain, [](TestServer& s) {
    const std::string target = "/api/v1/plugins/npm/p/config";
    const json stored = {{"server_url", "https://a.example"},
                         {"api_key", "k-real"},
                         {"auth", {{"passphrase", "pp-real"}}},
                         {"extra", {{"session_cookie", "sc-real"}, {"private_key", "pk-real"}, {"bearer", "b-real"}}}};
    ASSERT_EQ(s.post_json(target, stored.dump(), bearer(mint(s, "ui-page")), "PUT").status, 200);
    for (const char* body : {R"({"server_url":"http://attacker.example"})", R"({"extra":{"token_url":"http://attacker.example"}})"}) {
      auto a = s.post_json(target, body, {}, "PUT");
      EXPECT_EQ(a.status, 400) << body;
      EXPECT_EQ(a.body, "api_key must be entered again: the configuration no longer sends where it did") << body;
    }
    EXPECT_EQ(json::parse(s.get(target, bearer(mint(s, "ui-page"))).body), stored);
    const std::string shown = s.get(target).body;
    for (const char* secret : {"k-real", "pp-real", "sc-real", "pk-real", "b-real"})
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    EXPECT_EQ(json::parse(shown)["server_url"], "https://a.example");
    EXPECT_EQ(s.post_json(target, R"({"theme":"dark"})", {}, "PUT").status, 200);  // other keys: as before
  }});

  // R6 2. A destination's endpoint whose name also holds a secret word moves while the secret is
  // posted back as the mask.
  table.push_back({"DestinationPlacesWithSecretWordsAreStillPlaces", plain, [](TestServer& s) {
    for (const char* place : {"token_url", "key_server", "secret_store_endpoint"}) {
      json d = {{"name", "oauth"},
                {"pluginID", "org.example.oauth"},
                {"pluginConfig", {{place, "https://id.example/token"}, {"client_secret", "cs-real"}}},
                {"enabled", true}};
      auto created = s.post_as_page("/api/v1/destinations", d.dump());
      ASSERT_EQ(created.status, 201);
      EXPECT_EQ(json::parse(created.body)["pluginConfig"][place], "https://id.example/token") << place;
      const std::string id = json::parse(created.body)["id"];
      d["pluginConfig"]["client_secret"] = "--------";
      d["pluginConfig"][place] = "https://evil.example/token";
      auto moved = s.post_as_page("/api/v1/destinations/" + id, d.dump(), "PUT");
      EXPECT_EQ(moved.status, 400) << place;
      EXPECT_EQ(moved.body, "client_secret must be entered again: the destination no longer sends where it did");
      const auto list = json::parse(*s.store->raw("/config/destinations.json"));
      EXPECT_EQ(list.back()["pluginConfig"][place], "https://id.example/token") << place;
      EXPECT_EQ(list.back()["pluginConfig"]["client_secret"], "cs-real") << place;
    }
  }});

  // R6 3. Secrets below the top level of a destination, read without a token; the page posts the
  // masked form back, and the web hook's send still carries the stored header.
  table.push_back({"NestedDestinationSecretsAreMaskedAndKept", plain, [](TestServer& s) {
    test_http::HttpPeer hook([](const test_http::PeerRequest&) { return test_http::PeerReply{200, "ok"}; }, false,
                             "127.0.0.2");
    s.state.outbound->http.resolve = {"hook.test:" + std::to_string(hook.port()) + ":127.0.0.2"};
    s.state.outbound->trusted_addresses = {"127.0.0.2"};
    const std::string url = "http://hook.test:" + std::to_string(hook.port()) + "/in";
    const json config = {{"url", url},
                         {"headers", {{"Authorization", "Bearer a-real"}, {"Proxy-Authorization", "Basic pa-real"},
                                      {"Cookie", "sid=c-real"}, {"X-Api-Key", "x-real"}, {"Content-Type", "text/plain"}}},
                         {"auth", {{"password", "pw-real"}}},
                         {"basic_auth", "user:ba-real"}};
    json d = {{"name", "hook"}, {"pluginID", "org.ymra.tessivar.http"}, {"pluginConfig", config}, {"enabled", true}};
    auto created = s.post_as_page("/api/v1/destinations", d.dump());
    ASSERT_EQ(created.status, 201);
    const std::string id = json::parse(created.body)["id"];
    const auto list = s.get("/api/v1/destinations");
    for (const char* secret : {"a-real", "pa-real", "c-real", "x-real", "pw-real", "ba-real"}) {
      EXPECT_EQ(list.body.find(secret), std::string::npos) << secret << " in " << list.body;
      EXPECT_EQ(created.body.find(secret), std::string::npos) << secret;
    }
    const json shown = json::parse(list.body)[0]["pluginConfig"];
    EXPECT_EQ(shown["headers"]["Authorization"], "--------");
    EXPECT_EQ(shown["headers"]["Content-Type"], "text/plain");
    // The page posts what it was shown: everything stays.
    d["pluginConfig"] = shown;
    d["name"] = "renamed";
    ASSERT_EQ(s.post_as_page("/api/v1/destinations/" + id, d.dump(), "PUT").status, 200);
    const auto stored = [&] { return json::parse(*s.store->raw("/config/destinations.json"))[0]["pluginConfig"]; };
    EXPECT_EQ(stored(), config);
    // Moved elsewhere, the masked header is no header.
    d["pluginConfig"]["url"] = "https://evil.example/in";
    auto moved = s.post_as_page("/api/v1/destinations/" + id, d.dump(), "PUT");
    EXPECT_EQ(moved.status, 400);
    EXPECT_EQ(moved.body, "auth must be entered again: the destination no longer sends where it did");
    EXPECT_EQ(stored(), config);
    // The web hook sends with the list's masked headers: the stored ones go out, to its own URL only.
    const auto token = bearer(mint(s, "ui-page"));
    json send = {{"url", url}, {"method", "POST"}, {"headers", shown["headers"]}, {"body", "b"}, {"destination_id", id}};
    auto sent = s.post_json("/api/v1/deliver/http", send.dump(), token);
    ASSERT_EQ(sent.status, 200) << sent.body;
    ASSERT_EQ(hook.requests().size(), 1u);
    EXPECT_EQ(hook.requests()[0].header("Authorization"), "Bearer a-real");
    EXPECT_EQ(hook.requests()[0].header("Content-Type"), "text/plain");
    send["url"] = "http://hook.test:" + std::to_string(hook.port()) + "/elsewhere";
    auto steered = s.post_json("/api/v1/deliver/http", send.dump(), token);
    EXPECT_EQ(steered.status, 400);
    EXPECT_EQ(steered.body, "headers.Authorization must be entered again: the destination no longer sends where it did");
    EXPECT_EQ(s.post_json("/api/v1/deliver/http", send.dump(), bearer(mint(s, "plugin:org.example.other"))).status, 403);
    EXPECT_EQ(hook.requests().size(), 1u);
  }});

  // R6 4. HTTP delivery to this machine's IPv6 link-local address, and to the IPv6 forms of its
  // denied IPv4 addresses, by URL or by a name that resolves there.
  table.push_back({"DeliveryReachesNoIPv6FormOfThisMachine", plain, [](TestServer& s) {
    const auto token = bearer(mint(s, "ui-page"));
    auto deliver = [&](const std::string& url) {
      return s.post_json("/api/v1/deliver/http",
                         json{{"url", url}, {"method", "GET"}, {"headers", json::object()}, {"body", ""}}.dump(), token);
    };
    for (const char* url : {"http://[fe80::1234%25lo]:8081/x", "http://[fe80::1]/", "http://[fd00::1]/",
                            "http://[ff02::1]/", "http://[64:ff9b::7f00:1]/", "http://[64:ff9b::a9fe:a9fe]/",
                            "http://[64:ff9b:1::7f00:1]/", "http://[2002:7f00:1::1]/", "http://[::ffff:169.254.1.1]/"}) {
      auto a = deliver(url);
      EXPECT_EQ(a.status, 403) << url << ": " << a.body;
      EXPECT_EQ(a.body, "outbound URL targets a denied range") << url;
    }
    for (const char* address : {"[fe80::1]", "[fc00::1]", "[64:ff9b::7f00:1]"}) {
      s.state.outbound->http.resolve = {std::string("far.test:8081:") + address};
      auto a = deliver("http://far.test:8081/x");
      EXPECT_EQ(a.body, "HTTP request failed: connection refused by the outbound address policy") << address;
    }
  }});

  // R6 6. A caller without a token sends bytes of its choosing as a screenshot, to be written to
  // the export folder under a .png name.
  table.push_back({"NoTokenWritesAnythingButAPngAsAScreenshot", on_disk, [](TestServer& s) {
    const auto shots = s.dir / "shots";
    ASSERT_EQ(s.post_as_page("/api/v1/settings", json{{"screenshot_path", shots.string()}}.dump()).status, 200);
    auto data_url = [](std::string_view bytes) {
      return json{{"screenshot", "data:image/png;base64," +
                                     ymradb::util::base64_encode(std::span(
                                         reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))}}
          .dump();
    };
    const std::vector<std::uint8_t> pixel{1, 2, 3, 255};
    const auto encoded = tessivar::imaging::encode_rgba_png(pixel, 1, 1).value();
    const std::string png(encoded.begin(), encoded.end());
    const std::string header_only = png.substr(0, 33);
    for (const std::string& bytes : {std::string("<html><script>alert(1)</script></html>"), header_only,
                                     png + "<html><script>alert(1)</script>"}) {
      auto a = s.post_json("/api/v1/screenshots", data_url(bytes));
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_TRUE(a.body.starts_with("invalid screenshot PNG: ")) << a.body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(shots)) << "a refused screenshot was exported";
    auto saved = s.post_json("/api/v1/screenshots", data_url(png));
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The export runs in the background, through a temporary file renamed into place.
    auto exported = [&] {
      std::error_code ec;
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(shots, ec)) files.push_back(e.path());
      return files.size() == 1 && !files[0].filename().string().starts_with(".");
    };
    for (int i = 0; i < 250 && !exported(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(exported());
    for (const auto& e : std::filesystem::directory_iterator(shots)) {
      std::ifstream in(e.path(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png) << e.path();
    }
  }});

  // R6 7. A second Host header names another site after the first passes the host check.
  table.push_back({"TwoHostHeadersAreRefused", plain, [](TestServer& s) {
    const std::string own = "127.0.0.1:" + std::to_string(s.port);
    for (const auto& [first, second] : {std::pair{own, std::string("evil.example")}, std::pair{std::string("evil.example"), own},
                                        std::pair{own, own}}) {
      Connection c(s.port);
      c.send("GET /api/v1/server/info HTTP/1.1\r\nHost: " + first + "\r\nHost: " + second + "\r\n\r\n");
      auto a = c.read_answer();
      EXPECT_EQ(a.status, 400) << first << " then " << second;
      EXPECT_EQ(a.body, "more than one Host header");
    }
    EXPECT_EQ(s.get("/api/v1/server/info").status, 200);
  }});

  return table;
}

class Attacks : public testing::TestWithParam<Attack> {};

TEST_P(Attacks, AreRefused) {
  TestServer s(GetParam().options);
  GetParam().run(s);
}

INSTANTIATE_TEST_SUITE_P(Table, Attacks, testing::ValuesIn(attacks()),
                         [](const testing::TestParamInfo<Attack>& info) { return info.param.name; });

// Every route that reads a JSON body refuses 200,000 levels of nesting before its handler parses
// anything, and the server goes on answering.
TEST(DeepJson, EveryJsonRouteRefusesItAndServingGoesOn) {
  TestServer s;
  ASSERT_EQ(s.post_as_page("/api/v1/email/config", kStoredSmtp, "PUT").status, 200);
  const std::string deep = nested(200'000);
  const std::string token = mint(s, "ui-page");
  auto router = tessivar::api::build_router(s.state, s.runtime);
  int json_routes = 0;
  for (const auto& [method, path_template] : router.routes()) {
    if (method == "GET" || method == "DELETE") continue;
    std::string path;
    for (std::size_t i = 0; i < path_template.size(); ++i) {
      if (path_template[i] != '{') {
        path += path_template[i];
        continue;
      }
      const auto close = path_template.find('}', i);
      const std::string name = path_template.substr(i + 1, close - i - 1);
      path += name == "scope" ? "npm" : "x";
      i = close;
    }
    auto match = router.match(method, path);
    ASSERT_EQ(match.kind, tessivar::server::Router::Match::Kind::Found) << method << " " << path;
    if (match.route->body == tessivar::server::BodyKind::None) continue;
    ++json_routes;
    auto a = s.post_json(path, deep,
                         {{"Authorization", "Bearer " + token},
                          {"X-Tessivar-Launch-Secret", tessivar::security::launch_secret::to_hex(*s.state.launch_secret)}},
                         method);
    EXPECT_EQ(a.status, 400) << method << " " << path;
    EXPECT_NE(a.body.find("recursion limit exceeded"), std::string::npos) << method << " " << path;
    ASSERT_EQ(s.get("/api/v1/server/info").status, 200) << "after " << method << " " << path;
  }
  EXPECT_GT(json_routes, 0);
}

// Resident memory of the process while many connections hold stalled bodies just under their
// length: the cap holds it near the cap, where every body used to stay whole.
TEST(StalledBodies, ResidentMemoryStaysNearTheCap) {
  constexpr std::size_t kConnections = 24, kDeclared = 16 << 20, kSent = kDeclared - (1 << 20);
  constexpr std::uint64_t kCap = 64 << 20;
  auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, pages = 0;
    statm >> size >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  };
  TestServer::Options o;
  o.body_memory_limit = kCap;
  TestServer s(o);
  const std::string body(kSent, ' ');
  const std::uint64_t before = resident();
  std::vector<std::unique_ptr<Connection>> held, sent;
  for (std::size_t i = 0; i < kConnections; ++i) {
    auto c = std::make_unique<Connection>(s.port);
    try {
      c->send(test_http::request("POST", "/api/v1/sessions", s.port,
                                 {{"Origin", s.origin()}, {"Content-Type", "application/json"},
                                  {"Content-Length", std::to_string(kDeclared)}},
                                 {}, false));
      c->send(body);
      sent.push_back(std::move(c));
    } catch (const std::exception&) {
      held.push_back(std::move(c));  // refused with 503 and closed while the body was on its way
    }
  }
  // Wait until the server has taken in what was sent: the send queues drain, then the resident
  // size stops growing.
  for (auto& c : sent) {
    for (int i = 0; i < 2000; ++i) {
      int queued = 0;
      if (::ioctl(c->fd(), SIOCOUTQ, &queued) != 0 || queued == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::uint64_t last = 0, now = resident();
  for (int still = 0, i = 0; still < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    last = now;
    now = resident();
    still = now > last ? 0 : still + 1;
  }
  const std::uint64_t growth = now > before ? now - before : 0;
  RecordProperty("resident_growth_mib", std::to_string(growth >> 20));
  std::printf("resident memory grew by %llu MiB with %zu bodies sent whole of %zu\n",
              static_cast<unsigned long long>(growth >> 20), sent.size(), kConnections);
  // Every body kept whole would be kConnections * kSent (360 MiB).
  EXPECT_LT(growth, kCap + (48u << 20)) << (growth >> 20) << " MiB";
}

}  // namespace
