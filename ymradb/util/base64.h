#pragma once
// Standard base64 of RFC 4648 ("+" and "/"), written with "=" padding and read strictly:
// canonical padding, zero spare bits in the last symbol, no other character (no blanks).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ymradb::util {

struct Base64Error {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidPadding;
  unsigned char symbol = 0;  // the offending byte (symbol errors)
  std::size_t offset = 0;    // its offset (symbol errors)
  std::size_t length = 0;    // the text's length

  // "Invalid symbol 32, offset 3.", "Invalid input length: 5", "Invalid last symbol 108, offset 2.",
  // "Invalid padding".
  std::string to_string() const;
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace ymradb::util
