// The outgoing-mail setting over HTTP: shown masked, replaced, and tried against a real SMTP peer.
#include "support/no_proxy.h"
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/smtp_peer.h"
#include "support/test_server.h"
#include "ymradb/email/email_config.h"

using nlohmann::json;
using test_http::Answer;
using test_http::TestServer;

namespace {


// The document behind the setting. Tests read it with `raw` to see the real secrets, since the GET
// answer masks them, and overwrite it to plant a broken document.
constexpr std::string_view kPath = "/.ymradb-system/email-config.json";

Answer get_config(TestServer& s) { return s.get("/api/v1/email/config", {{"Origin", s.origin()}}); }
Answer put_config(TestServer& s, std::string_view body) { return s.post_as_page("/api/v1/email/config", body, "PUT"); }

// Host and username are fixed, so a different port alone makes the login go to another server.
// `from_name` is left out on purpose: the first test sees its default in the GET answer.
std::string smtp_body(std::uint16_t port, std::string_view password) {
  return json{{"provider", "smtp"}, {"host", "127.0.0.1"}, {"port", port}, {"username", "u"},
              {"password", password}, {"from_address", "from@example.com"}, {"tls", "none"}}
      .dump();
}

// The steps build on one stored document, so their order matters: nothing stored, then port 25
// with a password, then port 26 and 27 without one, then OAuth.
TEST(EmailApi, FreshSaveShowAndMaskedSecretsKept) {
  TestServer s;
  auto a = get_config(s);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"configured":false})");
  a = s.post_as_page("/api/v1/email/test", R"({"to":"x@example.com"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Email is not configured. Save a configuration first.");

  a = put_config(s, smtp_body(25, "hunter2"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"from_address":"from@example.com","provider":"smtp","saved":true})");
  a = get_config(s);
  // `from_name` was not posted, so its default is shown. The mask has eight dashes for the seven
  // letters of "hunter2", so it does not give away the length.
  EXPECT_EQ(a.body,
            R"({"configured":true,"from_address":"from@example.com","from_name":"YmraDB","host":"127.0.0.1",)"
            R"("password":"--------","port":25,"provider":"smtp","tls":"none","username":"u"})");

  // The page posts the mask back: the stored secret stays while the login goes to the same server.
  json renamed = json::parse(smtp_body(25, "--------"));
  // A changed display name shows that this save really wrote the document; an ignored request
  // would leave the password intact as well.
  renamed["from_name"] = "Renamed";
  ASSERT_EQ(put_config(s, renamed.dump()).status, 200);
  // Decoded from the raw document, because a GET shows the mask whether or not the secret
  // survived.
  auto stored = ymradb::email::EmailConfig::decode(*s.store->raw(kPath));
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<ymradb::email::SmtpConfig>(stored->value).password, "hunter2");
  EXPECT_EQ(std::get<ymradb::email::SmtpConfig>(stored->value).from_name, "Renamed");
  // Another port is another server: the mask would drop the password, so the save is refused and
  // nothing changes; the password given again, or none given on purpose, is saved.
  a = put_config(s, smtp_body(26, "--------"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "The password must be entered again: the host, port or username changed.");
  // The document is read again, as the earlier `stored` is a decoded copy that would pass even if
  // the refused save had written something.
  stored = ymradb::email::EmailConfig::decode(*s.store->raw(kPath));
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<ymradb::email::SmtpConfig>(stored->value).password, "hunter2");
  EXPECT_EQ(std::get<ymradb::email::SmtpConfig>(stored->value).port, 25);
  ASSERT_EQ(put_config(s, smtp_body(26, "")).status, 200);
  stored = ymradb::email::EmailConfig::decode(*s.store->raw(kPath));
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<ymradb::email::SmtpConfig>(stored->value).password, "");
  EXPECT_EQ(std::get<ymradb::email::SmtpConfig>(stored->value).port, 26);
  // With no password stored the mask drops nothing: the save goes through.
  ASSERT_EQ(put_config(s, smtp_body(27, "--------")).status, 200);

  // Another provider: the mask is no stored secret of it.
  const std::string oauth =
      R"({"provider":"oauth","oauth_provider":"gmail","client_id":"c","client_secret":"--------",)"
      R"("refresh_token":"r","from_address":"o@example.com"})";
  // The stored SMTP configuration has an empty password at this point, so the posted mask has
  // nothing to stand for and the switch to OAuth is accepted.
  a = put_config(s, oauth);
  EXPECT_EQ(a.body, R"({"from_address":"o@example.com","provider":"oauth","saved":true})");
  a = get_config(s);
  EXPECT_EQ(json::parse(a.body)["client_secret"], "--------");
  EXPECT_EQ(json::parse(a.body)["refresh_token"], "--------");
  // `token_url` was not posted. On a mutable json value `operator[]` adds a missing key as null,
  // so this holds for a null member and for an absent one.
  EXPECT_TRUE(json::parse(a.body)["token_url"].is_null());
}

