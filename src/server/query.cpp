/*
 * Splits query strings at "&" and the first "=", and decodes them. query_pairs() returns undecoded
 * views into the caller's text, which must outlive them; form_pairs() returns decoded copies, and
 * required_query_field() picks its value from those.
 */
#include "src/server/query.h"

#include "ymradb/util/json_reader.h"

namespace tessivar::server {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blanks must be put in before the escapes are decoded: "a+b%2Bc" gives "a b+c", while the other
// order would turn the escaped plus into a blank as well.
std::string form_decode(std::string_view s) {
  std::string plus(s);
  for (auto& c : plus)
    if (c == '+') c = ' ';
  return percent_decode(plus);
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure both digits exist before they are read. "%41" gives 4 * 16 + 1 = 65,
    // "A"; decoding happens once, so "%2541" ends as "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Only the first "=" separates: "a=b=c" gives "a" and "b=c".
    out.emplace_back(piece.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  // A `from` of size + 1 marks the end. For "a=1&" it goes from 0 to 4, where an empty piece is
  // skipped, and then to 5.
  for (std::size_t from = 0; from <= query.size();) {
    auto amp = query.find('&', from);
    auto part = query.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
    from = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(part), std::string());
    } else {
      // Splitting comes before decoding, so an escaped "&" or "=" stays part of its key or value.
      out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return out;
}

Response query_rejection(std::string_view message) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(message));
}

std::expected<std::string, Response> required_query_field(const Request& request, std::string_view name) {
  std::optional<std::string> value;
  // A missing query counts as an empty one and ends as a missing field. Keys are compared decoded,
  // so two spellings of one name count as a repeat; a key without "=" is present with an empty
  // value.
  for (auto& [key, v] : form_pairs(request.query().value_or(""))) {
    if (key != name) continue;
    if (value) return std::unexpected(query_rejection(ymradb::json::duplicate_field_text(name)));
    value = std::move(v);
  }
  if (!value) return std::unexpected(query_rejection(ymradb::json::missing_field_text(name)));
  return std::move(*value);
}

}  // namespace tessivar::server
