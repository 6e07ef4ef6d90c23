// Installing plug-ins from a registry stand-in on 127.0.0.1 and from request bodies, and the
// registry search. Packages are signed per run with a key drawn for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "src/api/plugin_install.h"
#include "src/api/plugins.h"
#include "src/security/sig.h"
#include "src/security/trust_keys.h"
#include "src/state/state_store.h"
#include "support/http_peer.h"
#include "support/test_server.h"
#include "support/test_signer.h"
#include "ymradb/util/log.h"

using nlohmann::json;
using test_http::HttpPeer;
using test_http::PeerReply;
using test_http::PeerRequest;
using test_http::TestServer;
using tessivar::api::NpmEndpoints;
namespace api = tessivar::api;
namespace sig = tessivar::security::sig;

namespace {

// A state store in memory that remembers content types and fails writes of chosen paths.
class Store final : public tessivar::state::StateStore {
 public:
  // Calls go on to `inner`; only `put_file` adds behaviour. Merges and deletions therefore neither
  // fail on demand nor appear in `order`.
  std::optional<json> read_json(std::string_view p) override { return inner.read_json(p); }
  std::expected<void, std::string> merge_json_doc(std::string_view p, const json& patch) override {
    return inner.merge_json_doc(p, patch);
  }
  void shutdown() override {}
  Loaded load_file(std::string_view p) override { return inner.load_file(p); }
  // The check for a chosen failure comes first, so a failed write leaves no bytes, no type and no
  // entry in `order`. Paths must match exactly; "/plugins/npm/demo/new.lua" fails that one
  // document.
  std::expected<void, std::string> put_file(std::string_view p, std::span<const std::uint8_t> bytes,
                                            std::string_view type) override {
    if (failing.contains(std::string(p))) return std::unexpected(fmt::format("failed to store {}: disk full", p));
    types[std::string(p)] = std::string(type);
    order.emplace_back(p);
    return inner.put_file(p, bytes, type);
  }
  std::vector<std::string> list_dir(std::string_view p) override { return inner.list_dir(p); }
  std::expected<void, std::string> delete_file(std::string_view p) override { return inner.delete_file(p); }

  std::optional<std::string> text(std::string_view p) const { return inner.raw(p); }
  // Every document under /plugins/, path to bytes.
  std::map<std::string, std::string> snapshot() {
    // Walks the tree depth first. `list_dir` gives bare names, so the full path is built here.
    // Each child is tried as a document and also as a folder, as the names do not tell which it
    // is.
    std::map<std::string, std::string> out;
    // A `std::function` held by name, because a plain lambda cannot call itself.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      for (const auto& child : inner.list_dir(dir)) {
        const std::string p = dir + "/" + child;
        if (auto t = inner.raw(p)) out[p] = *t;
        walk(p);
      }
    };
    walk("/plugins");
    return out;
  }

  // Public so that a test can plant a document directly, past `failing` and without a trace in
  // `order`.
  tessivar::state::MemoryStateStore inner;
  std::map<std::string, std::string> types;
  std::vector<std::string> order;  // paths in the order they were written
  // Exact paths whose writes fail. Tests assign the whole set, which drops the earlier choice.
  std::set<std::string> failing;
};

// One release of a package as its author publishes it.
struct Release {
  std::string name = "demo";
  // Without it the record has no version, the CDN folder is named "latest", and package.json falls
  // back to 9.9.9, a value that must not show up in the install answer.
  std::optional<std::string> version = "1.0.0";  // the registry record's "version"
  // Goes into both the signed payload and package.json, where the installer expects to find it.
  std::string plugin_id = "com.example.demo";
  // The order counts: it becomes the order of the signed list, and the npm install fetches and
  // reports in that order.
  std::vector<std::pair<std::string, std::string>> files = {
      {"index.mjs", "export default {};"}, {"main.lua", "return {}"}, {"lib/util.lua", "return 1"}};
  json package = json::object();  // package.json; the plug-in id is added
  json extra = json::object();    // payload members
  // Decides whether the signature covers package.json. When it does not, the file is served all
  // the same but its content is unsigned.
  bool list_package_json = false;

  // `update` with true merges nested objects. A test that adds `subprocessEntry` under "tessivar"
  // thus keeps the plug-in id, where a flat update would replace the whole "tessivar" object and
  // lose it.
  std::string package_text() const {
    json p = {{"name", name}, {"version", version.value_or("9.9.9")}, {"tessivar", {{"pluginID", plugin_id}}}};
    p.update(package, true);
    return p.dump();
  }
  // package.json goes last, so the listed files keep their places.
  std::vector<std::pair<std::string, std::string>> signed_files() const {
    auto out = files;
    if (list_package_json) out.emplace_back("package.json", package_text());
    return out;
  }
  // Builds the manifest from the current files, so a file changed in the Release before signing
  // gets a matching hash. The issue time is fixed, which makes repeated calls give the same
  // payload.
  json payload() const {
    json listed = json::array();
    for (const auto& [path, bytes] : signed_files()) listed.push_back({{"path", path}, {"hash", sig::sha256_hex(bytes)}});
    json p = {{"manifestVersion", 2}, {"pluginId", plugin_id}, {"issuedAt", "2026-05-01T00:00:00Z"}, {"keyId", "loopback"},
              {"files", listed}};
    // A null in `extra` means "leave this member out". The update first writes the null over the
    // default, as with manifestVersion 2, and the loop then erases it. The loop runs over `extra`,
    // so erasing from `p` does not disturb it.
    p.update(extra);
    for (auto it = extra.begin(); it != extra.end(); ++it)
      if (it->is_null()) p.erase(it.key());
    return p;
  }
  // The signature is made over `signed_value()` of the parsed payload, not over the text of the
  // json, so the signer and the verifier do not depend on how the document is laid out.
  std::string sig_document(const test_sig::Signer& signer) const {
    auto p = payload();
    auto typed = sig::SignaturePayload::from_value(p).value();
    return json{{"payload", p}, {"signature", signer.sign_base64(typed.signed_value())}}.dump();
  }
};

