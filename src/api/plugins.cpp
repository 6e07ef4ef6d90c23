/*
 * Builds the plug-in catalogue from folders in the state store and serves, replaces and removes
 * the files in them. No catalogue is cached: a listing or a lookup reads the folders again, and
 * for npm packages also checks the signature against the current file contents, so a changed file
 * shows at the next call. Both paths meet in one function that decides whether an entry is signed,
 * outdated or hidden. The handlers that build store paths from request values must check scope,
 * name and file path first, because those values are joined into the path as they stand.
 */
#include "src/api/plugins.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "src/api/plugin_records.h"
#include "src/delivery/template.h"
#include "src/security/sig.h"
#include "src/server/json_body.h"
#include "ymradb/util/log.h"
#include "ymradb/util/text.h"

namespace tessivar::api {

namespace {

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

// The order here is the order of the catalogue, and the array is also the list of scopes that
// find_plugin accepts.
constexpr std::array<std::string_view, 2> kScopes = {"internal", "npm"};

std::string folder_of(std::string_view scope, std::string_view id) { return fmt::format("/plugins/{}/{}", scope, id); }

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A folder counts as a plug-in when one of its direct children is a readable file.
bool holds_a_file(state::StateStore& db, const std::string& folder) {
  // Presence is tested by reading the child, and the first success ends the loop. A folder whose
  // files all lie deeper does not count, which is_scope_folder relies on.
  for (const auto& child : db.list_dir(folder))
    if (db.read_file(folder + "/" + child)) return true;
  return false;
}

struct Verified {
  std::vector<std::string> fetch;
  std::optional<std::string> subprocess_entry;
};

// Why an npm package is not signed, or what its signature grants.
std::expected<Verified, std::string> verify_npm(state::StateStore& db, const std::string& folder) {
  // The checks run from cheap to costly, and each failure returns its own reason, which entry_of
  // logs when it hides the package. The listed files are read only once the signature and
  // package.json have proved well formed.
  auto sig_bytes = db.read_file(folder + "/.tessivar-sig");
  if (!sig_bytes) return std::unexpected("missing .tessivar-sig");
  auto sig = security::sig::SigFile::parse(as_text(*sig_bytes));
  if (!sig) return std::unexpected("malformed .tessivar-sig: " + sig.error().to_string());
  auto signature = security::sig::decode_base64(sig->signature);
  if (!signature) return std::unexpected("signature base64 decode: " + signature.error());
  // The span built below has a fixed extent of 64, and constructing it over a buffer of another
  // size is undefined behaviour, so the length must be settled here.
  if (signature->size() != 64) return std::unexpected(fmt::format("signature must be 64 bytes, got {}", signature->size()));
  auto package_bytes = db.read_file(folder + "/package.json");
  if (!package_bytes) return std::unexpected("missing package.json");
  auto package = ymradb::json::parse_value(as_text(*package_bytes));
  if (!package) return std::unexpected("malformed package.json: " + package.error().to_string());
  // Each level is tested before it is indexed: operator[] throws on a value such as a string or an
  // array, and would insert a null for a missing key. The pointer leads into `package`, which must
  // outlive it.
  const auto* plugin_id = package->is_object() && package->contains("tessivar") && (*package)["tessivar"].is_object() &&
                                  (*package)["tessivar"].contains("pluginID")
                              ? &(*package)["tessivar"]["pluginID"]
                              : nullptr;
  if (plugin_id == nullptr || !plugin_id->is_string()) return std::unexpected("package.json missing tessivar.pluginID");
  const auto& payload = sig->payload;
  // A payload without a file list cannot be verified. If it has a content hash and no manifest
  // version it is the older format and gets the advice to reinstall; any other such payload is
  // reported as malformed.
  if (!payload.files) {
    if (!payload.manifest_version && payload.content_hash)
      return std::unexpected(
          "verify_plugin: manifest v1 no longer supported; reinstall plugin to upgrade to a v2-signed release");
    return std::unexpected("malformed .tessivar-sig: missing files[]");
  }
  std::vector<security::sig::PackageFile> files;
  for (const auto& entry : *payload.files) {
    auto bytes = db.read_file(folder + "/" + entry.path);
    if (!bytes) return std::unexpected("manifest file missing on disk: " + entry.path);
    files.push_back({entry.path, as_text(*bytes)});
  }
  // The id comes from package.json and the contents from the store, so the signed payload is
  // compared with what is installed now. Only a successful result yields the fetch list and the
  // subprocess entry.
  auto verified = security::sig::verify_plugin_signature(
      payload, std::span<const std::uint8_t, 64>(signature->data(), 64), files, plugin_id->get<std::string>());
  if (!verified) return std::unexpected("verify_plugin: " + verified.error().text);
  return Verified{std::move(verified->fetch), std::move(verified->subprocess_entry)};
}

// Read apart from the verification: a package that fails it may still be a version-1 manifest.
std::optional<std::uint32_t> npm_manifest_version(state::StateStore& db, const std::string& folder) {
  auto bytes = db.read_file(folder + "/.tessivar-sig");
  if (!bytes) return std::nullopt;
  // The last argument turns exceptions off: bad JSON gives a discarded value, which the next test
  // turns into "no version".
  auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("payload")) return std::nullopt;
  const auto& payload = doc["payload"];
  if (!payload.is_object()) return std::nullopt;
  // An explicit version wins over the content hash: {"manifestVersion":2,"contentHash":"x"} gives
  // 2, and {"contentHash":"x"} alone gives 1. A negative number is passed over, since reading it
  // as unsigned would wrap, and the content hash then decides.
  if (auto v = payload.find("manifestVersion"); v != payload.end() && v->is_number_integer() && *v >= 0)
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (payload.contains("contentHash")) return 1;
  return std::nullopt;
}

// The entry of one folder that holds a file; nothing when it is hidden.
std::optional<CatalogueEntry> entry_of(state::StateStore& db, bool allow_unsigned, std::string_view scope,
                                       const std::string& id) {
  const std::string folder = folder_of(scope, id);
  CatalogueEntry e{.scope = std::string(scope), .id = id};
  if (scope == "internal") {
    e.is_signed = true;
    e.manifest_version = 2;
  } else {
    auto verified = verify_npm(db, folder);
    e.manifest_version = npm_manifest_version(db, folder);
    // An empty optional does not equal 1, so a package with no readable version is not marked for
    // update. One with version 1 that fails verification skips the hiding branch below and is
    // listed with is_signed false.
    e.needs_update = e.manifest_version == 1u;
    if (verified) {
      e.is_signed = true;
      e.fetch = std::move(verified->fetch);
      e.subprocess_entry = std::move(verified->subprocess_entry);
    } else if (!e.needs_update && !allow_unsigned) {
      api_log()->info(
          "[plugin list] hiding unsigned {}/{}: {} (run with --dev-mode --unsafe-allow-unsigned-plugins to include)",
          scope, id, verified.error());
      return std::nullopt;
    }
  }
  // The version is optional decoration: a missing or malformed package.json leaves it unset and
  // does not drop the entry. This matters for internal plug-ins and tolerated unsigned packages,
  // whose package.json has not been checked before.
  if (auto bytes = db.read_file(folder + "/package.json")) {
    auto package = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (package.is_object() && package.contains("version") && package["version"].is_string())
      e.version = package["version"].get<std::string>();
  }
  return e;
}

// An npm scope folder ("@scope") holds packages, not files.
bool is_scope_folder(state::StateStore& db, std::string_view scope, const std::string& name) {
  // An "@name" folder that directly holds a file is not treated as a scope, so scan_plugins visits
  // it as a package of its own.
  return scope == "npm" && name.starts_with('@') && !holds_a_file(db, folder_of(scope, name));
}

}  // namespace

