/*
 * Calls resolve_plugin inside the test process and checks what it returns: a resolved plug-in, or
 * an error with its kind, exit code and text. Packages reach the resolver by one of two routes, a
 * MainApp that serves them over HTTP or a database written into a temporary directory. A test
 * closes the route it does not want, with a data directory that does not exist or a port nobody
 * listens on. Env stands in for the process environment and collects the diagnostic lines, so the
 * real environment does not decide a lookup.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "package.h"
#include "src/plugin_host/resolve.h"

using namespace tessivar::plugin_host;
using package::MainApp;
using package::Package;
using package::TempDir;
using Kind = resolve::ResolveError::Kind;

namespace {

// The state one test hands to the resolver. The constructor makes this process trust the test key,
// without which the signed packages would be refused like those of a stranger.
struct Env {
  Env() { package::trust_test_key(); }
  std::map<std::string, std::string> vars;
  std::string err;
  bool allow_unsigned = false;
  // Both callbacks capture this, so the Env must outlive the options and stay where it is. Changes
  // to vars are seen at the next lookup, but allow_unsigned is copied here and has to be set
  // before the call.
  resolve::Options options() {
    resolve::Options o;
    // A variable that is not in vars is reported as unset, which differs from one set to an empty
    // string.
    o.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // Lines are joined without a separator and pile up over several calls, so tests search err for
    // a part instead of comparing all of it.
    o.err_line = [this](std::string_view l) { err += l; };
    o.allow_unsigned = allow_unsigned;
    return o;
  }
  auto resolve(std::string_view id) { return resolve::resolve_plugin(id, options()); }
};

// The entry requires a second file, which gives the tests a module whose loading and hash are
// checked apart from the entry's.
Package with_module(std::string dir, std::string id) {
  auto p = Package::lua(std::move(dir), std::move(id), "local m = require('lib/m') tvr.register({})");
  p.files["lib/m.lua"] = "return 1";
  return p;
}

}  // namespace

TEST(Resolve, ThroughTheRunningInstance) {
  MainApp app;
  // This manifest is not valid JSON and stands first in the list; it must not keep the resolver
  // from finding the package wanted further on.
  auto broken = Package::lua("broken", "x", "");
  broken.files["package.json"] = "{";
  // The space in the directory name must become %20 in request targets.
  auto wanted = with_module("my dir", "org.example.p");
  // subprocessEntry names another file than the main.lua that Package::lua creates, so the
  // resolved entry shows whether the manifest was followed.
  wanted.files["package.json"] =
      R"({"tessivar":{"pluginID":"org.example.p","subprocessEntry":"host.lua"}})";
  wanted.files["host.lua"] = "tvr.register({})";
  app.packages = {broken, Package::lua("other", "org.example.other", ""), wanted};
  Env env;
  // The slashes at the end have to be trimmed before a path is appended; otherwise the targets
  // checked below would begin with "//".
  env.vars["TESSIVAR_API_BASE"] = app.base() + "//";
  env.vars["TESSIVAR_DATA_DIR"] = "/nonexistent";
  auto r = env.resolve("org.example.p");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->directory, "my dir");
  EXPECT_EQ(r->entry_file, "host.lua");
  EXPECT_EQ(r->entry_source, "tvr.register({})");
  EXPECT_FALSE(r->sig_file.empty());
  EXPECT_EQ(r->modules->sources.at("lib/m.lua"), "return 1");
  bool encoded = false;
  // The server records each request before answering it, so the resolver's whole traffic can be
  // checked afterwards.
  for (const auto& req : app.server.requests()) {
    EXPECT_EQ(req.header("origin"), "http://127.0.0.1:9500");
    EXPECT_FALSE(req.target.starts_with("//"));
    if (req.target == "/api/v1/plugins/npm/my%20dir/host.lua") encoded = true;
  }
  EXPECT_TRUE(encoded);
}

// Every file the host runs must be the signed one, signed by a key this process trusts; a package
// without a valid signature runs only where the host itself was told unsigned plug-ins may run,
// whatever the instance's list says.
TEST(Resolve, TrustRefusals) {
  struct Case {
    const char* name;
    std::function<void(Package&)> change;
    bool host_allows_unsigned;
    std::string want;  // a part of the message; empty: resolves
  };
  // Edits the payload and signs it again, so the signature is valid and only the edited claim can
  // cause a refusal. Turning sign off leaves the file set by hand as the package's signature.
  auto resign = [](Package& p, std::function<void(nlohmann::json&)> edit) {
    auto payload = p.payload();
    edit(payload);
    p.sign = false;
    p.files[".tessivar-sig"] = Package::signed_doc(payload);
  };
  // Keeps the payload as signed and swaps only the signature text.
  auto with_signature = [](Package& p, std::string signature) {
    auto doc = nlohmann::json::parse(p.sig());
    doc["signature"] = std::move(signature);
    p.sign = false;
    p.files[".tessivar-sig"] = doc.dump();
  };
  // 64 bytes is the length a signature must have, so this one passes the length check and fails in
  // verification. "AAAA" decodes to 3 bytes and is stopped earlier, by its length.
  const std::string zeros = test_sig::Signer::base64(std::vector<std::uint8_t>(64, 0));
  const Case cases[] = {
      {"signed", [](Package&) {}, false, ""},
      {"entry changed", [](Package& p) { p.tamper["main.lua"] = "os.exit(1)"; }, false,
       "re-hash-on-run mismatch for plugin org.example.p (directory p): file main.lua expected sha256 "},
      {"module changed", [](Package& p) { p.tamper["lib/m.lua"] = "return 2"; }, false, "file lib/m.lua expected sha256"},
      {"entry not listed", [](Package& p) { p.unlisted = {"main.lua"}; }, false,
       "file main.lua is not listed in the signed payload's files"},
      {"unsigned", [](Package& p) { p.sign = false; }, false, "has no readable .tessivar-sig"},
      {"unsigned, host allows it", [](Package& p) { p.sign = false; }, true, ""},
      {"zero signature", [&](Package& p) { with_signature(p, zeros); }, false,
       "plugin org.example.p (directory p) failed signature verification: ed25519 verification failed"},
      {"zero signature, host allows unsigned", [&](Package& p) { with_signature(p, zeros); }, true, ""},
      {"short signature", [&](Package& p) { with_signature(p, "AAAA"); }, false, "signature must be 64 bytes, got 3"},
      {"payload edited after signing", [](Package& p) {
         // The document keeps its old signature while the payload gains a permission, so the
         // signature no longer covers what the payload says.
         auto doc = nlohmann::json::parse(p.sig());
         doc["payload"]["permissions"] = {{"fetch", {"https://example.com/*"}}};
         p.sign = false;
         p.files[".tessivar-sig"] = doc.dump();
       }, false, "ed25519 verification failed"},
      {"key nobody trusts", [&](Package& p) { resign(p, [](nlohmann::json& j) { j["keyId"] = "stranger"; }); }, false,
       "unsupported key id: stranger"},
      {"signed for another plug-in", [&](Package& p) { resign(p, [](nlohmann::json& j) { j["pluginId"] = "other"; }); },
       false, "plugin ID mismatch"},
      {"listed file missing", [&](Package& p) {
         // The list with icon.png is properly signed, so verification passes and the absent file
         // is what stops the package. Its made-up hash is not compared with anything.
         resign(p, [](nlohmann::json& j) { j["files"].push_back({{"path", "icon.png"}, {"hash", std::string(64, '0')}}); });
       }, false, "file declared in manifest is missing on disk: icon.png"},
  };
  // Each case gets a new instance, package and Env, so no edit or permission carries over into the
  // next one.
  for (const auto& c : cases) {
    MainApp app;
    auto p = with_module("p", "org.example.p");
    c.change(p);
    app.packages = {p};
    app.unsigned_allowed = true;  // what the instance says changes nothing
    Env env;
    env.allow_unsigned = c.host_allows_unsigned;
    env.vars["TESSIVAR_API_BASE"] = app.base();
    env.vars["TESSIVAR_DATA_DIR"] = "/nonexistent";
    auto r = env.resolve("org.example.p");
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    // The refusals share one exit code, so only the text tells which check stopped the package.
    EXPECT_EQ(r.error().exit_code(), 77) << c.name;
    EXPECT_NE(r.error().text.find(c.want), std::string::npos) << c.name << ": " << r.error().text;
  }
}

// The signed payload's fetch permissions reach the plug-in only through a valid signature.
TEST(Resolve, FetchPermissionsOnlyFromAVerifiedPayload) {
  auto p = with_module("p", "org.example.p");
  auto payload = p.payload();
  payload["permissions"] = {{"fetch", {"https://example.com/*"}}};
  p.sign = false;
  p.files[".tessivar-sig"] = Package::signed_doc(payload);
  // The order matters: the second pass overwrites the signature in p and nothing restores it.
  for (bool valid : {true, false}) {
    if (!valid) {
      auto doc = nlohmann::json::parse(p.files[".tessivar-sig"]);
      doc["signature"] = test_sig::Signer::base64(std::vector<std::uint8_t>(64, 0));
      p.files[".tessivar-sig"] = doc.dump();
    }
    MainApp app;
    app.packages = {p};
    Env env;
    // Lets the package with the bad signature resolve too, so both passes reach the comparison of
    // the patterns and differ only in the signature.
    env.allow_unsigned = true;
    env.vars["TESSIVAR_API_BASE"] = app.base();
    env.vars["TESSIVAR_DATA_DIR"] = "/nonexistent";
    auto r = env.resolve("org.example.p");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    // With a bad signature the plug-in still resolves, but the pattern its payload asks for is
    // dropped and the list is empty.
    EXPECT_EQ(r->fetch_patterns, valid ? std::vector<std::string>{"https://example.com/*"} : std::vector<std::string>{});
  }
}

TEST(Resolve, UpperCaseDeclaredHashPasses) {
  TempDir dir;
  auto p = Package::lua("p", "org.example.p", "tvr.register({})");
  auto payload = p.payload();
  std::string h = payload["files"][0]["hash"];
  // toupper is undefined for negative values, so the character goes through unsigned char first.
  for (auto& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  payload["files"][0]["hash"] = h;
  p.sign = false;
  // Signed after the change, so the signature covers the upper-case text and only the comparison
  // of digests is put to the test.
  p.files[".tessivar-sig"] = Package::signed_doc(payload);
  package::write_db(dir.path, {p});
  Env env;
  env.vars["TESSIVAR_API_BASE"] = "http://127.0.0.1:" + std::to_string(peer::closed_port());
  env.vars["TESSIVAR_DATA_DIR"] = dir.path.string();
  auto r = env.resolve("org.example.p");
  EXPECT_TRUE(r.has_value()) << r.error().text;
}

TEST(Resolve, DatabaseFallback) {
  TempDir dir;
  auto no_entry = Package::lua("noentry", "org.example.noentry", "");
  no_entry.files.erase("main.lua");
  auto tampered = Package::lua("t", "org.example.t", "tvr.register({})");
  tampered.tamper["main.lua"] = "tvr.register({}) -- changed";
  auto unsigned_pkg = Package::lua("u", "org.example.u", "tvr.register({})");
  unsigned_pkg.sign = false;
  package::write_db(dir.path, {Package::lua("good", "org.example.good", "tvr.register({})"), no_entry, tampered,
                               unsigned_pkg});
  Env env;
  env.vars["TESSIVAR_API_BASE"] = "http://127.0.0.1:" + std::to_string(peer::closed_port());
  env.vars["TESSIVAR_DATA_DIR"] = dir.path.string();

  auto good = env.resolve("org.example.good");
  ASSERT_TRUE(good.has_value()) << good.error().text;
  EXPECT_EQ(good->directory, "good");

  // The exit code separates the causes: 64 for an unknown ID, 78 for a package without an entry
  // file, 77 for a failed trust check.
  const std::tuple<const char*, int, const char*> cases[] = {
      {"org.example.missing", 64, "plugin not installed: org.example.missing"},
      {"org.example.noentry", 78,
       "plugin org.example.noentry (directory noentry) has no subprocess.mjs — no subprocess mode declared"},
      {"org.example.t", 77, "re-hash-on-run mismatch for plugin org.example.t (directory t): file main.lua"},
      // No instance answered, so nothing allows an unsigned package.
      {"org.example.u", 77, "has no readable .tessivar-sig"},
  };
  for (const auto& [id, code, text] : cases) {
    auto r = env.resolve(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().exit_code(), code) << id;
    EXPECT_NE(r.error().text.find(text), std::string::npos) << r.error().text;
  }

  // With the instance holding the database, the fallback explains itself and gives up.
  auto held = tessivar::store::open_state_db(dir.path / "tessivar.ymradb");
  // held keeps the store open until the end of the test, so the resolver's own attempt to open it
  // meets the lock.
  ASSERT_TRUE(held.has_value());
  // The same ID resolved earlier in this test, so only the lock can account for the different
  // answer. The error alone reads like a missing plug-in; the reason goes to the diagnostic lines.
  auto locked = env.resolve("org.example.good");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().text, "plugin not installed: org.example.good");
  EXPECT_NE(env.err.find("ymradb is locked by another process"), std::string::npos) << env.err;
}

TEST(Resolve, NoDatabaseFile) {
  TempDir dir;
  Env env;
  env.vars["TESSIVAR_API_BASE"] = "http://127.0.0.1:" + std::to_string(peer::closed_port());
  env.vars["TESSIVAR_DATA_DIR"] = dir.path.string();
  auto r = env.resolve("org.example.p");
  ASSERT_FALSE(r.has_value());
  // A missing database is an ordinary "not installed", unlike the damaged one in the next test,
  // which ends with 70.
  EXPECT_EQ(r.error().kind, Kind::NotInstalled);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "tessivar.ymradb"));  // nothing created
}

// A database the host cannot open is reported and left exactly as it was: never moved aside,
// never replaced by a new one.
TEST(Resolve, DamagedDatabaseIsLeftAlone) {
  TempDir dir;
  const auto file = dir.path / "tessivar.ymradb";
  const std::string junk(4096, 'x');
  { std::ofstream(file, std::ios::binary) << junk; }
  Env env;
  env.vars["TESSIVAR_API_BASE"] = "http://127.0.0.1:" + std::to_string(peer::closed_port());
  env.vars["TESSIVAR_DATA_DIR"] = dir.path.string();
  auto r = env.resolve("org.example.p");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().exit_code(), 70);
  EXPECT_TRUE(r.error().text.starts_with("failed to open tessivar ymradb store: ")) << r.error().text;
  // Reads the file back whole: the same 4096 bytes must be there, with no header or repair written
  // over them.
  std::ifstream in(file, std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(now, junk);
  // A copy moved aside would show up as a further file with "corrupt" in its name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
}

// The directory is a single path segment, so its slash becomes %2F and the two UTF-8 bytes of the
// accented letter become %C3%BC, while -._~ stay as they are. The slash in the file path separates
// segments and is kept. The slashes at the end of the base are dropped.
TEST(Resolve, FileUrlEncodesTheDirectoryOnly) {
  EXPECT_EQ(resolve::file_url("http://h:1//", "a b/\xC3\xBC-._~", "x/y.lua"),
            "http://h:1/api/v1/plugins/npm/a%20b%2F%C3%BC-._~/x/y.lua");
}
