/*
 * Checks how an email configuration is read from JSON, written back, masked for display and kept
 * in the engine's storage. Decoding picks the SMTP or OAuth variant by the provider tag, and the
 * resulting value feeds both writers and the save. The store tests pass a decoded value through
 * save and load and compare the two, then look at the stored text itself.
 */
#include "ymradb/email/email_config.h"

#include <gtest/gtest.h>

#include "tests/ymradb/tree/tree_fixture.h"

namespace ymradb::email {
namespace {

// Success is turned into a marker text, so a case that decodes by mistake fails with a readable
// difference.
std::string fault(std::string_view text) {
  auto r = EmailConfig::decode(text);
  return r ? std::string("<decoded>") : r.error().to_string();
}

// Leaves out from_name and tls, the two SMTP fields that have defaults.
constexpr std::string_view kSmtp =
    R"({"provider":"smtp","host":"mail.example.com","port":587,"username":"u","password":"p","from_address":"a@example.com"})";

TEST(EmailConfigDecode, FailureTable) {
  struct Case {
    std::string_view text;
    std::string expected;  // position suffixes only where the envelope failed
  };
  // Positions count from one and point at the end of what was read: in the unknown tag x, column
  // 15 is the closing quote of the value. In the array forms the tag is not counted, so five
  // elements starting with smtp are reported as length 4. 65536 is one above the largest u16.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum EmailConfig at line 1 column 1"},
      {R"({"host":"h"})", "missing field `provider` at line 1 column 12"},
      {R"({"provider":"SMTP","port":1})", "unknown variant `SMTP`, expected `smtp` or `oauth` at line 1 column 18"},
      {R"({"provider":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 13"},
      {R"({"provider":"smtp","provider":"smtp"})", "duplicate field `provider` at line 1 column 29"},
      // Unknown tag with missing fields: the tag is decoded first.
      {R"({"provider":"x"})", "unknown variant `x`, expected `smtp` or `oauth` at line 1 column 15"},
      // Field faults carry no position.
      {R"({"provider":"smtp","host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"provider":"smtp","host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"provider":"smtp","host":"h","port":"587"})", "invalid type: string \"587\", expected u16"},
      {R"({"provider":"smtp","host":"h","port":587.0})", "invalid type: floating point `587.0`, expected u16"},
      {R"({"provider":"smtp","host":5})", "invalid type: integer `5`, expected a string"},
      {R"({"provider":"smtp","host":"h","port":1,"username":"u","password":"p","from_address":"a","from_name":null})",
       "invalid type: null, expected a string"},
      {R"({"provider":"smtp","host":"h","port":1})", "missing field `username`"},
      // A duplicate is found before the missing-field check.
      {R"({"provider":"smtp","host":"h","host":"i"})", "duplicate field `host`"},
      {R"({"provider":"oauth","oauth_provider":"gmail","client_id":"c","client_secret":"s","refresh_token":"r",)"
       R"("from_address":"a","token_url":5})",
       "invalid type: integer `5`, expected a string"},
      // Positional forms.
      {"[]", "missing field `provider` at line 1 column 2"},
      {R"(["smtp","h",1,"u","p"])", "invalid length 4, expected struct SmtpConfig with 7 elements"},
      {R"(["smtp","h",1,"u","p","a","n","t","x"])", "invalid length 8, expected 7 elements in sequence"},
      {R"(["oauth","gmail","c","s","r","a"])", "invalid length 5, expected struct OAuthConfig with 8 elements"},
      {R"(["oauth","gmail","c","s","r","a","n"])", "invalid length 6, expected struct OAuthConfig with 8 elements"},
      {R"(["smtp","h","x"])", "invalid type: string \"x\", expected u16"},
      {R"(["smtps"])", "unknown variant `smtps`, expected `smtp` or `oauth` at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.expected) << c.text;
  // Malformed text gives the reader's own message with a position.
  EXPECT_NE(fault(R"({"provider":"smtp",)").find(" at line 1 column"), std::string::npos);
  // The object itself is complete and valid here; the extra text after it is what must be refused.
  EXPECT_NE(fault(std::string(kSmtp) + " x").find(" at line 1 column"), std::string::npos);
}

TEST(EmailConfigDecode, DefaultsKeyOrderAndSkippedKeys) {
  auto s = EmailConfig::decode(kSmtp);
  ASSERT_TRUE(s) << s.error().to_string();
  const auto& smtp = std::get<SmtpConfig>(s->value);
  EXPECT_EQ(smtp.from_name, "YmraDB");
  EXPECT_EQ(smtp.tls, "starttls");
  EXPECT_EQ(smtp.port, 587);

  // The tag last; the other variant's keys and repeats of unknown keys skipped.
  auto o = EmailConfig::decode(
      R"({"host":"h","port":1,"x":1,"x":2,"oauth_provider":"custom","client_id":"c","client_secret":"s",)"
      R"("refresh_token":"r","from_address":"a","token_url":null,"provider":"oauth"})");
  // The fields come before the tag, so they have to be held until the variant is known. Only then
  // can host and port be skipped as foreign, and the repeated x is no fault because neither
  // variant knows it.
  ASSERT_TRUE(o) << o.error().to_string();
  const auto& oauth = std::get<OAuthConfig>(o->value);
  // An explicit null and a missing key both read as no value, and the writer gives null for both.
  EXPECT_FALSE(oauth.token_url);
  EXPECT_FALSE(oauth.send_url);
  EXPECT_EQ(o->to_json().dump(),
            R"({"provider":"oauth","oauth_provider":"custom","client_id":"c","client_secret":"s","refresh_token":"r",)"
            R"("from_address":"a","from_name":"YmraDB","token_url":null,"send_url":null})");

  // Six elements follow the tag where SMTP has seven. The last one, tls, may be left out and takes
  // its default.
  auto positional = EmailConfig::decode(R"(["smtp","h",25,"","","a","n"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(std::get<SmtpConfig>(positional->value).from_name, "n");
  EXPECT_EQ(std::get<SmtpConfig>(positional->value).tls, "starttls");
  // All eight OAuth elements are given here, with null holding the place of the absent token_url;
  // the failure table shows that stopping after from_name is refused.
  EXPECT_TRUE(EmailConfig::decode(R"(["oauth","gmail","c","s","r","a","n",null,"https://x"])"));
}

TEST(EmailConfigMask, SecretsHiddenKeysSorted) {
  auto s = EmailConfig::decode(R"({"provider":"smtp","host":"h","port":25,"username":"u","password":"","from_address":"a"})");
  ASSERT_TRUE(s);
  // The masked form adds configured and sorts its keys, unlike to_json, which keeps the order of
  // the fields.
  EXPECT_EQ(s->to_masked_json().dump(),
            R"({"configured":true,"from_address":"a","from_name":"YmraDB","host":"h","password":"--------",)"
            R"("port":25,"provider":"smtp","tls":"starttls","username":"u"})");
  auto o = EmailConfig::decode(
      R"({"provider":"oauth","oauth_provider":"gmail","client_id":"c","client_secret":"s","refresh_token":"r","from_address":"a"})");
  ASSERT_TRUE(o);
  // Both secrets show eight dashes although each is one character long, so the mask does not give
  // away the length. The client id stays readable.
  EXPECT_EQ(o->to_masked_json().dump(),
            R"({"client_id":"c","client_secret":"--------","configured":true,"from_address":"a","from_name":"YmraDB",)"
            R"("oauth_provider":"gmail","provider":"oauth","refresh_token":"--------","send_url":null,"token_url":null})");
}

using EmailConfigStore = engine::testing::TreeTest;

TEST_F(EmailConfigStore, SaveLoadLayoutAndFaults) {
  // Loading before anything was saved succeeds with an empty optional. Callers must therefore test
  // two layers: whether the load worked, and whether there is a configuration.
  auto none = EmailConfig::load(*engine_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto smtp = EmailConfig::decode(R"({"provider":"smtp","host":"h\u00e9","port":25,"username":"u","password":"p\"w","from_address":"a"})");
  ASSERT_TRUE(smtp);
  ASSERT_TRUE(EmailConfig::save(*engine_, *smtp));
  auto stored = engine::directory_ops::read_file(*engine_, kEmailConfigPath);
  ASSERT_TRUE(stored);
  // The exact layout is pinned: two-space indent, keys in field order, defaults written out and no
  // newline at the end.
  EXPECT_EQ(str(*stored),
            "{\n  \"provider\": \"smtp\",\n  \"host\": \"h\u00e9\",\n  \"port\": 25,\n  \"username\": \"u\",\n"
            "  \"password\": \"p\\\"w\",\n  \"from_address\": \"a\",\n  \"from_name\": \"YmraDB\",\n"
            "  \"tls\": \"starttls\"\n}");
  auto loaded = EmailConfig::load(*engine_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *smtp);

  auto oauth = EmailConfig::decode(
      R"({"provider":"oauth","oauth_provider":"gmail","client_id":"c","client_secret":"s","refresh_token":"r","from_address":"a"})");
  // Saving again replaces the whole file, so no SMTP key may survive the change of variant.
  ASSERT_TRUE(EmailConfig::save(*engine_, *oauth));
  loaded = EmailConfig::load(*engine_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *oauth);
  auto text = str(*engine::directory_ops::read_file(*engine_, kEmailConfigPath));
  // Nine keys and two braces make eleven lines, hence ten line breaks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);  // eleven lines

  // A text that is not UTF-8 cannot be written: the save says so by its kind and stores nothing.
  EmailConfig broken = *smtp;
  // The byte 0xFF never occurs in UTF-8. Setting it on the struct bypasses the decoder, so the
  // fault first shows when the JSON library writes the text and raises its error 316.
  std::get<SmtpConfig>(broken.value).host = "h\xff";
  auto refused = EmailConfig::save(*engine_, broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(engine::EngineError::Kind::JsonParseError));
  EXPECT_TRUE(refused.error().to_string().starts_with("JSON parse error: [json.exception.type_error.316] "))
      << refused.error().to_string();
  // The OAuth configuration is still there, so the text must be produced before the old file is
  // touched.
  EXPECT_EQ(**EmailConfig::load(*engine_), *oauth);

  // Extra keys load and vanish; "{}" fails with the tag's missing-field text.
  store(std::string(kEmailConfigPath), std::string(kSmtp).insert(1, R"("extra":[1],)"));
  loaded = EmailConfig::load(*engine_);
  ASSERT_TRUE(loaded && *loaded);
  store(std::string(kEmailConfigPath), "{}");
  auto bad = EmailConfig::load(*engine_);
  ASSERT_FALSE(bad);
  // Load puts its own prefix before the decoder's message and keeps the position, here column 2,
  // the closing brace.
  EXPECT_EQ(bad.error().to_string(), "JSON parse error: Invalid email config: missing field `provider` at line 1 column 2");
}

}  // namespace
}  // namespace ymradb::email