nlohmann::json to_json(const CatalogueEntry& e) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = e.id;
  if (e.manifest_version) out["manifest_version"] = *e.manifest_version;
  if (e.needs_update) out["needs_update"] = true;
  // The double braces make an object with one member, {"fetch":[...]}. An unsigned entry shows no
  // permissions, and neither does a signed one whose list is empty.
  if (e.is_signed && !e.fetch.empty()) out["permissions"] = {{"fetch", e.fetch}};
  out["scope"] = e.scope;
  out["signed"] = e.is_signed;
  if (e.is_signed && e.subprocess_entry) out["subprocess_entry"] = *e.subprocess_entry;
  if (e.version) out["version"] = *e.version;
  return out;
}

std::vector<CatalogueEntry> scan_plugins(state::StateStore& db, bool allow_unsigned) {
  std::vector<CatalogueEntry> out;
  auto visit = [&](std::string_view scope, const std::string& id) {
    // This test comes first so that an empty folder is passed over silently, without entry_of
    // logging a missing signature for it.
    if (!holds_a_file(db, folder_of(scope, id))) return;
    if (auto e = entry_of(db, allow_unsigned, scope, id)) out.push_back(std::move(*e));
  };
  for (auto scope : kScopes) {
    for (const auto& name : db.list_dir(fmt::format("/plugins/{}", scope))) {
      if (name.starts_with('.')) continue;
      // A scope folder adds one level to the id: "@a" with the child "b" is visited as "@a/b".
      // Names with a leading dot are skipped at both levels.
      if (is_scope_folder(db, scope, name)) {
        for (const auto& child : db.list_dir(folder_of(scope, name)))
          if (!child.starts_with('.')) visit(scope, name + "/" + child);
        continue;
      }
      visit(scope, name);
    }
  }
  return out;
}