// The registry ("/registry/...") and the CDN ("/cdn/<name>@<version>/<path>") on one peer, with
// replies that tests may replace per request target. Unknown targets answer 404.
class FakeNpm {
 public:
  // The peer calls back into this object through `this`, so a FakeNpm must stay where it was
  // built.
  FakeNpm() : peer_([this](const PeerRequest& r) { return reply(r); }) {}

  // Gives a fresh copy with the peer's addresses. A test can change a limit or an address in its
  // copy without touching the peer.
  NpmEndpoints endpoints() const {
    NpmEndpoints e;
    e.registry = peer_.url("/registry");
    e.cdn = peer_.url("/cdn");
    return e;
  }
  // Takes the same mutex as `reply`, since the peer may be answering while a test changes a route.
  // An existing reply for the target is replaced.
  void set(const std::string& target, PeerReply r) {
    std::lock_guard l(mutex_);
    routes_[target] = std::move(r);
  }
  // Adds routes and removes none. Publishing 1.1.0 after 1.0.0 replaces the "latest" record while
  // the files of the old version stay available under their own folder.
  void publish(const Release& r, const test_sig::Signer& signer) {
    json record = {{"name", r.name}};
    if (r.version) record["version"] = *r.version;
    set("/registry/" + r.name + "/latest", {200, record.dump()});
    const std::string base = "/cdn/" + r.name + "@" + r.version.value_or("latest") + "/";
    // Paths go in unencoded. A file name that needs encoding is requested under another target,
    // which the test has to set itself.
    for (const auto& [path, bytes] : r.files) set(base + path, {200, bytes, "application/octet-stream"});
    set(base + "package.json", {200, r.package_text()});
    set(base + ".tessivar-sig", {200, r.sig_document(signer)});
  }
  // Targets in the order of arrival, which lets a test check the sequence of requests and also
  // that none was made.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) out.push_back(r.target);
    return out;
  }

 private:
  PeerReply reply(const PeerRequest& r) {
    std::lock_guard l(mutex_);
    auto it = routes_.find(r.target);
    // The reply is copied while the lock is held, so a later `set` cannot change it under the
    // peer.
    return it == routes_.end() ? PeerReply{404, "Not Found", "text/plain"} : it->second;
  }
  std::mutex mutex_;
  std::map<std::string, PeerReply> routes_;
  // Declared last: it is built after the mutex and the routes that its callback uses, and
  // destroyed before them, so no request can reach a dead member.
  HttpPeer peer_;
};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  // The port in `addr` is zero, so the system picks a free one and `getsockname` tells which. The
  // socket never listens and is closed again, so a connection to that port is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class PluginInstall : public ::testing::Test {
 protected:
  PluginInstall() {
    // The trust keys belong to the process, not to this object, so what an earlier test left is
    // dropped before the new key is registered.
    sig::reset_trust_keys_for_testing();
    // The lookup answers any name with this run's public key under the id "loopback", the same id
    // that `Release` writes into the payload. It captures the fixture, so the destructor's reset
    // must drop it.
    sig::register_test_key(true, [this](const char*) -> std::optional<std::string> { return "loopback:" + signer_.public_hex(); });
  }
  ~PluginInstall() override { sig::reset_trust_keys_for_testing(); }

  // Passes the name as given, so trimming and checking it are left to the installer.
  std::expected<json, api::InstallFailure> install(const std::string& name) {
    return api::install_npm_plugin(store_, npm_.endpoints(), {name});
  }

  test_sig::Signer signer_;
  FakeNpm npm_;
  Store store_;
};

std::string dump(const json& j) { return j.dump(); }

TEST_F(PluginInstall, FetchesInOrderVerifiesAndStores) {
  Release r;
  r.extra = {{"subprocessEntry", "main.lua"}, {"permissions", {{"fetch", {"https://api.example/*"}}}}};
  npm_.publish(r, signer_);
  ymradb::log::Capture logs;
  // Space and tab before the name and a no-break space after it: trimming must cover more than
  // ASCII blanks. The requests and paths below show the bare name.
  auto answer = install(" \t demo\u00a0");
  ASSERT_TRUE(answer) << answer.error().message;
  // The answer lists the three signed files in manifest order and then package.json, which the
  // default release does not list but which is installed as well.
  EXPECT_EQ(dump(*answer),
            R"({"files":["index.mjs","main.lua","lib/util.lua","package.json"],"installed":true,"manifest_version":2,)"
            R"("name":"demo","permissions":{"fetch":["https://api.example/*"]},"subprocess_entry":"main.lua","version":"1.0.0"})");
  // The signature is fetched before any file, so an unsigned package is refused without
  // downloading its code. The registry comes first because its version is part of the CDN folder.
  EXPECT_EQ(npm_.targets(), (std::vector<std::string>{"/registry/demo/latest", "/cdn/demo@1.0.0/.tessivar-sig",
                                                      "/cdn/demo@1.0.0/index.mjs", "/cdn/demo@1.0.0/main.lua",
                                                      "/cdn/demo@1.0.0/lib/util.lua", "/cdn/demo@1.0.0/package.json"}));
  EXPECT_EQ(store_.text("/plugins/npm/demo/lib/util.lua"), "return 1");
  EXPECT_EQ(store_.text("/plugins/npm/demo/package.json"), r.package_text());
  EXPECT_EQ(store_.text("/plugins/npm/demo/.tessivar-sig"), r.sig_document(signer_));  // Ed25519 signs deterministically
  EXPECT_EQ(store_.types["/plugins/npm/demo/index.mjs"], "application/javascript");
  EXPECT_EQ(store_.types["/plugins/npm/demo/package.json"], "application/json");
  EXPECT_EQ(store_.types["/plugins/npm/demo/.tessivar-sig"], "application/json");
  // This route takes the type from `content_type_for_path`; the install from source stores the
  // same kind of file as text/plain.
  EXPECT_EQ(store_.types["/plugins/npm/demo/main.lua"], std::string(api::content_type_for_path("main.lua")));
  // Four files are the three listed ones and package.json; the signature document is not counted.
  EXPECT_TRUE(logs.contains("[plugin install] demo@1.0.0: v2 signed, 4 files stored", "tessivar::api"));
  // The catalogue accepts what was stored.
  auto entry = api::find_plugin(store_, false, "npm", "demo");
  // The stored folder must also satisfy the code that reads it later, which expects the signature
  // and the files to agree.
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->is_signed);
}

