#include "src/server/query.h"

#include "src/server/router.h"
#include "ymradb/util/json_reader.h"

namespace tessivar::server {

namespace {

std::string form_decode(std::string_view s) {
  std::string plus(s);
  for (auto& c : plus)
    if (c == '+') c = ' ';
  return percent_decode(plus);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t from = 0; from <= query.size();) {
    auto amp = query.find('&', from);
    auto part = query.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
    from = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(part), std::string());
    } else {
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
  for (auto& [key, v] : form_pairs(request.query().value_or(""))) {
    if (key != name) continue;
    if (value) return std::unexpected(query_rejection(ymradb::json::duplicate_field_text(name)));
    value = std::move(v);
  }
  if (!value) return std::unexpected(query_rejection(ymradb::json::missing_field_text(name)));
  return std::move(*value);
}

}  // namespace tessivar::server
