#include "src/delivery/email_settings.h"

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
  if (!text) return std::unexpected(ymradb::engine::EngineError::json_parse_error(text.error()).to_string());
  return store.put_file(email::kEmailConfigPath,
                        std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), "application/json");
}

email::EmailConfig keep_masked_secrets(email::EmailConfig posted, const std::optional<email::EmailConfig>& stored) {
  if (!stored) return posted;
  auto keep = [](std::string& secret, const std::string& old) {
    if (secret == email::kSecretMask) secret = old;
  };
  if (auto* s = std::get_if<email::SmtpConfig>(&posted.value)) {
    if (const auto* old = std::get_if<email::SmtpConfig>(&stored->value)) keep(s->password, old->password);
    return posted;
  }
  auto& o = std::get<email::OAuthConfig>(posted.value);
  if (const auto* old = std::get_if<email::OAuthConfig>(&stored->value); old && old->oauth_provider == o.oauth_provider) {
    keep(o.client_secret, old->client_secret);
    keep(o.refresh_token, old->refresh_token);
  }
  return posted;
}

}  // namespace tessivar::delivery
