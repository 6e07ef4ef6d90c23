#pragma once
// Byte and text scanning shared by the document parsers: none of them builds a tree, they all
// search forward through bytes or text.
#include <cstdint>
#include <optional>
#include <span>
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
// The first occurrence of a fixed needle at or after a position, remembered: a scan whose
// positions only grow searches each byte once, however many openers ask for the same closer.
class NextFinder {
 public:
  NextFinder(std::string_view haystack, std::string_view needle) : hay_(haystack), needle_(needle) {}
  std::size_t from(std::size_t pos);

 private:
  std::string_view hay_, needle_;
  std::size_t asked_ = npos, found_ = npos;  // found_ is the first occurrence at or after asked_
};

// Code point at `i` of valid UTF-8 text and its length in bytes.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len);
void append_utf8(std::string& out, char32_t c);

// ---- Binary containers ----
// Offsets and counts read from a file are hostile: every position is 64-bit and every read says
// whether its bytes lie inside the data.

using ByteView = std::span<const std::uint8_t>;
enum class Endian { Little, Big };

inline bool fits(ByteView d, std::uint64_t pos, std::uint64_t n) { return pos <= d.size() && n <= d.size() - pos; }
// An unsigned number of `width` bytes (1 to 8) at `pos`; absent when it does not fit.
std::optional<std::uint64_t> read_uint(ByteView d, std::uint64_t pos, unsigned width, Endian order);
inline std::optional<std::uint8_t> u8(ByteView d, std::uint64_t pos) {
  if (pos >= d.size()) return std::nullopt;
  return d[pos];
}
inline std::optional<std::uint16_t> le16(ByteView d, std::uint64_t pos) { return read_uint(d, pos, 2, Endian::Little); }
inline std::optional<std::uint16_t> be16(ByteView d, std::uint64_t pos) { return read_uint(d, pos, 2, Endian::Big); }
inline std::optional<std::uint32_t> le32(ByteView d, std::uint64_t pos) { return read_uint(d, pos, 4, Endian::Little); }
inline std::optional<std::uint32_t> be32(ByteView d, std::uint64_t pos) { return read_uint(d, pos, 4, Endian::Big); }
inline std::optional<std::uint64_t> be64(ByteView d, std::uint64_t pos) { return read_uint(d, pos, 8, Endian::Big); }
// True when the bytes at `pos` spell `tag`.
bool has_tag(ByteView d, std::uint64_t pos, std::string_view tag);
// The bytes [begin, end) cut to the data; empty when begin lies past the end.
ByteView slice(ByteView d, std::uint64_t begin, std::uint64_t end);
inline std::string_view chars(ByteView d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }
// UTF-16 units in pairs of bytes (an odd last byte ignored), up to the first zero unit when
// `stop_at_zero`; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(ByteView bytes, Endian order, bool stop_at_zero);
// Each byte as the code point of the same value, up to the first zero byte.
std::string latin1_to_utf8(ByteView bytes);

}  // namespace ymradb::parsers::scan