TEST_F(PluginInstall, ScopedNameListedPackageJsonLatestAndEncodedPaths) {
  Release r;
  r.name = "@acme/tool";
  r.version = std::nullopt;  // the registry record has no version: "latest" is used
  r.list_package_json = true;
  // The blank and the "#" need encoding. An unencoded "#" would start a fragment, and the CDN
  // would be asked for a shorter path.
  r.files = {{"index.mjs", "export default 1;"}, {"assets/icon 1#x.svg", "<svg/>"}};
  npm_.publish(r, signer_);
  // The CDN gets the path with each segment encoded.
  npm_.set("/cdn/@acme/tool@latest/assets/icon%201%23x.svg", {200, "<svg/>"});
  auto answer = install("@acme/tool");
  ASSERT_TRUE(answer) << answer.error().message;
  // A listed package.json appears once, in its listed place, and is not added a second time.
  // Without a main.lua and without a named entry `subprocess_entry` is null, and permissions that
  // are not given become an empty fetch list.
  EXPECT_EQ(dump(*answer), R"({"files":["index.mjs","assets/icon 1#x.svg","package.json"],"installed":true,)"
                           R"("manifest_version":2,"name":"@acme/tool","permissions":{"fetch":[]},"subprocess_entry":null,)"
                           R"("version":"latest"})");
  // The "@" and the slash of the scoped name stay as they are, whereas the segments of the file
  // path are encoded. package.json is requested once.
  EXPECT_EQ(npm_.targets(), (std::vector<std::string>{"/registry/@acme/tool/latest", "/cdn/@acme/tool@latest/.tessivar-sig",
                                                      "/cdn/@acme/tool@latest/index.mjs",
                                                      "/cdn/@acme/tool@latest/assets/icon%201%23x.svg",
                                                      "/cdn/@acme/tool@latest/package.json"}));
  // Encoding is for the request alone: the file is stored under the path the manifest gives.
  EXPECT_EQ(store_.text("/plugins/npm/@acme/tool/assets/icon 1#x.svg"), "<svg/>");
  EXPECT_TRUE(store_.text("/plugins/npm/@acme/tool/.tessivar-sig"));
}

