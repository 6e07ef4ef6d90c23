/*
 * Sends one mail through libcurl, either as a MIME message over SMTP or as a JSON POST to a mail
 * interface. send_email picks the path from the config's variant; the OAuth path first trades the
 * refresh token for an access token and then posts the mail with it. The checks of addresses,
 * types and endpoints run before the first connection, and the first failure ends the send with a
 * text and no retry. Each send has its own client, so sends share only the logger and libcurl's
 * one-time set-up.
 */
#include "ymradb/email/email_sender.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ymradb/util/http_client.h"
#include "ymradb/util/log.h"

namespace ymradb::email::email_sender {

namespace {

std::shared_ptr<spdlog::logger> sender_log() {
  static auto l = log::get("ymradb::engine::email_sender");
  return l;
}

void global_init() {
  static std::once_flag once;
  // Global set-up has to be finished before handles are used from several threads; call_once makes
  // concurrent first senders wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter with an overload for each libcurl type, so the three owning pointers below can share
// it.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;
using List = std::unique_ptr<curl_slist, CurlDeleter>;
using Mime = std::unique_ptr<curl_mime, CurlDeleter>;

void append(List& list, const std::string& line) {
  // libcurl returns the head of the list, which is the same pointer unless the list was empty, or
  // null on failure.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown) {
    // Ownership is given up before the reset: resetting to the pointer already held would free the
    // list and keep a dangling head. A null result leaves the old list as it was.
    list.release();
    list.reset(grown);
  }
}

void apply_common(CURL* c, const SendOptions& o, char* errbuf) {
  // Keeps libcurl from using signals for time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // This limit covers the whole transfer, connecting included, so it can fire before the connect
  // limit if it is set lower.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  if (o.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file->c_str());
}

// The client's own text of a failed exchange; a fired time-out is logged.
std::string failure_text(CURLcode code, const char* errbuf, std::string_view url, const SendOptions& o) {
  if (code == CURLE_OPERATION_TIMEDOUT)
    sender_log()->warn("[email] request to {} timed out (connect limit {} ms, total limit {} ms)",
                       http::loggable_url(url), o.connect_timeout.count(), o.total_timeout.count());
  // The caller clears the buffer first, so an empty one means libcurl wrote no detail and the
  // general text of the code is used.
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// One POST on a fresh client; the client's text when no answer came.
std::expected<http::Response, std::string> post(const std::string& url, std::string_view content_type,
                                                std::string body, std::optional<std::string_view> bearer,
                                                const SendOptions& o, bool custom_endpoint = false) {
  // An answer with an error status still counts as a reply here, so callers test ok() separately
  // from a failed exchange.
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers.emplace_back("Content-Type", std::string(content_type));
  if (bearer) r.headers.emplace_back("Authorization", "Bearer " + std::string(*bearer));
  r.body = std::move(body);
  http::Options options;
  options.connect_timeout = o.connect_timeout;
  options.total_timeout = o.total_timeout;
  options.ca_file = o.ca_file;
  // The caller's address filter is handed over only for endpoints taken from the config, not for
  // the providers' own.
  if (custom_endpoint) options.allow_address = o.allow_custom_address;
  auto reply = http::perform(r, options);
  if (!reply) return std::unexpected(std::move(reply.error().text));
  return std::move(*reply);
}

std::string form_encode(std::string_view v) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and the shift below needs
  // 0 to 255.
  for (unsigned char ch : v) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '*') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      // A blank becomes a plus sign, so a real plus has to be escaped: "a+b c" gives "a%2Bb+c".
      out += '+';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// ---- header texts --------------------------------------------------------------------------------

bool plain_ascii(std::string_view s) {
  // Control characters count as not plain, a tab included, so a subject with a tab is written as
  // encoded words. Empty text is plain.
  for (unsigned char ch : s)
    if (ch < 0x20 || ch > 0x7e) return false;
  return true;
}

// CR and LF runs become one blank each: a value never opens a new header line.
std::string one_line(std::string_view value) {
  std::string out;
  bool in_break = false;
  for (char ch : value) {
    if (ch == '\r' || ch == '\n') {
      // Only the first character of a run adds a blank: "a", CR, LF, CR, LF, "b" becomes "a b".
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out += ch;
  }
  return out;
}

std::string base64(std::string_view bytes, bool url_safe) {
  static constexpr char std_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url_safe ? url_alphabet : std_alphabet;
  std::string out;
  // Rounds up to whole groups of three bytes, each giving four characters: 4 bytes reserve (4 + 2)
  // / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t k = 0;
  for (; k + 2 < bytes.size(); k += 3) {
    // The bytes go through unsigned char because a negative char would spill ones over the higher
    // bits. "Man" packs to 0x4D616E and splits into 19, 22, 5 and 46, giving "TWFu".
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k + 1])) << 8 |
                   static_cast<unsigned char>(bytes[k + 2]);
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += a[n & 63];
  }
  // One byte left over gives two characters and two pads, two bytes give three and one pad: "M" is
  // "TQ==", "Ma" is "TWE=". The URL alphabet is padded in the same way.
  if (k < bytes.size()) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])) << 16;
    if (k + 1 < bytes.size()) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k + 1])) << 8;
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += k + 1 < bytes.size() ? a[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A display name as a quoted string, or as encoded words when it is not plain ASCII.
std::string display_name(std::string_view name) {
  // Line breaks are flattened first, so they alone do not force a name into encoded words. Encoded
  // words are returned without quotes, since mail readers do not decode them inside a quoted
  // string.
  std::string flat = one_line(name);
  if (!plain_ascii(flat)) return encode_header_text(flat);
  std::string out = "\"";
  for (char ch : flat) {
    // Quote and backslash would end or alter the quoted string, so each gets a backslash in front.
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string mailbox_header(const Mailbox& m) {
  if (!m.name || m.name->empty()) return "<" + m.address + ">";
  return display_name(*m.name) + " <" + m.address + ">";
}

// LF and lone CR become CR LF: SMTP carries lines ended by CR LF.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t k = 0; k < text.size(); ++k) {
    char ch = text[k];
    if (ch == '\r') {
      out += "\r\n";
      // Skips the LF of a pair already written, so existing CR LF stays single.
      if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
    } else if (ch == '\n') {
      out += "\r\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- addresses and types -------------------------------------------------------------------------

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Blanks, controls, quotes, brackets and "@" fall through to false, so an address accepted by
// valid_user cannot break out of its header line or angle brackets.
bool atext(unsigned char ch) {
  if (ch >= 0x80) return true;  // UTF-8 (internationalised addresses)
  if (std::isalnum(ch)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(ch)) != std::string_view::npos;
}

bool valid_user(std::string_view user) {
  if (user.empty() || user.front() == '.' || user.back() == '.') return false;
  for (std::size_t k = 0; k < user.size(); ++k) {
    unsigned char ch = static_cast<unsigned char>(user[k]);
    if (ch == '.') {
      // Looking back one character is in range because a leading dot was refused above.
      if (user[k - 1] == '.') return false;
      continue;
    }
    if (!atext(ch)) return false;
  }
  return true;
}

bool valid_domain(std::string_view domain) {
  // A bracketed domain is an address literal. With nothing between the brackets it falls to the
  // label test and fails there.
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    for (char ch : domain.substr(1, domain.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == ':')) return false;
    return true;
  }
  std::size_t start = 0;
  while (true) {
    auto dot = domain.find('.', start);
    auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty-label test also catches an empty domain, two dots in a row and a trailing dot. 63
    // bytes is the DNS limit for one label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char ch : label)
      if (!(ch >= 0x80 || std::isalnum(ch) || ch == '-')) return false;
    // The last label ends the check, so a domain without a dot is accepted.
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool token_char(unsigned char ch) {
  return ch > 0x20 && ch < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(ch)) == std::string_view::npos;
}

// "type/subtype" with optional "; name=value" parameters.
std::optional<std::string> mime_type_fault(std::string_view t) {
  // Returns the reason for a refusal, or nothing when the type is usable. "text/plain;
  // charset=utf-8" has its semicolon at 10 and its slash at 4, leaving "text" and "plain" to test;
  // without a semicolon the whole text is the essence.
  auto semi = t.find(';');
  auto essence = t.substr(0, semi);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return "missing a slash between type and subtype";
  auto type = essence.substr(0, slash);
  // Only the subtype is trimmed, so a blank before the semicolon passes while one in front of the
  // type is an invalid token.
  auto sub = trim(essence.substr(slash + 1));
  if (type.empty()) return "missing a type";
  if (sub.empty()) return "missing a subtype";
  for (unsigned char ch : type)
    if (!token_char(ch)) return fmt::format("invalid token in type: {:?}", std::string(1, static_cast<char>(ch)));
  for (unsigned char ch : sub)
    if (!token_char(ch)) return fmt::format("invalid token in subtype: {:?}", std::string(1, static_cast<char>(ch)));
  if (semi == std::string_view::npos) return std::nullopt;
  // Parameters are not parsed; they are only kept free of control characters, because the whole
  // value is later written into a header line.
  for (unsigned char ch : t.substr(semi))
    if (ch == '\r' || ch == '\n' || ch < 0x20) return "invalid character in parameters";
  return std::nullopt;
}

// A header parameter value as a quoted string on one line.
std::string quoted_param(std::string_view v) {
  std::string out = "\"";
  for (char ch : one_line(v)) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// The host is pasted into a URL, where "/" would end it early and "@" would turn its front into
// user information.
bool usable_server_name(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char ch : host)
    if (ch <= 0x20 || ch == 0x7f || ch == '/' || ch == '@') return false;
  return true;
}

// ---- SMTP ----------------------------------------------------------------------------------------

// Without TLS the login travels in clear: such a connection may only reach this machine's own
// loopback. The first refused address is kept for the error text.
struct PlainConnections {
  std::string refused;
};

bool loopback_address(const sockaddr* a) {
  // The address is in network order, so the first byte in memory is the first number; the whole
  // 127 block is loopback.
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr)[0] == 127;
  if (a->sa_family != AF_INET6) return false;
  const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
  static constexpr unsigned char zero[12] = {};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4 address mapped into IPv6 is judged by its embedded first number.
  if (std::memcmp(b, mapped, 12) == 0) return b[12] == 127;
  return std::memcmp(b, zero, 12) == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
}

// libcurl calls this for an address it is about to connect to, after the name is resolved, so the
// test applies to the real target and not to the configured name.
curl_socket_t open_plain_socket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* guard = static_cast<PlainConnections*>(clientp);
  if (!loopback_address(&addr->addr)) {
    if (guard->refused.empty()) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = addr->family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr);
      guard->refused = inet_ntop(addr->family, raw, text, sizeof text) ? text : "an unknown address";
    }
    // Fails this address only; libcurl may go on to the next one of the same host.
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

Status send_smtp(const SmtpConfig& s, std::string_view to, std::string_view subject, std::string_view html,
                 std::string_view text, const std::vector<EmailAttachment>& attachments, const SendOptions& o) {
  // Name and address are joined and parsed again so that the sender passes the same checks as the
  // recipient. An empty name leaves just the bracketed address, and mailbox_header then writes no
  // name.
  auto from = parse_mailbox(fmt::format("{} <{}>", s.from_name, s.from_address));
  if (!from) return std::unexpected("Invalid from address: " + from.error());
  auto rcpt = parse_mailbox(to);
  if (!rcpt) return std::unexpected("Invalid to address: " + rcpt.error());
  // The types are checked before any part is built because they go into the part headers unquoted.
  for (const auto& a : attachments)
    if (auto fault = mime_type_fault(a.mime_type))
      return std::unexpected(fmt::format("Invalid attachment mime type {}: {}", a.mime_type, *fault));

  global_init();
  Easy c(curl_easy_init());
  if (!c) return std::unexpected(std::string("Failed to build email: failed to create an SMTP client"));
  CURL* h = c.get();

  const std::string plain_body = crlf_lines(text);
  const std::string html_body = crlf_lines(html);
  // The parts of an alternative message run from plainest to richest, and readers show the last
  // one they can, so the text goes first and the HTML second.
  Mime root(curl_mime_init(h));
  curl_mimepart* plain = curl_mime_addpart(root.get());
  curl_mime_data(plain, plain_body.data(), plain_body.size());
  curl_mime_type(plain, "text/plain; charset=utf-8");
  // Quoted-printable keeps bytes above ASCII and overlong lines within what mail servers carry.
  curl_mime_encoder(plain, "quoted-printable");

  auto add_html = [&](curl_mime* into) {
    curl_mimepart* part = curl_mime_addpart(into);
    curl_mime_data(part, html_body.data(), html_body.size());
    curl_mime_type(part, "text/html; charset=utf-8");
    curl_mime_encoder(part, "quoted-printable");
  };
  if (attachments.empty()) {
    add_html(root.get());
  } else {
    // With attachments the second alternative becomes a group of the HTML and its files, so that
    // cid: references in the HTML find the parts by Content-ID.
    curl_mime* related = curl_mime_init(h);
    add_html(related);
    for (const auto& a : attachments) {
      curl_mimepart* part = curl_mime_addpart(related);
      curl_mime_data(part, reinterpret_cast<const char*>(a.data.data()), a.data.size());
      curl_mime_encoder(part, "base64");
      List part_headers;
      append(part_headers, "Content-Type: " + one_line(a.mime_type));
      append(part_headers, "Content-Disposition: inline; filename=" + quoted_param(a.filename));
      append(part_headers, "Content-ID: <" + one_line(a.content_id) + ">");
      // The last argument hands the list to the part, hence the release; keeping ownership here
      // would free it twice.
      curl_mime_headers(part, part_headers.release(), 1);
    }
    curl_mimepart* holder = curl_mime_addpart(root.get());
    curl_mime_subparts(holder, related);  // owned by the holder from here on
    curl_mime_type(holder, "multipart/related");
  }

  List headers;
  append(headers, "From: " + mailbox_header(*from));
  append(headers, "To: " + mailbox_header(*rcpt));
  append(headers, "Subject: " + encode_header_text(subject));
  // Names the outer container; without it the two bodies would not be marked as versions of the
  // same content.
  append(headers, "Content-Type: multipart/alternative");

  // Transport: implicit TLS, none, or STARTTLS that the server must offer.
  const bool implicit = s.tls == "tls";
  const bool plain_only = s.tls == "none";
  if (!plain_only && !usable_server_name(s.host))
    return std::unexpected(fmt::format("{}: invalid server name {:?}", implicit ? "SMTP relay error" : "SMTP STARTTLS error",
                                       s.host));
  // A colon marks an IPv6 number, which needs brackets in a URL so that its colons are not taken
  // for the port: "::1" with port 25 gives "[::1]:25".
  const std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  const std::string url = fmt::format("{}://{}:{}", implicit ? "smtps" : "smtp", host, s.port);

  char errbuf[CURL_ERROR_SIZE] = {};
  apply_common(h, o, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // With a plain smtp URL, requiring TLS makes libcurl fail when the server does not offer
  // STARTTLS, before the login is sent.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(implicit ? CURLUSESSL_ALL
                                                            : plain_only ? CURLUSESSL_NONE
                                                                         : CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_USERNAME, s.username.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
  // The envelope takes the bare addresses; display names appear only in the headers.
  const std::string mail_from = "<" + from->address + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  List rcpts;
  append(rcpts, "<" + rcpt->address + ">");
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, root.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  PlainConnections plain_guard;
  if (plain_only) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_plain_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &plain_guard);
  }

  CURLcode code = curl_easy_perform(h);
  // A refused address is an error only if the send failed too: a host with several addresses may
  // be refused on one and still be reached on loopback.
  if (code != CURLE_OK && !plain_guard.refused.empty())
    return std::unexpected(fmt::format(
        "SMTP send failed: refusing to send the login without TLS to {}: only a server on this machine's loopback is "
        "reached without TLS",
        plain_guard.refused));
  if (code != CURLE_OK) return std::unexpected("SMTP send failed: " + failure_text(code, errbuf, url, o));
  return {};
}

// ---- OAuth ---------------------------------------------------------------------------------------

Status send_raw(std::string_view send_url, std::string_view access_token, std::string_view from, std::string_view to,
                std::string_view subject, std::string_view html, const SendOptions& o, bool custom_endpoint) {
  // raw_message joins both addresses into header lines unchanged, so a line break in either must
  // be stopped here.
  if (auto v = validate_address(from); !v) return v;
  if (auto v = validate_address(to); !v) return v;
  nlohmann::json body;
  // The message travels as URL-safe base64, which is plain ASCII, so writing the JSON cannot fail
  // on bytes that are not UTF-8.
  body["raw"] = base64_url(raw_message(from, to, subject, html));
  auto sent = post(std::string(send_url), "application/json", body.dump(), access_token, o, custom_endpoint);
  if (!sent) return std::unexpected("Gmail send failed: " + sent.error());
  if (!sent->ok()) return std::unexpected("Gmail API error: " + http::loggable_body(sent->body));
  return {};
}

Status send_oauth(const OAuthConfig& cfg, std::string_view to, std::string_view subject, std::string_view html,
                  const std::vector<EmailAttachment>& attachments, const SendOptions& o) {
  if (!attachments.empty()) {
    std::size_t bytes = 0;
    for (const auto& a : attachments) bytes += a.data.size();
    sender_log()->warn(
        "[email] OAuth providers don't support inline attachments yet \u2014 sending {} byte(s) of attachment(s) "
        "inline as HTML only is not implemented; the HTML body's cid: references will appear broken in the "
        "recipient's client",
        bytes);
  }

  std::string token_url;
  std::string send_url;
  // Selects the form of the mail request: this provider gets a structured JSON message, "gmail"
  // and "custom" share the raw form.
  const bool graph = cfg.oauth_provider == "outlook";
  if (cfg.oauth_provider == "gmail") {
    token_url = o.google_token_url;
    send_url = o.gmail_send_url;
  } else if (graph) {
    token_url = o.microsoft_token_url;
    send_url = o.graph_send_url;
  } else if (cfg.oauth_provider == "custom") {
    // Both endpoints must pass all checks before the first request, because the token request
    // already carries the client secret and the refresh token.
    if (!cfg.token_url) return std::unexpected(std::string("Custom provider requires token_url"));
    if (!cfg.send_url) return std::unexpected(std::string("Custom provider requires send_url"));
    if (auto v = validate_endpoint_url(*cfg.token_url); !v) return std::unexpected("token_url rejected: " + v.error());
    if (auto v = validate_endpoint_url(*cfg.send_url); !v) return std::unexpected("send_url rejected: " + v.error());
    // The hook is optional; it returns a reason to refuse, or nothing to accept.
    if (o.check_custom_url) {
      if (auto refused = o.check_custom_url(*cfg.token_url)) return std::unexpected("token_url rejected: " + *refused);
      if (auto refused = o.check_custom_url(*cfg.send_url)) return std::unexpected("send_url rejected: " + *refused);
    }
    token_url = *cfg.token_url;
    send_url = *cfg.send_url;
  } else {
    return std::unexpected("Unknown OAuth provider: " + cfg.oauth_provider);
  }

  // Each value is encoded, since a "&" or "=" inside a secret would otherwise start a new field.
  const std::string form = "grant_type=refresh_token&client_id=" + form_encode(cfg.client_id) +
                           "&client_secret=" + form_encode(cfg.client_secret) +
                           "&refresh_token=" + form_encode(cfg.refresh_token);
  const bool custom = cfg.oauth_provider == "custom";
  // No bearer token exists yet; the form fields themselves identify the client.
  auto token_reply = post(token_url, "application/x-www-form-urlencoded", form, std::nullopt, o, custom);
  if (!token_reply) return std::unexpected("Token refresh request failed: " + token_reply.error());
  if (!token_reply->ok())
    return std::unexpected(fmt::format("Token refresh returned {} {}: {}", token_reply->status,
                                       http::reason_phrase(token_reply->status), http::loggable_body(token_reply->body)));
  std::string access_token;
  try {
    auto parsed = nlohmann::json::parse(token_reply->body);
    // The type tests come first so that an answer of another shape gives the plain text below,
    // while the handler is left for text that is not JSON.
    if (!parsed.is_object() || !parsed.contains("access_token") || !parsed["access_token"].is_string())
      return std::unexpected(std::string("No access_token in token response"));
    access_token = parsed["access_token"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("Token response parse error: ") + e.what());
  }

  // The access token serves this one send and is not kept, so each send refreshes again.
  if (!graph) return send_raw(send_url, access_token, cfg.from_address, to, subject, html, o, custom);

  nlohmann::json message;
  // JSON carries UTF-8 directly, so the subject is only flattened to one line and not turned into
  // encoded words.
  message["message"]["subject"] = one_line(subject);
  message["message"]["body"] = {{"contentType", "HTML"}, {"content", html}};
  // The nested braces build a list with one object, which holds "emailAddress" with "address"
  // inside.
  message["message"]["toRecipients"] = nlohmann::json::array({{{"emailAddress", {{"address", to}}}}});
  // Bytes that are not UTF-8 are replaced instead of making the writer throw, since this call
  // stands outside the try block.
  auto sent = post(send_url, "application/json", message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   access_token, o);
  if (!sent) return std::unexpected("Outlook send failed: " + sent.error());
  if (!sent->ok()) return std::unexpected("Outlook API error: " + http::loggable_body(sent->body));
  return {};
}

}  // namespace

