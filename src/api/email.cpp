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

// A secret left out of a posted configuration means "unchanged", as the mask does: the page leaves
// out the fields that still show the mask. Without a stored configuration it stays missing.
std::string with_omitted_secrets_masked(const std::string& body, const ymradb::email::EmailConfig* stored) {
  if (!stored) return body;
  auto doc = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return body;
  auto provider = doc.find("provider");
  if (provider == doc.end() || !provider->is_string()) return body;
  // Only where the stored record's secret would be kept: the same kind, and for OAuth the same service.
  std::vector<std::string_view> secrets;
  if (*provider == "smtp" && std::holds_alternative<ymradb::email::SmtpConfig>(stored->value)) {
    secrets = {"password"};
  } else if (const auto* old = std::get_if<ymradb::email::OAuthConfig>(&stored->value); *provider == "oauth" && old) {
    auto service = doc.find("oauth_provider");
    if (service != doc.end() && service->is_string() && *service == old->oauth_provider) secrets = {"client_secret", "refresh_token"};
  }
  bool changed = false;
  for (auto key : secrets) {
    if (doc.contains(key)) continue;
    doc[std::string(key)] = ymradb::email::kSecretMask;
    changed = true;
  }
  return changed ? doc.dump() : body;
}

}  // namespace

void put_email_config(const server::AppState& state, server::Request& request, server::Responder respond) {
  // A secret posted as the mask, or left out, keeps the stored one; when the stored record cannot
  // be read the record is saved as posted.
  auto stored = delivery::load_email_config(*state.db);
  auto body = json::decode<EmailConfigBody>(with_omitted_secrets_masked(request.body, stored && *stored ? &**stored : nullptr));
  if (!body) return respond(std::move(body.error()));
  auto config = delivery::keep_masked_secrets(std::move(body->config), stored ? *stored : std::nullopt);
  if (auto saved = delivery::save_email_config(*state.db, config); !saved)
    return respond(Response::text(500, "failed to save email config: " + saved.error()));
  respond(json_answer({{"from_address", config.from_address()}, {"provider", config.provider()}, {"saved", true}}));
}

void send_test_email(const server::AppState& state, server::Request& request, server::Responder respond,
                     const ymradb::email::SendOptions& options) {
  auto body = json::decode<EmailTestRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  auto loaded = delivery::load_email_config(*state.db);
  if (!loaded) return respond(Response::text(500, "failed to load email config: " + loaded.error()));
  if (!*loaded) return respond(Response::text(400, "Email is not configured. Save a configuration first."));
  // The exchange with the mail server blocks: it runs off the server's threads.
  server::Runtime::spawn_blocking([config = std::move(**loaded), to = std::move(body->to), options,
                                   respond = std::move(respond)] {
    auto sent = ymradb::email::email_sender::send_email(config, to, kTestSubject, kTestHtml, kTestText, {}, options);
    if (!sent) return respond(Response::text(500, sent.error()));
    respond(json_answer({{"sent", true}, {"to", to}}));
  });
}

}  // namespace tessivar::api
