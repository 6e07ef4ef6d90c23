/*
 * Converts the outgoing-mail setting between JSON and its typed variant, and keeps it as one
 * stored document. Decoding is led by the tag: deserialize finds "provider", picks the SMTP or
 * OAuth field table and runs it over an object by name or over an array by position; decode and
 * load both end there. to_json is the single written form, from which to_text (used by save) and
 * to_masked_json derive. A new field therefore belongs in the struct, its table and to_json, and a
 * new secret also in the mask list.
 */
#include "ymradb/email/email_config.h"

#include <array>

#include "ymradb/tree/directory_ops.h"

namespace ymradb::email {

namespace email_config {
std::string default_from_name() { return "YmraDB"; }
std::string default_tls() { return "starttls"; }
}  // namespace email_config

namespace {

using json::Cursor;
using json::Document;
using json::Error;
using json::Field;
using json::Kind;
using json::Node;
using json::Presence;

constexpr std::string_view kTag = "provider";
// The order matters: read_tag takes index 0 as SMTP and index 1 as OAuth.
constexpr std::array<std::string_view, 2> kVariants = {"smtp", "oauth"};

// Faults found in the variant's fields carry no position: the fields are examined only after the
// whole value was read.
Error unpositioned(Error e) {
  e.line = 0;
  e.column = 0;
  return e;
}

// As in the other readers here, an empty result means success. The target is written only then,
// and a value of another kind, null included, is a fault.
std::optional<Error> read_text(const Cursor& c, std::string& out) {
  if (c.node()->kind != Kind::String) return unpositioned(c.invalid_type("a string"));
  out = c.node()->text;
  return std::nullopt;
}

// Null clears the target, which matches to_json writing an absent value as null, so a written
// setting reads back equal. The local string keeps the target unchanged when the value has the
// wrong type.
std::optional<Error> read_optional_text(const Cursor& c, std::optional<std::string>& out) {
  if (c.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto e = read_text(c, s)) return e;
  out = std::move(s);
  return std::nullopt;
}

std::optional<Error> read_port(const Cursor& c, std::uint16_t& out) {
  auto r = c.u16();
  if (!r) return unpositioned(std::move(r.error()));
  out = *r;
  return std::nullopt;
}

// The returned field holds a reference to the target, so a table must not be used after its config
// is gone. The name must outlive the table too; the callers pass literals.
Field text_field(std::string_view name, Presence presence, std::string& out) {
  return {name, presence, [&out](const Cursor& c) { return read_text(c, out); }};
}

// The order is also the order of the positional form. The five required fields come first because
// deserialize passes 5 as the least count, and only trailing fields can be left off.
std::vector<Field> smtp_fields(SmtpConfig& s) {
  return {
      text_field("host", Presence::Required, s.host),
      {"port", Presence::Required, [&s](const Cursor& c) { return read_port(c, s.port); }},
      text_field("username", Presence::Required, s.username),
      text_field("password", Presence::Required, s.password),
      text_field("from_address", Presence::Required, s.from_address),
      text_field("from_name", Presence::Defaulted, s.from_name),
      text_field("tls", Presence::Defaulted, s.tls),
  };
}

// The positional form needs all eight entries here, so the count that deserialize passes must
// change with this table.
std::vector<Field> oauth_fields(OAuthConfig& o) {
  return {
      text_field("oauth_provider", Presence::Required, o.oauth_provider),
      text_field("client_id", Presence::Required, o.client_id),
      text_field("client_secret", Presence::Required, o.client_secret),
      text_field("refresh_token", Presence::Required, o.refresh_token),
      text_field("from_address", Presence::Required, o.from_address),
      text_field("from_name", Presence::Defaulted, o.from_name),
      {"token_url", Presence::Optional, [&o](const Cursor& c) { return read_optional_text(c, o.token_url); }},
      {"send_url", Presence::Optional, [&o](const Cursor& c) { return read_optional_text(c, o.send_url); }},
  };
}

// The tag: "smtp" (true) or "oauth" (false).
json::Result<bool> read_tag(const Cursor& c) {
  // Tag faults keep their position, unlike the faults of the variant's fields.
  if (c.node()->kind != Kind::String) return std::unexpected(c.invalid_type("variant identifier"));
  const std::string_view t = c.node()->text;
  if (t == kVariants[0]) return true;
  if (t == kVariants[1]) return false;
  return std::unexpected(c.custom(json::unknown_variant_text(t, kVariants)));
}

// The fields of the positional form, after the tag: SMTP may leave off from_name and tls at the
// end, OAuth must give all eight.
std::optional<Error> read_positional(const Cursor& c, std::span<const Field> fields, std::size_t required,
                                     std::string_view name) {
  const auto& items = c.node()->items;
  // The tag is not counted. The caller must have ruled out an empty array, or this subtraction
  // would wrap around.
  const std::size_t given = items.size() - 1;
  // Values are read before the count is judged, so a wrong type early in the array is reported
  // ahead of a wrong length. Element k + 1 belongs to field k because element 0 is the tag.
  for (std::size_t k = 0; k < given && k < fields.size(); ++k)
    if (auto e = fields[k].read(c.element(k + 1, items[k + 1]))) return unpositioned(std::move(*e));
  // An SMTP array with the tag and three values gives 3 < 5 and fails here; with five or six
  // values the remaining fields keep the struct's initial values.
  if (given < required)
    return Error{json::Category::Data,
                 json::invalid_length_text(given, std::string(name) + " with " + std::to_string(fields.size()) +
                                                      " elements"),
                 0, 0, c.path()};
  if (given > fields.size())
    return Error{json::Category::Data,
                 json::invalid_length_text(given, std::to_string(fields.size()) + " elements in sequence"), 0, 0,
                 c.path()};
  return std::nullopt;
}

template <class Config>
json::Result<EmailConfig> finish(std::optional<Error> fault, Config config) {
  // After a fault the config may be half filled; it is dropped and only the fault goes out.
  if (fault) return std::unexpected(std::move(*fault));
  return EmailConfig{std::move(config)};
}

}  // namespace

// The reference points into the variant, so it ends when value is assigned or the config is
// destroyed.
const std::string& EmailConfig::from_address() const {
  return std::visit([](const auto& v) -> const std::string& { return v.from_address; }, value);
}

// Works in two passes: the first settles the tag and the soundness of the value, the second reads
// the variant's fields. An unknown provider is therefore reported even when the text breaks off
// further on.
json::Result<EmailConfig> EmailConfig::deserialize(const Cursor& c) {
  const Node* node = c.node();
  if (!node) return std::unexpected(c.syntax_error());
  const Document& doc = c.document();

  if (node->kind == Kind::Array) {
    // An array that broke off is a syntax fault; only a properly closed empty one lacks its tag.
    if (node->items.empty()) {
      if (!node->complete) return std::unexpected(c.syntax_error());
      return std::unexpected(doc.error_at(node->end, json::Category::Data, json::missing_field_text(kTag)));
    }
    auto smtp = read_tag(c.element(0, node->items[0]));
    if (!smtp) return std::unexpected(std::move(smtp.error()));
    if (!node->complete) return std::unexpected(c.syntax_error());
    if (*smtp) {
      SmtpConfig s;
      // The table refers to s, so s may be moved out only after the reading is done.
      const auto fields = smtp_fields(s);
      auto fault = read_positional(c, fields, 5, "struct SmtpConfig");
      return finish(std::move(fault), std::move(s));
    }
    OAuthConfig o;
    const auto fields = oauth_fields(o);
    auto fault = read_positional(c, fields, 8, "struct OAuthConfig");
    return finish(std::move(fault), std::move(o));
  }
  if (node->kind != Kind::Object) return std::unexpected(c.invalid_type("internally tagged enum EmailConfig"));

  // The tag is decoded where it stands; every other key waits for the variant.
  std::optional<bool> smtp;
  for (const auto& m : node->members) {
    if (m.key != kTag) continue;
    // A second "provider" is a fault even when it repeats the same value.
    if (smtp) return std::unexpected(doc.error_at(m.after_key, json::Category::Data, json::duplicate_field_text(kTag)));
    if (!m.has_value) return std::unexpected(c.syntax_error());
    auto tag = read_tag(c.member(m));
    if (!tag) return std::unexpected(std::move(tag.error()));
    smtp = *tag;
  }
  // This comes before the test for a missing tag, so cut-off text is reported as a syntax fault
  // and not as an object without a provider.
  if (!node->complete || !doc.ok()) return std::unexpected(c.syntax_error());
  if (!smtp) return std::unexpected(doc.error_at(node->end, json::Category::Data, json::missing_field_text(kTag)));

  auto read = [&](std::string_view name, std::span<const Field> fields) -> std::optional<Error> {
    if (auto e = json::read_record(c, name, fields)) return unpositioned(std::move(*e));
    return std::nullopt;
  };
  if (*smtp) {
    SmtpConfig s;
    const auto fields = smtp_fields(s);
    auto fault = read("struct SmtpConfig", fields);
    return finish(std::move(fault), std::move(s));
  }
  OAuthConfig o;
  const auto fields = oauth_fields(o);
  auto fault = read("struct OAuthConfig", fields);
  return finish(std::move(fault), std::move(o));
}

json::Result<EmailConfig> EmailConfig::decode(std::string_view text) {
  return json::decode(text, [](const Cursor& c) { return deserialize(c); });
}

nlohmann::ordered_json EmailConfig::to_json() const {
  // The ordered object keeps insertion order, so the order of the assignments below is the order
  // in the stored text.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["provider"] = provider();
  if (const auto* s = std::get_if<SmtpConfig>(&value)) {
    j["host"] = s->host;
    j["port"] = s->port;
    j["username"] = s->username;
    j["password"] = s->password;
    j["from_address"] = s->from_address;
    j["from_name"] = s->from_name;
    j["tls"] = s->tls;
    return j;
  }
  const auto& o = std::get<OAuthConfig>(value);
  j["oauth_provider"] = o.oauth_provider;
  j["client_id"] = o.client_id;
  j["client_secret"] = o.client_secret;
  j["refresh_token"] = o.refresh_token;
  j["from_address"] = o.from_address;
  j["from_name"] = o.from_name;
  // Both branches are wrapped in the JSON type because the conditional needs one common type.
  j["token_url"] = o.token_url ? nlohmann::ordered_json(*o.token_url) : nlohmann::ordered_json(nullptr);
  j["send_url"] = o.send_url ? nlohmann::ordered_json(*o.send_url) : nlohmann::ordered_json(nullptr);
  return j;
}

engine::Result<std::string> EmailConfig::to_text() const {
  try {
    // The writer checks UTF-8 only while dumping, so bad text surfaces here and not in to_json.
    return to_json().dump(2);
  } catch (const nlohmann::json::exception& e) {
    return engine::fail(engine::EngineError::json_parse_error(e.what()));
  }
}

nlohmann::json EmailConfig::to_masked_json() const {
  const nlohmann::ordered_json written = to_json();
  nlohmann::json j = nlohmann::json::object();
  // Copying into the default JSON type, whose object is a sorted map, is what sorts the keys.
  for (auto it = written.begin(); it != written.end(); ++it) j[it.key()] = *it;
  // The contains test keeps the mask from adding secrets of the other variant: an SMTP setting
  // gets only "password". An empty secret is masked as well.
  for (const char* secret : {"password", "client_secret", "refresh_token"})
    if (j.contains(secret)) j[secret] = kSecretMask;
  j["configured"] = true;
  return j;
}

engine::EngineError invalid_stored_config(const json::Error& error) {
  return engine::EngineError::json_parse_error("Invalid email config: " + error.to_string());
}

engine::Result<std::optional<EmailConfig>> EmailConfig::load(engine::StorageEngine& engine) {
  using engine::EngineError;
  auto stream = engine::directory_ops::open_file_stream(engine, kEmailConfigPath);
  if (!stream) {
    if (stream.error().kind() == EngineError::Kind::NotFound) return std::nullopt;
    return engine::fail(std::move(stream.error()));
  }
  auto bytes = stream->read_to_end();
  if (!bytes) {
    if (bytes.error().kind() == EngineError::Kind::NotFound) return std::nullopt;
    return engine::fail(std::move(bytes.error()));
  }
  // The view borrows the bytes just read, so they must stay alive until decode returns.
  auto config = decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!config) return engine::fail(invalid_stored_config(config.error()));
  return std::optional<EmailConfig>(std::move(*config));
}

engine::Result<void> EmailConfig::save(engine::StorageEngine& engine, const EmailConfig& config) {
  // The text is made before storage is touched, so a setting that cannot be written leaves the old
  // document in place.
  auto text = config.to_text();
  if (!text) return engine::fail(std::move(text.error()));
  auto ctx = engine::RequestContext::system();
  auto stored = engine::directory_ops::store_file(
      engine, ctx, kEmailConfigPath,
      engine::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()),
      std::string("application/json"), /*compress=*/false);
  if (!stored) return engine::fail(std::move(stored.error()));
  return {};
}

}  // namespace ymradb::email