// Text that is plain after flattening is returned as it is; otherwise the result may span several
// lines and is fit only for a header value.
std::string encode_header_text(std::string_view value) {
  std::string flat = one_line(value);
  if (plain_ascii(flat)) return flat;
  // Encoded words of at most 45 bytes of UTF-8 each (60 characters of base64), never splitting a
  // character, folded onto continuation lines.
  std::string out;
  std::size_t k = 0;
  while (k < flat.size()) {
    // With 12 characters of framing a full word has 72, within the limit of 75. If byte 45
    // continues a character, the end steps back: 44 ASCII letters and a two-byte letter cut at 44.
    // Stopping at k + 1 makes every round advance even on malformed text.
    std::size_t end = std::min(flat.size(), k + 45);
    while (end < flat.size() && end > k + 1 && (static_cast<unsigned char>(flat[end]) & 0xC0) == 0x80) --end;
    // The line break and blank continue the header. Readers drop the space between neighbouring
    // encoded words, so the pieces join without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(std::string_view(flat).substr(k, end - k), false) + "?=";
    k = end;
  }
  return out;
}

std::string base64_url(std::string_view bytes) { return base64(bytes, true); }

std::string raw_message(std::string_view from, std::string_view to, std::string_view subject, std::string_view html) {
  // The empty line ends the headers and the HTML follows unchanged. Only the subject is encoded
  // here; from and to must already be free of line breaks.
  return fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{}", from, to,
                     encode_header_text(subject), html);
}