// One row for one reason to refuse. Each is one change to an otherwise installable release, so the
// status and the message can come from that change only.
TEST_F(PluginInstall, EveryRefusalAnswersItsRowAndStoresNothing) {
  const std::string base = "/cdn/demo@1.0.0/";
  const std::string not_signed = "plugin is not signed, and safety can not be guaranteed";
  struct Case {
    std::string what;
    std::function<void(Release&)> change_release;  // before publishing
    // Runs after publishing and after the endpoints were copied, so it can replace a published
    // reply or point the installer elsewhere.
    std::function<void(FakeNpm&, NpmEndpoints&)> change_npm;  // after publishing
    std::string name;
    unsigned status;
    std::string message;  // exact, or a prefix when it ends in "…"
  };
  // Edits the signature document of a default Release and serves it in place of the published one.
  // The signature is not made again after the edit, so this suits rows that leave the release
  // itself unchanged.
  auto resign = [&](std::function<void(json&)> edit) {
    return [this, edit](FakeNpm& n, NpmEndpoints&) {
      Release r;
      json doc = json::parse(r.sig_document(signer_));
      edit(doc);
      n.set("/cdn/demo@1.0.0/.tessivar-sig", {200, doc.dump()});
    };
  };
  // Fillers for rows that need only one of the two changes, or none.
  auto none = [](Release&) {};
  auto same = [](FakeNpm&, NpmEndpoints&) {};
  // Bad names answer 400, trouble with the registry or the CDN 502, and a signature or manifest
  // that does not hold 403. The version "1.0.0/../../evil?" is refused because it would become
  // part of the CDN address. The last row sets no entry in the signed payload, and main.lua is
  // still expected as the signed side.
  const std::vector<Case> cases = {
      {"blank name", none, same, " \n", 400, "package name is required"},
      {"slash without scope", none, same, "a/b", 400, "invalid package name"},
      {"dots in a scoped name", none, same, "@a/..b", 400, "invalid package name"},
      {"not npm's grammar", none, same, "Demo?x=1", 400, "invalid package name"},
      {"registry unreachable", none,
       [](FakeNpm&, NpmEndpoints& e) { e.registry = "http://127.0.0.1:" + std::to_string(closed_port()); }, "demo", 502,
       "npm metadata failed: …"},
      {"registry 404", none, [](FakeNpm& n, NpmEndpoints&) { n.set("/registry/demo/latest", {404, "no"}); }, "demo", 502,
       "npm metadata returned 404 Not Found for demo"},
      {"registry not JSON", none, [](FakeNpm& n, NpmEndpoints&) { n.set("/registry/demo/latest", {200, "<html>"}); },
       "demo", 502, "npm metadata parse error: …"},
      {"registry version not semantic", none,
       [](FakeNpm& n, NpmEndpoints&) { n.set("/registry/demo/latest", {200, R"({"version":"1.0.0/../../evil?"})"}); },
       "demo", 502, R"(npm metadata parse error: version is not a semantic version: "1.0.0/../../evil?")"},
      {"no signature published", none, [&](FakeNpm& n, NpmEndpoints&) { n.set(base + ".tessivar-sig", {404, ""}); },
       "demo", 403, not_signed + " (no .tessivar-sig published to npm)"},
      {"signature not a SigFile", none, [&](FakeNpm& n, NpmEndpoints&) { n.set(base + ".tessivar-sig", {200, "[1]"}); },
       "demo", 403, not_signed + " (malformed .tessivar-sig: …"},
      {"signature not base64", none, resign([](json& d) { d["signature"] = "abc!"; }), "demo", 403,
       not_signed + " (signature decode: …"},
      {"signature of 63 bytes", none,
       resign([](json& d) { d["signature"] = test_sig::Signer::base64(std::vector<std::uint8_t>(63, 7)); }), "demo", 403,
       not_signed + " (signature must be 64 bytes, got 63)"},
      {"manifest version 1", [](Release& r) { r.extra = {{"manifestVersion", 1}}; }, same, "demo", 403,
       "plugin signature rejected: unsupported manifest_version 1 (expected 2)"},
      {"version-1 manifest", [](Release& r) { r.extra = {{"manifestVersion", nullptr}, {"contentHash", "ab"}}; }, same,
       "demo", 403,
       "plugin signature rejected: manifest v1 no longer supported; the plugin author needs to republish with a v2-signed "
       "release"},
      {"no manifest version", [](Release& r) { r.extra = {{"manifestVersion", nullptr}}; }, same, "demo", 403,
       "plugin signature rejected: malformed manifest (no manifestVersion field)"},
      {"no files", [](Release& r) { r.extra = {{"files", nullptr}}; }, same, "demo", 403,
       "plugin signature rejected: v2 manifest missing files[]"},
      {"parent path", [](Release& r) { r.files.emplace_back("a/../../x.js", "x"); }, same, "demo", 403,
       "plugin signature rejected: manifest file path looks unsafe: a/../../x.js"},
      {"absolute path", [](Release& r) { r.files.emplace_back("/etc/x", "x"); }, same, "demo", 403,
       "plugin signature rejected: manifest file path looks unsafe: /etc/x"},
      {"listed file refused by the CDN", none, [&](FakeNpm& n, NpmEndpoints&) { n.set(base + "main.lua", {500, "x"}); },
       "demo", 502, "CDN returned 500 Internal Server Error for main.lua"},
      {"listed file past the size limit", none,
       [&](FakeNpm& n, NpmEndpoints& e) {
         // The limit holds for each answer: the registry record and the signature are smaller than
         // 4096 bytes and pass, while the 10000 bytes of index.mjs do not.
         e.max_body_bytes = 4096;
         // This content would fail the hash check as well; the 502 shows that the size is refused
         // while reading, before any hash is compared.
         n.set(base + "index.mjs", {200, std::string(10000, 'x')});
       },
       "demo", 502, "CDN read failed for index.mjs: response body exceeds the limit of 4096 bytes"},
      {"no package.json", none, [&](FakeNpm& n, NpmEndpoints&) { n.set(base + "package.json", {404, ""}); }, "demo", 502,
       "CDN returned 404 Not Found for package.json (every npm plugin must ship one)"},
      {"package.json not JSON", none, [&](FakeNpm& n, NpmEndpoints&) { n.set(base + "package.json", {200, "{"}); },
       "demo", 403, "plugin signature rejected: malformed package.json: …"},
      {"package.json without plug-in id", none,
       [&](FakeNpm& n, NpmEndpoints&) { n.set(base + "package.json", {200, R"({"tessivar":{"pluginID":7}})"}); }, "demo",
       403, "plugin signature rejected: package.json missing tessivar.pluginID"},
      {"file changed after signing", none,
       [&](FakeNpm& n, NpmEndpoints&) { n.set(base + "index.mjs", {200, "export default evil;"}); }, "demo", 403,
       not_signed + " (signature rejected: file content hash mismatch for index.mjs: …"},
      {"unsigned package.json names another host entry",
       [](Release& r) { r.package = {{"tessivar", {{"subprocessEntry", "index.mjs"}}}}; }, same, "demo", 403,
       "plugin signature rejected: package.json is not covered by the signature and names the host entry index.mjs where "
       "the signed manifest names main.lua"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A peer and a store for each row hide the fixture's `npm_` and keep one row's replies and
    // files out of the next.
    FakeNpm npm;
    Release r;
    c.change_release(r);
    npm.publish(r, signer_);
    // The copy must be taken before the change, which may edit it, and is then what the installer
    // gets.
    auto endpoints = npm.endpoints();
    c.change_npm(npm, endpoints);
    Store store;
    auto answer = api::install_npm_plugin(store, endpoints, {c.name});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, c.status);
    if (c.message.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, so its own length is cut off;
      // removing a single byte would leave part of it in the prefix.
      const auto prefix = c.message.substr(0, c.message.size() - std::string_view("…").size());
      EXPECT_TRUE(answer.error().message.starts_with(prefix)) << answer.error().message;
    } else {
      EXPECT_EQ(answer.error().message, c.message);
    }
    // Checked for late failures too: the files before a bad one were already fetched, yet none may
    // have been stored.
    EXPECT_TRUE(store.snapshot().empty());
  }
}

