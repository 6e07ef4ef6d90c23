/*
 * Sends mail through send_email to local peers and checks both the returned result and what the
 * peer recorded. The variant held by EmailConfig picks the path: SmtpConfig leads to an SMTP
 * dialog, OAuthConfig to a token refresh followed by a POST of the message. SMTP tests build their
 * input with smtp_config, attachment and quick; OAuth tests use oauth_config and OAuthPeer, whose
 * options() point the provider URLs at one HTTP peer. Several tests use unreachable ports or count
 * the peer's requests to prove how early a failure is found. The last two tests call the URL,
 * address and encoding helpers directly, without a peer.
 */
#include "ymradb/email/email_sender.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "tests/support/http_peer.h"
#include "tests/support/no_proxy.h"
#include "tests/support/smtp_peer.h"
#include "ymradb/util/log.h"

namespace ymradb::email::email_sender {
namespace {

using test_http::HttpPeer;
using test_http::PeerReply;
using test_http::PeerRequest;


// The host is fixed to loopback, so the port alone chooses the peer. An empty from_name gives a
// From header with only the address in angle brackets.
EmailConfig smtp_config(std::uint16_t port, std::string tls, std::string from_name = "Tess Ivar") {
  SmtpConfig s;
  s.host = "127.0.0.1";
  s.port = port;
  s.username = "user";
  s.password = "secret";
  s.from_address = "from@example.com";
  s.from_name = std::move(from_name);
  s.tls = std::move(tls);
  return EmailConfig{s};
}

EmailAttachment attachment(std::string id, std::string type, std::size_t size) {
  // Built before id is moved into the result, since a moved-from string could no longer supply the
  // name. The suffix is .png whatever the type, which is why the image/jpeg attachment "two" is
  // later expected as two.png.
  std::string filename = id + ".png";
  return {std::move(id), std::move(type), std::move(filename), std::vector<std::uint8_t>(size, 0xAB)};
}

// Without a CA file the TLS peer's certificate is not trusted, which TlsModes uses for its failing
// case. The timeouts keep a stuck peer from holding up the whole run.
SendOptions quick(const std::optional<std::string>& ca = std::nullopt) {
  SendOptions o;
  o.ca_file = ca;
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.total_timeout = std::chrono::milliseconds(10000);
  return o;
}

// Every line break of the message is CR LF.
bool crlf_only(const std::string& m) {
  // The k == 0 test comes first, so a message that opens with LF is refused without reading before
  // the string.
  for (std::size_t k = 0; k < m.size(); ++k)
    if (m[k] == '\n' && (k == 0 || m[k - 1] != '\r')) return false;
  return true;
}

// Cuts at the first blank line, so that header checks cannot match a part's headers or the body.
// With no blank line, find gives npos and the whole message is returned.
std::string header_block(const std::string& m) { return m.substr(0, m.find("\r\n\r\n")); }

TEST(SmtpSend, MimeTreeEnvelopeAndHeadersOnPlainPeer) {
  test_smtp::SmtpPeer peer("plain");
  std::vector<EmailAttachment> atts = {attachment("one", "image/png", 100), attachment("two", "image/jpeg", 10)};
  // The recipient has a display name, the subject tries to add a Bcc header and holds non-ASCII
  // letters, and the text breaks its lines with a bare LF; each is checked below in the form the
  // peer received.
  auto r = send_email(smtp_config(peer.port(), "none"), "Rec Ipient <to@example.com>",
                      "Hello\r\nBcc: evil@example.com \u00e9t\u00e9", "<p>hi</p>\n<img src=\"cid:one\">",
                      "line one\nline two", atts, quick());
  ASSERT_TRUE(r) << r.error();
  auto msgs = peer.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const std::string& m = msgs[0];
  EXPECT_TRUE(crlf_only(m));
  EXPECT_EQ(peer.envelopes()[0], "from@example.com\nto@example.com\n");
  EXPECT_EQ(peer.logins(), "user:secret\n");

  const std::string head = header_block(m);
  EXPECT_NE(head.find("From: \"Tess Ivar\" <from@example.com>"), std::string::npos) << head;
  EXPECT_NE(head.find("To: \"Rec Ipient\" <to@example.com>"), std::string::npos) << head;
  EXPECT_NE(head.find("Subject: =?UTF-8?B?"), std::string::npos) << head;
  // A header starts right after a CR LF, so this is the form a Bcc smuggled in through the subject
  // would take.
  EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: multipart/alternative; boundary="), std::string::npos) << head;

  // alternative[plain, related[html, one, two]], in that order.
  const auto plain = m.find("Content-Type: text/plain; charset=utf-8");
  const auto related = m.find("Content-Type: multipart/related; boundary=");
  const auto html = m.find("Content-Type: text/html; charset=utf-8");
  // Each inline part: its type, an inline disposition with the file name, its Content-ID.
  auto part = [&](std::string_view type, std::string_view name, std::string_view id) {
    // The CR LF after the type requires the line to end there, with no parameters. Each later
    // search starts where the previous one matched, which fixes the order of the three headers; a
    // miss yields npos, and searching from npos misses again.
    const auto t = m.find(std::string("Content-Type: ") + std::string(type) + "\r\n");
    const auto d = m.find("Content-Disposition: inline; filename=\"" + std::string(name) + "\"\r\n", t);
    const auto c = m.find("Content-ID: <" + std::string(id) + ">\r\n", d);
    // The Content-ID must come before the blank line that ends this part's headers; otherwise the
    // match could belong to a later part.
    return t != std::string::npos && d != std::string::npos && c != std::string::npos && c < m.find("\r\n\r\n", t)
               ? t
               : std::string::npos;
  };
  const auto one = part("image/png", "one.png", "one");
  const auto two = part("image/jpeg", "two.png", "two");
  ASSERT_NE(plain, std::string::npos) << m;
  ASSERT_NE(one, std::string::npos) << m;
  ASSERT_NE(two, std::string::npos) << m;
  // related and html need no check of their own: a missing one is npos, the largest value, so the
  // comparison with it on the left fails.
  EXPECT_LT(plain, related);
  EXPECT_LT(related, html);
  EXPECT_LT(html, one);
  EXPECT_LT(one, two);
  EXPECT_NE(m.find("line one\r\nline two"), std::string::npos);
}

TEST(SmtpSend, NoAttachmentsIsTwoPartAlternative) {
  test_smtp::SmtpPeer peer("plain");
  // The text is empty, yet the message still has to carry a text/plain part beside the HTML one.
  ASSERT_TRUE(send_email(smtp_config(peer.port(), "none", ""), "to@example.com", "s", "<b>x</b>", "", {}, quick()));
  const std::string m = peer.messages().at(0);
  EXPECT_EQ(m.find("multipart/related"), std::string::npos);
  EXPECT_NE(m.find("text/plain"), std::string::npos);
  EXPECT_NE(m.find("From: <from@example.com>"), std::string::npos);
}

TEST(SmtpSend, TlsModes) {
  test_smtp::SmtpPeer starttls("starttls");
  EXPECT_TRUE(send_email(smtp_config(starttls.port(), "starttls"), "to@example.com", "s", "h", "t", {}, quick(starttls.ca_file())));
  // Every other text than "tls" and "none" means STARTTLS.
  EXPECT_TRUE(send_email(smtp_config(starttls.port(), "TLS"), "to@example.com", "s", "h", "t", {}, quick(starttls.ca_file())));
  EXPECT_EQ(starttls.messages().size(), 2u);

  test_smtp::SmtpPeer implicit("tls");
  EXPECT_TRUE(send_email(smtp_config(implicit.port(), "tls"), "to@example.com", "s", "h", "t", {}, quick(implicit.ca_file())));
  EXPECT_EQ(implicit.messages().size(), 1u);

  // STARTTLS required against a server without it; an untrusted certificate.
  test_smtp::SmtpPeer plain("plain");
  // This peer offers no STARTTLS, so the send has to fail instead of going on unencrypted; the
  // empty message list at the end confirms that nothing was delivered.
  auto r = send_email(smtp_config(plain.port(), "starttls"), "to@example.com", "s", "h", "t", {}, quick());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("SMTP send failed: ")) << r.error();
  // The same peer accepted a message above; only the CA file is left out here, so the failure
  // comes from the certificate check.
  r = send_email(smtp_config(implicit.port(), "tls"), "to@example.com", "s", "h", "t", {}, quick());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("SMTP send failed: ")) << r.error();
  EXPECT_TRUE(plain.messages().empty());
}

