#include "src/api/email.h"

#include "src/delivery/email_settings.h"
#include "src/server/json_body.h"
#include "src/server/runtime.h"

namespace tessivar::api {

namespace rj = ymradb::json;
using server::Response;

std::optional<rj::Error> read_json(const rj::Cursor& c, EmailConfigBody& r) {
  auto config = ymradb::email::EmailConfig::deserialize(c);
  if (!config) return std::move(config.error());
  r.config = std::move(*config);
  return std::nullopt;
}

std::optional<rj::Error> read_json(const rj::Cursor& c, EmailTestRequest& r) {
  const rj::Field fields[] = {json::string_field("to", r.to)};
  return rj::read_record(c, "struct EmailTestRequest", fields);
}

namespace {

Response json_answer(const nlohmann::json& value) {
  return Response::json(200, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

void get_email_config(const server::AppState& state, server::Request&, server::Responder respond) {
  auto loaded = delivery::load_email_config(*state.db);
  if (!loaded) return respond(Response::text(500, "failed to load email config: " + loaded.error()));
  if (!*loaded) return respond(json_answer({{"configured", false}}));
  respond(json_answer((*loaded)->to_masked_json()));
}

namespace {

// A secret left out of a posted configuration reads as the mask, which the page posts for secrets
// the user did not retype (the page may also leave such a field out). Whether the mask keeps the
// stored secret is decided on the decoded record. Without a stored configuration a missing secret
// stays missing. The body is read with the strict reader (its depth was measured by the server)
// and the mask is inserted after the opening brace, so nothing else of the text changes.
std::string with_omitted_secrets_masked(const std::string& body, bool stored) {
  if (!stored) return body;
  auto doc = ymradb::json::Document::parse(body);
  const auto* root = doc.ok() ? doc.root() : nullptr;
  if (!root || root->kind != ymradb::json::Kind::Object) return body;
  const auto* provider = root->find("provider");
  if (!provider || provider->kind != ymradb::json::Kind::String) return body;
  std::vector<std::string_view> secrets;
  if (provider->text == "smtp") secrets = {"password"};
  if (provider->text == "oauth") secrets = {"client_secret", "refresh_token"};
  std::string inserted;
  for (auto key : secrets)
    if (!root->find(key)) inserted += "\"" + std::string(key) + "\":\"" + std::string(ymradb::email::kSecretMask) + "\",";
  if (inserted.empty()) return body;
  // The object holds "provider", so a member follows the inserted ones.
  return body.substr(0, root->begin + 1) + inserted + body.substr(root->begin + 1);
}

}  // namespace

void put_email_config(const server::AppState& state, server::Request& request, server::Responder respond) {
  // A secret posted as the mask, or left out, keeps the stored one only while the configuration
  // still sends to the same place as the login it belongs to; one it would drop is refused. When
  // the stored record cannot be read the posted one is saved, masks meaning no secret.
  auto stored = delivery::load_email_config(*state.db);
  const bool has_stored = stored && *stored;
  auto body = json::decode<EmailConfigBody>(with_omitted_secrets_masked(request.body, has_stored));
  if (!body) return respond(std::move(body.error()));
  auto config = delivery::keep_masked_secrets(std::move(body->config), has_stored ? *stored : std::nullopt);
  if (!config) return respond(Response::text(400, config.error()));
  if (auto saved = delivery::save_email_config(*state.db, *config); !saved)
    return respond(Response::text(500, "failed to save email config: " + saved.error()));
  respond(json_answer({{"from_address", config->from_address()}, {"provider", config->provider()}, {"saved", true}}));
}

void send_test_email(const server::AppState& state, server::Request& request, server::Responder respond,
                     const ymradb::email::SendOptions& options) {
  auto body = json::decode<EmailTestRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  auto loaded = delivery::load_email_config(*state.db);
  if (!loaded) return respond(Response::text(500, "failed to load email config: " + loaded.error()));
  if (!*loaded) return respond(Response::text(400, "Email is not configured. Save a configuration first."));
  // The exchange with the mail server blocks: it runs off the server's threads.
  server::Runtime::spawn_blocking([config = std::move(**loaded), to = std::move(body->to),
                                   options = delivery::guarded_send_options(options, state.outbound ? &state.outbound->trusted_addresses : nullptr),
                                   respond = std::move(respond)] {
    auto sent = ymradb::email::email_sender::send_email(config, to, kTestSubject, kTestHtml, kTestText, {}, options);
    if (!sent) return respond(Response::text(500, sent.error()));
    respond(json_answer({{"sent", true}, {"to", to}}));
  });
}

}  // namespace tessivar::api