TEST_F(PluginInstall, SilentCdnAndMissingTrustKeysFailCleanly) {
  npm_.publish(Release{}, signer_);
  {
    // This peer accepts the request and never answers, so only the time limit can end the wait.
    HttpPeer silent([](const PeerRequest&) { return PeerReply{}; }, /*silent=*/true);
    auto e = npm_.endpoints();
    // The registry still answers from the normal peer, which carries the install to its first CDN
    // request, the signature.
    e.cdn = silent.url("/cdn");
    e.total_timeout = std::chrono::milliseconds(300);
    auto answer = api::install_npm_plugin(store_, e, {"demo"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 502u);
    EXPECT_TRUE(answer.error().message.starts_with(".tessivar-sig fetch failed: ")) << answer.error().message;
  }
  // A trust setting without keys: every signature is refused.
  const auto dir = std::filesystem::temp_directory_path() / ("tessivar-keys-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is closed and its text written at the end of this
  // statement, before the setting is read.
  std::ofstream(dir / sig::kTrustKeyFileName) << R"({"keys":[]})";
  // The fixture's test key must go first, or the release would verify against it and the empty
  // setting would prove nothing.
  sig::reset_trust_keys_for_testing();
  ASSERT_TRUE(sig::use_trust_key_setting(dir));
  auto answer = install("demo");
  // Setting and folder are cleaned up before the assertions: a failed ASSERT leaves the function
  // at once and would skip the rest.
  sig::reset_trust_keys_for_testing();
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status, 403u);
  EXPECT_EQ(answer.error().message,
            "plugin is not signed, and safety can not be guaranteed (no Ymra public key is embedded in this build)");
  EXPECT_TRUE(store_.snapshot().empty());
}

TEST_F(PluginInstall, UpdateKeepsOldOnlyFilesAndAFailedUpdateLeavesTheFolderAsItWas) {
  Release v1;
  // Present in the first version alone, to see what an update does with a file the new version no
  // longer has.
  v1.files.emplace_back("old.lua", "return 'old'");
  npm_.publish(v1, signer_);
  ASSERT_TRUE(install("demo"));
  const auto installed = store_.snapshot();

  Release v2;
  v2.version = "1.1.0";
  v2.files = {{"index.mjs", "export default 2;"}, {"main.lua", "return 2"}, {"new.lua", "return 'new'"}};
  npm_.publish(v2, signer_);
  // Two points of failure: new.lua comes after two files that replace existing ones, so those must
  // be put back, and the signature belongs to the new version as a whole.
  for (const std::string failing : {"/plugins/npm/demo/new.lua", "/plugins/npm/demo/.tessivar-sig"}) {
    SCOPED_TRACE(failing);
    store_.failing = {failing};
    auto answer = install("demo");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 500u);
    EXPECT_EQ(answer.error().message, "failed to store " + failing + ": disk full");
    // Equal trees mean that replaced files have their old bytes and that files new in this version
    // are gone again.
    EXPECT_EQ(store_.snapshot(), installed);
    // The old signature must fit the old files again; a mix of the two versions would not pass as
    // an installed plug-in.
    EXPECT_TRUE(api::find_plugin(store_, false, "npm", "demo"));
  }
  // The same release now installs, so the failed attempts left nothing that blocks a later one.
  store_.failing.clear();
  auto answer = install("demo");
  ASSERT_TRUE(answer) << answer.error().message;
  // An update does not delete. The new signature does not list this file, and the catalogue still
  // accepts the folder, with the new version number.
  EXPECT_EQ(store_.text("/plugins/npm/demo/old.lua"), "return 'old'");
  EXPECT_EQ(store_.text("/plugins/npm/demo/main.lua"), "return 2");
  auto entry = api::find_plugin(store_, false, "npm", "demo");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->version, "1.1.0");
}

// ---- search ----------------------------------------------------------------------------------------

TEST_F(PluginInstall, SearchSendsTheQueryFiltersAndMaps) {
  // Three of six entries remain. The second matches in its description without regard to case, has
  // a plain-text author and so shows its publisher, and gets an empty version. The last matches
  // only across the blank that joins name "image" to its description. Dropped are the entry
  // without the words, the one without a package and the one with a number for a name.
  json objects = json::array({
      {{"package", {{"name", "image-tools"}, {"version", "1.0.0"}, {"description", "Image tools: crop and resize"},
                    {"author", {{"name", "Ana"}}}, {"publisher", {{"username", "ana"}}}}}},
      {{"package", {{"name", "snap"}, {"description", "Great IMAGE TOOLS for you"}, {"author", "plain text"},
                    {"publisher", {{"username", "bob"}}}}}},
      {{"package", {{"name", "unrelated"}, {"description", "nothing here"}}}},
      {{"score", 1}},
      {{"package", {{"name", 42}, {"description", "image tools"}}}},
      {{"package", {{"name", "image"}, {"description", "tools across the blank"}}}},
  });
  // The query is trimmed but keeps its capital letter, and the keyword filter is added before
  // encoding: a blank becomes %20 and the colon %3A. A request with another spelling would get the
  // peer's 404.
  npm_.set("/registry/-/v1/search?text=Image%20tools%20keywords%3Atessivar-plugin&size=25",
           {200, json{{"objects", objects}}.dump()});
  auto answer = api::search_npm(npm_.endpoints(), "  Image tools ");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(dump(*answer),
            R"([{"author":"Ana","description":"Image tools: crop and resize","name":"image-tools","version":"1.0.0"},)"
            R"({"author":"bob","description":"Great IMAGE TOOLS for you","name":"snap","version":""},)"
            R"({"author":"","description":"tools across the blank","name":"image","version":""}])");
  EXPECT_EQ(npm_.targets().size(), 1u);
}

