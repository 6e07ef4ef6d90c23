#pragma once
// Byte and text scanning shared by the document parsers: none of them builds a tree, they all
// search forward through bytes or text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ymradb::parsers::scan {

constexpr std::size_t npos = std::string_view::npos;

// Bytes as UTF-8 with every invalid sequence (its longest valid prefix) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Every run of Unicode white space becomes one space; white space at both ends is removed.
// The text must be valid UTF-8.
std::string collapse_white_space(std::string_view text);
// Unicode White_Space (ASCII checked first).
bool is_white_space(char32_t c);
// Everything from a '<' through the next '>' dropped (the rest when none follows), and any stray '>'.
std::string strip_tags(std::string_view markup);
// Number of white-space-separated words of valid UTF-8 text.
std::uint64_t count_words(std::string_view text);
// ASCII letters A-Z lower-cased; byte offsets stay those of the source.
std::string ascii_lower(std::string_view text);
// An unsigned decimal number: optional '+', then digits only, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max = UINT64_MAX);
// Removes Unicode white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view s);
// Code point at `i` of valid UTF-8 text and its length in bytes.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len);
void append_utf8(std::string& out, char32_t c);

}  // namespace ymradb::parsers::scan
