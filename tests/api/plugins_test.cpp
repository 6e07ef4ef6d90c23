// The plug-in catalogue, plug-in files and uninstalling, over HTTP against a state store in memory.
#include <gtest/gtest.h>

#include "src/api/plugins.h"
#include "src/security/launch_secret.h"
#include "src/security/sig.h"
#include "src/security/trust_keys.h"
#include "src/state/state_store.h"
#include "support/test_server.h"
#include "support/test_signer.h"
#include "ymradb/util/log.h"

using nlohmann::json;
using test_http::Answer;
using test_http::exchange;
using test_http::TestServer;
namespace sig = tessivar::security::sig;

namespace {

// Builds plug-in packages straight in the server's memory store and then checks what the HTTP
// routes make of them. Each test starts its own TestServer, so stored files and tokens are not
// shared between tests. The fixture's signer makes the package signatures, and its public key is
// registered as the trusted one before a server starts. The helpers therefore yield packages that
// verify, and a test breaks one detail of them to see how the listing, upload, uninstall or token
// route reacts.
class Plugins : public ::testing::Test {
 protected:
  Plugins() {
    // Trust keys are set through free functions, not through a server, so they would outlast a
    // test. They are cleared here and again in the destructor.
    sig::reset_trust_keys_for_testing();
    // The lookup answers with the key id and the public key in hex, joined by a colon. The id must
    // stay equal to the keyId that put_package writes, or the packages signed here would name a
    // key that is not registered. The lambda reads signer_ through this, so it may be called only
    // while the fixture lives.
    sig::register_test_key(true, [this](const char*) -> std::optional<std::string> { return "loopback:" + signer_.public_hex(); });
  }
  ~Plugins() override { sig::reset_trust_keys_for_testing(); }

  // A package signed over `files` (all stored), with the given payload members added.
  static void put_package(tessivar::state::MemoryStateStore& store, const std::string& name, const std::string& plugin_id,
                          const std::vector<std::pair<std::string, std::string>>& files, const json& extra,
                          const test_sig::Signer& signer) {
    // A scoped name such as "@acme/tool" holds a slash itself, so its package lies one folder
    // deeper than a plain one.
    const std::string folder = "/plugins/npm/" + name + "/";
    json listed = json::array();
    for (const auto& [path, text] : files) {
      store.put_raw(folder + path, text);
      // The hash is taken from the very text stored above, so the package verifies until a stored
      // file or its hash changes.
      listed.push_back({{"path", path}, {"hash", sig::sha256_hex(text)}});
    }
    json payload = {{"manifestVersion", 2}, {"pluginId", plugin_id}, {"issuedAt", "2026-05-01T00:00:00Z"},
                    {"keyId", "loopback"}, {"files", listed}};
    // Members of extra replace those of the same name: {"manifestVersion", 3} overwrites the 2 set
    // above. The merge has to come before the payload is parsed and signed, otherwise the
    // signature would be made over a payload other than the stored one.
    payload.update(extra);
    // What gets signed is the value the parsed payload gives out, not the text of the JSON. A
    // payload that does not parse makes value() throw and fails the test at once.
    auto typed = sig::SignaturePayload::from_value(payload).value();
    // The signature file is written beside the listed files but is not in files[] itself. It
    // therefore counts as one more stored file when a package is uninstalled.
    store.put_raw(folder + ".tessivar-sig", json{{"payload", payload}, {"signature", signer.sign_base64(typed.signed_value())}}.dump());
  }

  // The id is spelled pluginID here but pluginId in the signed payload. The version in the plug-in
  // list comes from this file, so packages stored without it are listed without a version.
  static std::string package_json(const std::string& plugin_id, const std::string& version = "1.2.3") {
    return json{{"name", "x"}, {"version", version}, {"tessivar", {{"pluginID", plugin_id}}}}.dump();
  }

  void put_signed(TestServer& s, const std::string& name, const json& extra = json::object()) {
    // The plug-in id is the same whatever the folder is called, which lets signed_request work for
    // any package made here. Three listed files and the signature file make four files in the
    // folder.
    put_package(*s.store, name, "com.example.p",
                {{"package.json", package_json("com.example.p")}, {"index.mjs", "export default 1;"}, {"main.lua", "return {}"}},
                extra, signer_);
  }