// The page leaves out a secret field that still shows the mask: the stored secret stays where a
// posted mask would keep it; anywhere else a missing secret is refused while one is stored, means
// none otherwise, and with nothing stored the field is missing.
TEST(EmailApi, OmittedSecretsKeepTheStoredOnes) {
  TestServer s;
  // Takes the body by value, so the caller's json keeps its keys and can be reused for the next
  // request.
  auto without = [](json body, std::initializer_list<const char*> keys) {
    for (auto k : keys) body.erase(k);
    return body.dump();
  };
  // Reads the document anew at each call, so a check sees the latest save. `value()` throws when
  // the document does not decode, which fails the test.
  auto stored = [&] { return ymradb::email::EmailConfig::decode(*s.store->raw(kPath)).value(); };
  const json smtp = json::parse(smtp_body(25, "hunter2"));
  // With nothing stored an omitted password is a body that lacks a required member, hence 422;
  // once a password is stored, leaving it out for a changed server answers 400 instead.
  EXPECT_EQ(put_config(s, without(smtp, {"password"})).status, 422);  // nothing stored yet
  EXPECT_FALSE(s.store->raw(kPath));

  ASSERT_EQ(put_config(s, smtp.dump()).status, 200);
  json renamed = smtp;
  renamed["from_address"] = "other@example.com";
  ASSERT_EQ(put_config(s, without(renamed, {"password"})).status, 200);
  EXPECT_EQ(std::get<ymradb::email::SmtpConfig>(stored().value).password, "hunter2");
  EXPECT_EQ(std::get<ymradb::email::SmtpConfig>(stored().value).from_address, "other@example.com");
  json changed = smtp;
  changed["host"] = "localhost";
  EXPECT_EQ(put_config(s, without(changed, {"password"})).status, 400);
  EXPECT_EQ(std::get<ymradb::email::SmtpConfig>(stored().value).password, "hunter2");
  // An empty string is a given value, not an omission, so it replaces the stored password and lets
  // the new host be saved.
  changed["password"] = "";
  ASSERT_EQ(put_config(s, changed.dump()).status, 200);
  EXPECT_EQ(std::get<ymradb::email::SmtpConfig>(stored().value).host, "localhost");

  const json gmail = {{"provider", "oauth"}, {"oauth_provider", "gmail"}, {"client_id", "c"}, {"client_secret", "s1"},
                      {"refresh_token", "r1"}, {"from_address", "o@example.com"}};
  // A switch of kind keeps no SMTP password as an OAuth secret.
  ASSERT_EQ(put_config(s, without(gmail, {"client_secret", "refresh_token"})).status, 200);
  // The last SMTP save had an empty password, so leaving out both OAuth secrets means none, and
  // they are stored as empty strings.
  EXPECT_EQ(std::get<ymradb::email::OAuthConfig>(stored().value).client_secret, "");
  ASSERT_EQ(put_config(s, gmail.dump()).status, 200);
  // Secrets are judged one by one: the client secret is given, and only the omitted refresh token
  // is taken from the stored document.
  ASSERT_EQ(put_config(s, without(gmail, {"refresh_token"})).status, 200);
  EXPECT_EQ(std::get<ymradb::email::OAuthConfig>(stored().value).refresh_token, "r1");
  json outlook = gmail;
  // Both secrets are left out after a change of provider; the answer names the client secret, and
  // the stored provider stays gmail.
  outlook["oauth_provider"] = "outlook";
  auto a = put_config(s, without(outlook, {"client_secret", "refresh_token"}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "The client secret must be entered again: the provider or its endpoints changed.");
  EXPECT_EQ(std::get<ymradb::email::OAuthConfig>(stored().value).oauth_provider, "gmail");
  outlook["client_secret"] = "s2";
  outlook["refresh_token"] = "r2";
  ASSERT_EQ(put_config(s, outlook.dump()).status, 200);
  EXPECT_EQ(std::get<ymradb::email::OAuthConfig>(stored().value).refresh_token, "r2");
}

TEST(EmailApi, RefusedBodiesStoreNothingAndBrokenDocumentsAre500) {
  TestServer s;
  ASSERT_EQ(put_config(s, smtp_body(25, "p")).status, 200);
  // The whole stored text is kept, so the comparison after the three refused bodies catches a
  // change in any field.
  const auto before = s.store->raw(kPath);
  // Column 18 is the closing quote of "imap": the brace is column 1, the key ends at 11, the colon
  // is 12 and the value spans 13 to 18.
  auto a = put_config(s, R"({"provider":"imap","host":"h"})");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body,
            "Failed to deserialize the JSON body into the target type: provider: unknown variant `imap`, expected `smtp` or "
            "`oauth` at line 1 column 18");
  // A port has 16 bits and ends at 65535, so 70000 is well-formed JSON with an unusable value and
  // gets 422; the cut-off body after it is a syntax error and gets 400.
  a = put_config(s, R"({"provider":"smtp","host":"h","port":70000})");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, "Failed to deserialize the JSON body into the target type: port: invalid value: integer `70000`, expected u16");
  a = put_config(s, R"({"provider":"smtp")");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(s.store->raw(kPath), before);

  a = s.post_as_page("/api/v1/email/test", R"({})");
  EXPECT_EQ(a.status, 422);

  // `put_raw` goes around the endpoint's checks. A stored document that does not decode answers
  // 500, as the caller's request is not at fault; column 2 is the closing brace of "{}".
  s.store->put_raw(std::string(kPath), "{}");
  a = get_config(s);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "failed to load email config: JSON parse error: Invalid email config: missing field `provider` at line 1 column 2");
  a = s.post_as_page("/api/v1/email/test", R"({"to":"x@example.com"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.starts_with("failed to load email config: JSON parse error: "));
}

TEST(EmailApi, TestMessageReachesTheSmtpPeer) {
  // Declared before the server, so it is destroyed after it and outlives any delivery the server
  // makes. Its port goes into the configuration saved below.
  test_smtp::SmtpPeer peer("plain");
  TestServer s;
  ASSERT_EQ(put_config(s, smtp_body(peer.port(), "p")).status, 200);
  auto a = s.post_as_page("/api/v1/email/test", R"({"to":"Some One <one@example.com>"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"sent":true,"to":"Some One <one@example.com>"})");
  ASSERT_EQ(peer.messages().size(), 1u);
  const std::string m = peer.messages()[0];
  EXPECT_NE(m.find("Subject: Tessivar Test Email\r\n"), std::string::npos);
  EXPECT_NE(m.find("text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(m.find("<h1>Tessivar Email Test</h1>"), std::string::npos);

  // The configuration still works, as the message above was delivered, so this failure comes from
  // the empty address alone.
  a = s.post_as_page("/api/v1/email/test", R"({"to":""})");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.starts_with("Invalid to address: ")) << a.body;
}

}  // namespace
