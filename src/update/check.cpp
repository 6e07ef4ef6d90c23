/*
 * Carries one update check from request to stored status. run_check builds the query URL, gathers
 * the body up to a size limit, parses it as a VersionResponse and passes the envelope, key id and
 * signature to verify_signed_manifest. Only an answer that verifies and whose version parses
 * reaches the version comparison. A failure ends up as text in the record's error, and the
 * finished record then replaces the one in SharedStatus.
 */
#include "src/update/check.h"

#include <fmt/format.h>

#include "src/security/sig.h"
#include "src/update/semver.h"
#include "ymradb/util/http_client.h"
#include "ymradb/util/log.h"
#include "ymradb/util/text.h"

namespace tessivar::update {
namespace {

namespace sig = security::sig;

// The logger is looked up on the first call and kept; a function-local static is initialised once
// even when two threads get here together.
std::shared_ptr<spdlog::logger> update_log() {
  static auto l = ymradb::log::get("tessivar::update");
  return l;
}

// The service's base URL from the environment, trailing slashes removed; nothing when unset.
std::optional<std::string> endpoint_override(const app::EnvLookup& env) {
  auto v = env("TESSIVAR_UPDATE_ENDPOINT");
  if (!v || v->empty() || !ymradb::util::valid_utf8(*v)) return std::nullopt;
  while (!v->empty() && v->back() == '/') v->pop_back();
  return v;
}

}  // namespace

// Since the override has lost its trailing slashes, a base written with two of them still gives a
// single slash before "api".
std::string version_url(const app::EnvLookup& env) {
  return endpoint_override(env).value_or(std::string(kDefaultServiceBase)) + "/api/version";
}

std::string downloads_base(const app::EnvLookup& env) {
  return endpoint_override(env).value_or(std::string(kDefaultServiceBase)) + "/downloads/";
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  auto a = semver::parse(offered);
  auto b = semver::parse(running);
  // Equal precedence compares as 0, so an offer of the running version is not newer.
  return a && b && semver::compare(*a, *b) > 0;
}

// The first failing check returns its reason. The order matters: the envelope's members are read
// only after the signature over them has matched.
std::expected<void, std::string> verify_signed_manifest(const std::optional<nlohmann::json>& envelope,
                                                        const std::optional<std::string>& key_id,
                                                        const std::optional<std::string>& signature,
                                                        std::string_view announced_version) {
  if (!envelope) return std::unexpected("response lacks signed_manifest");
  if (!key_id) return std::unexpected("response lacks key_id");
  if (!signature) return std::unexpected("response lacks signature");
  const auto keys = sig::trust_keys();
  // key_id comes from the response and only selects among the trust keys; an id that matches none
  // ends the check.
  const sig::TrustKey* key = sig::find_key(keys, *key_id);
  if (!key) return std::unexpected(fmt::format("unknown key_id: {}", *key_id));
  if (auto ok = sig::check_public_key(key->key); !ok)
    return std::unexpected(fmt::format("malformed trusted public key: {}", ok.error()));
  // The signature covers the canonical bytes, so the envelope must be canonicalised here just as
  // it was for signing.
  auto bytes = sig::canonical_json(*envelope);
  if (!bytes) return std::unexpected(fmt::format("canonicalize envelope: {}", bytes.error()));
  auto decoded = sig::decode_base64(*signature);
  if (!decoded) return std::unexpected(fmt::format("decode signature: {}", decoded.error()));
  // The span below has a fixed extent of 64, so a shorter buffer would be read past its end; the
  // length must be settled first.
  if (decoded->size() != 64)
    return std::unexpected(fmt::format("signature wrong length: expected 64, got {}", decoded->size()));
  if (!sig::ed25519_verify(key->key, std::span<const std::uint8_t, 64>(decoded->data(), 64), *bytes))
    return std::unexpected("ed25519 verification failed");
  auto manifest = SignedManifest::from_value(*envelope);
  if (!manifest) return std::unexpected(fmt::format("parse signed envelope: {}", manifest.error().to_string()));
  if (!manifest->version) return std::unexpected("envelope lacks version field");
  // The announced version stands outside the signed envelope. Comparing the two ties them
  // together: an answer announcing 2.0.0 with an envelope signed for 1.9.0 is refused.
  if (*manifest->version != announced_version)
    return std::unexpected(fmt::format("envelope version {} != announced {}", *manifest->version, announced_version));
  return {};
}

UpdateStatus run_check(const app::EnvLookup& env) {
  UpdateStatus out = UpdateStatus::initial();
  const std::string url = fmt::format("{}?os={}&arch={}", version_url(env), kOsName, kArchName);
  std::string body;
  HttpStreamCallbacks callbacks;
  // Refusing the body of any other status still makes http_get succeed with the head, which is how
  // the status checks further down get their value.
  callbacks.on_head = [](const HttpHead& head) { return head.status == 200; };
  // The version answer is a small JSON document; whatever answers at the service's address may
  // send more, which is not held.
  callbacks.on_data = [&body](std::string_view chunk) {
    // Tested before appending, so the body never grows past the limit. Returning false ends the
    // transfer as a Body error, which is reported with the "parse: " prefix.
    if (body.size() + chunk.size() > ymradb::http::kDefaultMaxBodyBytes) return false;
    body.append(chunk);
    return true;
  };
  callbacks.abort_message = [] {
    return fmt::format("response body exceeds the limit of {} bytes", ymradb::http::kDefaultMaxBodyBytes);
  };
  auto answer = http_get(url, kCheckTimeout, callbacks);
  if (!answer) {
    if (answer.error().kind == HttpError::Kind::Body) out.error = "parse: " + answer.error().message;
    else out.error = "network: " + answer.error().message;
    return out;
  }
  const long status = answer->status;
  // These two statuses count as a completed check with nothing on offer: last_checked is set and
  // error stays unset. The early returns for other failures do the reverse.
  if (status == 404 || status == 503) {
    update_log()->debug("update check: server returned {} (no update available)", status);
    out.last_checked = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return out;
  }
  if (status != 200) {
    out.error = fmt::format("server returned {}", status);
    return out;
  }
  auto response = VersionResponse::parse(body);
  if (!response) {
    // The status carries the client's text alone; the reader's detail is for whoever debugs.
    update_log()->debug("update check: the answer is not a version answer: {}", response.error().to_string());
    out.error = "parse: error decoding response body";
    return out;
  }
  // The result is held back instead of returned at once, so the fields below are filled in even
  // when verification fails; error then tells the reader why.
  auto verified = verify_signed_manifest(response->signed_manifest, response->key_id, response->signature,
                                         response->version);
  out.latest_version = response->version;
  out.release_notes_url = response->release_notes_url;
  out.download_url = response->download_url;
  out.size = response->size;
  out.sha256 = response->sha256;
  if (response->platform) out.platform = *response->platform;
  out.signed_manifest = response->signed_manifest;
  out.key_id = response->key_id;
  out.signature = response->signature;
  // available is assigned only in the last branch, and a signature failure is reported ahead of an
  // unreadable version.
  if (!verified) out.error = "signature: " + verified.error();
  else if (!semver::parse(response->version)) out.error = "version: not a semantic version";
  else out.available = is_newer_version(response->version, out.current_version);
  out.last_checked = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return out;
}

// run_check finishes before replace is entered, so the status lock is not held during the network
// exchange and readers are not blocked by it.
void check_for_update(SharedStatus& status, const app::EnvLookup& env) { status.replace(run_check(env)); }

}  // namespace tessivar::update
