/*
 * Decides which URLs and addresses an outbound request may reach, and turns response bytes into
 * text. check_outbound_url judges the URL as written, without resolving names; the checks made by
 * guard_connections and connection_rule judge the socket address of each connection, which covers
 * names that resolve to a denied address. Both levels end in the same denied() rules, where an
 * IPv6 address is also tested for the IPv4 address it carries. The only state is the trusted list
 * that the guard_connections check owns.
 */
#include "src/delivery/outbound.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <unicode/ucnv.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "ymradb/parsers/scan.h"

namespace tessivar::delivery::outbound {

namespace {

namespace ip = boost::asio::ip;

// This machine and the link it sits on: loopback, unspecified and link-local.
bool denied(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return a.is_loopback() || a.is_unspecified() || (b[0] == 169 && b[1] == 254);
}

// The IPv4 address an IPv6 form stands for, where it stands for one: mapped, compatible, NAT64
// (64:ff9b::/96; the local-use 64:ff9b:1::/48 at each place RFC 6052 may put it) and 6to4.
std::vector<ip::address_v4> carried_v4(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  auto v4 = [&](int i, int j, int k, int l) { return ip::address_v4({b[i], b[j], b[k], b[l]}); };
  auto zero = [&](int from, int to) { return std::all_of(b.begin() + from, b.begin() + to, [](auto x) { return x == 0; }); };
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
  // The zero test also matches "::" and "::1", but denied() has already refused those before it
  // asks for a carried address.
  if (a.is_v4_mapped() || zero(0, 12) || (nat64 && zero(4, 12))) return {v4(12, 13, 14, 15)};
  // The address does not tell which prefix length is in use, so all four readings are returned,
  // and one denied reading refuses the address. Byte 8 is skipped because RFC 6052 reserves it:
  // 64:ff9b:1:7f00:0:100:: has 7f 00 in bytes 6 and 7 and 00 01 in bytes 9 and 10, which is
  // 127.0.0.1.
  if (nat64 && b[4] == 0x00 && b[5] == 0x01)
    return {v4(6, 7, 9, 10), v4(7, 9, 10, 11), v4(9, 10, 11, 12), v4(12, 13, 14, 15)};
  // 6to4 keeps the IPv4 address right behind the 2002 prefix: 2002:7f00:1:: carries 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return {v4(2, 3, 4, 5)};
  return {};
}

// The IPv6 counterparts of the IPv4 rule (loopback, unspecified, link-local), the private and
// multicast ranges a server on the Internet never has, and the forms that carry a denied IPv4
// address.
bool denied(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (a.is_loopback() || a.is_unspecified() || a.is_link_local() || a.is_site_local() || a.is_multicast()) return true;
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((b[0] & 0xFE) == 0xFC) return true;  // fc00::/7, unique local
  const auto carried = carried_v4(a);
  return std::any_of(carried.begin(), carried.end(), [](const auto& v4) { return denied(v4); });
}

std::string lower_ascii(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// Domain names as the URL standard maps them (UTS #46), so that look-alike spellings of
// "localhost" meet the name rule; a name that does not map stays as written.
std::string idna_ascii(const std::string& host) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status), uidna_close);
  if (U_FAILURE(status)) return lower_ascii(host);
  char out[512];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()), out, sizeof out,
                                     &info, &status);
  // A failed mapping or one that does not fit the buffer falls back to the lowercased input, so
  // "LOCALHOST" still meets the name rule by that way.
  if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(sizeof out)) return lower_ascii(host);
  return lower_ascii(std::string(out, static_cast<std::size_t>(n)));
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  // curl allocates the text it hands out; it is copied and then freed with curl_free, so callers
  // own a plain string.
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

}  // namespace

std::optional<std::string_view> is_denied_address(std::string_view text) {
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // IPv6 zone id
  boost::system::error_code ec;
  const auto a = ip::make_address(s, ec);
  // Text that is no IP address gives nothing, the same answer as an allowed address. Callers must
  // know beforehand that they hold an address, as check_outbound_url does through inet_pton.
  if (ec) return std::nullopt;
  return (a.is_v4() ? denied(a.to_v4()) : denied(a.to_v6())) ? std::optional(kDenied) : std::nullopt;
}

