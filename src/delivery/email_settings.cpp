/*
 * Loads and saves the outgoing-mail setting, in the database when the state store has one and as a
 * JSON file in the store otherwise; on both paths a failure comes back as display text.
 * keep_masked_secrets works on values alone: it takes the posted setting and the stored one, and
 * gives the setting to save or the text of a refusal. guarded_send_options adds the outbound URL
 * and address rules to the options a mail is sent with. Nothing is cached here, so each load reads
 * the store again.
 */
#include "src/delivery/email_settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/delivery/outbound.h"
#include "src/security/stored_secrets.h"

namespace tessivar::delivery {

namespace email = ymradb::email;

std::expected<std::optional<email::EmailConfig>, std::string> load_email_config(state::StateStore& store) {
  if (auto engine = store.database()) {
    auto loaded = email::EmailConfig::load(*engine);
    if (!loaded) return std::unexpected(loaded.error().to_string());
    return std::move(*loaded);
  }
  auto bytes = store.load_file(email::kEmailConfigPath);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A missing file is an unset setting, not a failure: the caller gets a value holding an empty
  // optional.
  if (!*bytes) return std::nullopt;
  auto config = email::EmailConfig::decode(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  if (!config) return std::unexpected(email::invalid_stored_config(config.error()).to_string());
  return std::optional<email::EmailConfig>(std::move(*config));
}

std::expected<void, std::string> save_email_config(state::StateStore& store, const email::EmailConfig& config) {
  if (auto engine = store.database()) {
    if (auto saved = email::EmailConfig::save(*engine, config); !saved) return std::unexpected(saved.error().to_string());
    return {};
  }
  auto text = config.to_text();
  if (!text) return std::unexpected(text.error().to_string());
  return store.put_file(email::kEmailConfigPath,
                        std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), "application/json");
}

std::expected<email::EmailConfig, std::string> keep_masked_secrets(email::EmailConfig posted,
                                                                  const std::optional<email::EmailConfig>& stored) {
  namespace secrets = security::stored_secrets;
  bool same_place = false;
  std::string_view place;
  if (const auto* s = std::get_if<email::SmtpConfig>(&posted.value)) {
    const auto* old = stored ? std::get_if<email::SmtpConfig>(&stored->value) : nullptr;
    // `old` is null when nothing is stored and also when the stored setting is an OAuth one, so
    // switching the kind counts as a change. With the same host and username, a new port alone
    // makes same_place false.
    same_place = old && old->host == s->host && old->port == s->port && old->username == s->username;
    place = "the host, port or username changed";
  } else {
    const auto& o = std::get<email::OAuthConfig>(posted.value);
    const auto* old = stored ? std::get_if<email::OAuthConfig>(&stored->value) : nullptr;
    same_place = old && old->oauth_provider == o.oauth_provider && old->token_url == o.token_url && old->send_url == o.send_url;
    place = "the provider or its endpoints changed";
  }
  // The secrets are kept by the walk every stored configuration shares, on the written forms.
  nlohmann::json kept = posted.to_json();
  const nlohmann::json before = stored ? nlohmann::json(stored->to_json()) : nlohmann::json();
  // Works on `kept` in place and gives a field name when a secret has to be typed again.
  // Underscores become blanks for the message, so a field "a_b" reads "a b".
  if (auto again = secrets::keep_masked(kept, stored ? &before : nullptr, same_place)) {
    std::string name = *again;
    std::replace(name.begin(), name.end(), '_', ' ');
    return std::unexpected(fmt::format("The {} must be entered again: {}.", name, place));
  }
  // The merged JSON goes back through decode, so its rules apply to the result as they do to a
  // stored file.
  auto decoded = email::EmailConfig::decode(kept.dump());
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

email::SendOptions guarded_send_options(email::SendOptions base, const std::vector<std::string>* trusted_addresses) {
  base.check_custom_url = [](std::string_view url) -> std::optional<std::string> {
    if (auto allowed = outbound::check_outbound_url(url); !allowed) return std::string(allowed.error());
    return std::nullopt;
  };
  // This Options object exists only to have its address check built; that check is moved into
  // `base` and the rest is dropped. The trusted list is copied, so the caller's vector need not
  // outlive this call.
  ymradb::http::Options guarded;
  outbound::guard_connections(guarded, trusted_addresses ? *trusted_addresses : std::vector<std::string>{});
  base.allow_custom_address = std::move(guarded.allow_address);
  return base;
}

}  // namespace tessivar::delivery
