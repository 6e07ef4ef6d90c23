#pragma once
// Byte builders for the image, audio and video fixtures: every test file is written out byte by
// byte, so each case shows exactly which field it sets.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/parsers/native_parsers.h"

namespace ymradb::parsers::testing {

inline engine::ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A byte string with appending writers (big- and little-endian numbers of any width).
struct Buf : std::string {
  Buf& raw(std::string_view v) { return append(v), *this; }
  Buf& u8(std::uint8_t v) { return push_back(static_cast<char>(v)), *this; }
  Buf& zeros(std::size_t n) { return append(n, '\0'), *this; }
  Buf& be(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Buf& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Buf& be16(std::uint64_t v) { return be(v, 2); }
  Buf& be32(std::uint64_t v) { return be(v, 4); }
  Buf& le16(std::uint64_t v) { return le(v, 2); }
  Buf& le32(std::uint64_t v) { return le(v, 4); }
};

// An ISO media box: 32-bit size, type, body.
inline std::string box(std::string_view type, std::string_view body) {
  return Buf().be32(8 + body.size()).raw(type).raw(body);
}
// A RIFF chunk: identifier, little-endian size, data, a pad byte when the size is odd.
inline std::string chunk(std::string_view id, std::string_view data) {
  Buf b;
  b.raw(id).le32(data.size()).raw(data);
  if (data.size() % 2) b.u8(0);
  return b;
}

// The metadata of a parser that never fails.
inline nlohmann::json meta(std::variant<ParseFailure, nlohmann::json> (*parse)(engine::ByteView, std::string_view,
                                                                                 std::string_view, std::uint64_t),
                           std::string_view data, std::string_view name = "f") {
  auto r = parse(bytes(data), name, "t", data.size());
  auto& j = std::get<nlohmann::json>(r);
  return j["metadata"];
}

}  // namespace ymradb::parsers::testing