  Answer put_file(TestServer& s, std::string_view target, std::string_view body) {
    return exchange(s.port, "PUT", target, {{"Origin", s.origin()}}, body);
  }

  // Although declared last, it is built before the constructor body registers its key and
  // destroyed only after the destructor body has cleared the registry.
  test_sig::Signer signer_;
};

TEST_F(Plugins, ListWithoutFoldersAndBuiltIns) {
  TestServer s;
  // An empty store gives an empty array, not an error.
  EXPECT_EQ(s.get("/api/v1/plugins/list").body, "[]");
  s.store->put_raw("/plugins/internal/org.ymra.tessivar.file/index.mjs", "export default {};");
  s.store->put_raw("/plugins/internal/.hidden/index.mjs", "x");
  // A folder whose only files lie in subfolders is not taken for a plug-in, and neither is one
  // whose name starts with a dot.
  s.store->put_raw("/plugins/internal/only.subfolders/sub/a.js", "x");
  auto a = s.get("/api/v1/plugins/list");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  // The internal scope counts as signed without a signature file. No version is given because the
  // folder has no package.json.
  EXPECT_EQ(a.body, R"([{"id":"org.ymra.tessivar.file","manifest_version":2,"scope":"internal","signed":true}])");
}

TEST_F(Plugins, SignedPackageListedUntilAByteChanges) {
  TestServer s;
  put_signed(s, "good", {{"subprocessEntry", "main.lua"}, {"permissions", {{"fetch", {"https://api.example/*"}}}}});
  // An empty fetch list is left out of the listing together with its permissions object, as the
  // entry for "plain" below shows.
  put_signed(s, "plain", {{"permissions", {{"fetch", json::array()}}}});
  EXPECT_EQ(s.get("/api/v1/plugins/list").body,
            R"([{"id":"good","manifest_version":2,"permissions":{"fetch":["https://api.example/*"]},"scope":"npm",)"
            R"("signed":true,"subprocess_entry":"main.lua","version":"1.2.3"},)"
            R"({"id":"plain","manifest_version":2,"scope":"npm","signed":true,"version":"1.2.3"}])");

  // The capture starts after the first listing, so the messages checked below belong to the second
  // one.
  ymradb::log::Capture logs;
  // Only one character differs and the signature file stays as it was, so the stored hash no
  // longer fits the file. That hides this package alone; "plain" must still be listed.
  s.store->put_raw("/plugins/npm/good/index.mjs", "export default 2;");
  EXPECT_EQ(s.get("/api/v1/plugins/list").body,
            R"([{"id":"plain","manifest_version":2,"scope":"npm","signed":true,"version":"1.2.3"}])");
  EXPECT_TRUE(logs.contains("[plugin list] hiding unsigned npm/good: verify_plugin: file content hash mismatch for index.mjs",
                            "tessivar::api"));
  EXPECT_TRUE(logs.contains("(run with --dev-mode --unsafe-allow-unsigned-plugins to include)"));
}

// Each case spoils a package in one way. Without the developer flags it must be hidden and its
// reason logged; with them it must be listed as unsigned and not logged as hidden.
TEST_F(Plugins, UnsignedReasonsAndDeveloperMode) {
  struct Case {
    std::string name;
    std::function<void(tessivar::state::MemoryStateStore&)> make;
    // Compared as the beginning of the message's tail, so a reason ending in ": " leaves the
    // parser's own wording open.
    std::string reason;
    std::string listed_in_dev_mode;
  };
  const std::string pkg = package_json("com.example.p");
  const std::vector<Case> cases = {
      {"nosig", [&](auto& st) { st.put_raw("/plugins/npm/nosig/package.json", pkg); }, "missing .tessivar-sig",
       R"({"id":"nosig","scope":"npm","signed":false,"version":"1.2.3"})"},
      {"badsig", [&](auto& st) { st.put_raw("/plugins/npm/badsig/.tessivar-sig", "{"); }, "malformed .tessivar-sig: ",
       R"({"id":"badsig","scope":"npm","signed":false})"},
      {"short",
       [&](auto& st) {
         // This payload also lacks files[], yet the reason is the signature's length, so the
         // length is checked first. The next case has a full 64 bytes and the same gap, and there
         // the missing files[] is reported.
         st.put_raw("/plugins/npm/short/.tessivar-sig",
                    json{{"payload", {{"pluginId", "p"}, {"issuedAt", "t"}, {"keyId", "k"}}},
                         {"signature", test_sig::Signer::base64(std::vector<std::uint8_t>(63, 1))}}
                        .dump());
       },
       "signature must be 64 bytes, got 63", R"({"id":"short","scope":"npm","signed":false})"},
      {"nofiles",
       [&](auto& st) {
         st.put_raw("/plugins/npm/nofiles/package.json", pkg);
         st.put_raw("/plugins/npm/nofiles/.tessivar-sig",
                    json{{"payload", {{"pluginId", "p"}, {"issuedAt", "t"}, {"keyId", "k"}}},
                         {"signature", test_sig::Signer::base64(std::vector<std::uint8_t>(64, 1))}}
                        .dump());
       },
       "malformed .tessivar-sig: missing files[]", R"({"id":"nofiles","scope":"npm","signed":false,"version":"1.2.3"})"},
      {"v3",
       [&](auto& st) {
         // The package is signed properly over the changed version, so the version number is its
         // only fault. Its payload can be read in full, which is why the developer listing shows
         // manifest_version 3.
         put_package(st, "v3", "com.example.p", {{"package.json", pkg}}, {{"manifestVersion", 3}}, signer_);
       },
       "verify_plugin: unsupported manifest_version: 3 (expected 2)",
       R"({"id":"v3","manifest_version":3,"scope":"npm","signed":false,"version":"1.2.3"})"},
  };
  // The store lists names in byte order.
  for (bool dev : {false, true}) {
    // Each round has its own server and thus an empty store; the cases are written again for it.
    TestServer::Options o;
    o.dev_mode = dev;
    // Both options are switched together, since the log message for hidden packages names the two
    // flags as a pair.
    o.allow_unsigned = dev;
    TestServer s(o);
    for (const auto& c : cases) c.make(*s.store);
    ymradb::log::Capture logs;
    auto body = s.get("/api/v1/plugins/list").body;
    std::string all = "[";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The message must appear exactly when the package is hidden, so the expected result is the
      // opposite of dev.
      EXPECT_EQ(logs.contains("[plugin list] hiding unsigned npm/" + c.name + ": " + c.reason), !dev);
    }
    // The cases stand in the order of the checks they exercise, while the answer is sorted by
    // name. The outer loop sets the sorted order and the inner one finds the matching case; a new
    // case needs its name added here too.
    for (auto name : {"badsig", "nofiles", "nosig", "short", "v3"})
      for (const auto& c : cases)
        if (c.name == name) {
          // An instance that runs unsigned plug-ins says so on each entry (plug-in hosts read it).
          auto entry = json::parse(c.listed_in_dev_mode);
          // The JSON object sorts its keys, so the new member lands between "signed" and "version"
          // when dumped, just as in the server's answer.
          entry["unsigned_allowed"] = true;
          // The text starts as "[" with size 1, so the comma is left out before the first entry
          // only.
          all += (all.size() > 1 ? "," : "") + entry.dump();
        }
    EXPECT_EQ(body, dev ? all + "]" : "[]");
  }
}

