/*
 * Extracts the token text from a request's Authorization header or from the query of its target.
 * It looks only at the form, not at whether the token is the right one. Absent, malformed and
 * blank tokens come back as nothing, so a returned string is never empty.
 */
#include "src/server/auth_middleware.h"

#include "src/server/origin.h"
#include "ymradb/util/text.h"

namespace tessivar::server::auth_middleware {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}


using ymradb::util::hex_value;
using ymradb::util::valid_utf8;

}  // namespace

std::optional<std::string> bearer_token_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  if (!origin::is_visible_ascii(*value)) return std::nullopt;
  // The scheme is "bearer" and one space, seven characters: "BEARER  abc " gives "abc", while
  // "Bearer" alone is too short.
  if (value->size() < 7) return std::nullopt;
  std::string scheme(value->substr(0, 7));
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "bearer ") return std::nullopt;
  auto token = trim_ascii_ws(value->substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> bearer_token(const server::Request& request) {
  return bearer_token_value(request.header("authorization"));
}

std::optional<std::string> token_from_query(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    // The first token key decides, even when its value is empty: "?a=1&token=&token=x" gives
    // nothing. Keys are compared undecoded.
    if (key == "token") {
      std::string_view raw = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      std::string decoded;
      decoded.reserve(raw.size());
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both digits must lie inside the value: in "%41" i + 2 is 2 of 3, giving "A", while "%4"
        // and "%zz" stay as written. A plus sign is not turned into a space.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          int hi = hex_value(raw[i + 1]);
          int lo = hex_value(raw[i + 2]);
          if (hi >= 0 && lo >= 0) {
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
          }
        }
        decoded += raw[i];
      }
      // Checked after decoding, since an escape such as "%FF" can yield any byte.
      if (!valid_utf8(decoded)) return std::nullopt;
      auto trimmed = ymradb::util::trim_unicode_space(decoded);
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace tessivar::server::auth_middleware