std::optional<CatalogueEntry> find_plugin(state::StateStore& db, bool allow_unsigned, std::string_view scope,
                                          std::string_view id) {
  // Both values are checked before a store path is made of them. A bare "@a" is refused here, as a
  // scoped name needs its second part.
  if (std::find(kScopes.begin(), kScopes.end(), scope) == kScopes.end() || !is_package_name(id)) return std::nullopt;
  const std::string name(id);
  if (!holds_a_file(db, folder_of(scope, name))) return std::nullopt;
  return entry_of(db, allow_unsigned, scope, name);
}

std::string_view content_type_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".mjs", "application/javascript"}, {".js", "application/javascript"}, {".json", "application/json"},
      {".css", "text/css"},               {".html", "text/html"},            {".htm", "text/html"},
      {".svg", "image/svg+xml"},          {".png", "image/png"},             {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},            {".wasm", "application/wasm"},
  };
  // The order of the table does not matter, because no ending in it is the tail of another:
  // "x.mjs" does not end with ".js", as an "m" stands before the "js".
  for (auto [ending, type] : kTypes)
    if (path.ends_with(ending)) return type;
  return "application/octet-stream";
}

bool is_package_name(std::string_view name) {
  // npm's grammar: lower-case letters, digits and "-._~"; the first character neither "." nor "_".
  auto part = [](std::string_view p) {
    if (p.empty() || p.front() == '.' || p.front() == '_') return false;
    for (char c : p)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~'))
        return false;
    return true;
  };
  if (name.empty() || name.size() > 214) return false;
  // The part check allows no "/", so "a/b" fails as an unscoped name. "@a/b/c" fails too, because
  // everything after the first slash, "b/c", is tested as one part.
  if (name.front() != '@') return part(name);
  auto slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  return part(name.substr(1, slash - 1)) && part(name.substr(slash + 1));
}