TEST(SmtpSend, FirstFailureWinsBeforeAnyConnection) {
  // Port 1: nothing listens, so only a failure found before connecting can be reported.
  const std::vector<EmailAttachment> bad_second = {attachment("a", "image/png", 1), attachment("b", "imagepng", 1)};
  // The first case has two bad addresses and expects the sender to be reported, which fixes the
  // order of the checks. In the last, the first attachment is valid, so the error must name the
  // type of the second. Only a prefix is compared because more detail follows it.
  struct Case {
    std::string from_address;
    std::string to;
    std::vector<EmailAttachment> atts;
    std::string prefix;
  } cases[] = {
      {"bad", "also bad", {}, "Invalid from address: "},
      {"a@b.example\nX: y", "to@example.com", {}, "Invalid from address: "},
      {"from@example.com", "", {}, "Invalid to address: "},
      {"from@example.com", "to@example.com\r\nBcc: x@y.z", {}, "Invalid to address: "},
      {"from@example.com", "to@example.com", bad_second, "Invalid attachment mime type imagepng: "},
  };
  for (const auto& c : cases) {
    auto cfg = smtp_config(1, "none");
    std::get<SmtpConfig>(cfg.value).from_address = c.from_address;
    auto r = send_email(cfg, c.to, "s", "h", "t", c.atts, quick());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }
}