std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  std::string_view t = trim(text);
  Mailbox m;
  std::string_view addr = t;
  if (!t.empty() && t.back() == '>') {
    // The last opening bracket starts the address, so the display name may contain one itself.
    auto lt = t.rfind('<');
    if (lt == std::string_view::npos) return std::unexpected(std::string("Unbalanced angle bracket"));
    std::string_view name = trim(t.substr(0, lt));
    // Outer quotes are removed because display_name adds its own when the header is written.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    m.name = std::string(name);
    // Leaves out both brackets: with 9 characters and the bracket at index 4, 9 - 4 - 2 = 3
    // remain.
    addr = t.substr(lt + 1, t.size() - lt - 2);
  }
  // Catches brackets inside the address and an opening one whose partner is not at the end.
  if (addr.find_first_of("<>") != std::string_view::npos) return std::unexpected(std::string("Unbalanced angle bracket"));
  // Splits at the last "@"; an earlier one stays in the user part, where valid_user refuses it.
  auto at = addr.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == addr.size())
    return std::unexpected(std::string("Missing domain or user"));
  if (!valid_user(addr.substr(0, at))) return std::unexpected(std::string("Invalid email user"));
  if (!valid_domain(addr.substr(at + 1))) return std::unexpected(std::string("Invalid email domain"));
  m.address = std::string(addr);
  return m;
}