TEST_F(PluginInstall, SearchFailuresAndEmptyAnswers) {
  // Stays the same through the table; each row replaces the reply for this one target.
  const std::string target = "/registry/-/v1/search?text=x%20keywords%3Atessivar-plugin&size=25";
  struct Case {
    PeerReply reply;
    std::optional<std::string> body;  // the answer's JSON on success
    std::string message;              // prefix of the failure's text
  };
  // An error status passes the registry's text on, and unreadable JSON is a failure. Valid JSON
  // without an `objects` array is not: it counts as a search with no results.
  const std::vector<Case> cases = {
      {{503, "down for maintenance", "text/plain"}, std::nullopt, "npm search returned 503 Service Unavailable: down for maintenance"},
      {{200, "not json"}, std::nullopt, "npm search parse error: "},
      {{200, R"({"total":0})"}, "[]", ""},
      {{200, R"({"objects":{"a":1}})"}, "[]", ""},
  };
  for (const auto& c : cases) {
    npm_.set(target, c.reply);
    auto answer = api::search_npm(npm_.endpoints(), "x");
    if (c.body) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(dump(*answer), *c.body);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().status, 502u);
      EXPECT_TRUE(answer.error().message.starts_with(c.message)) << answer.error().message;
    }
  }
  auto e = npm_.endpoints();
  // No answer at all gives its own message, different from the one for an error status.
  e.registry = "http://127.0.0.1:" + std::to_string(closed_port());
  auto unreachable = api::search_npm(e, "x");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("npm search failed: ")) << unreachable.error().message;
}

// ---- install from source ---------------------------------------------------------------------------

api::PluginInstallFromSourceRequest files_request(std::string name, std::map<std::string, std::string> files) {
  // The files come as a `std::map`, sorted by bytes, so an install from source has a fixed order
  // whatever the order in the caller's list.
  api::PluginInstallFromSourceRequest r;
  r.name = std::move(name);
  r.files = std::move(files);
  return r;
}

TEST_F(PluginInstall, SourceInstallUnsignedNeedsTheDeveloperSwitches) {
  const std::string refusal =
      "plugin is not signed, and safety can not be guaranteed. Side-load this plugin's `.tessivar-sig` alongside its "
      "source to install on a production build, or run tessivar with --dev-mode --unsafe-allow-unsigned-plugins to "
      "install unsigned plugins during development.";
  // A signature that is absent and one that is an empty string are both treated as unsigned.
  for (std::optional<std::string> signature : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = files_request("x", {{"index.mjs", "1"}});
    r.signature = signature;
    // The second argument says whether unsigned plug-ins are allowed; false here, so the request
    // is refused before anything is written.
    auto answer = api::install_source_plugin(store_, false, r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 403u);
    EXPECT_EQ(answer.error().message, refusal);
  }
  EXPECT_TRUE(store_.snapshot().empty());

  // With them: sorted file list, this route's content types, the stale signature cleared.
  store_.inner.put_raw("/plugins/npm/x/.tessivar-sig", "{}");
  // The "é" takes two bytes, which makes main.lua 11 bytes long; with one byte for each of the
  // other three files `source_bytes` is 14, so sizes are in bytes and not in characters.
  auto r = files_request(" x ", {{"main.lua", "return 'é'"}, {"B.js", "b"}, {"a.js", "a"}, {"style.css", "s"}});
  // Without a signature package.json is not parsed: this text is stored as it is, and its 8 bytes
  // are reported separately from the source.
  r.package = "not json";
  ymradb::log::Capture logs;
  auto answer = api::install_source_plugin(store_, true, r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(dump(*answer), R"({"files":["B.js","a.js","main.lua","style.css"],"installed":true,"name":"x",)"
                           R"("package_bytes":8,"scope":"npm","signed":false,"source_bytes":14})");
  // Upper-case B sorts before lower-case a. package.json is written after the files, and the
  // removal of the old signature does not show here, as the store does not record deletions.
  EXPECT_EQ(store_.order, (std::vector<std::string>{"/plugins/npm/x/B.js", "/plugins/npm/x/a.js", "/plugins/npm/x/main.lua",
                                                    "/plugins/npm/x/style.css", "/plugins/npm/x/package.json"}));
  EXPECT_EQ(store_.types["/plugins/npm/x/main.lua"], "text/plain");
  EXPECT_EQ(store_.types["/plugins/npm/x/B.js"], "application/javascript");
  EXPECT_EQ(store_.types["/plugins/npm/x/style.css"], "application/octet-stream");
  EXPECT_EQ(store_.text("/plugins/npm/x/package.json"), "not json");
  // The planted signature belongs to other content. Left in place, it would be read as the
  // signature of the files just stored.
  EXPECT_FALSE(store_.text("/plugins/npm/x/.tessivar-sig"));
  EXPECT_TRUE(logs.contains("[plugin source-install] cleared stale /plugins/npm/x/.tessivar-sig (unsigned install)",
                            "tessivar::api"));
  EXPECT_TRUE(logs.contains("[plugin source-install] npm/x: 4 files (14 bytes total) stored, unsigned (dev mode)"));
  // Earlier lines must go, as the last check of this test looks for a message that the first
  // install did write.
  logs.clear();
  api::PluginInstallFromSourceRequest single;
  single.name = "x";
  // The single-file form is stored under the fixed name index.mjs. An absent package counts as 0
  // bytes.
  single.source = "export default 1;";
  answer = api::install_source_plugin(store_, true, single);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["files"], json::array({"index.mjs"}));
  EXPECT_EQ((*answer)["package_bytes"], 0);
  // The first install already removed the old signature, so the second has nothing to clear and
  // says nothing.
  EXPECT_FALSE(logs.contains("cleared stale"));
}