TEST(SmtpSend, SilentServerTimesOutAndIsLogged) {
  // In SMTP the server speaks first, so a peer that accepts and says nothing leaves the client
  // waiting for the greeting.
  HttpPeer silent([](const PeerRequest&) { return PeerReply{}; }, /*silent=*/true);
  log::Capture logs;
  auto o = quick();
  // Far below the 2000 ms connect timeout, so the limit on the whole send is the one that has to
  // end the wait.
  o.total_timeout = std::chrono::milliseconds(300);
  auto r = send_email(smtp_config(silent.port(), "none"), "to@example.com", "s", "h", "t", {}, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("SMTP send failed: ")) << r.error();
  EXPECT_TRUE(logs.contains("timed out", "ymradb::engine::email_sender"));
  // "secret" is the password set by smtp_config; no captured record may show it, even when the
  // send fails.
  for (const auto& rec : logs.records()) EXPECT_EQ(rec.message.find("secret"), std::string::npos);
}

// ---- OAuth ---------------------------------------------------------------------------------------

EmailConfig oauth_config(std::string provider) {
  // The space, "&" and "=" in these values have a meaning in a form body, so the Gmail test can
  // see that each is escaped: client+id, s%26cret and r%3D1.
  OAuthConfig o;
  o.oauth_provider = std::move(provider);
  o.client_id = "client id";
  o.client_secret = "s&cret";
  o.refresh_token = "r=1";
  o.from_address = "from@example.com";
  return EmailConfig{o};
}

std::string b64url_decode(const std::string& in) {
  std::string out;
  // bits counts how far val is past a full byte, starting one byte short. For "YWI=": Y (24) gives
  // bits -2; W (22) gives val 1558 and bits 4, so 1558 >> 4 = 97, 'a'; I (8) gives val 99720 and
  // bits 2, so 24930 & 0xFF = 98, 'b'; then '=' ends the loop. Old bits may stay in val, since the
  // output reads only its low 12 bits.
  int val = 0, bits = -8;
  for (char ch : in) {
    if (ch == '=') break;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    val = (val << 6) + static_cast<int>(alphabet.find(ch));
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// The replies are declared before the peer, so they exist before it can answer and outlive it on
// destruction. The handler holds this object's address, so an instance must stay where it was
// built. It reads the replies at each request, which lets a test change them between sends.
struct OAuthPeer {
  PeerReply token{200, R"({"access_token":"tok","expires_in":3600})"};
  PeerReply send{202, ""};
  // The suffix covers the token paths of Gmail, Outlook and the custom provider alike; any other
  // target gets the send reply.
  HttpPeer peer{[this](const PeerRequest& r) { return r.target.ends_with("/token") ? token : send; }};
  SendOptions options() {
    auto o = quick();
    o.google_token_url = peer.url("/token");
    o.gmail_send_url = peer.url("/gmail/v1/users/me/messages/send");
    o.microsoft_token_url = peer.url("/common/oauth2/v2.0/token");
    o.graph_send_url = peer.url("/v1.0/me/sendMail");
    return o;
  }
};

TEST(OAuthSend, GmailRefreshesThenPostsRawMessage) {
  OAuthPeer p;
  log::Capture logs;
  std::vector<EmailAttachment> atts = {attachment("a", "image/png", 100), attachment("b", "image/png", 200)};
  auto r = send_email(oauth_config("gmail"), "to@example.com", "Subj\nBcc: x@y.z", "<p>ok</p>", "ignored", atts, p.options());
  ASSERT_TRUE(r) << r.error();
  auto reqs = p.peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The credentials travel in the form body, so the refresh itself must carry no Authorization
  // header.
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&client_id=client+id&client_secret=s%26cret&refresh_token=r%3D1");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_EQ(reqs[1].target, "/gmail/v1/users/me/messages/send");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");
  auto body = nlohmann::json::parse(reqs[1].body);
  // Comparing the whole decoded message shows that the line break in the subject became a space
  // and that neither the plain text nor the attachments were included.
  EXPECT_EQ(b64url_decode(body["raw"].get<std::string>()),
            "From: from@example.com\r\nTo: to@example.com\r\nSubject: Subj Bcc: x@y.z\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n<p>ok</p>");
  auto warned = logs.find("OAuth providers don't support inline attachments yet", "ymradb::engine::email_sender");
  // Two attachments give one warning, with their sizes added up: 100 + 200 = 300.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].message.find("sending 300 byte(s)"), std::string::npos);
}

TEST(OAuthSend, OutlookPostsGraphMessage) {
  OAuthPeer p;
  p.send = {202, ""};
  ASSERT_TRUE(send_email(oauth_config("outlook"), "to@example.com", "S", "<b>h</b>", "t", {}, p.options()));
  auto reqs = p.peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/common/oauth2/v2.0/token");
  EXPECT_EQ(reqs[1].target, "/v1.0/me/sendMail");
  // Both sides are parsed, so key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body),
            nlohmann::json::parse(R"({"message":{"subject":"S","body":{"contentType":"HTML","content":"<b>h</b>"},)"
                                  R"("toRecipients":[{"emailAddress":{"address":"to@example.com"}}]}})"));
  p.send = {400, "bad graph"};
  auto r = send_email(oauth_config("outlook"), "to@example.com", "S", "h", "t", {}, p.options());
  EXPECT_EQ(r.error(), "Outlook API error: bad graph");
}

