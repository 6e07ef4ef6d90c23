#include "src/server/json_body.h"

#include <cstring>

namespace tessivar::json {

server::Response rejection(const ymradb::json::Error& error) {
  if (error.is_syntax()) return server::Response::text(400, std::string(kSyntaxPrefix) + error.to_string());
  std::string text(kDataPrefix);
  if (!error.path.empty()) text += error.path + ": ";
  text += error.to_string();
  return server::Response::text(422, std::move(text));
}

std::optional<server::Response> refuse_deep_nesting(std::string_view body) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') {
      // A string (a data URL of megabytes, say) is passed over by its closing quote: the first
      // quote after an even run of backslashes.
      for (;;) {
        const void* q = std::memchr(body.data() + i + 1, '"', body.size() - i - 1);
        if (q == nullptr) return std::nullopt;  // unterminated: the reader says so
        i = static_cast<std::size_t>(static_cast<const char*>(q) - body.data());
        std::size_t slashes = 0;
        while (body[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) {
        // The strict reader stops at this very bracket, within its own depth limit: its fault
        // text is the answer.
        auto doc = ymradb::json::Document::parse(body);
        if (doc.error()) return rejection(*doc.error());
        return server::Response::text(400, std::string(kSyntaxPrefix) + "recursion limit exceeded");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::expected<nlohmann::json, server::Response> value(std::string_view body) {
  auto doc = ymradb::json::Document::parse(body);
  if (!doc.ok()) return std::unexpected(rejection(*doc.error()));
  return ymradb::json::to_sorted_json(*doc.root());
}

}  // namespace tessivar::json
