// The e-mail destination: its warnings, the default subject and body, the inline screenshot.
#include "support/no_proxy.h"
#include <cstdlib>

#include "src/delivery/auto_send.h"
#include "support/smtp_peer.h"
#include "tests/app/store/store_fixture.h"
#include "ymradb/email/email_config.h"
#include "ymradb/util/log.h"

namespace tessivar::delivery::auto_send {
namespace {

using nlohmann::json;
using EmailDestination = testing::StateDbTest;


// Stores mail settings that point at the local test peer. Encryption is off because the peer is
// started in "plain" mode. It must run before the dispatch, which otherwise stops at the missing
// server configuration.
void configure(const store::Db& db, std::uint16_t port) {
  ymradb::email::SmtpConfig s;
  s.host = "127.0.0.1";
  s.port = port;
  s.from_address = "from@example.com";
  s.tls = "none";
  ASSERT_TRUE(ymradb::email::EmailConfig::save(*db, ymradb::email::EmailConfig{s}));
}

// The decoded text of a quoted-printable part body.
std::string unqp(std::string_view s) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // An equals sign at the end of a line is a soft break that only folds long lines, so all three
    // characters vanish. The length test keeps both look-aheads inside the text.
    if (s[k] == '=' && k + 2 < s.size() && s[k + 1] == '\r' && s[k + 2] == '\n') {
      k += 2;
    } else if (s[k] == '=' && k + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[k + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[k + 2]))) {
      // Two hex digits stand for one byte: "=3D" gives 0x3D, an equals sign.
      out += static_cast<char>(std::stoi(std::string(s.substr(k + 1, 2)), nullptr, 16));
      k += 2;
    } else {
      // An equals sign followed by anything else is kept, which lets whole messages with their
      // headers pass through.
      out += s[k];
    }
  }
  return out;
}

// The checks run in a fixed order, recipient first and server settings second, so each step
// supplies just enough to reach the next warning.
TEST_F(EmailDestination, WarningsBeforeAnythingIsSent) {
  auto db = open();
  ymradb::log::Capture logs;
  // A missing, an empty and a non-string recipient are treated alike, which gives the three
  // records counted below.
  for (const auto& config : {json::object(), json{{"to", ""}}, json{{"to", 5}}})
    dispatch_email(db, "s1", json::object(), "d1", config, std::nullopt);
  EXPECT_EQ(logs.find("[auto-send] email destination d1 has no `to` recipient", "tessivar::auto_send").size(), 3u);
  dispatch_email(db, "s1", json::object(), "d1", json{{"to", "a@example.com"}}, std::nullopt);
  EXPECT_TRUE(logs.contains("[auto-send] email destination d1 skipped: no email server configured"));
  // This is valid JSON of the wrong shape, so the warning changes from no server configured to a
  // failed load.
  put_text(db, "/.ymradb-system/email-config.json", "[]");
  dispatch_email(db, "s1", json::object(), "d1", json{{"to", "a@example.com"}}, std::nullopt);
  EXPECT_TRUE(logs.contains("[auto-send] failed to load email config for d1: JSON parse error: Invalid email config: "));
}

TEST_F(EmailDestination, ScreenshotInlineDefaultSubjectAndEscapedBody) {
  test_smtp::SmtpPeer peer("plain");
  auto db = open();
  configure(db, peer.port());
  ymradb::log::Capture logs;
  // The markup in the first comment shows the difference between the two bodies: the plain text
  // keeps it and the HTML escapes it.
  const json session = {{"comments", json::array({{{"text", "<b>bold</b>"}}, {{"text", "second"}}})}};
  // A null subject counts as absent and brings in the default one with the session id.
  dispatch_email(db, "sess-1", session, "d1", json{{"to", "to@example.com"}, {"subject", nullptr}},
                 std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'});
  EXPECT_TRUE(logs.contains("[auto-send] email sent: session=sess-1 to=to@example.com (with 1 attachments)"));
  ASSERT_EQ(peer.messages().size(), 1u);
  const std::string m = peer.messages()[0];
  EXPECT_NE(m.find("Subject: Tessivar session: sess-1\r\n"), std::string::npos);
  EXPECT_NE(m.find("Content-ID: <session-screenshot>"), std::string::npos);
  EXPECT_NE(m.find("filename=\"screenshot.png\""), std::string::npos);
  // The body has to be decoded before the search, since folding and escapes can split the expected
  // text anywhere.
  const std::string text = unqp(m);
  EXPECT_NE(text.find("Comments:\r\n- <b>bold</b>\r\n- second"), std::string::npos) << text;
  // The searched text runs from the image block straight into the message, so it also fixes their
  // order and that nothing stands between them. The cid in it must equal the Content-ID checked
  // above, or a mail reader could not show the picture.
  const auto html = text.find(
      "<div style=\"margin-bottom: 1rem;\"><img src=\"cid:session-screenshot\" alt=\"Tessivar session screenshot\" "
      "style=\"max-width: 100%; border: 1px solid #ccc; border-radius: 6px;\"></div><pre style=\"font-family: "
      "ui-monospace, Menlo, monospace; white-space: pre-wrap;\">I've captured");
  ASSERT_NE(html, std::string::npos) << text;
  // Searching from the HTML position keeps the plain part out of this check.
  EXPECT_NE(text.find("- &lt;b&gt;bold&lt;/b&gt;", html), std::string::npos);
}

TEST_F(EmailDestination, NoScreenshotNoImageBlockAndFailuresLogged) {
  test_smtp::SmtpPeer peer("plain");
  auto db = open();
  configure(db, peer.port());
  ymradb::log::Capture logs;
  // The session has no stored screenshot either, so the mail goes out with no attachment instead
  // of being refused.
  dispatch_email(db, "sess-2", json::object(), "d2", json{{"to", "to@example.com"}, {"subject", ""}, {"template", ""}},
                 std::nullopt);
  EXPECT_TRUE(logs.contains("[auto-send] email sent: session=sess-2 to=to@example.com (with 0 attachments)"));
  const std::string m = unqp(peer.messages().at(0));
  EXPECT_EQ(m.find("cid:session-screenshot"), std::string::npos);
  // An empty template gives an empty body; the default text is not put in its place.
  EXPECT_NE(m.find("white-space: pre-wrap;\"></pre>"), std::string::npos);

  // The stored screenshot is read when none is handed over.
  const std::vector<std::uint8_t> png = {1, 2, 3};
  ASSERT_TRUE(store::put_file(db, "/sessions/sess-3/screenshot.png", png, "image/png"));
  dispatch_email(db, "sess-3", json::object(), "d3", json{{"to", "to@example.com"}}, std::nullopt);
  EXPECT_TRUE(logs.contains("session=sess-3 to=to@example.com (with 1 attachments)"));

  // This value passes the check for a non-empty string and is turned down only when the mail is
  // sent, hence the different message.
  dispatch_email(db, "sess-3", json::object(), "d4", json{{"to", "not an address"}}, std::nullopt);
  EXPECT_TRUE(logs.contains("[auto-send] email send failed for d4: Invalid to address: "));
}

}  // namespace
}  // namespace tessivar::delivery::auto_send
