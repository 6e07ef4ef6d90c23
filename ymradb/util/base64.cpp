/*
 * Turns bytes into base64 text and back. Encoding reads three bytes as one 24-bit number and cuts
 * it into four 6-bit symbols. Decoding checks symbols, then length, then padding over the whole
 * text before it builds any bytes, and tests the spare bits last, so this order decides which
 * error a text with several faults gets.
 */
#include "ymradb/util/base64.h"

#include <fmt/format.h>

namespace ymradb::util {

namespace {

// A symbol's position is its 6-bit value; symbol_value is the inverse, so the two must change
// together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Error::to_string() const {
  switch (kind) {
    case Kind::InvalidSymbol: return fmt::format("Invalid symbol {}, offset {}.", symbol, offset);
    case Kind::InvalidLength: return fmt::format("Invalid input length: {}", length);
    case Kind::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", symbol, offset);
    case Kind::InvalidPadding: return "Invalid padding";
  }
  return "Invalid padding";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const std::size_t rest = bytes.size() - i) {
    // Missing bytes count as zero, which gives the zero spare bits base64_decode insists on: the
    // single byte 0x66 becomes 0x660000, symbols 25 and 32, so "Zg==".
    const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  using Kind = Base64Error::Kind;
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  // Only trailing "=" count as padding; one further in stays in the data and fails as an invalid
  // symbol.
  const std::size_t pads = text.size() - data_len;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) return std::unexpected(Base64Error{Kind::InvalidSymbol, c, i, text.size()});
  }
  const std::size_t rem = data_len % 4;
  // A single leftover symbol holds 6 bits, too few for a byte.
  if (rem == 1) return std::unexpected(Base64Error{Kind::InvalidLength, 0, 0, text.size()});
  const std::size_t want_pads = rem == 0 ? 0 : 4 - rem;
  if (pads != want_pads) return std::unexpected(Base64Error{Kind::InvalidPadding, 0, 0, text.size()});
  std::vector<std::uint8_t> out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written, so acc cannot overflow and ends as the spare bits:
      // "Zh==" yields 0x66 and leaves 1, which is refused.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) {  // the last symbol carries bits that belong to no byte
    const auto c = static_cast<unsigned char>(text[data_len - 1]);
    return std::unexpected(Base64Error{Kind::InvalidLastSymbol, c, data_len - 1, text.size()});
  }
  return out;
}

}  // namespace ymradb::util