bool is_denied_address(const sockaddr* address, socklen_t length) {
  // An address shorter than its family's structure is not read; it falls through to the refusal at
  // the end.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto& in = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    // The socket structure holds network byte order, while address_v4 takes a number in host
    // order.
    return denied(ip::address_v4(ntohl(in.s_addr)));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr, bytes.size());
    return denied(ip::address_v6(bytes));
  }
  return true;  // no other family is ever needed for HTTP
}

std::expected<AllowedUrl, std::string_view> check_outbound_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  const std::string text(url);
  if (!u || text.find_first_of("\r\n\t") != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected(kInvalidUrl);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(kInvalidUrl);
  const std::string lower_scheme = lower_ascii(*scheme);
  if (lower_scheme != "http" && lower_scheme != "https") return std::unexpected(kOnlyHttp);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected(kNoHost);
  std::string h = *host;
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);

  unsigned char probe[16];
  std::string bare = h.substr(0, h.find('%'));
  // The probe runs without the zone id, which inet_pton does not accept. Only its verdict counts;
  // the bytes written to `probe` are not used.
  if (inet_pton(AF_INET, bare.c_str(), probe) == 1 || inet_pton(AF_INET6, bare.c_str(), probe) == 1) {
    if (auto denied = is_denied_address(h)) return std::unexpected(*denied);
  } else {
    const std::string name = idna_ascii(h);
    // The dot is part of each pattern: "app.localhost" and "localhost.example" are denied,
    // "mylocalhost" is not.
    if (name == "localhost" || name == "localhost." ||
        (name.size() > 9 && (name.ends_with(".localhost") || name.ends_with(".localhost.") || name.starts_with("localhost."))))
      return std::unexpected(kDenied);
  }
  auto serialised = url_part(u.get(), CURLUPART_URL);
  if (!serialised) return std::unexpected(kInvalidUrl);
  return AllowedUrl{std::move(*serialised), std::move(h)};
}

void guard_connections(ymradb::http::Options& options, std::vector<std::string> trusted) {
  // The check owns its copy of the list and consults it only for addresses the policy denies. The
  // comparison is textual: an entry "::1" matches the loopback address, "0:0:0:0:0:0:0:1" does
  // not.
  options.allow_address = [trusted = std::move(trusted)](const sockaddr* address, socklen_t length) {
    if (!is_denied_address(address, length)) return true;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    // Families other than IPv4 and IPv6 end here, since inet_ntop does not convert them, so no
    // trusted entry can admit them.
    if (!inet_ntop(address->sa_family, raw, text, sizeof text)) return false;
    for (const auto& t : trusted)
      if (t == text) return true;
    return false;
  };
}

std::function<bool(const sockaddr*, socklen_t)> connection_rule(std::string_view url) {
  // Only kDenied lifts the check. A URL refused for another reason, such as a bad scheme, still
  // gets the rule below. An empty function means no check, so test it before calling.
  if (auto allowed = check_outbound_url(url); !allowed && allowed.error() == kDenied) return {};
  return [](const sockaddr* address, socklen_t length) { return !is_denied_address(address, length); };
}

std::string utf8_lossy(std::string_view bytes) { return ymradb::parsers::scan::lossy_utf8(bytes); }

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  std::string charset;
  const std::string lower = lower_ascii(std::string(content_type));
  if (auto at = lower.find("charset="); at != std::string::npos) {
    // Skips the 8 characters of "charset=". From `text/html; charset="ISO-8859-1"; x=1` this takes
    // the lowercased rest, cuts it at the semicolon and strips the quotes, leaving iso-8859-1.
    charset = lower.substr(at + 8);
    if (auto end = charset.find_first_of("; \t"); end != std::string::npos) charset.resize(end);
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset.c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !conv) return utf8_lossy(bytes);
  // ICU substitutes U+FFFD for malformed input by default.
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
  if (U_FAILURE(status)) return utf8_lossy(bytes);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace tessivar::delivery::outbound