bool is_plugin_file_path(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return false;
  // It names a document of the database, which keeps only names it can read back.
  if (!ymradb::util::valid_utf8(path)) return false;
  // Walks the path one segment at a time. For "a//b" the second round starts at 2 and finds the
  // next slash there, giving an empty segment and a refusal. A trailing slash fails alike: "a/"
  // leaves an empty last segment.
  for (std::size_t start = 0;;) {
    auto end = path.find('/', start);
    auto seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void list_plugins(const server::AppState& state, server::Request&, server::Responder respond) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : scan_plugins(*state.db, state.allow_unsigned_plugins)) {
    out.push_back(to_json(e));
    // Plug-in host processes run an unsigned package only where the user asked for that.
    if (state.allow_unsigned_plugins) out.back()["unsigned_allowed"] = true;
  }
  // Without the replace handler dump() throws on a string that is not valid UTF-8; with it the bad
  // bytes become replacement characters and the list is still sent.
  respond(server::Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void get_plugin_file(const server::AppState& state, server::Request& request, server::Responder respond) {
  const auto scope = request.param("scope");
  const auto id = request.param("plugin_id");
  const auto file = request.param("file_path");
  // Bad scopes, names and paths get the same empty 404 as a file that does not exist.
  if ((scope != "npm" && scope != "internal") || !is_package_name(id) || !is_plugin_file_path(file))
    return respond(server::Response::empty(404));
  auto bytes = state.db->read_file(fmt::format("/plugins/{}/{}/{}", scope, id, file));
  if (!bytes) return respond(server::Response::empty(404));
  auto r = server::Response::empty(200);
  r.body = as_text(*bytes);
  r.with_header("Content-Type", std::string(content_type_for_path(file))).with_header("Cache-Control", "no-cache");
  respond(std::move(r));
}

void put_plugin_file(const server::AppState& state, server::Request& request, server::Responder respond) {
  const auto scope = request.param("scope");
  const auto id = request.param("plugin_id");
  const auto file = request.param("file_path");
  if (scope != "npm" && scope != "internal")
    return respond(server::Response::text(400, fmt::format("unknown plugin scope: {}", scope)));
  if (scope == "internal") return respond(server::Response::text(403, "internal-scope plugins are read-only"));
  if (!is_package_name(id)) return respond(server::Response::text(400, "invalid package name"));
  if (!is_plugin_file_path(file)) return respond(server::Response::text(400, "invalid plugin file path"));
  const std::string folder = folder_of("npm", id);
  // A signed package may only have its signed files replaced (which unsigns it): a new file would
  // run under the signer's identity without being signed.
  if (auto sig_bytes = state.db->read_file(folder + "/.tessivar-sig")) {
    auto sig = security::sig::SigFile::parse(as_text(*sig_bytes));
    // The signature file itself counts as a new file unless the manifest lists it. Nothing here
    // edits the signature when a listed file is replaced: the package turns unsigned because
    // verify_npm reads the new contents next time.
    if (sig && sig->payload.files) {
      const auto& listed = *sig->payload.files;
      bool covered = std::any_of(listed.begin(), listed.end(), [&](const auto& f) { return f.path == file; });
      if (!covered)
        return respond(server::Response::text(403, fmt::format("file is not listed in the plugin's signed manifest: {}", file)));
    }
  }
  const std::string path = folder + "/" + std::string(file);
  const auto& body = request.body;
  auto stored = state.db->put_file(path, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                                   content_type_for_path(file));
  if (!stored) return respond(server::Response::text(500, "failed to store plugin file: " + stored.error()));
  api_log()->info("plugin file stored: {}", path);
  respond(server::Response::empty(200));
}

void uninstall_plugin(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<PluginUninstallRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  // Trimming comes before both tests, so " foo " names the package "foo" and a name of blanks is
  // reported as missing, not as invalid.
  const std::string name(delivery::template_text::trim(body->name));
  if (name.empty()) return respond(server::Response::text(400, "package name is required"));
  if (!is_package_name(name)) return respond(server::Response::text(400, "invalid package name"));
  const std::string folder = folder_of("npm", name);
  std::size_t removed = 0;
  // Only successful deletions are counted. A count of 0 is not an error: the answer is still 200
  // with "uninstalled" true, so repeating the request does no harm.
  for (const auto& child : state.db->list_dir(folder))
    if (state.db->delete_file(folder + "/" + child)) ++removed;
  api_log()->info("[plugin uninstall] npm/{}: {} files removed", name, removed);
  nlohmann::json out = {{"files_removed", removed}, {"name", name}, {"uninstalled", true}};
  respond(server::Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace tessivar::api
