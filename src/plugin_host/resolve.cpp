/*
 * Finds an installed plug-in by its ID and returns its entry source, modules and fetch patterns.
 * The running instance is asked over HTTP first; when that route gives no verdict, the state
 * database is opened read-only and searched. Both routes hand the matching package to
 * `load_package` with their own file reader, so hashes and signature are checked the same way
 * whatever the source. A refusal of trust from the HTTP route ends the search, while its other
 * failures fall through to the database.
 */
#include "src/plugin_host/resolve.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/app/data_dir.h"
#include "src/app/state_db.h"
#include "src/plugin_host/http_client.h"
#include "src/plugin_host/lua_binding.h"
#include "src/plugin_host/tessivar_api.h"
#include "src/security/sig.h"
#include "src/security/sig_records.h"
#include "src/state/store.h"
#include "src/update/http_get.h"
#include "ymradb/util/log.h"

namespace tessivar::plugin_host::resolve {

namespace {

// Applies to each request separately, so a search through several packages can take longer in
// total.
constexpr auto kRequestLimit = std::chrono::seconds(15);
constexpr std::string_view kOrigin = "http://127.0.0.1:9500";

auto logger() { return ymradb::log::get("tessivar::plugin_host::resolve"); }

// The bytes of a package file: nothing when it does not exist, the error text when it could not
// be read.
using Fetched = std::expected<std::optional<std::string>, std::string>;
using FileSource = std::function<Fetched(std::string_view file)>;

// Why the HTTP route gave up: `final` failures are refusals of trust, which no other route changes.
struct RouteFailure {
  // Empty means that this route could not answer and the next one may be tried.
  std::optional<ResolveError> final;
};

ResolveError error(ResolveError::Kind kind, std::string text) { return ResolveError{kind, std::move(text)}; }

ResolveError mismatch(std::string_view id, std::string_view dir, std::string_view file, std::string_view declared,
                      std::string_view computed) {
  return error(ResolveError::Kind::RehashMismatch,
               fmt::format("re-hash-on-run mismatch for plugin {} (directory {}): file {} expected sha256 {} but "
                           "on-disk bytes hash to {}",
                           id, dir, file, declared, computed));
}

// Uses the same kind as a wrong hash, so a file the signature does not list is refused with the
// same exit code.
ResolveError not_covered(std::string_view id, std::string_view dir, std::string_view file) {
  return error(ResolveError::Kind::RehashMismatch,
               fmt::format("re-hash-on-run mismatch for plugin {} (directory {}): file {} is not listed in the "
                           "signed payload's files",
                           id, dir, file));
}

// The package's own entry name is used when it is a string; a missing or differently typed value
// falls back to main.lua.
std::string entry_file_of(const nlohmann::json& package) {
  auto t = package.find("tessivar");
  if (t != package.end() && t->is_object()) {
    auto e = t->find("subprocessEntry");
    if (e != t->end() && e->is_string()) return e->get<std::string>();
  }
  return "main.lua";
}

// Matches on `tessivar.pluginID` inside package.json, not on the folder name. A value of an
// unexpected type counts as no match instead of throwing.
bool names_plugin(const nlohmann::json& package, std::string_view plugin_id) {
  if (!package.is_object()) return false;
  auto t = package.find("tessivar");
  if (t == package.end() || !t->is_object()) return false;
  auto id = t->find("pluginID");
  return id != t->end() && id->is_string() && id->get_ref<const std::string&>() == plugin_id;
}

ResolveError untrusted(std::string_view id, std::string_view dir, std::string_view why) {
  return error(ResolveError::Kind::Untrusted,
               fmt::format("plugin {} (directory {}) failed signature verification: {}", id, dir, why));
}

// A listed path that could name something outside the package folder is never fetched; the
// signature check then finds the file missing.
bool unsafe_path(std::string_view path) {
  // ".." is searched for as a substring, so besides "a/../b" a name like "a..b.lua" is refused as
  // well.
  return path.empty() || path.starts_with('/') || path.find("..") != std::string_view::npos ||
         path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos;
}

// The package found: its entry file, signature and modules, each re-hashed, and the signature
// verified with this process's own trust keys: what the instance (or whoever answers at its
// address) says about the package counts for nothing. A read error is a route failure (the
// fallback may still succeed); a missing entry file is `missing_entry`.
std::expected<ResolvedPlugin, RouteFailure> load_package(std::string_view plugin_id, std::string directory,
                                                         const nlohmann::json& package, const FileSource& fetch,
                                                         bool allow_unsigned,
                                                         const std::optional<ResolveError>& missing_entry) {
  // Wraps the route's reader so that the entry name from package.json and the paths from the
  // signature file all pass the path test. A refused path looks the same as a missing file.
  const FileSource get = [&](std::string_view file) -> Fetched {
    if (unsafe_path(file)) return std::nullopt;
    return fetch(file);
  };
  ResolvedPlugin out;
  out.directory = std::move(directory);
  out.entry_file = entry_file_of(package);
  auto entry = get(out.entry_file);
  if (!entry || !*entry) {
    // Only a file known to be absent gives `missing_entry`. A read error, or a route that passed
    // no such error, gives an empty failure, which lets the HTTP route fall back to the database.
    if (entry && missing_entry) return std::unexpected(RouteFailure{missing_entry});
    return std::unexpected(RouteFailure{});
  }
  out.entry_source = std::move(**entry);
  auto sig = get(".tessivar-sig");
  // A failed read of the signature leaves `sig_file` empty, the same as an absent file, and an
  // empty file is not parsed at all.
  if (sig && *sig) out.sig_file = std::move(**sig);
  auto sig_doc = out.sig_file.empty() ? std::nullopt : std::optional(security::sig::SigFile::parse(out.sig_file));
  if (!sig_doc || !*sig_doc) {
    // Nothing vouches for these bytes: they run only where the user asked for unsigned plug-ins.
    if (!allow_unsigned)
      return std::unexpected(RouteFailure{error(
          ResolveError::Kind::Untrusted,
          fmt::format("plugin {} (directory {}) has no readable .tessivar-sig; unsigned plugins run only when the "
                      "plugin host is started with --dev-mode --unsafe-allow-unsigned-plugins after the plugin:// URL",
                      plugin_id, out.directory))});
    // An unsigned package returns with only its entry file: no modules are loaded and no fetch
    // patterns are set.
    return out;
  }
  const auto& payload = (*sig_doc)->payload;
  const auto* files = payload.files ? &*payload.files : nullptr;
  auto listed = [&](std::string_view path) -> const security::sig::FileEntry* {
    if (!files) return nullptr;
    for (const auto& f : *files)
      if (f.path == path) return &f;
    return nullptr;
  };
  // Compares a file's bytes with the hash listed for it. A path that is not listed fails too, and
  // so does every path when the payload has no file list.
  auto check = [&](std::string_view path, std::string_view bytes) -> std::optional<ResolveError> {
    const auto* f = listed(path);
    if (!f) return not_covered(plugin_id, out.directory, path);
    auto computed = security::sig::sha256_hex(bytes);
    if (!security::sig::hex_digest_equals(f->hash, computed))
      return mismatch(plugin_id, out.directory, path, f->hash, computed);
    return std::nullopt;
  };
  // This comes before `allow_unsigned` is looked at again, so a package with a readable signature
  // file whose entry hash differs is refused even when unsigned plug-ins are allowed.
  if (auto bad = check(out.entry_file, out.entry_source)) return std::unexpected(RouteFailure{bad});
  // Every listed file, for the signature check; the Lua ones also serve `require`.
  std::vector<security::sig::PackageFile> package_files{{out.entry_file, out.entry_source}};
  auto modules = std::make_shared<ModuleFiles>();
  for (const auto& f : files ? *files : std::vector<security::sig::FileEntry>{}) {
    // Recorded before the skips below, so `declared` also names listed files that turn out to be
    // missing.
    modules->declared.push_back(f.path);
    // The entry file is already in `package_files`, and a path listed twice is loaded once.
    if (f.path == out.entry_file || modules->sources.contains(f.path)) continue;
    if (std::any_of(package_files.begin(), package_files.end(), [&](const auto& p) { return p.path == f.path; }))
      continue;
    auto bytes = get(f.path);
    // A read error leaves it unknown whether the file exists, so the route gives up without a
    // verdict.
    if (!bytes) return std::unexpected(RouteFailure{});
    if (!*bytes) continue;  // the signature check reports it missing
    if (f.path.ends_with(".lua")) {
      // Lua modules are hashed before they are stored, because the unsigned path further down
      // returns `modules` even when the signature does not verify.
      if (auto bad = check(f.path, **bytes)) return std::unexpected(RouteFailure{bad});
      modules->sources.emplace(f.path, **bytes);
    }
    package_files.push_back({f.path, std::move(**bytes)});
  }
  out.modules = std::move(modules);

  // The lambda runs at once and gathers decoding, length and verification failures into one error
  // text, so the choice between refusing and running unsigned is made in a single place.
  auto verified = [&]() -> std::expected<security::sig::VerifiedManifest, std::string> {
    auto signature = security::sig::decode_base64((*sig_doc)->signature);
    if (!signature) return std::unexpected("signature base64 decode: " + signature.error());
    // The fixed-size span below requires exactly 64 bytes; building it from any other length would
    // be undefined behaviour.
    if (signature->size() != 64) return std::unexpected(fmt::format("signature must be 64 bytes, got {}", signature->size()));
    auto v = security::sig::verify_plugin_signature(payload, std::span<const std::uint8_t, 64>(signature->data(), 64),
                                                    package_files, plugin_id);
    if (!v) return std::unexpected(v.error().text);
    return std::move(*v);
  }();
  if (!verified) {
    if (!allow_unsigned) return std::unexpected(RouteFailure{untrusted(plugin_id, out.directory, verified.error())});
    // Runs as an unsigned package: an unverified payload grants no fetch permission.
    logger()->warn("plugin-host: plugin {} (directory {}) runs unsigned: {}", plugin_id, out.directory,
                   verified.error());
    // `fetch_patterns` is still empty here, while the modules, whose hashes matched the list, are
    // kept.
    return out;
  }
  // The patterns come from the verified manifest, not from package.json.
  out.fetch_patterns = std::move(verified->fetch);
  return out;
}

std::optional<std::string> env_text(const Options& o, const char* name) {
  // Without an `env` callback, every variable counts as unset.
  if (!o.env) return std::nullopt;
  return o.env(name);
}

std::string api_base(const Options& o) {
  auto b = env_text(o, "TESSIVAR_API_BASE");
  // An empty value or one that is not UTF-8 is treated as unset. Trailing slashes are removed so
  // that appending "/api/..." does not double them.
  std::string base = b && !b->empty() && lua::utf8_error(*b).empty() ? *b : std::string(tessivar_api::kDefaultBase);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

struct HttpGet {
  http::Client client{/*direct=*/true};
  // The body of a 2xx answer; nothing for 404; the error text otherwise.
  Fetched get(const std::string& url) {
    int status = 0;
    std::string body;
    bool over_cap = false;
    auto sent = client.perform(
        http::Request{"GET", url, {{"origin", std::string(kOrigin)}}, std::nullopt,
                      std::chrono::steady_clock::now() + kRequestLimit},
        [&](http::Head& h) {
          status = h.status;
          return true;
        },
        [&](std::string_view chunk) {
          // Tested before appending, so `body` never grows past the cap; a body of exactly the cap
          // is accepted. Returning false tells the client to stop.
          if (body.size() + chunk.size() > http::kPackageFileCap) {
            over_cap = true;
            return false;
          }
          body.append(chunk);
          return true;
        });
    if (!sent && sent.error().stage == http::Failure::Stage::Send) return std::unexpected("send: " + sent.error().text);
    if (status == 404) return std::nullopt;
    if (status < 200 || status > 299) return std::unexpected("HTTP " + update::status_text(status));
    if (!sent) return std::unexpected("body: " + sent.error().text);
    if (over_cap) return std::unexpected("body: " + http::over_cap_text(http::kPackageFileCap));
    return body;
  }
};

// Lists the installed plug-ins and reads each npm package's package.json until one names the ID.
// An unreachable instance, an unusable list and no match all return an empty failure, which sends
// `resolve_plugin` on to the database.
std::expected<ResolvedPlugin, RouteFailure> via_http(std::string_view plugin_id, const Options& o) {
  const std::string base = api_base(o);
  HttpGet http;
  auto list = http.get(base + "/api/v1/plugins/list");
  if (!list || !*list) return std::unexpected(RouteFailure{});
  nlohmann::json entries;
  try {
    entries = nlohmann::json::parse(**list);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(RouteFailure{});
  }
  if (!entries.is_array()) return std::unexpected(RouteFailure{});
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto scope = e.find("scope");
    auto id = e.find("id");
    // Entries of another scope, or without a string id, are skipped rather than failing the whole
    // list.
    if (scope == e.end() || *scope != "npm" || id == e.end() || !id->is_string()) continue;
    const std::string& dir = id->get_ref<const std::string&>();
    if (dir.starts_with('.')) continue;
    auto pkg = http.get(file_url(base, dir, "package.json"));
    if (!pkg) {
      // One unreadable package must not hide the others, so the search goes on.
      logger()->warn("plugin-host: failed to fetch package.json for {}: {}", dir, pkg.error());
      continue;
    }
    if (!*pkg) continue;
    nlohmann::json package;
    try {
      package = nlohmann::json::parse(**pkg);
    } catch (const nlohmann::json::exception& ex) {
      logger()->warn("plugin-host: malformed package.json for {}: {}", dir, ex.what());
      continue;
    }
    if (!names_plugin(package, plugin_id)) continue;
    // The first match decides and later entries are not tried. No `missing_entry` is passed, so an
    // absent entry file leaves the answer to the database.
    return load_package(plugin_id, dir, package,
                        [&](std::string_view file) { return http.get(file_url(base, dir, file)); },
                        o.allow_unsigned, std::nullopt);
  }
  return std::unexpected(RouteFailure{});
}

// Searches the npm folder of the state database. This is the last route, so each failure here
// becomes the final `ResolveError`.
std::expected<ResolvedPlugin, ResolveError> via_database(std::string_view plugin_id, const Options& o) {
  const auto dir = app::data_directory([&](const char* name) { return env_text(o, name); });
  auto path = app::state_db_path(dir);
  if (!lua::utf8_error(path.string()).empty())
    return std::unexpected(error(ResolveError::Kind::StoreOpen, "failed to open tessivar ymradb store: non-utf8 database path: " + path.string()));
  struct stat st{};
  // A database file that cannot be found means nothing is installed. Testing this first keeps it
  // apart from a store that exists but fails to open.
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(error(ResolveError::Kind::NotInstalled, fmt::format("plugin not installed: {}", plugin_id)));
  auto db = store::open_state_db_read_only(path);
  if (!db) {
    // A lock suggests that another process is using the store, so the user gets a hint on
    // `err_line`, while the result itself is still `NotInstalled`.
    if (db.error().locked) {
      if (o.err_line)
        o.err_line(
            "tessivar: cannot reach main tessivar over HTTP AND ymradb is locked by another process — is the main "
            "tray app running? Plugins resolve via main tessivar's HTTP API by default.\n");
      return std::unexpected(error(ResolveError::Kind::NotInstalled, fmt::format("plugin not installed: {}", plugin_id)));
    }
    return std::unexpected(error(ResolveError::Kind::StoreOpen, "failed to open tessivar ymradb store: " + db.error().message));
  }
  std::vector<std::string> names;
  // Names are gathered before any package is read. Dot folders are left out at both levels, and a
  // scoped package is recorded as "@scope/name", which works directly as a path below the npm
  // folder.
  for (auto& n : store::list_dir(*db, "/plugins/npm")) {
    if (n.starts_with('.')) continue;
    if (n.starts_with('@')) {  // a scoped package sits one folder deeper
      for (auto& inner : store::list_dir(*db, "/plugins/npm/" + n))
        if (!inner.starts_with('.')) names.push_back(n + "/" + inner);
      continue;
    }
    names.push_back(std::move(n));
  }
  // Never returns the error state: whatever `read_file` cannot deliver counts as absent. That is
  // why the code below dereferences `pkg` without testing it first.
  auto read = [&](const std::string& name, std::string_view file) -> Fetched {
    auto bytes = store::read_file(*db, "/plugins/npm/" + name + "/" + std::string(file));
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  for (const auto& name : names) {
    auto pkg = read(name, "package.json");
    if (!*pkg) continue;
    nlohmann::json package;
    try {
      package = nlohmann::json::parse(**pkg);
    } catch (const nlohmann::json::exception& ex) {
      logger()->warn("plugin-host: malformed package.json at {}: {}", "/plugins/npm/" + name + "/package.json", ex.what());
      continue;
    }
    if (!names_plugin(package, plugin_id)) continue;
    // Built before loading because it needs this package's folder name. It is the answer when the
    // entry file is absent and the default when a failure carries no verdict.
    auto missing = error(ResolveError::Kind::NoSubprocess,
                         fmt::format("plugin {} (directory {}) has no subprocess.mjs — no subprocess mode declared",
                                     plugin_id, name));
    auto r = load_package(plugin_id, name, package, [&](std::string_view file) { return read(name, file); },
                          o.allow_unsigned, missing);
    if (!r) return std::unexpected(r.error().final.value_or(missing));
    return std::move(*r);
  }
  return std::unexpected(error(ResolveError::Kind::NotInstalled, fmt::format("plugin not installed: {}", plugin_id)));
}

}  // namespace

// Callers can tell the outcomes apart by process exit code, though a locked database shares 64
// with a plug-in that is not installed, and both trust refusals give 77.
int ResolveError::exit_code() const {
  switch (kind) {
    case Kind::NotInstalled: return 64;
    case Kind::NoSubprocess: return 78;
    case Kind::StoreOpen: return 70;
    case Kind::RehashMismatch:
    case Kind::Untrusted: return 77;
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return 70;
}

std::string file_url(std::string_view base, std::string_view directory, std::string_view file) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // Only the directory goes through `percent_encode`. The file is appended as it is, so
  // "lib/util.lua" keeps its slash as a path separator.
  return std::string(base) + "/api/v1/plugins/npm/" + tessivar_api::percent_encode(directory) + "/" + std::string(file);
}

std::expected<ResolvedPlugin, ResolveError> resolve_plugin(std::string_view plugin_id, const Options& options) {
  auto http = via_http(plugin_id, options);
  if (http) return std::move(*http);
  // Falling back after a trust refusal would let a second source override it, so the refusal is
  // returned as the result.
  if (http.error().final) return std::unexpected(*http.error().final);
  return via_database(plugin_id, options);
}

}  // namespace tessivar::plugin_host::resolve
