#include "src/delivery/outbound.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <unicode/ucnv.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <cstring>
#include <memory>

#include "ymradb/parsers/scan.h"

namespace tessivar::delivery::outbound {

namespace {

bool denied_v4(const unsigned char* a) {
  return a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

bool denied_v6(const unsigned char* a) {
  static constexpr unsigned char zero[16] = {};
  if (std::memcmp(a, zero, 16) == 0) return true;  // ::
  if (std::memcmp(a, zero, 15) == 0 && a[15] == 1) return true;  // ::1
  const bool mapped = std::memcmp(a, zero, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF;
  const bool compat = std::memcmp(a, zero, 12) == 0;
  return (mapped || compat) && denied_v4(a + 12);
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
  if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(sizeof out)) return lower_ascii(host);
  return lower_ascii(std::string(out, static_cast<std::size_t>(n)));
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

}  // namespace

std::optional<std::string_view> is_denied_address(std::string_view text) {
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // IPv6 zone id
  unsigned char a[16];
  if (inet_pton(AF_INET, s.c_str(), a) == 1) return denied_v4(a) ? std::optional(kDenied) : std::nullopt;
  if (inet_pton(AF_INET6, s.c_str(), a) == 1) return denied_v6(a) ? std::optional(kDenied) : std::nullopt;
  return std::nullopt;
}

bool is_denied_address(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    return denied_v4(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr));
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    return denied_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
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
  if (inet_pton(AF_INET, bare.c_str(), probe) == 1 || inet_pton(AF_INET6, bare.c_str(), probe) == 1) {
    if (auto denied = is_denied_address(h)) return std::unexpected(*denied);
  } else {
    const std::string name = idna_ascii(h);
    if (name == "localhost" || name == "localhost." ||
        (name.size() > 9 && (name.ends_with(".localhost") || name.ends_with(".localhost.") || name.starts_with("localhost."))))
      return std::unexpected(kDenied);
  }
  auto serialised = url_part(u.get(), CURLUPART_URL);
  if (!serialised) return std::unexpected(kInvalidUrl);
  return AllowedUrl{std::move(*serialised), std::move(h)};
}

void guard_connections(ymradb::http::Options& options, std::vector<std::string> trusted) {
  options.allow_address = [trusted = std::move(trusted)](const sockaddr* address, socklen_t length) {
    if (!is_denied_address(address, length)) return true;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (!inet_ntop(address->sa_family, raw, text, sizeof text)) return false;
    for (const auto& t : trusted)
      if (t == text) return true;
    return false;
  };
}

std::string utf8_lossy(std::string_view bytes) { return ymradb::parsers::scan::lossy_utf8(bytes); }

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  std::string charset;
  const std::string lower = lower_ascii(std::string(content_type));
  if (auto at = lower.find("charset="); at != std::string::npos) {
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
