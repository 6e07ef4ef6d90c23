/*
 * Installs plug-ins under /plugins/npm/<name> in the state store, either fetched from an npm
 * registry and its CDN or taken from the request body, and searches the registry for packages. The
 * registry route checks the name, reads the latest release, verifies the signed payload before
 * fetching what it lists, verifies the fetched bytes and then stores them. The source route runs
 * the same verifier over the posted text and lets an unsigned plug-in through when its caller
 * allows that. Both write through a FolderWriter, so a failed write can be undone, and give back
 * JSON or an InstallFailure carrying an HTTP status. The handlers decode the request, move network
 * work to a blocking task and turn the result into a response.
 */
#include "src/api/plugin_install.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/api/plugins.h"
#include "src/delivery/outbound.h"
#include "src/security/sig.h"
#include "src/server/json_body.h"
#include "src/server/runtime.h"
#include "src/update/semver.h"
#include "ymradb/index/fuzzy.h"
#include "ymradb/util/http_client.h"
#include "ymradb/util/json_reader.h"
#include "ymradb/util/log.h"
#include "ymradb/util/text.h"

namespace tessivar::api {

namespace {

namespace sig = security::sig;

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

InstallFailure fail(unsigned status, std::string message) { return {status, std::move(message)}; }

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  // The span borrows the string's storage, so the string must outlive the call it is passed to.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ---- URLs ------------------------------------------------------------------------------------------

bool is_unreserved(unsigned char c) {
  // Compared by ASCII range rather than with isalnum, so the result does not depend on the locale
  // and bytes from 0x80 up are never unreserved.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte but the unreserved ones (and "@" when `keep_at`) as "%XX".
std::string percent_encode(std::string_view text, bool keep_at) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable has to be unsigned: both halves of the byte index kHex, and a negative char
  // would index before the table. A space (0x20) gives "%20", and the byte 0xC3 gives digits 12
  // and 3, so "%C3".
  for (unsigned char c : text) {
    if (is_unreserved(c) || (keep_at && c == '@')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A relative path with each segment encoded, so no part of it can reach the query, the fragment
// or another folder of the server.
std::string encode_path(std::string_view path) {
  std::string out;
  // Splits at each '/' and writes the slash back unencoded, so the folder structure stays: "@a/b
  // c" becomes "@a/b%20c". Empty segments are kept too, as in "a//b" or "a/"; callers that must
  // refuse those do it before.
  for (std::size_t start = 0;;) {
    auto end = path.find('/', start);
    out += percent_encode(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), true);
    if (end == std::string_view::npos) return out;
    out += '/';
    start = end + 1;
  }
}

std::string cdn_url(const NpmEndpoints& npm, std::string_view name, std::string_view version, std::string_view path) {
  return fmt::format("{}/{}@{}/{}", npm.cdn, encode_path(name), percent_encode(version, false), encode_path(path));
}

// ---- outbound requests -----------------------------------------------------------------------------

struct Fault {
  bool in_body = false;  // the answer had begun: reading it failed
  std::string text;
  bool body_limit = false;  // the body passed the limit
};

// A GET whose body may hold at most `limit` bytes (the endpoints' own cap when smaller).
std::expected<ymradb::http::Response, Fault> http_get(const NpmEndpoints& npm, const std::string& url,
                                                      std::size_t limit = SIZE_MAX) {
  ymradb::http::Options options;
  options.connect_timeout = npm.connect_timeout;
  options.total_timeout = npm.total_timeout;
  // With the default limit of SIZE_MAX the endpoints' own cap wins. A caller passing less, as the
  // install does with its remaining budget, lowers the cap for this one request.
  options.max_body_bytes = std::min(npm.max_body_bytes, limit);
  options.resolve = npm.resolve;
  options.allow_address = delivery::outbound::connection_rule(url);
  auto answer = ymradb::http::perform({.method = "GET", .url = url}, options);
  // An answer with an error status is not a Fault: it comes back as a Response, so callers test
  // ok() as well. `in_body` tells a request that got no answer from one whose body broke off.
  if (!answer) return std::unexpected(Fault{answer.error().answered, answer.error().text, answer.error().body_limit});
  return std::move(*answer);
}

std::string status_text(long status) { return fmt::format("{} {}", status, ymradb::http::reason_phrase(status)); }

// ---- package checks --------------------------------------------------------------------------------

bool allowed_name_shape(std::string_view name) {
  // Looks for ".." anywhere, so "a..b" is refused as well as "../a". The name later becomes the
  // folder below /plugins/npm/, where a parent segment would point outside it.
  if (name.find("..") != std::string_view::npos) return false;
  // A slash is accepted only in a scoped name: "@a/b" goes on to the grammar check, "a/b" stops
  // here.
  if (name.find('/') != std::string_view::npos && !name.starts_with('@')) return false;
  // npm's own grammar as well: the name becomes a folder and a URL path.
  return is_package_name(name);
}

// Gives nothing when a level is missing or has the wrong type, so callers have one failure to
// report. An empty string is still returned as an id; judging its value is left to the verifier.
std::optional<std::string> plugin_id_of(const nlohmann::ordered_json& package) {
  if (!package.is_object()) return std::nullopt;
  auto t = package.find("tessivar");
  if (t == package.end() || !t->is_object()) return std::nullopt;
  auto id = t->find("pluginID");
  if (id == t->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// package.json names the host entry file; when the signature does not cover package.json, that
// entry must be the one the signed payload names, or an unsigned file could be run as the host.
std::expected<void, std::string> check_uncovered_package(const sig::SignaturePayload& payload,
                                                         const nlohmann::ordered_json& package) {
  // Both sides fall back to "main.lua", so a package and a payload that both leave the entry out
  // agree. If package.json says "host.lua" and the payload names none, "host.lua" is compared with
  // "main.lua" and the install is refused. An entry that is not a string counts as left out.
  std::string entry = "main.lua";
  if (auto t = package.find("tessivar"); t != package.end() && t->is_object())
    if (auto e = t->find("subprocessEntry"); e != t->end() && e->is_string()) entry = e->get<std::string>();
  const std::string signed_entry = payload.subprocess_entry.value_or("main.lua");
  if (entry != signed_entry)
    return std::unexpected(fmt::format(
        "package.json is not covered by the signature and names the host entry {} where the signed manifest names {}",
        entry, signed_entry));
  return {};
}

bool lists(const sig::SignaturePayload& payload, std::string_view path) {
  // A payload without a file list covers nothing. Paths are compared byte for byte, so "./a.js"
  // does not match "a.js".
  if (!payload.files) return false;
  return std::any_of(payload.files->begin(), payload.files->end(), [&](const auto& f) { return f.path == path; });
}

// ---- storing ---------------------------------------------------------------------------------------

// Writes into a plug-in folder that can be undone: the earlier bytes of each path are kept before
// its first change, so a failed install leaves the folder as it was (an update that failed half
// way would otherwise leave new files beside the old signature and hide a plug-in that worked).
class FolderWriter {
 public:
  // There is no rollback on destruction: a caller that gives up after a failed write has to call
  // roll_back() itself, or the changes stay.
  explicit FolderWriter(state::StateStore& db) : db_(db) {}

  std::expected<void, std::string> put(const std::string& path, std::string_view bytes, std::string_view type) {
    // The earlier content must be recorded before the write, and a failure to read it stops the
    // write. As the path is already recorded when put_file fails, roll_back() also covers a write
    // that failed part way.
    if (auto kept = keep(path, type); !kept) return kept;
    return db_.put_file(path, as_bytes(bytes), type);
  }

  // Whether a document was there and is gone; its error when it was there and stays.
  std::expected<bool, std::string> remove(const std::string& path) {
    if (auto kept = keep(path, "application/json"); !kept) return std::unexpected(kept.error());
    if (!earlier_.back().bytes) return false;
    if (auto r = db_.delete_file(path); !r) return std::unexpected(r.error());
    return true;
  }

  void roll_back() {
    // Goes backwards, undoing the latest change first. A path that held nothing before is deleted
    // instead of rewritten; a failure there is not logged, since the write that failed may have
    // left no document to delete.
    for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it) {
      auto restored = it->bytes ? db_.put_file(it->path, *it->bytes, it->type) : db_.delete_file(it->path);
      if (!restored && it->bytes)
        api_log()->error("[plugin install] could not restore {}: {}", it->path, restored.error());
    }
    // Forgets the kept bytes, so a second call does nothing.
    earlier_.clear();
  }

 private:
  struct Earlier {
    std::string path;
    // Empty when no document existed at the path, which is different from a document of zero
    // bytes: the first is deleted on rollback, the second is written back.
    std::optional<std::vector<std::uint8_t>> bytes;
    // The content type handed to keep() by the change being undone; roll_back() passes it on when
    // it writes the bytes back.
    std::string type;
  };

  std::expected<void, std::string> keep(const std::string& path, std::string_view type) {
    // Keeps the first record of a path only. A source install can put package.json twice, once
    // from `files` and once from `package`; recording the second time would save the new bytes as
    // the earlier ones and rollback would restore the wrong content.
    if (std::any_of(earlier_.begin(), earlier_.end(), [&](const Earlier& e) { return e.path == path; })) return {};
    auto loaded = db_.load_file(path);
    // A failed load is an error, not an absent document: treating it as absent would make
    // roll_back() delete content that could not be read.
    if (!loaded) return std::unexpected(fmt::format("failed to store {}: cannot keep its earlier content: {}", path, loaded.error()));
    earlier_.push_back({path, std::move(*loaded), std::string(type)});
    return {};
  }

  state::StateStore& db_;
  std::vector<Earlier> earlier_;
};

using FileList = std::vector<std::pair<std::string, std::string>>;

std::vector<sig::PackageFile> package_files(const FileList& files) {
  std::vector<sig::PackageFile> out;
  out.reserve(files.size());
  for (const auto& [path, bytes] : files) out.push_back({path, bytes});
  return out;
}

std::string answer_text(const nlohmann::json& value) {
  // The replace handler swaps invalid UTF-8 for U+FFFD. The default handler would throw, and these
  // values can carry text from a request or a registry answer.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void respond_with(const std::expected<nlohmann::json, InstallFailure>& result, server::Responder& respond) {
  // Failures go out as plain text with their own status, while success is always 200 with JSON.
  if (!result) return respond(server::Response::text(result.error().status, result.error().message));
  respond(server::Response::json(200, answer_text(*result)));
}

// ---- the registry install --------------------------------------------------------------------------

constexpr std::string_view kNotSigned = "plugin is not signed, and safety can not be guaranteed";

// A listed path the folder can hold: not absolute, no ".." (the registry's rule), and no empty or
// "." segment or NUL, which would name a different document than the one signed.
bool unsafe_listed_path(std::string_view path) {
  // The search for ".." is not per segment, so "a..b" is refused too.
  if (path.starts_with('/') || path.find("..") != std::string_view::npos) return true;
  if (path.empty() || path.find('\0') != std::string_view::npos) return true;
  // Walks the segments: "a//b" and "a/" each yield an empty one and "./a" yields ".", so all three
  // are refused, while "dist/a.js" reaches the last segment and passes.
  for (std::size_t start = 0;;) {
    auto end = path.find('/', start);
    auto seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == ".") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

NpmEndpoints npm_endpoints(const app::EnvLookup& env) {
  NpmEndpoints out;
  auto pick = [&](const char* name, std::string_view fallback) {
    // A variable set to an empty string counts as unset and takes the fallback. Trailing slashes
    // are dropped because the URL formats add their own, and a doubled slash would change the
    // path.
    auto v = env(name);
    return without_trailing_slashes(v && !v->empty() ? *v : std::string(fallback));
  };
  out.registry = pick("TESSIVAR_NPM_REGISTRY", kDefaultNpmRegistry);
  out.cdn = pick("TESSIVAR_NPM_CDN", kDefaultNpmCdn);
  return out;
}

bool is_semantic_version(std::string_view v) { return update::semver::parse(v).has_value(); }

// Nothing is written to the store until the verifier has accepted every fetched file, so the
// failures before that point need no undoing. The status tells where it stopped: 400 for the name,
// 502 for the registry or the CDN, 403 for the signature and what it covers, 500 for the store.
std::expected<nlohmann::json, InstallFailure> install_npm_plugin(state::StateStore& db, const NpmEndpoints& npm,
                                                                 const PluginInstallRequest& request) {
  const std::string name(ymradb::util::trim_unicode_space(request.name));
  if (name.empty()) return std::unexpected(fail(400, "package name is required"));
  if (!allowed_name_shape(name)) return std::unexpected(fail(400, "invalid package name"));

  // The latest release.
  auto meta = http_get(npm, fmt::format("{}/{}/latest", npm.registry, encode_path(name)));
  // Failures are split in two: no answer at all is reported as a failed request, while a body that
  // broke off is reported further down as a parse error, like a body that is not JSON.
  if (!meta && !meta.error().in_body) return std::unexpected(fail(502, "npm metadata failed: " + meta.error().text));
  if (meta && !meta->ok())
    return std::unexpected(fail(502, fmt::format("npm metadata returned {} for {}", status_text(meta->status), name)));
  if (!meta) return std::unexpected(fail(502, "npm metadata parse error: " + meta.error().text));
  auto record = ymradb::json::parse_value(meta->body);
  if (!record) return std::unexpected(fail(502, "npm metadata parse error: " + record.error().to_string()));
  // Stays "latest" when the record holds no string version. That word is then used in the CDN URLs
  // and in the answer, which is why the check below lets it pass though it is not a semantic
  // version.
  std::string version = "latest";
  if (record->is_object())
    if (auto v = record->find("version"); v != record->end() && v->is_string()) version = v->get<std::string>();
  // The version goes into every CDN URL.
  if (version != "latest" && !is_semantic_version(version))
    return std::unexpected(fail(502, fmt::format("npm metadata parse error: version is not a semantic version: {}",
                                                 nlohmann::json(version).dump(-1, ' ', false,
                                                                              nlohmann::json::error_handler_t::replace))));

  // The signature document.
  auto sig_answer = http_get(npm, cdn_url(npm, name, version, ".tessivar-sig"));
  if (!sig_answer && !sig_answer.error().in_body)
    return std::unexpected(fail(502, ".tessivar-sig fetch failed: " + sig_answer.error().text));
  // Any error status here, not just 404, is treated as an unsigned package and gives 403. A
  // request that got no answer gives 502, as it says nothing about whether a signature exists.
  if (sig_answer && !sig_answer->ok())
    return std::unexpected(fail(403, fmt::format("{} (no .tessivar-sig published to npm)", kNotSigned)));
  if (!sig_answer) return std::unexpected(fail(502, ".tessivar-sig read failed: " + sig_answer.error().text));
  // The raw text is kept because it is this that gets stored at the end, byte for byte, not a
  // fresh serialisation of the parsed form.
  const std::string sig_document = std::move(sig_answer->body);
  auto sig_file = sig::SigFile::parse(sig_document);
  if (!sig_file)
    return std::unexpected(fail(403, fmt::format("{} (malformed .tessivar-sig: {})", kNotSigned, sig_file.error().to_string())));
  auto signature = sig::decode_base64(sig_file->signature);
  if (!signature) return std::unexpected(fail(403, fmt::format("{} (signature decode: {})", kNotSigned, signature.error())));
  // The conversion to a span of fixed extent 64 further down is undefined for any other size, so
  // this check has to come first.
  if (signature->size() != 64)
    return std::unexpected(fail(403, fmt::format("{} (signature must be 64 bytes, got {})", kNotSigned, signature->size())));
  const auto& payload = sig_file->payload;
  // These checks sort the manifest by age. Version 3 stops here as unsupported; no version and no
  // content hash is malformed; no version but a content hash is taken as v1. Whatever gets past
  // them has version 2, and the next check makes `files` safe to dereference.
  if (payload.manifest_version && *payload.manifest_version != 2)
    return std::unexpected(fail(403, fmt::format("plugin signature rejected: unsupported manifest_version {} (expected 2)",
                                                 *payload.manifest_version)));
  if (!payload.manifest_version && !payload.content_hash)
    return std::unexpected(fail(403, "plugin signature rejected: malformed manifest (no manifestVersion field)"));
  if (!payload.manifest_version)
    return std::unexpected(fail(403,
                                "plugin signature rejected: manifest v1 no longer supported; the plugin author needs to "
                                "republish with a v2-signed release"));
  if (!payload.files) return std::unexpected(fail(403, "plugin signature rejected: v2 manifest missing files[]"));

  // Nothing the payload lists is fetched before its signature holds, and the list is bounded:
  // the files are held in memory until every one is verified.
  const auto signature_bytes = std::span<const std::uint8_t, 64>(signature->data(), 64);
  // The first of two checks. This one takes the payload and signature alone, before any listed
  // file is available; verify_plugin_signature later takes the fetched bytes and the plug-in id as
  // well.
  if (auto signed_payload = sig::verify_signed_payload(payload, signature_bytes); !signed_payload) {
    if (signed_payload.error().kind == sig::SigError::Kind::NoPublicKey)
      return std::unexpected(fail(403, fmt::format("{} (no Ymra public key is embedded in this build)", kNotSigned)));
    return std::unexpected(fail(403, fmt::format("{} (signature rejected: {})", kNotSigned, signed_payload.error().text)));
  }
  // Has to precede the duplicate search, which compares each path with all those before it and so
  // grows with the square of the count.
  if (payload.files->size() > kMaxPackageFiles)
    return std::unexpected(fail(403, fmt::format("plugin signature rejected: manifest lists {} files, more than {}",
                                                 payload.files->size(), kMaxPackageFiles)));
  for (std::size_t i = 0; i < payload.files->size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if ((*payload.files)[i].path == (*payload.files)[j].path)
        return std::unexpected(fail(403, "plugin signature rejected: manifest lists a file twice: " + (*payload.files)[i].path));
  // What the remaining files may still take together. Each fetch is limited to this amount, so the
  // subtraction after it cannot wrap below zero.
  std::size_t budget = kMaxPackageBytes;
  const auto over_budget = [&] {
    return fail(403, fmt::format("plugin signature rejected: the package's files exceed {} bytes in all", kMaxPackageBytes));
  };

  // The listed files, then package.json when the list does not hold it. Only listed files are
  // fetched, so nothing unsigned reaches the folder.
  FileList files;
  for (const auto& entry : *payload.files) {
    if (unsafe_listed_path(entry.path))
      return std::unexpected(fail(403, "plugin signature rejected: manifest file path looks unsafe: " + entry.path));
    auto got = http_get(npm, cdn_url(npm, name, version, entry.path), budget);
    // Tells which of the two caps was hit. Say the endpoint cap is 100 and 70 of the budget is
    // left: a body of 80 breaks the budget and is refused with 403. With 150 left the cap of 100
    // applied, so a body of 120 falls through to the 502 for a failed read.
    if (!got && got.error().body_limit && budget < npm.max_body_bytes) return std::unexpected(over_budget());
    if (!got && !got.error().in_body)
      return std::unexpected(fail(502, fmt::format("CDN fetch failed for {}: {}", entry.path, got.error().text)));
    if (got && !got->ok())
      return std::unexpected(fail(502, fmt::format("CDN returned {} for {}", status_text(got->status), entry.path)));
    if (!got) return std::unexpected(fail(502, fmt::format("CDN read failed for {}: {}", entry.path, got.error().text)));
    budget -= got->body.size();
    files.emplace_back(entry.path, std::move(got->body));
  }
  const bool package_listed = lists(payload, "package.json");
  if (!package_listed) {
    // Fetched even when unlisted, because the plug-in id is read from it. It is the last fetch, so
    // the budget is not reduced afterwards.
    auto got = http_get(npm, cdn_url(npm, name, version, "package.json"), budget);
    if (!got && got.error().body_limit && budget < npm.max_body_bytes) return std::unexpected(over_budget());
    if (!got && !got.error().in_body)
      return std::unexpected(fail(502, "CDN fetch failed for package.json: " + got.error().text));
    if (got && !got->ok())
      return std::unexpected(fail(
          502, fmt::format("CDN returned {} for package.json (every npm plugin must ship one)", status_text(got->status))));
    if (!got) return std::unexpected(fail(502, "CDN read failed for package.json: " + got.error().text));
    files.emplace_back("package.json", std::move(got->body));
  }
  // The search cannot come back empty: package.json was either in the list and fetched, or has
  // just been appended.
  const auto package_text =
      std::find_if(files.begin(), files.end(), [](const auto& f) { return f.first == "package.json"; })->second;
  auto package = ymradb::json::parse_value(package_text);
  if (!package)
    return std::unexpected(fail(403, "plugin signature rejected: malformed package.json: " + package.error().to_string()));
  auto plugin_id = plugin_id_of(*package);
  if (!plugin_id) return std::unexpected(fail(403, "plugin signature rejected: package.json missing tessivar.pluginID"));

  const auto pairs = package_files(files);
  auto verified = sig::verify_plugin_signature(payload, signature_bytes, pairs, *plugin_id);
  if (!verified) {
    if (verified.error().kind == sig::SigError::Kind::NoPublicKey)
      return std::unexpected(fail(403, fmt::format("{} (no Ymra public key is embedded in this build)", kNotSigned)));
    return std::unexpected(fail(403, fmt::format("{} (signature rejected: {})", kNotSigned, verified.error().text)));
  }
  // Comes after the verification and before the first write. With package.json outside the list,
  // the host entry it names has to be compared with the signed one.
  if (!package_listed)
    if (auto covered = check_uncovered_package(payload, *package); !covered)
      return std::unexpected(fail(403, "plugin signature rejected: " + covered.error()));

  // Store the files, then the signature document that vouches for them.
  const std::string folder = "/plugins/npm/" + name;
  FolderWriter writer(db);
  for (const auto& [path, bytes] : files) {
    // On failure the rollback undoes the files stored so far and the failing path too.
    if (auto stored = writer.put(folder + "/" + path, bytes, content_type_for_path(path)); !stored) {
      writer.roll_back();
      return std::unexpected(fail(500, stored.error()));
    }
  }
  const std::string sig_path = folder + "/.tessivar-sig";
  if (auto stored = writer.put(sig_path, sig_document, "application/json"); !stored) {
    api_log()->warn("[plugin install] failed to store {}: {}", sig_path, stored.error());
    writer.roll_back();
    return std::unexpected(fail(500, stored.error()));
  }
  api_log()->info("[plugin install] {}@{}: v2 signed, {} files stored", name, version, files.size());

  nlohmann::json names = nlohmann::json::array();
  for (const auto& f : files) names.push_back(f.first);
  // The fetch permission and the host entry are taken from the verified result, not from
  // package.json. The double braces after "permissions" make an object with one key; single braces
  // would make a two-element array. A missing host entry is reported as null.
  nlohmann::json out = {
      {"files", std::move(names)},
      {"installed", true},
      {"manifest_version", verified->manifest_version},
      {"name", name},
      {"permissions", {{"fetch", verified->fetch}}},
      {"subprocess_entry", verified->subprocess_entry ? nlohmann::json(*verified->subprocess_entry) : nlohmann::json()},
      {"version", version},
  };
  return out;
}

// ---- the install from source -----------------------------------------------------------------------

namespace {

std::string_view source_content_type(std::string_view path) {
  // The suffix match is case-sensitive, so "a.JS" is stored as application/octet-stream.
  if (path.ends_with(".mjs") || path.ends_with(".js")) return "application/javascript";
  if (path.ends_with(".lua")) return "text/plain";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}


}  // namespace

std::expected<nlohmann::json, InstallFailure> install_source_plugin(state::StateStore& db, bool allow_unsigned,
                                                                    const PluginInstallFromSourceRequest& request) {
  const std::string name(ymradb::util::trim_unicode_space(request.name));
  if (name.empty()) return std::unexpected(fail(400, "package name is required"));
  if (!allowed_name_shape(name)) return std::unexpected(fail(400, "invalid package name"));

  // Tests presence, not content: sending both is refused even if one is empty. On its own, an
  // empty `source` or an empty `files` counts as nothing sent and ends in the 400 below.
  if (request.source && request.files)
    return std::unexpected(
        fail(400, "send either `source` (legacy single-file) OR `files` (multi-file), not both"));
  FileList files;
  if (request.source && !request.source->empty()) {
    files.emplace_back("index.mjs", *request.source);
  } else if (request.files && !request.files->empty()) {
    // std::map keeps its keys in ascending byte order.
    for (const auto& [path, text] : *request.files) files.emplace_back(path, text);
  } else {
    return std::unexpected(fail(400, "request must include `source` (single-file legacy) or `files` (multi-file)"));
  }
  for (const auto& [path, bytes] : files)
    if (path.empty() || path.starts_with('/') || path.find("..") != std::string::npos)
      return std::unexpected(fail(400, "invalid file path in `files`: " + app::quoted(path)));

  // An empty signature counts as none. `allow_unsigned` only excuses a missing signature: one that
  // is sent must verify, whatever the setting.
  const bool is_signed = request.signature && !request.signature->empty();
  if (!is_signed && !allow_unsigned)
    return std::unexpected(fail(
        403,
        "plugin is not signed, and safety can not be guaranteed. Side-load this plugin's `.tessivar-sig` alongside its "
        "source to install on a production build, or run tessivar with --dev-mode --unsafe-allow-unsigned-plugins to "
        "install unsigned plugins during development."));
  if (is_signed) {
    if (!request.package)
      return std::unexpected(
          fail(400, "signed install requires `package` (package.json text) so the verifier can read tessivar.pluginID"));
    auto package = ymradb::json::parse_value(*request.package);
    if (!package) return std::unexpected(fail(400, "malformed package.json: " + package.error().to_string()));
    auto plugin_id = plugin_id_of(*package);
    if (!plugin_id) return std::unexpected(fail(400, "package.json missing tessivar.pluginID"));
    auto sig_file = sig::SigFile::parse(*request.signature);
    if (!sig_file)
      return std::unexpected(fail(403, "plugin signature rejected: malformed .tessivar-sig: " + sig_file.error().to_string()));
    auto signature = sig::decode_base64(sig_file->signature);
    if (!signature) return std::unexpected(fail(403, "plugin signature rejected: base64 decode: " + signature.error()));
    if (signature->size() != 64)
      return std::unexpected(
          fail(403, fmt::format("plugin signature rejected: signature must be 64 bytes, got {}", signature->size())));
    // The verifier sees package.json as it will be stored: the `package` text replaces a file of
    // that name.
    auto pairs = package_files(files);
    std::erase_if(pairs, [](const auto& f) { return f.path == "package.json"; });
    // This mirrors the storing order below, where the `package` text is written after the files
    // and so overwrites a package.json among them. If the two differed, the verified text would
    // not be the stored one.
    pairs.push_back({"package.json", *request.package});
    const auto& payload = sig_file->payload;
    auto verified =
        sig::verify_plugin_signature(payload, std::span<const std::uint8_t, 64>(signature->data(), 64), pairs, *plugin_id);
    if (!verified) return std::unexpected(fail(403, "plugin signature rejected: " + verified.error().text));
    // Files the signature does not cover would run under the signer's name.
    for (const auto& [path, bytes] : files)
      if (path != "package.json" && !lists(payload, path))
        return std::unexpected(fail(403, "plugin signature rejected: file is not listed in the signed manifest: " + path));
    if (!lists(payload, "package.json"))
      if (auto covered = check_uncovered_package(payload, *package); !covered)
        return std::unexpected(fail(403, "plugin signature rejected: " + covered.error()));
  }

  const std::string folder = "/plugins/npm/" + name;
  FolderWriter writer(db);
  std::size_t total = 0;
  for (const auto& [path, bytes] : files) {
    // Counts `files` only; the size of the `package` text is reported separately as package_bytes.
    total += bytes.size();
    if (auto stored = writer.put(folder + "/" + path, bytes, source_content_type(path)); !stored) {
      writer.roll_back();
      return std::unexpected(fail(500, stored.error()));
    }
  }
  // package.json and the signature document decide how the catalogue reads the files: when
  // either cannot be written, the whole install is undone.
  auto give_up = [&](const std::string& path, const std::string& error) {
    api_log()->warn("[plugin source-install] failed to store {}: {}", path, error);
    writer.roll_back();
    return std::unexpected(fail(500, error));
  };
  if (request.package) {
    const std::string path = folder + "/package.json";
    if (auto stored = writer.put(path, *request.package, "application/json"); !stored) return give_up(path, stored.error());
  }
  const std::string sig_path = folder + "/.tessivar-sig";
  if (is_signed) {
    if (auto stored = writer.put(sig_path, *request.signature, "application/json"); !stored)
      return give_up(sig_path, stored.error());
  } else {
    auto removed = writer.remove(sig_path);
    if (!removed) return give_up(sig_path, removed.error());
    if (*removed) api_log()->info("[plugin source-install] cleared stale {} (unsigned install)", sig_path);
  }
  api_log()->info("[plugin source-install] npm/{}: {} files ({} bytes total) stored, {}", name, files.size(), total,
                  is_signed ? "signed" : "unsigned (dev mode)");

  nlohmann::json names = nlohmann::json::array();
  // Names what came in `source` or `files`. A package.json sent only as `package` is stored but
  // not listed here.
  for (const auto& f : files) names.push_back(f.first);
  nlohmann::json out = {
      {"files", std::move(names)},
      {"installed", true},
      {"name", name},
      {"package_bytes", request.package ? request.package->size() : 0},
      {"scope", "npm"},
      {"signed", is_signed},
      {"source_bytes", total},
  };
  return out;
}

// ---- search ----------------------------------------------------------------------------------------

std::optional<nlohmann::json> parse_npm_package(const nlohmann::json& element, std::string_view needle) {
  if (!element.is_object()) return std::nullopt;
  auto pkg = element.find("package");
  if (pkg == element.end() || !pkg->is_object()) return std::nullopt;
  auto text_of = [](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    // `author` may be a plain string or another type in the record; then this returns nothing and
    // the author is looked up under `publisher` instead.
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto name = text_of(*pkg, "name");
  if (!name) return std::nullopt;
  const std::string description = text_of(*pkg, "description").value_or("");
  std::optional<std::string> author;
  if (auto a = pkg->find("author"); a != pkg->end()) author = text_of(*a, "name");
  if (!author)
    if (auto p = pkg->find("publisher"); p != pkg->end()) author = text_of(*p, "username");
  const std::string haystack = fmt::format("{} {}", ymradb::index::text::to_lower(*name),
                                           ymradb::index::text::to_lower(description));
  // Only the haystack is lowered, so the needle must arrive in lower case. It has to occur as one
  // piece: name "Foo-Bar" with description "Git tools" gives "foo-bar git tools", where "bar git"
  // matches across the join but "tools git" does not.
  if (haystack.find(needle) == std::string::npos) return std::nullopt;
  return nlohmann::json{{"author", author.value_or("")},
                        {"description", description},
                        {"name", *name},
                        {"version", text_of(*pkg, "version").value_or("")}};
}

std::expected<nlohmann::json, InstallFailure> search_npm(const NpmEndpoints& npm, std::string_view q) {
  const std::string text(ymradb::util::trim_unicode_space(q));
  if (text.empty()) return nlohmann::json::array();
  // The keyword filter is part of the encoded text: a search for "git" sends
  // "git%20keywords%3Atessivar-plugin". Encoding everything reserved keeps an "&" or "#" in the
  // user's text from ending the parameter.
  const std::string url = fmt::format("{}/-/v1/search?text={}&size=25", npm.registry,
                                      percent_encode(fmt::format("{} keywords:{}", text, "tessivar-plugin"), false));
  auto answer = http_get(npm, url);
  if (!answer && !answer.error().in_body) return std::unexpected(fail(502, "npm search failed: " + answer.error().text));
  if (answer && !answer->ok())
    return std::unexpected(fail(502, fmt::format("npm search returned {}: {}", status_text(answer->status), answer->body)));
  if (!answer) return std::unexpected(fail(502, "npm search parse error: " + answer.error().text));
  auto parsed = ymradb::json::parse_value(answer->body);
  if (!parsed) return std::unexpected(fail(502, "npm search parse error: " + parsed.error().to_string()));
  // Goes through text to turn the parsed value into the plain nlohmann::json that
  // parse_npm_package takes.
  const auto doc = nlohmann::json::parse(parsed->dump());
  nlohmann::json out = nlohmann::json::array();
  auto objects = doc.is_object() ? doc.find("objects") : doc.end();
  if (doc.is_object() && objects != doc.end() && objects->is_array()) {
    const std::string needle = ymradb::index::text::to_lower(text);
    for (const auto& element : *objects)
      if (auto record = parse_npm_package(element, needle)) out.push_back(std::move(*record));
  }
  return out;
}

// ---- handlers --------------------------------------------------------------------------------------

void install_plugin(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<PluginInstallRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  // The install waits on several requests, so it runs off the handler's thread. The task holds its
  // own copy of state.db and takes over the body and the responder, since the references to state
  // and request are not to be used once the handler has returned. It is mutable because
  // respond_with takes the responder by non-const reference.
  server::Runtime::spawn_blocking([db = state.db, body = std::move(*body), respond = std::move(respond)]() mutable {
    respond_with(install_npm_plugin(*db, npm_endpoints(), body), respond);
  });
}

void install_plugin_from_source(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<PluginInstallFromSourceRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  // Answers directly in the handler: this route sends no outbound requests, only parsing,
  // verifying and storing what was posted.
  respond_with(install_source_plugin(*state.db, state.allow_unsigned_plugins, *body), respond);
}

void search_plugins(const server::AppState&, server::Request& request, server::Responder respond) {
  auto query = read_search_query(request);
  if (!query) return respond(std::move(query.error()));
  const std::string q = query->q.value_or("");
  // A missing or blank query is answered at once with an empty list, without starting a task or
  // asking the registry.
  if (ymradb::util::trim_unicode_space(q).empty()) return respond(server::Response::json(200, "[]"));
  server::Runtime::spawn_blocking([q, respond = std::move(respond)]() mutable {
    respond_with(search_npm(npm_endpoints(), q), respond);
  });
}

}  // namespace tessivar::api