TEST_F(PluginInstall, SourceInstallRefusesBadForms) {
  // Starts from a valid name and no content, so a row states just what makes its request wrong.
  auto with = [](std::function<void(api::PluginInstallFromSourceRequest&)> f) {
    api::PluginInstallFromSourceRequest r;
    r.name = "x";
    f(r);
    return r;
  };
  const std::string neither = "request must include `source` (single-file legacy) or `files` (multi-file)";
  struct Case {
    api::PluginInstallFromSourceRequest request;
    std::string message;
  };
  // `source` together with `files` is refused even when the map is empty, since being present is
  // what counts there. Alone, an empty source or an empty map is treated as nothing sent. A bad
  // path is quoted with its quotes and line breaks escaped, so it cannot break up the message.
  const std::vector<Case> cases = {
      {with([](auto& r) { r.name = "  "; r.source = "1"; }), "package name is required"},
      {with([](auto& r) { r.name = "a/b"; r.source = "1"; }), "invalid package name"},
      {with([](auto& r) { r.name = "@a/b..c"; r.source = "1"; }), "invalid package name"},
      {with([](auto& r) { r.source = "1"; r.files.emplace(); }),
       "send either `source` (legacy single-file) OR `files` (multi-file), not both"},
      {with([](auto& r) { r.source = ""; }), neither},
      {with([](auto& r) { r.files.emplace(); }), neither},
      {with([](auto&) {}), neither},
      {with([](auto& r) { r.files = {{{"/abs.js", "1"}}}; }), R"(invalid file path in `files`: "/abs.js")"},
      {with([](auto& r) { r.files = {{{"", "1"}}}; }), R"(invalid file path in `files`: "")"},
      {with([](auto& r) { r.files = {{{"a/../b\"\n.js", "1"}}}; }), R"(invalid file path in `files`: "a/../b\"\n.js")"},
  };
  for (const auto& c : cases) {
    // Unsigned installs are allowed here, so a refusal can only be about the form of the request.
    auto answer = api::install_source_plugin(store_, true, c.request);
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().status, 400u);
    EXPECT_EQ(answer.error().message, c.message);
  }
  EXPECT_TRUE(store_.snapshot().empty());
  // A backslash is an ordinary character in a path, not a separator. This comes after the check
  // for an empty store because it does write.
  EXPECT_TRUE(api::install_source_plugin(store_, true, with([](auto& r) { r.files = {{{"dir\\a.js", "1"}}}; })));
}