// A payload with contentHash and no files[] is read as manifest version 1. Unlike the "nofiles"
// case above, it is listed without the developer flags, so that a user can see it needs an update,
// but it is never reported as signed.
TEST_F(Plugins, VersionOneManifestListedForUpdate) {
  TestServer s;
  s.store->put_raw("/plugins/npm/old/package.json", package_json("com.example.old", "0.9.0"));
  s.store->put_raw("/plugins/npm/old/.tessivar-sig",
                   json{{"payload", {{"pluginId", "com.example.old"}, {"issuedAt", "t"}, {"keyId", "k"}, {"contentHash", "abc"}}},
                        {"signature", test_sig::Signer::base64(std::vector<std::uint8_t>(64, 7))}}
                       .dump());
  ymradb::log::Capture logs;
  EXPECT_EQ(s.get("/api/v1/plugins/list").body,
            R"([{"id":"old","manifest_version":1,"needs_update":true,"scope":"npm","signed":false,"version":"0.9.0"}])");
  // The entry is shown, so no message about hiding it may be logged.
  EXPECT_FALSE(logs.contains("[plugin list]"));
}

TEST_F(Plugins, ScopedPackagesAreListedFoundAndUninstalled) {
  TestServer s;
  put_package(*s.store, "@acme/tool", "com.acme.tool",
              {{"package.json", package_json("com.acme.tool")}, {"index.mjs", "x"}}, json::object(), signer_);
  EXPECT_EQ(s.get("/api/v1/plugins/list").body,
            R"([{"id":"@acme/tool","manifest_version":2,"scope":"npm","signed":true,"version":"1.2.3"}])");
  auto found = tessivar::api::find_plugin(*s.store, false, "npm", "@acme/tool");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_signed);
  // The folder "@acme" only groups packages and is not one itself.
  EXPECT_FALSE(tessivar::api::find_plugin(*s.store, false, "npm", "@acme"));
  // Resolved as a path, this name would lead back to the installed package, so a miss shows that
  // the name is checked before it is used.
  EXPECT_FALSE(tessivar::api::find_plugin(*s.store, false, "npm", "../npm/@acme/tool"));

  // The slash in the package name is sent as %2F, which keeps the whole name in one segment of the
  // URL; a plain slash would start the file path.
  auto file = s.get("/api/v1/plugins/npm/%40acme%2Ftool/index.mjs");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "x");

  auto u = s.post_json("/api/v1/plugins/uninstall", R"({"name":"@acme/tool"})");
  // The three files are package.json, index.mjs and the signature file.
  EXPECT_EQ(u.body, R"({"files_removed":3,"name":"@acme/tool","uninstalled":true})");
  EXPECT_EQ(s.get("/api/v1/plugins/list").body, "[]");
}

