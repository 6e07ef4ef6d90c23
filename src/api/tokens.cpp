/*
 * Mints tokens for plug-ins and sessions, records them in the shared token store and revokes a
 * plug-in's tokens when it goes offline. A plug-in request passes through three stages: finding
 * the installed folder, checking the signature against the files on disk or accepting unsigned
 * mode, then minting and recording. Session requests go straight to the last stage. Issuing and
 * revoking meet only in the subject text, "plugin/" plus the id, so both sides must build it
 * alike.
 */
#include "src/api/tokens.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "src/api/caller.h"
#include "src/api/plugin_records.h"
#include "src/security/sig.h"
#include "src/security/token.h"
#include "src/server/json_body.h"
#include "ymradb/util/log.h"

namespace tessivar::api {

namespace {

// The logger is fetched on the first call and kept. Initialising a function's static is
// thread-safe, so handlers may arrive here together.
std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The first folder under /plugins/npm (in listing order, "." names skipped, scoped packages one
// level deeper) whose package.json declares `plugin_id` as its tessivar.pluginID.
std::optional<std::string> find_npm_folder(state::StateStore& db, const std::string& plugin_id) {
  // An unusable package.json counts as no match, whether the file is missing, is broken JSON or
  // has a member of the wrong type, so one damaged package does not end the search for the others.
  auto declares = [&](const std::string& name) {
    auto bytes = db.read_file("/plugins/npm/" + name + "/package.json");
    if (!bytes) return false;
    // With exceptions off, broken JSON gives a discarded value, which the is_object() test below
    // turns away.
    auto package = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
    if (!package.is_object()) return false;
    auto t = package.find("tessivar");
    if (t == package.end() || !t->is_object()) return false;
    auto id = t->find("pluginID");
    // The is_string() test has to come first, because get_ref throws when the value has another
    // type.
    return id != t->end() && id->is_string() && id->get_ref<const std::string&>() == plugin_id;
  };
  for (const auto& name : db.list_dir("/plugins/npm")) {
    if (name.starts_with(".")) continue;
    if (declares(name)) return name;
    // A scope folder is tested itself first, then its children. For "@scope" holding "tool", the
    // result is "@scope/tool", relative to /plugins/npm, so signed_failure can append it to the
    // same root.
    if (name.starts_with("@"))
      for (const auto& inner : db.list_dir("/plugins/npm/" + name))
        if (!inner.starts_with(".") && declares(name + "/" + inner)) return name + "/" + inner;
  }
  return std::nullopt;
}

// Why a signed request does not prove the plug-in, or nothing when it does.
std::optional<std::string> signed_failure(state::StateStore& db, const std::string& dir,
                                          const PluginIssueTokenRequest& req) {
  // The signature and the payload are dereferenced without a test here, so the caller must have
  // made sure that both are present, as issue_plugin_token does.
  auto signature = security::sig::decode_base64(*req.manifest_signature);
  if (!signature) return "signature base64 decode: " + signature.error();
  // The span built below claims 64 bytes whatever the vector holds. Without this check a shorter
  // signature would be read past its end.
  if (signature->size() != 64) return fmt::format("signature must be 64 bytes, got {}", signature->size());
  const auto& payload = *req.manifest_payload;
  if (!payload.files) return std::string("manifest payload missing files[]");
  std::vector<security::sig::PackageFile> files;
  // The contents are read from the installed folder and only the paths come from the payload, so
  // the verifier is given the bytes on disk. The first file that cannot be read ends the check.
  for (const auto& entry : *payload.files) {
    auto bytes = db.read_file("/plugins/npm/" + dir + "/" + entry.path);
    if (!bytes) return "manifest file missing on disk: " + entry.path;
    files.push_back({entry.path, as_text(*bytes)});
  }
  auto verified = security::sig::verify_plugin_signature(
      payload, std::span<const std::uint8_t, 64>(signature->data(), 64), files, req.plugin_id);
  if (!verified) return "verify failed: " + verified.error().text;
  return std::nullopt;
}

}  // namespace

// Refusals come in a fixed order: an undecodable body, a plug-in that is not installed (404), half
// of the signature pair (400), then missing or failed proof (403). Nothing is minted or recorded
// until these are passed.
void issue_plugin_token(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<PluginIssueTokenRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  // This refers into body, as dir below refers into dir_found, so neither owner may be moved from
  // or reassigned before the answer is built.
  const std::string& id = body->plugin_id;
  auto dir_found = find_npm_folder(*state.db, id);
  if (!dir_found) {
    api_log()->warn(
        "[plugin/issue-token] 404 for plugin_id={} — no /plugins/npm/* directory declares this tessivar.pluginID in its "
        "package.json. Plugin author: confirm package.json has the tessivar.pluginID field set and that the plugin is "
        "actually installed (POST /api/v1/plugins/install-from-source or via npm).",
        id);
    return respond(server::Response::text(404, fmt::format("plugin-token: plugin {} is not installed", id)));
  }
  const std::string& dir = *dir_found;
  const bool has_payload = body->manifest_payload.has_value(), has_signature = body->manifest_signature.has_value();
  // Once this has passed, has_payload stands for both members, which is what lets the signed
  // branch call signed_failure.
  if (has_payload != has_signature) {
    api_log()->warn(
        "[plugin/issue-token] 400 for plugin_id={} — request has exactly one of manifest_payload / manifest_signature. "
        "Plugin author: send BOTH (signed install) or NEITHER (unsigned dev install), never just one.",
        id);
    return respond(server::Response::text(400,
                                          "plugin-token: manifest_payload and manifest_signature must both be present "
                                          "(signed) or both be absent (unsigned dev mode)"));
  }
  if (!has_payload) {
    if (!state.allow_unsigned_plugins) {
      api_log()->warn(
          "[plugin/issue-token] 403 for plugin_id={} (dir={}) — unsigned request rejected because tessivar is not "
          "running with --unsafe-allow-unsigned-plugins. Plugin author: sign the plugin with ymra-sign and ship the "
          ".tessivar-sig alongside the source. Operator: pass --dev-mode --unsafe-allow-unsigned-plugins to accept "
          "unsigned plugins during development.",
          id, dir);
      return respond(server::Response::text(
          403,
          "plugin-token: unsigned plugins are not permitted; run tessivar with --dev-mode "
          "--unsafe-allow-unsigned-plugins to mint tokens for unsigned plugins during development."));
    }
    api_log()->warn(
        "[plugin/issue-token] minting UNSIGNED token for plugin_id={} (dir={}) — only valid because "
        "--unsafe-allow-unsigned-plugins is set",
        id, dir);
  } else if (auto reason = signed_failure(*state.db, dir, *body)) {
    // With unsigned plug-ins allowed, a failed signature does not end the request: control leaves
    // the chain for the same mint as a verified one, and the reason goes only to the log.
    if (!state.allow_unsigned_plugins) {
      api_log()->warn(
          "[plugin/issue-token] 403 for plugin_id={} (dir={}) — signed path failed: {}. Plugin author: regenerate "
          ".tessivar-sig with ymra-sign so the v2 manifest's files[] matches the on-disk bytes. Operator: run with "
          "--unsafe-allow-unsigned-plugins to temporarily bypass during development.",
          id, dir, *reason);
      return respond(server::Response::text(403, "plugin-token: " + *reason));
    }
    api_log()->warn(
        "[plugin/issue-token] signed path failed for plugin_id={} (dir={}): {} — falling back to UNSIGNED mint because "
        "--unsafe-allow-unsigned-plugins is set. Plugin author: regenerate .tessivar-sig with ymra-sign (v2 manifest "
        "with files[]) before publishing.",
        id, dir, *reason);
  } else {
    api_log()->info("[plugin/issue-token] SIGNED v2 verify OK for plugin_id={} (dir={})", id, dir);
  }
  // For the id "notes" the subject is "plugin/notes". set_plugin_state revokes by the same text,
  // so a change to the prefix here alone would leave the tokens unrevoked.
  const std::string subject = "plugin/" + id;
  auto minted = security::token::mint(*state.token_secret, subject);
  // The cause of a failed mint is logged, while the caller gets a 500 with no body.
  if (!minted) {
    api_log()->error("[plugin/issue-token] {}", minted.error());
    return respond(server::Response::empty(500));
  }
  // Recorded before the answer goes out, so the store has been given the token by the time its
  // holder can present it.
  state.plugin_tokens->issue_plugin_token(minted->token, subject, minted->nonce, security::kPluginTokenTtl);
  api_log()->info("[plugin/issue-token] minted 24h token for plugin_id={} (dir={})", id, dir);
  nlohmann::ordered_json out;
  out["token"] = minted->token;
  out["plugin_id"] = id;
  // Taken from the constant given to the store above, so the lifetime told to the plug-in and the
  // recorded one cannot drift apart.
  out["ttl_secs"] = security::kPluginTokenTtl.count();
  // The replace handler puts a substitute character for bytes that are not valid UTF-8, where a
  // plain dump would throw.
  respond(server::Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, IssueTokenRequest& r) {
  // The subject may be left out of the body; issue_session_token supplies the fallback.
  const ymradb::json::Field fields[] = {json::optional_string_field("subject", r.subject)};
  return ymradb::json::read_record(c, "struct IssueTokenRequest", fields);
}

std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, PluginStateRequest& r) {
  // The state is read as free text. Its one accepted value is checked in set_plugin_state, which
  // can then quote the refused text in its own 400.
  const ymradb::json::Field fields[] = {json::string_field("plugin_id", r.plugin_id),
                                        json::string_field("state", r.state)};
  return ymradb::json::read_record(c, "struct PluginStateRequest", fields);
}

void issue_session_token(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<IssueTokenRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  // A missing subject and an empty one both become "anonymous", and the answer repeats the subject
  // used.
  std::string subject = body->subject && !body->subject->empty() ? *body->subject : "anonymous";
  auto minted = security::token::mint(*state.token_secret, subject);
  if (!minted) {
    api_log()->error("[session/issue] {}", minted.error());
    return respond(server::Response::empty(500));
  }
  // Unlike the plug-in route, this hands the store no lifetime, and the answer carries no
  // ttl_secs.
  state.plugin_tokens->issue_session_token(minted->token, subject, minted->nonce);
  api_log()->info("[session/issue] minted token for subject={}", subject);
  nlohmann::ordered_json out;
  out["token"] = minted->token;
  out["subject"] = subject;
  respond(server::Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void set_plugin_state(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<PluginStateRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  if (body->state != "offline")
    return respond(server::Response::text(
        400, "plugin-state: unsupported state " + json::debug_quote(body->state) + " (only \"offline\" is accepted in v1)"));
  // A plug-in takes only itself offline; the pages may take any plug-in offline.
  auto caller = identify_caller(state, request, /*query=*/true);
  // This must stay ahead of the revocation, which takes its target from the body and not from the
  // caller.
  if (!may_act_for(state, caller, body->plugin_id)) {
    api_log()->warn("[plugin/state] rejected cross-plugin revoke: caller={} target={}", caller.plugin_id, body->plugin_id);
    return respond(server::Response::text(
        403, fmt::format("plugin {} cannot take {} offline — plugins are scoped to their own namespace", caller.plugin_id,
                         body->plugin_id)));
  }
  // The target is not looked up among the installed plug-ins: whatever count comes back is
  // answered with 200.
  std::size_t n = state.plugin_tokens->revoke_plugin("plugin/" + body->plugin_id);
  api_log()->info("[plugin/state] revoked {} token(s) for plugin {} on offline transition", n, body->plugin_id);
  nlohmann::ordered_json out;
  out["revoked"] = n;
  // A plain dump is enough here, since the object holds just a number and no text that could be
  // invalid UTF-8.
  respond(server::Response::json(200, out.dump()));
}

}  // namespace tessivar::api