Status send_email(const EmailConfig& config, std::string_view to, std::string_view subject, std::string_view html,
                  std::string_view text, const std::vector<EmailAttachment>& attachments, const SendOptions& options) {
  // The plain text body goes only to the SMTP path; the OAuth requests carry the HTML alone.
  if (const auto* s = std::get_if<SmtpConfig>(&config.value))
    return send_smtp(*s, to, subject, html, text, attachments, options);
  return send_oauth(std::get<OAuthConfig>(config.value), to, subject, html, attachments, options);
}

Status send_gmail_raw(std::string_view send_url, std::string_view access_token, std::string_view from,
                      std::string_view to, std::string_view subject, std::string_view html, const SendOptions& o) {
  return send_raw(send_url, access_token, from, to, subject, html, o, /*custom_endpoint=*/false);
}

// Looks for line breaks only, not for the form of an address; the SMTP path uses the stricter
// parse_mailbox.
Status validate_address(std::string_view address) {
  if (address.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(std::string("Invalid email address: contains newline characters"));
  return {};
}

}  // namespace ymradb::email::email_sender

namespace ymradb::email::email_sender {

namespace {

// Private, link-local, loopback and unspecified addresses: a mail endpoint never lies there.
bool blocked_v4(const unsigned char* a) {
  // The mask covers second numbers 16 to 31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
  return a[0] == 10 || a[0] == 127 || a[0] == 0 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool blocked_host(std::string host) {
  // The URL parser returns an IPv6 host with its brackets, which inet_pton does not accept.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone suffix would make inet_pton fail, and the address would then pass as an ordinary name.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // zone id
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return blocked_v4(a);
  // Text that is no number is a name. It is not resolved here, so the answer says nothing about
  // where it leads.
  if (inet_pton(AF_INET6, host.c_str(), a) != 1) return false;
  static constexpr unsigned char zero[12] = {};
  const bool mapped = std::memcmp(a, zero, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF;
  const bool compat = std::memcmp(a, zero, 12) == 0;
  // In both forms the last four bytes are an IPv4 address. A mapped one is judged by it, the older
  // compatible form is refused whole.
  if (mapped || compat) return blocked_v4(a + 12) || compat;  // ::, ::1 and ::a.b.c.d
  // The first mask accepts a second byte from 0x80 to 0xBF, the second a first byte of 0xFC or
  // 0xFD.
  return (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) || (a[0] & 0xFE) == 0xFC;  // fe80::/10, fc00::/7
}

}  // namespace

Status validate_endpoint_url(std::string_view url) {
  // libcurl needs a terminated string, which a view does not promise.
  const std::string whole(url);
  auto refuse_scheme = [&] { return std::unexpected("URL must use HTTPS: " + whole); };
  // The comparison is exact, so a scheme in capitals is refused.
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) return refuse_scheme();

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // A URL that cannot be parsed gets the same text as a wrong scheme.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK) return refuse_scheme();
  char* raw_host = nullptr;
  // Taking the host from the parser keeps user information and port out of the comparison.
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK || !raw_host) return refuse_scheme();
  std::string host(raw_host);
  curl_free(raw_host);

  // Worked out before the scheme test so that a blocked number over plain HTTP gets the message
  // about the address and not the one about HTTPS.
  const bool blocked = blocked_host(host);
  // Plain HTTP only to a server on this machine, named "localhost" (a loopback number is refused
  // as a blocked address below).
  if (!https && host != "localhost" && !blocked) return refuse_scheme();
  if (blocked) return std::unexpected("URL targets a blocked address: " + whole);
  return {};
}

}  // namespace ymradb::email::email_sender