TEST_F(Plugins, FilesAreServedWithTheirTypes) {
  TestServer s;
  s.store->put_raw("/plugins/internal/org.ymra.tessivar.file/index.mjs", "export default {};");
  s.store->put_raw("/plugins/npm/p/lib/util.lua", "return 1");
  // The query is no part of the file's path, so a page can change it to load the module afresh.
  auto a = s.get("/api/v1/plugins/internal/org.ymra.tessivar.file/index.mjs?t=123");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "export default {};");
  EXPECT_EQ(a.header("Content-Type"), "application/javascript");
  EXPECT_EQ(a.header("Cache-Control"), "no-cache");
  auto lua = s.get("/api/v1/plugins/npm/p/lib/util.lua");
  EXPECT_EQ(lua.body, "return 1");
  EXPECT_EQ(lua.header("Content-Type"), "application/octet-stream");

  // Apart from missing.js, these are other spellings of a file that exists: wrong case, dot
  // segments, a doubled slash, a backslash, an encoded step upwards and a trailing zero byte. They
  // get the same empty 404 as a missing file, so the answer does not tell the two apart.
  for (std::string target : {"/api/v1/plugins/npm/p/missing.js", "/api/v1/plugins/NPM/p/lib/util.lua",
                             "/api/v1/plugins/npm/p/lib/../lib/util.lua", "/api/v1/plugins/npm/p/lib//util.lua",
                             "/api/v1/plugins/npm/p/lib%5Cutil.lua", "/api/v1/plugins/npm/..%2Fnpm%2Fp/lib/util.lua",
                             "/api/v1/plugins/npm/p/lib/util.lua%00"}) {
    auto r = s.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_FALSE(r.header("Cache-Control")) << target;
  }
}

