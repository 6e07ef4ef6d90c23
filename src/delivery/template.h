#pragma once
// The template engine of destination texts: "{{ path }}" expressions with ">>" pipelines of the
// modifiers EACH("item template"), JOIN("separator"), TRIM, UPPER and LOWER, rendered over a JSON
// context; the upgrade of older "{name}" placeholders; and the session context that templates
// about a session are rendered over.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessivar::delivery::template_text {

// Renders `tpl` over `context`. Never fails: a missing path renders empty, an unknown modifier is
// logged at debug level and skipped, an unclosed "{{" stays as written.
std::string render(std::string_view tpl, const nlohmann::json& context);

// Rewrites single-brace placeholders "{name}" to "{{ name }}"; "{{ ... }}" and everything else
// stay. Stable: applied to its own output it changes nothing.
std::string upgrade_legacy_placeholders(std::string_view text);

// The value at a dotted path (object keys, decimal array indexes), or null when there is none.
// "." on a non-object is the context itself; the empty path is the context.
const nlohmann::json* lookup_path(const nlohmann::json& context, std::string_view path);

// The text a value renders as: null empty, strings unquoted, arrays and objects as compact JSON.
std::string value_to_text(const nlohmann::json& value);

// "&", "<" and ">" as entities; nothing else changes.
std::string html_escape(std::string_view text);

// Full Unicode upper-casing (root locale).
std::string to_upper(std::string_view text);

// Unicode White_Space trimmed off both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// The session context of a session document: sessionID, date, time, timestamp, commentCount,
// comments [{text, imageURL}], screenshotURL, ocrText, alternativeDescription.
nlohmann::json build_context(std::string_view session_id, const nlohmann::json& session);

// The origin of the URLs the application builds for its own files.
inline constexpr std::string_view kLocalOrigin = "http://127.0.0.1:9500";

}  // namespace tessivar::delivery::template_text
