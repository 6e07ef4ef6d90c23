#pragma once
// The outgoing-mail setting of a database: SMTP with a login, or an OAuth 2.0 mail interface with
// a refresh token. One document, "/.ymradb-system/email-config.json", written as one flat JSON
// object tagged by "provider". The record checks nothing beyond the JSON types: the senders check
// content when mail goes out.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ymradb/storage/engine_error.h"
#include "ymradb/util/json_reader.h"

namespace ymradb::engine {
class StorageEngine;
}

namespace ymradb::email {

inline constexpr std::string_view kEmailConfigPath = "/.ymradb-system/email-config.json";
// What the masked view shows in place of a secret.
inline constexpr std::string_view kSecretMask = "--------";

namespace email_config {
std::string default_from_name();  // "YmraDB"
std::string default_tls();        // "starttls"
}  // namespace email_config

struct SmtpConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;  // secret
  std::string from_address;
  std::string from_name = email_config::default_from_name();
  std::string tls = email_config::default_tls();  // "tls": implicit TLS, "none": plain, else STARTTLS

  friend bool operator==(const SmtpConfig&, const SmtpConfig&) = default;
};

struct OAuthConfig {
  std::string oauth_provider;  // "gmail", "outlook", "custom"
  std::string client_id;
  std::string client_secret;  // secret
  std::string refresh_token;  // secret
  std::string from_address;
  std::string from_name = email_config::default_from_name();
  std::optional<std::string> token_url;  // "custom" only
  std::optional<std::string> send_url;   // "custom" only

  friend bool operator==(const OAuthConfig&, const OAuthConfig&) = default;
};

struct EmailConfig {
  std::variant<SmtpConfig, OAuthConfig> value;

  bool is_smtp() const { return std::holds_alternative<SmtpConfig>(value); }
  std::string_view provider() const { return is_smtp() ? "smtp" : "oauth"; }
  const std::string& from_address() const;

  // Decodes one JSON value (the stored document's or a request body's): the tag first, in
  // document order, then the variant's fields. Faults carry the reader's texts; faults of the
  // envelope carry a position, faults of the fields none.
  static json::Result<EmailConfig> deserialize(const json::Cursor& cursor);
  // The whole text: one value, then only blanks.
  static json::Result<EmailConfig> decode(std::string_view text);

  // The written form: "provider" first, then the variant's fields in declaration order, absent
  // optional fields as null.
  nlohmann::ordered_json to_json() const;
  // Pretty text with two blanks of indent and no final line break; JsonParseError with the JSON
  // writer's message when a text is not UTF-8.
  engine::Result<std::string> to_text() const;
  // The written form with every secret replaced by kSecretMask and "configured": true, keys sorted.
  nlohmann::json to_masked_json() const;

  // None when nothing is stored (or a chunk of the document is missing); JsonParseError
  // "Invalid email config: ..." when the document does not decode; other errors unchanged.
  static engine::Result<std::optional<EmailConfig>> load(engine::StorageEngine& engine);
  // Replaces the document whole, as the system context, uncompressed, without indexing.
  static engine::Result<void> save(engine::StorageEngine& engine, const EmailConfig& config);

  friend bool operator==(const EmailConfig&, const EmailConfig&) = default;
};

// The error a stored text that does not decode gives.
engine::EngineError invalid_stored_config(const json::Error& error);

}  // namespace ymradb::email