TEST(OAuthSend, TokenAndSendFailures) {
  // When the refresh fails, the send reply is not reached and stays at its default. A token that
  // is a number, null or inside a non-object counts as missing, but an empty string is accepted:
  // the last case gets as far as the send and reports its error.
  struct Case {
    PeerReply token;
    PeerReply send;
    std::string expected;  // a prefix
  } cases[] = {
      {{401, "nope"}, {}, "Token refresh returned 401 Unauthorized: nope"},
      {{599, "x"}, {}, "Token refresh returned 599 <unknown status code>: x"},
      {{200, "{}"}, {}, "No access_token in token response"},
      {{200, R"({"access_token":5})"}, {}, "No access_token in token response"},
      {{200, R"({"access_token":null})"}, {}, "No access_token in token response"},
      {{200, "[1]"}, {}, "No access_token in token response"},
      {{200, "not json"}, {}, "Token response parse error: "},
      {{200, R"({"access_token":""})"}, {500, "quota"}, "Gmail API error: quota"},
  };
  for (const auto& c : cases) {
    OAuthPeer p;
    p.token = c.token;
    p.send = c.send;
    auto r = send_email(oauth_config("gmail"), "to@example.com", "s", "h", "t", {}, p.options());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
  }
  // A closed port.
  SendOptions closed = quick();
  // With no listener there is no HTTP status to report, hence a different prefix from the one for
  // a refused refresh.
  closed.google_token_url = "http://127.0.0.1:1/token";
  auto r = send_email(oauth_config("gmail"), "to@example.com", "s", "h", "t", {}, closed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Token refresh request failed: ")) << r.error();
}

TEST(OAuthSend, NewlineInAddressRefusedAfterRefreshBeforeSend) {
  OAuthPeer p;
  auto cfg = oauth_config("gmail");
  std::get<OAuthConfig>(cfg.value).from_address = "from@example.com\n";
  auto r = send_email(cfg, "to@example.com", "s", "h", "t", {}, p.options());
  EXPECT_EQ(r.error(), "Invalid email address: contains newline characters");
  // Exactly one request means the refresh ran and the message was not posted. The SMTP path
  // differs: there a bad address is found before connecting.
  ASSERT_EQ(p.peer.requests().size(), 1u);
  EXPECT_EQ(p.peer.requests()[0].target, "/token");
}

TEST(OAuthSend, ProviderAndCustomEndpointChecksBeforeTheNetwork) {
  OAuthPeer p;
  auto custom = [](std::optional<std::string> token, std::optional<std::string> send) {
    auto cfg = oauth_config("custom");
    std::get<OAuthConfig>(cfg.value).token_url = std::move(token);
    std::get<OAuthConfig>(cfg.value).send_url = std::move(send);
    return cfg;
  };
  // Provider names are case-sensitive. With both URLs missing, token_url is reported first; the
  // last two cases each have one bad URL, so the error must name the right field.
  struct Case {
    EmailConfig cfg;
    std::string expected;
  } cases[] = {
      {oauth_config("Gmail"), "Unknown OAuth provider: Gmail"},
      {custom(std::nullopt, std::nullopt), "Custom provider requires token_url"},
      {custom("https://t.example", std::nullopt), "Custom provider requires send_url"},
      {custom("http://t.example/token", "https://s.example"), "token_url rejected: URL must use HTTPS: http://t.example/token"},
      {custom("https://t.example", "https://10.0.0.5/send"), "send_url rejected: URL targets a blocked address: https://10.0.0.5/send"},
  };
  for (const auto& c : cases) {
    auto r = send_email(c.cfg, "to@example.com", "s", "h", "t", {}, p.options());
    EXPECT_EQ(r.error(), c.expected);
  }
  EXPECT_TRUE(p.peer.requests().empty());

  // A local server named "localhost" is reachable over plain HTTP.
  const std::string base = "http://localhost:" + std::to_string(p.peer.port());
  auto r = send_email(custom(base + "/token", base + "/send"), "to@example.com", "s", "h", "t", {}, p.options());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(p.peer.requests().size(), 2u);
  EXPECT_EQ(p.peer.requests()[1].target, "/send");
}

TEST(EndpointCheck, Table) {
  // "localhost" must be the entire host to allow plain HTTP, not a prefix or the user part before
  // "@". The 172 rows mark the edges of the private range 172.16 to 172.31. In 0x7f.1 the last
  // part fills the remaining three bytes, giving 127.0.0.1. A URL that is both plain HTTP and
  // blocked reports the blocked address.
  struct Case {
    std::string url;
    int expected;  // 0 ok, 1 HTTPS, 2 blocked
  } cases[] = {
      {"https://mail.example.com/token", 0},
      {"https://mail.example.com/v10.1/send", 0},
      {"http://localhost:8080/token", 0},
      {"http://localhost/token", 0},
      {"HTTPS://mail.example.com/", 1},
      {"http://mail.example.com/", 1},
      {"http://localhost.attacker.example/token", 1},
      {"http://localhost@attacker.example/token", 1},
      {"ftp://localhost/", 1},
      {"http://127.0.0.1:9500/", 2},
      {"https://127.0.0.1/", 2},
      {"https://127.1.2.3/", 2},
      {"https://10.0.0.5/", 2},
      {"https://169.254.169.254/latest", 2},
      {"https://172.16.0.1/", 2},
      {"https://172.31.255.1/", 2},
      {"https://172.15.0.1/", 0},
      {"https://172.32.0.1/", 0},
      {"https://192.168.1.1/", 2},
      {"https://0.0.0.0/", 2},
      {"https://[::1]/", 2},
      {"https://[::]/", 2},
      {"https://[::ffff:127.0.0.1]/", 2},
      {"https://[fe80::1]/", 2},
      {"https://user@10.1.2.3/", 2},
      {"https://0x7f.1/", 2},
  };
  for (const auto& c : cases) {
    auto r = validate_endpoint_url(c.url);
    if (c.expected == 0) {
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), (c.expected == 1 ? "URL must use HTTPS: " : "URL targets a blocked address: ") + c.url);
    }
  }
  // Only line breaks are refused here; the form of the address is not judged, so an empty one
  // passes.
  EXPECT_TRUE(validate_address(""));
  EXPECT_FALSE(validate_address("a@b.c\n"));
  EXPECT_FALSE(validate_address("a\r@b.c"));
}