TEST_F(Plugins, ContentTypesByEnding) {
  // The ending is matched with its dot and in lower case: ".js" alone is enough, while "js" and
  // "A.JS" fall back to the general binary type, as does an empty path.
  const std::pair<std::string_view, std::string_view> table[] = {
      {"a.mjs", "application/javascript"}, {".js", "application/javascript"}, {"x.json", "application/json"},
      {"s.css", "text/css"},               {"p.html", "text/html"},           {"p.htm", "text/html"},
      {"i.svg", "image/svg+xml"},          {"i.png", "image/png"},            {"i.jpg", "image/jpeg"},
      {"i.jpeg", "image/jpeg"},            {"m.wasm", "application/wasm"},    {"A.JS", "application/octet-stream"},
      {"js", "application/octet-stream"},  {"main.lua", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (auto [path, type] : table) EXPECT_EQ(tessivar::api::content_type_for_path(path), type) << path;
}

TEST_F(Plugins, PutStoresAndRefuses) {
  TestServer s;
  ymradb::log::Capture logs;
  // An empty body is a valid file, and the package folder need not exist beforehand.
  auto ok = put_file(s, "/api/v1/plugins/npm/fresh/index.mjs", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  // An absent file would give no value at all, so comparing with "" proves that the empty file was
  // really stored.
  EXPECT_EQ(s.store->raw("/plugins/npm/fresh/index.mjs"), "");
  EXPECT_TRUE(logs.contains("plugin file stored: /plugins/npm/fresh/index.mjs", "tessivar::api"));

  s.store->put_raw("/plugins/internal/org.ymra.tessivar.file/index.mjs", "orig");
  struct Case {
    std::string target;
    int status;
    std::string text;
  };
  // Uploads are told why they fail, unlike reads, which get a bare 404. Only the internal scope
  // written plainly gets 403; reaching for it through dot segments fails earlier, as an invalid
  // path or package name.
  const Case cases[] = {
      {"/api/v1/plugins/NPM/p/a.js", 400, "unknown plugin scope: NPM"},
      {"/api/v1/plugins/internal/org.ymra.tessivar.file/index.mjs", 403, "internal-scope plugins are read-only"},
      {"/api/v1/plugins/npm/p/../../internal/org.ymra.tessivar.file/index.mjs", 400, "invalid plugin file path"},
      {"/api/v1/plugins/npm/p/a/./b.js", 400, "invalid plugin file path"},
      {"/api/v1/plugins/npm/p/a%5Cb.js", 400, "invalid plugin file path"},
      {"/api/v1/plugins/npm/..%2Finternal/x.js", 400, "invalid package name"},
      {"/api/v1/plugins/npm/UPPER/x.js", 400, "invalid package name"},
  };
  for (const auto& c : cases) {
    auto r = put_file(s, c.target, "evil");
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.text) << c.target;
  }
  // The refused uploads all carried the text "evil", so the old content shows that none of them
  // reached the built-in plug-in.
  EXPECT_EQ(s.store->raw("/plugins/internal/org.ymra.tessivar.file/index.mjs"), "orig");

  // Set after the other cases, so that they ran against a store that accepts writes.
  s.store->fail_writes("disk full");
  auto failed = put_file(s, "/api/v1/plugins/npm/fresh/index.mjs", "x");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("failed to store plugin file: ")) << failed.body;
}

TEST_F(Plugins, SignedPackageTakesOnlyItsListedFiles) {
  TestServer s;
  put_signed(s, "good");
  // The package folder is signed, so a path missing from its files[] is refused with 403, while
  // the unsigned folder "fresh" in the test above took a new file.
  auto extra = put_file(s, "/api/v1/plugins/npm/good/lib/extra.lua", "os.execute('x')");
  EXPECT_EQ(extra.status, 403);
  EXPECT_EQ(extra.body, "file is not listed in the plugin's signed manifest: lib/extra.lua");
  EXPECT_FALSE(s.store->raw("/plugins/npm/good/lib/extra.lua"));
  // The signature file is not in files[] either, so it cannot be replaced through this route.
  EXPECT_EQ(put_file(s, "/api/v1/plugins/npm/good/.tessivar-sig", "{}").status, 403);

  // Replacing a signed file is allowed and unsigns the package.
  EXPECT_EQ(put_file(s, "/api/v1/plugins/npm/good/index.mjs", "export default 3;").status, 200);
  // The upload changed the hash of a listed file, so the package no longer verifies and this
  // server, started without the developer flags, hides it.
  EXPECT_EQ(s.get("/api/v1/plugins/list").body, "[]");
}

TEST_F(Plugins, UninstallRemovesTopLevelFiles) {
  TestServer s;
  put_signed(s, "good");
  s.store->put_raw("/plugins/npm/good/lib/mod.lua", "return 1");
  s.store->put_raw("/plugin-configs/npm/good.json", "{}");
  ymradb::log::Capture logs;
  // The \n is a JSON escape inside a raw string, so the server receives a real line break and
  // trims it with the spaces. The answer and the log use the trimmed name.
  auto a = s.post_json("/api/v1/plugins/uninstall", R"({"name":"  good\n"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  // Four files lie directly in the folder: package.json, index.mjs, main.lua and the signature.
  // The file under lib is not counted and stays, as the check below shows.
  EXPECT_EQ(a.body, R"({"files_removed":4,"name":"good","uninstalled":true})");
  EXPECT_TRUE(logs.contains("[plugin uninstall] npm/good: 4 files removed", "tessivar::api"));
  EXPECT_EQ(s.store->raw("/plugins/npm/good/lib/mod.lua"), "return 1");
  EXPECT_TRUE(s.store->raw("/plugin-configs/npm/good.json"));
  // The leftover lib folder does not bring the package back into the list, because no file lies
  // directly in the package folder.
  EXPECT_EQ(s.get("/api/v1/plugins/list").body, "[]");

  // Uninstalling a package that is not there succeeds with a count of 0, so the call can be
  // repeated.
  EXPECT_EQ(s.post_json("/api/v1/plugins/uninstall", R"({"name":"never"})").body,
            R"({"files_removed":0,"name":"never","uninstalled":true})");
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // An object with a missing or repeated field gets 422, an array or broken JSON gets 400. The
  // column is where reading stopped: 2 is the closing brace of {}, and 18 is the closing quote of
  // the second "name". A slash is refused in "a/b" though the scoped "@acme/tool" is accepted.
  const Case cases[] = {
      {R"({"name":" \t "})", 400, "package name is required"},
      {R"({"name":"../internal/org.ymra.tessivar.file"})", 400, "invalid package name"},
      {R"({"name":"a/b"})", 400, "invalid package name"},
      {R"({})", 422, "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name` at line 1 column 18"},
      {R"(["a","b"])", 400, "Failed to parse the request body as JSON: "},
      {R"({"name":"a"} x)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    auto r = s.post_json("/api/v1/plugins/uninstall", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << c.body << " -> " << r.body;
  }
  // The body is valid, so the missing content type is the only reason for the refusal.
  auto no_type = exchange(s.port, "POST", "/api/v1/plugins/uninstall", {{"Origin", s.origin()}}, R"({"name":"a"})");
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
}

// ---- plug-in tokens ----------------------------------------------------------------------------

Answer issue_token(TestServer& s, const json& body, bool with_secret = true) {
  std::vector<std::pair<std::string, std::string>> h;
  // The route wants the server's launch secret as hex in a header. Leaving it out is how a test
  // provokes the 403.
  if (with_secret) h.emplace_back("X-Tessivar-Launch-Secret", tessivar::security::launch_secret::to_hex(*s.state.launch_secret));
  return s.post_json("/api/v1/plugin/issue-token", body.dump(), h);
}

// The request a plug-in host sends: its package's stored payload and signature.
json signed_request(TestServer& s, const std::string& name) {
  // Reading the stored file back keeps payload and signature exactly as put_package paired them.
  // It throws if the package was not stored first.
  auto sig_file = json::parse(s.store->raw("/plugins/npm/" + name + "/.tessivar-sig").value());
  return {{"plugin_id", "com.example.p"}, {"manifest_payload", sig_file["payload"]},
          {"manifest_signature", sig_file["signature"]}};
}

Answer patch_state(TestServer& s, const std::string& token, std::string_view state) {
  return s.post_json("/api/v1/plugin/state", json{{"plugin_id", "com.example.p"}, {"state", state}}.dump(),
                     {{"Authorization", "Bearer " + token}}, "PATCH");
}

TEST_F(Plugins, IssueTokenForASignedPackageLivesADay) {
  // The clock moves only when the test advances it, so a day passes at once and the expiry can be
  // checked to the millisecond.
  auto clock = std::make_shared<ymradb::util::ManualClock>();
  TestServer::Options o;
  o.clock = clock;
  TestServer s(o);
  put_signed(s, "good");
  EXPECT_EQ(issue_token(s, signed_request(s, "good"), /*with_secret=*/false).status, 403);

  ymradb::log::Capture logs;
  auto a = issue_token(s, signed_request(s, "good"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto body = json::parse(a.body);
  const std::string token = body.at("token");
  EXPECT_EQ(token.size(), 43u);
  // The raw text is compared because parsing would lose the order of the members, which is part of
  // what is checked.
  EXPECT_EQ(a.body, R"({"token":")" + token + R"(","plugin_id":"com.example.p","ttl_secs":86400})");
  EXPECT_TRUE(logs.contains("[plugin/issue-token] SIGNED v2 verify OK for plugin_id=com.example.p (dir=good)"));
  EXPECT_TRUE(logs.contains("[plugin/issue-token] minted 24h token for plugin_id=com.example.p (dir=good)"));

  // The guard takes it until it expires.
  auto second = json::parse(issue_token(s, signed_request(s, "good")).body).at("token").get<std::string>();
  // A second request mints another token and leaves the first one valid.
  EXPECT_NE(second, token);
  clock->advance_ms(86'399'999);
  // The capital letter makes the state invalid. The 400 thus proves that the guard let the token
  // through, and nothing is revoked by the call.
  EXPECT_EQ(patch_state(s, token, "Offline").status, 400);
  // 86400 seconds are 86,400,000 ms. One millisecond before that the token was still good; at
  // exactly that age it is expired.
  clock->advance_ms(1);
  auto expired = patch_state(s, token, "offline");
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.body, "invalid or expired plugin token");

  // Going offline revokes every token still registered for the plug-in host: the fresh one and the
  // expired one nobody presented since (an expired token leaves only when presented).
  const std::string fresh = json::parse(issue_token(s, signed_request(s, "good")).body).at("token");
  // A session token for the same plug-in, issued by another route. It can report the plug-in
  // offline and is not among the tokens revoked, so it still works for the second call.
  const std::string page = json::parse(s.post_json("/api/v1/_session/issue", R"({"subject":"plugin:com.example.p"})",
                                                   {{"X-Tessivar-Launch-Secret",
                                                     tessivar::security::launch_secret::to_hex(*s.state.launch_secret)}})
                                           .body)
                               .at("token");
  // The two are "second", expired but never presented, and "fresh". The first token already left
  // when it was presented after its expiry.
  EXPECT_EQ(patch_state(s, page, "offline").body, R"({"revoked":2})");
  EXPECT_EQ(patch_state(s, page, "offline").body, R"({"revoked":0})");
  EXPECT_EQ(patch_state(s, fresh, "offline").status, 403);
}

TEST_F(Plugins, IssueTokenRefusals) {
  TestServer s;
  put_signed(s, "good");
  auto request = signed_request(s, "good");
  // The rows also fix the order of the checks. The first one lacks a signature as well but gets
  // 404, so the plug-in is looked up before payload and signature are compared. The last one
  // carries the signature of another payload, yet the missing files[] is what it reports.
  const struct {
    json body;
    unsigned status;
    std::string text;
  } cases[] = {
      {{{"plugin_id", "com.example.none"}, {"manifest_payload", request["manifest_payload"]}}, 404,
       "plugin-token: plugin com.example.none is not installed"},
      {{{"plugin_id", "com.example.p"}, {"manifest_payload", request["manifest_payload"]}}, 400,
       "plugin-token: manifest_payload and manifest_signature must both be present (signed) or both be absent "
       "(unsigned dev mode)"},
      {{{"plugin_id", "com.example.p"}}, 403,
       "plugin-token: unsigned plugins are not permitted; run tessivar with --dev-mode --unsafe-allow-unsigned-plugins "
       "to mint tokens for unsigned plugins during development."},
      {{{"plugin_id", "com.example.p"}, {"manifest_payload", request["manifest_payload"]},
        {"manifest_signature", test_sig::Signer::base64(std::vector<std::uint8_t>(63, 1))}},
       403, "plugin-token: signature must be 64 bytes, got 63"},
      {{{"plugin_id", "com.example.p"}, {"manifest_payload", request["manifest_payload"]}, {"manifest_signature", "!!"}},
       403, "plugin-token: signature base64 decode: "},
      {{{"plugin_id", "com.example.p"},
        {"manifest_payload", {{"pluginId", "com.example.p"}, {"issuedAt", "x"}, {"keyId", "loopback"}}},
        {"manifest_signature", request["manifest_signature"]}},
       403, "plugin-token: manifest payload missing files[]"},
  };
  for (const auto& c : cases) {
    auto a = issue_token(s, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_TRUE(a.body.starts_with(c.text)) << a.body;
  }
  auto payload = request["manifest_payload"];
  // The added entry also makes the signature wrong for this payload. The answer names the missing
  // file, so the listed files are looked up before the signature is judged.
  payload["files"].push_back({{"path", "gone.lua"}, {"hash", "00"}});
  auto missing = issue_token(s, {{"plugin_id", "com.example.p"}, {"manifest_payload", payload},
                                 {"manifest_signature", request["manifest_signature"]}});
  EXPECT_EQ(missing.body, "plugin-token: manifest file missing on disk: gone.lua");
  s.store->put_raw("/plugins/npm/good/index.mjs", "export default 2;");
  // The request is the unchanged one from the start; only the stored file differs now.
  EXPECT_TRUE(issue_token(s, request).body.starts_with("plugin-token: verify failed: "));

  // A folder named with a dot, a number for the id and the internal scope are never matched.
  s.store->put_raw("/plugins/npm/.hidden/package.json", package_json("com.example.hidden"));
  s.store->put_raw("/plugins/npm/num/package.json", R"({"tessivar":{"pluginID":5}})");
  s.store->put_raw("/plugins/internal/builtin/package.json", package_json("com.example.builtin"));
  // An unsigned package that is found gets 403 on this server, so a 404 means that no folder
  // matched. The id "5" as text does not match the number 5.
  for (const char* id : {"com.example.hidden", "5", "com.example.builtin"})
    EXPECT_EQ(issue_token(s, {{"plugin_id", id}}).status, 404) << id;
}

TEST_F(Plugins, IssueTokenInUnsafeDevelopmentMode) {
  TestServer::Options o;
  o.dev_mode = o.allow_unsigned = true;
  TestServer s(o);
  s.store->put_raw("/plugins/npm/@scope/dev/package.json", package_json("com.example.dev"));
  ymradb::log::Capture logs;
  auto a = issue_token(s, {{"plugin_id", "com.example.dev"}});
  EXPECT_EQ(a.status, 200) << a.body;
  // The folder is given with its scope, so unsigned scoped packages are found by the id in their
  // package.json too.
  EXPECT_TRUE(logs.contains("[plugin/issue-token] minting UNSIGNED token for plugin_id=com.example.dev (dir=@scope/dev)"));
  put_signed(s, "good");
  auto bad = signed_request(s, "good");
  // With 64 bytes it passes the length check and fails only in the verification itself.
  bad["manifest_signature"] = test_sig::Signer::base64(std::vector<std::uint8_t>(64, 1));
  // In this mode a failed signature does not refuse the token; the failure is only logged.
  EXPECT_EQ(issue_token(s, bad).status, 200);
  EXPECT_TRUE(logs.contains("[plugin/issue-token] signed path failed for plugin_id=com.example.p (dir=good): verify failed: "));
}

}  // namespace
