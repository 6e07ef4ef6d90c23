// The one secret rule of stored configurations: names, the masked view, and what a posted mask
// keeps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/security/stored_secrets.h"

namespace {

using nlohmann::json;
namespace secrets = tessivar::security::stored_secrets;

TEST(StoredSecrets, NamesAreSecretsOrPlaces) {
  // No row is both a secret and a place. Where a name holds words of both kinds, the last one
  // settles it in these rows: server_password is a secret, while key_server and
  // secret_store_endpoint are places. Words are split at underscores, hyphens and capitals alike,
  // and "port" inside passport or support does not count.
  struct Case {
    const char* name;
    bool secret;
    bool place;
  } cases[] = {
      {"api_key", true, false},         {"apiKey", true, false},          {"client_secret", true, false},
      {"passphrase", true, false},      {"Authorization", true, false},   {"Proxy-Authorization", true, false},
      {"Cookie", true, false},          {"X-Session-Id", true, false},    {"credentials", true, false},
      {"bearer", true, false},          {"server_password", true, false}, {"basic_auth", true, false},
      {"token_url", false, true},       {"key_server", false, true},      {"secret_store_endpoint", false, true},
      {"keyServer", false, true},       {"server_url", false, true},      {"smtp-host", false, true},
      {"port", false, true},            {"passport", false, false},       {"support", false, false},
      {"name", false, false},           {"Content-Type", false, false},   {"base_path", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secrets::is_secret_name(c.name), c.secret) << c.name;
    EXPECT_EQ(secrets::names_a_place(c.name), c.place) << c.name;
  }
}

TEST(StoredSecrets, MaskedAtAnyDepthAndEmptySecretsStayEmpty) {
  // A secret name hides its whole value whatever the type, so the auth object is replaced together
  // with its user, and so is the object under "monkey", whose name ends in "key". Empty strings
  // and nulls are kept, which lets a reader of the masked view tell that nothing is set.
  auto doc = json::parse(R"({"url":"https://h.example","token_url":"https://t.example","api_key":"k","empty_key":"",
    "null_token":null,"headers":{"Authorization":"Bearer b","Content-Type":"text/plain","Cookie":"c=1"},
    "auth":{"user":"u","password":"p"},"list":[{"session":"s","name":"n"}],"monkey":{"a":1},"pin":7})");
  EXPECT_EQ(secrets::masked(doc), json::parse(R"({"url":"https://h.example","token_url":"https://t.example",
    "api_key":"--------","empty_key":"","null_token":null,
    "headers":{"Authorization":"--------","Content-Type":"text/plain","Cookie":"--------"},
    "auth":"--------","list":[{"session":"--------","name":"n"}],"monkey":"--------","pin":7})"));
  // The path uses dots for members and an index in brackets for list elements. The value under the
  // name may be of any type, here the number 2.
  EXPECT_EQ(secrets::first_secret(json::parse(R"({"a":{"b":[{"c":1},{"x_token":2}]}})")), "a.b[1].x_token");
  EXPECT_EQ(secrets::first_secret(json::parse(R"({"token_url":"u","k":[1]})")), std::nullopt);
}

TEST(StoredSecrets, AMaskKeepsTheStoredSecretOnlyWhereItWent) {
  const json stored = json::parse(R"({"url":"https://h.example","headers":{"Authorization":"Bearer b"},
    "auth":{"password":"p"},"nested":{"server":{"host":"h"}}})");
  // refused is the path of the mask that could not be restored, or empty on success. A stored
  // secret comes back for a mask only if the places in the document are unchanged; adding one,
  // such as token_url, counts as a change too. A document without masks may change its places
  // freely, since it brings its own secrets.
  struct Case {
    const char* name;
    const char* posted;
    std::optional<std::string> refused;
    const char* kept;  // the posted value after keeping, when not refused
  } cases[] = {
      {"every secret posted back as the mask", R"({"url":"https://h.example","headers":{"Authorization":"--------"},
        "auth":"--------","nested":{"server":{"host":"h"}}})",
       std::nullopt, R"({"url":"https://h.example","headers":{"Authorization":"Bearer b"},"auth":{"password":"p"},
        "nested":{"server":{"host":"h"}}})"},
      {"a new secret is taken as posted", R"({"url":"https://h.example","headers":{"Authorization":"new"}})",
       std::nullopt, R"({"url":"https://h.example","headers":{"Authorization":"new"}})"},
      {"a mask with nothing stored means none", R"({"url":"https://h.example","headers":{"Cookie":"--------"}})",
       std::nullopt, R"({"url":"https://h.example","headers":{"Cookie":""}})"},
      {"the URL moved", R"({"url":"https://evil.example","headers":{"Authorization":"--------"}})",
       "headers.Authorization", nullptr},
      {"a place below moved", R"({"url":"https://h.example","auth":"--------","nested":{"server":{"host":"evil"}}})",
       "auth", nullptr},
      {"a place added", R"({"url":"https://h.example","token_url":"https://evil.example","auth":"--------",
        "nested":{"server":{"host":"h"}}})",
       "auth", nullptr},
      {"moved, with the secret given again", R"({"url":"https://evil.example","headers":{"Authorization":"x"}})",
       std::nullopt, R"({"url":"https://evil.example","headers":{"Authorization":"x"}})"},
  };
  for (const auto& c : cases) {
    json posted = json::parse(c.posted);
    // keep_masked fills the stored secrets into posted in place, so posted is the result to
    // compare. The places are compared against stored as an argument, before any mask is replaced.
    auto refused = secrets::keep_masked(posted, &stored, secrets::same_places(posted, stored));
    EXPECT_EQ(refused, c.refused) << c.name;
    // kept is null in the refused rows, so it must not be parsed there.
    if (!c.refused) EXPECT_EQ(posted, json::parse(c.kept)) << c.name;
  }
}

}  // namespace
