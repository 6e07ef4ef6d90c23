#pragma once
// Installed plug-in packages for host-process tests: served by a stand-in main application
// (list, files, token, channel streams) or written into a state database in a temporary folder.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer.h"
#include "src/app/state_db.h"
#include "src/security/sig.h"
#include "src/state/store.h"
#include "support/test_signer.h"

namespace package {

// The key the packages are signed with: drawn per test process, trusted by the resolution in this
// process (as under --dev-mode) and by host processes given test_key_env() and --dev-mode.
inline constexpr std::string_view kKeyId = "test";
inline const test_sig::Signer& signer() {
  static const test_sig::Signer s;
  return s;
}
inline std::string test_key_env() { return std::string(kKeyId) + ":" + signer().public_hex(); }
inline bool trust_test_key() {
  static const bool registered = [] {
    tessivar::security::sig::register_test_key(true, [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "TESSIVAR_TEST_PUBLIC_KEY") return test_key_env();
      return std::nullopt;
    });
    return true;
  }();
  return registered;
}

struct Package {
  std::string dir;                            // folder under /plugins/npm/
  std::map<std::string, std::string> files;   // path -> bytes (package.json included)
  bool sign = true;
  std::vector<std::string> unlisted;          // left out of the signed files list
  std::map<std::string, std::string> tamper;  // bytes served in place of the signed ones

  static Package lua(std::string dir, std::string plugin_id, std::string main_lua) {
    Package p;
    p.dir = std::move(dir);
    p.files["package.json"] = nlohmann::json{{"name", p.dir}, {"tessivar", {{"pluginID", plugin_id}}}}.dump();
    p.files["main.lua"] = std::move(main_lua);
    p.plugin_id = std::move(plugin_id);
    return p;
  }
  std::string plugin_id;

  nlohmann::json payload() const {
    nlohmann::json files_list = nlohmann::json::array();
    for (const auto& [path, bytes] : files) {
      if (path == "package.json" || std::find(unlisted.begin(), unlisted.end(), path) != unlisted.end()) continue;
      files_list.push_back({{"path", path}, {"hash", tessivar::security::sig::sha256_hex(bytes)}});
    }
    return nlohmann::json{{"manifestVersion", 2}, {"pluginId", plugin_id}, {"issuedAt", "2026-01-01T00:00:00Z"},
                          {"keyId", std::string(kKeyId)}, {"files", files_list}};
  }
  // The signature file over `payload`, signed with the test key.
  static std::string signed_doc(const nlohmann::json& payload) {
    return nlohmann::json{{"payload", payload}, {"signature", signer().sign_base64(payload)}}.dump();
  }
  std::string sig() const { return signed_doc(payload()); }
  // What is stored: the files (tampered ones replaced) and the signature file.
  std::map<std::string, std::string> stored() const {
    auto out = files;
    if (sign) out[".tessivar-sig"] = sig();
    for (const auto& [k, v] : tamper) out[k] = v;
    return out;
  }
};

// A temporary data directory, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("tvr-ph-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// Writes the packages into <dir>/tessivar.ymradb and closes it.
inline void write_db(const std::filesystem::path& dir, const std::vector<Package>& packages) {
  auto db = tessivar::store::open_state_db(dir / "tessivar.ymradb");
  ASSERT_TRUE(db.has_value()) << db.error();
  for (const auto& p : packages)
    for (const auto& [path, bytes] : p.stored()) {
      std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
      ASSERT_TRUE(tessivar::store::put_file(*db, "/plugins/npm/" + p.dir + "/" + path, b, "application/octet-stream"));
    }
  tessivar::store::shutdown_state_db(*db);
}

// The stand-in main application.
struct MainApp {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Package> packages;
  bool unsigned_allowed = false;
  // The channel event stream: called with the connection; the default answers 404.
  std::function<void(const peer::Request&, peer::Conn&)> events;
  std::function<void(const peer::Request&, peer::Conn&)> other;

  peer::Server server{[this](const peer::Request& r, peer::Conn& c) { handle(r, c); }};
  std::string base() { return server.url(""); }

  void handle(const peer::Request& r, peer::Conn& c) {
    if (r.target == "/api/v1/plugins/list") {
      nlohmann::json list = nlohmann::json::array();
      std::lock_guard l(mutex);
      for (const auto& p : packages) {
        nlohmann::json e{{"scope", "npm"}, {"id", p.dir}, {"signed", p.sign}};
        if (unsigned_allowed) e["unsigned_allowed"] = true;
        list.push_back(e);
      }
      return c.respond(200, list.dump());
    }
    constexpr std::string_view kFiles = "/api/v1/plugins/npm/";
    if (r.target.starts_with(kFiles)) {
      std::string rest = r.target.substr(kFiles.size());
      auto slash = rest.find('/');
      std::string dir, file = rest.substr(slash + 1);
      for (std::size_t i = 0; i < slash; ++i) {
        if (rest[i] == '%' && i + 2 < slash) {
          dir += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          dir += rest[i];
        }
      }
      std::lock_guard l(mutex);
      for (const auto& p : packages) {
        if (p.dir != dir) continue;
        auto stored = p.stored();
        if (auto it = stored.find(file); it != stored.end()) return c.respond(200, it->second);
      }
      return c.respond(404, "not found");
    }
    if (r.target == "/api/v1/plugin/issue-token") return c.respond(200, R"({"token":"tok","plugin_id":"p","ttl_secs":60})");
    if (r.target.starts_with("/api/v1/channels/events") && events) return events(r, c);
    if (other) return other(r, c);
    c.respond(404, "no route");
  }
};

}  // namespace package