TEST_F(PluginInstall, SourceInstallSigned) {
  Release rel;
  rel.extra = {{"subprocessEntry", "main.lua"}};
  // Builds a complete valid request. The map sorts the files, so their order differs from the
  // signed list, and the install must still match them by path.
  auto signed_request = [&](const Release& r) {
    api::PluginInstallFromSourceRequest req;
    req.name = "demo";
    req.files.emplace(r.files.begin(), r.files.end());
    req.package = r.package_text();
    req.signature = r.sig_document(signer_);
    return req;
  };
  struct Case {
    std::string what;
    std::function<void(api::PluginInstallFromSourceRequest&)> change;
    unsigned status;
    std::string message;
  };
  // Trouble with `package` answers 400, since the verifier cannot start without the plug-in id;
  // trouble with the signature or with what it covers answers 403. A file beyond the signed list
  // is refused too, as it would otherwise ride along unsigned.
  const std::vector<Case> cases = {
      {"no package", [](auto& r) { r.package.reset(); }, 400,
       "signed install requires `package` (package.json text) so the verifier can read tessivar.pluginID"},
      {"package not JSON", [](auto& r) { r.package = "{"; }, 400, "malformed package.json: "},
      {"no plug-in id", [](auto& r) { r.package = R"({"tessivar":[]})"; }, 400, "package.json missing tessivar.pluginID"},
      {"signature not JSON", [](auto& r) { r.signature = "sig"; }, 403, "plugin signature rejected: malformed .tessivar-sig: "},
      {"signature not base64",
       [](auto& r) {
         // Only the signature member changes; the payload stays readable, so the refusal comes
         // from decoding the signature.
         auto d = json::parse(*r.signature);
         d["signature"] = "%%%%";
         r.signature = d.dump();
       },
       403, "plugin signature rejected: base64 decode: "},
      {"signature of 63 bytes",
       [](auto& r) {
         auto d = json::parse(*r.signature);
         d["signature"] = test_sig::Signer::base64(std::vector<std::uint8_t>(63, 1));
         r.signature = d.dump();
       },
       403, "plugin signature rejected: signature must be 64 bytes, got 63"},
      {"changed file", [](auto& r) { (*r.files)["index.mjs"] = "evil"; }, 403,
       "plugin signature rejected: file content hash mismatch for index.mjs"},
      {"file the signature does not list", [](auto& r) { (*r.files)["extra.lua"] = "os.exit()"; }, 403,
       "plugin signature rejected: file is not listed in the signed manifest: extra.lua"},
      {"unsigned package.json names another entry",
       [](auto& r) { r.package = R"({"tessivar":{"pluginID":"com.example.demo","subprocessEntry":"evil.lua"}})"; }, 403,
       "plugin signature rejected: package.json is not covered by the signature and names the host entry evil.lua where the "
       "signed manifest names main.lua"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = signed_request(rel);
    c.change(r);
    // Unsigned installs are off, so a request with a bad signature cannot slip through as an
    // unsigned one.
    auto answer = api::install_source_plugin(store_, false, r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, c.status);
    EXPECT_TRUE(answer.error().message.starts_with(c.message)) << answer.error().message;
    // The rows share the fixture's store, so this also guarantees that the next row starts empty.
    EXPECT_TRUE(store_.snapshot().empty());
  }

  ymradb::log::Capture logs;
  auto answer = api::install_source_plugin(store_, false, signed_request(rel));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["signed"], true);
  // Sorted by path, and without package.json, which the npm route does list in its answer.
  EXPECT_EQ((*answer)["files"], json::array({"index.mjs", "lib/util.lua", "main.lua"}));
  EXPECT_EQ(store_.text("/plugins/npm/demo/.tessivar-sig"), *signed_request(rel).signature);
  // 18 bytes of index.mjs, 9 of main.lua and 8 of lib/util.lua make 35; package.json is left out
  // of both numbers.
  EXPECT_TRUE(logs.contains("[plugin source-install] npm/demo: 3 files (35 bytes total) stored, signed"));
  auto entry = api::find_plugin(store_, false, "npm", "demo");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->is_signed);

  // A failure to store package.json fails the install and puts the earlier files back.
  const auto before = store_.snapshot();
  Release next = rel;
  // The changed file is signed anew in `signed_request`, so the request itself is valid and only
  // the store makes it fail.
  next.files[0].second = "export default 2;";
  // package.json is written after the files, so index.mjs already has its new content when the
  // failure comes and must be restored.
  store_.failing = {"/plugins/npm/demo/package.json"};
  answer = api::install_source_plugin(store_, false, signed_request(next));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status, 500u);
  EXPECT_EQ(answer.error().message, "failed to store /plugins/npm/demo/package.json: disk full");
  EXPECT_EQ(store_.snapshot(), before);
}

// ---- the routes ------------------------------------------------------------------------------------

TEST_F(PluginInstall, RoutesReadTheirBodiesAndTheEndpointsFromTheEnvironment) {
  ::setenv("TESSIVAR_NPM_REGISTRY", npm_.endpoints().registry.c_str(), 1);
  ::setenv("TESSIVAR_NPM_CDN", (npm_.endpoints().cdn + "/").c_str(), 1);
  // The CDN address set above ends in a slash. The peer matches whole targets, so the install
  // works only if that slash is not doubled in the request.
  npm_.publish(Release{}, signer_);
  TestServer::Options o;
  // Both switches are on, as the install from source below carries no signature.
  o.dev_mode = true;
  o.allow_unsigned = true;
  TestServer s(o);
  // A missing, empty or blank query answers an empty list on its own; the check after the loop
  // shows that the registry was not asked.
  for (const auto* target : {"/api/v1/plugins/search", "/api/v1/plugins/search?q=", "/api/v1/plugins/search?q=%20%20"})
    EXPECT_EQ(s.get(target).body, "[]");
  EXPECT_TRUE(npm_.targets().empty());

  auto installed = s.post_json("/api/v1/plugins/install", R"({"name":"demo"})");
  EXPECT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.header("Content-Type"), "application/json");
  // A body without a name does not fit the request type and is refused with 422, before the
  // installer's own check for a blank name.
  EXPECT_EQ(s.post_json("/api/v1/plugins/install", "{}").status, 422);
  auto from_source = s.post_json("/api/v1/plugins/install-from-source", R"({"name":"y","source":"export default 1;"})");
  EXPECT_EQ(from_source.status, 200) << from_source.body;
  EXPECT_EQ(s.post_json("/api/v1/plugins/install-from-source", R"({"name":"y"})").body,
            "request must include `source` (single-file legacy) or `files` (multi-file)");
  EXPECT_EQ(s.store->raw("/plugins/npm/y/index.mjs"), "export default 1;");
  ::unsetenv("TESSIVAR_NPM_REGISTRY");
  ::unsetenv("TESSIVAR_NPM_CDN");

  // The lookup is passed in, so the defaults can be tested with "nothing set" whatever the real
  // environment holds.
  auto defaults = api::npm_endpoints([](const char*) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(defaults.registry, api::kDefaultNpmRegistry);
  EXPECT_EQ(defaults.cdn, api::kDefaultNpmCdn);
}

TEST(SemanticVersion, Grammar) {
  // Zero alone is a valid number, also in a pre-release part, and a pre-release part may contain
  // hyphens of its own.
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0+build.5", "1.0.0-rc-1+x"})
    EXPECT_TRUE(api::is_semantic_version(good)) << good;
  // Leading zeros and empty parts are against the grammar. A slash, "?" or "#" would change the
  // address the version is put into. "latest" is no version either; the installer uses it by
  // itself when the record names none.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3/x", "1.2.3-a..b", "v1.2.3",
                          "1.2.3?x", "1.2.3#", "latest"})
    EXPECT_FALSE(api::is_semantic_version(bad)) << bad;
}

}  // namespace
