#pragma once
// Destination message templates.
#include <string>
#include <string_view>

namespace tessivar::delivery::template_text {

// Rewrites single-brace placeholders "{name}" to "{{ name }}"; "{{ ... }}" and everything else
// stay. Stable: applied to its own output it changes nothing.
std::string upgrade_legacy_placeholders(std::string_view text);

// Byte length of the Unicode White_Space character (UTF-8) at `at`, or 0 when there is none.
std::size_t white_space_length(std::string_view text, std::size_t at);

}  // namespace tessivar::delivery::template_text