TEST(MessagePieces, EncodingAndRawForm) {
  // The bits of FB FF split into 62, 63 and 60, which are '-', '_' and '8' in the URL alphabet;
  // the padding is kept.
  EXPECT_EQ(base64_url("\xfb\xff"), "-_8=");
  EXPECT_EQ(base64_url("ab"), "YWI=");
  EXPECT_EQ(base64_url("a"), "YQ==");
  // A run of CR and LF shrinks to a single space, and pure ASCII text is left unencoded.
  EXPECT_EQ(encode_header_text("plain\r\n\r\nInjected: x"), "plain Injected: x");
  EXPECT_EQ(encode_header_text("caf\u00e9"), "=?UTF-8?B?Y2Fmw6k=?=");
  // Long non-ASCII text folds into several words, never splitting a character.
  const std::string folded = encode_header_text(std::string(40, 'a') + "\u00e9\u00e9\u00e9\u00e9");
  EXPECT_NE(folded.find("?=\r\n =?UTF-8?B?"), std::string::npos);
  EXPECT_EQ(raw_message("f", "t", "s", "h"), "From: f\r\nTo: t\r\nSubject: s\r\nContent-Type: text/html; charset=utf-8\r\n\r\nh");
}

}  // namespace
}  // namespace ymradb::email::email_sender
