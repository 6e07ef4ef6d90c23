#pragma once
// Sending one e-mail with the stored outgoing-mail setting: a MIME message over SMTP (libcurl),
// or through the OAuth mail interfaces of Gmail, Microsoft Graph or a custom provider. Every
// failure comes back as one text: what failed, ": ", the failing component's own text. Nothing is
// retried and no state outlives a call. Calls block: callers run them off the server's threads.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ymradb/email/email_config.h"

namespace ymradb::email {

// One inline part of the HTML body, referred to from it as "cid:<content_id>".
struct EmailAttachment {
  std::string content_id;  // without angle brackets
  std::string mime_type;   // "image/png"
  std::string filename;
  std::vector<std::uint8_t> data;
};

// Where the mail goes and how long it may take. The defaults are the public services; tests
// point the endpoints at peers on this machine and pass their own CA file.
struct SendOptions {
  std::string google_token_url = "https://oauth2.googleapis.com/token";
  std::string gmail_send_url = "https://gmail.googleapis.com/gmail/v1/users/me/messages/send";
  std::string microsoft_token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  std::string graph_send_url = "https://graph.microsoft.com/v1.0/me/sendMail";
  // Certificates to trust in place of the system's (PEM file).
  std::optional<std::string> ca_file;
  // A silent peer must not hold the caller for ever.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{120'000};
  // Further rules for the endpoints of a "custom" OAuth provider, which the settings name: a
  // check of each URL (its refusal text, or nothing) after validate_endpoint_url, and a check of
  // every address a connection to them is about to be opened to (false refuses it).
  std::function<std::optional<std::string>(std::string_view url)> check_custom_url;
  std::function<bool(const sockaddr*, socklen_t)> allow_custom_address;
};

namespace email_sender {

using Status = std::expected<void, std::string>;

Status send_email(const EmailConfig& config, std::string_view to, std::string_view subject, std::string_view html,
                  std::string_view text, const std::vector<EmailAttachment>& attachments,
                  const SendOptions& options = {});

// No CR or LF anywhere: "Invalid email address: contains newline characters".
Status validate_address(std::string_view address);
// A "custom" provider's endpoint: https, or plain http to the host "localhost" only; never an
// address of the private, link-local, loopback or unspecified ranges written as a number.
// "URL must use HTTPS: {}" or "URL targets a blocked address: {}" with the whole URL.
Status validate_endpoint_url(std::string_view url);

// One raw message (the Gmail API's form) to `send_url` with the bearer token.
Status send_gmail_raw(std::string_view send_url, std::string_view access_token, std::string_view from,
                      std::string_view to, std::string_view subject, std::string_view html,
                      const SendOptions& options = {});

// Pieces of the message, exposed for their tests.
// A header value on one line: every CR/LF run becomes one blank; non-ASCII text becomes RFC 2047
// encoded words, folded.
std::string encode_header_text(std::string_view value);
// The raw message text of the Gmail form, and its URL-safe base64 with padding.
std::string raw_message(std::string_view from, std::string_view to, std::string_view subject, std::string_view html);
std::string base64_url(std::string_view bytes);

// A mailbox: "addr@domain" or "Display Name <addr@domain>"; the parser's fault text otherwise.
struct Mailbox {
  std::optional<std::string> name;
  std::string address;
};
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

}  // namespace email_sender
}  // namespace ymradb::email
