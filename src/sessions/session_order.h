#pragma once
// What session order is made of, shared by the list and the search: a record's key (the text of
// its created_at), a compact form of keys that compares without touching their bytes, and the
// created_at text that a value of the session index's created_at index stands for.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ymradb/index/field_index.h"

namespace tessivar::sessions {

// The created_at text of a record; the empty text when it has none (or is not an object).
inline std::string_view created_at_of(const nlohmann::json& r) {
  if (!r.is_object()) return {};
  auto it = r.find("created_at");
  return it != r.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view{};
}

// A key with its first 24 bytes as three big-endian numbers: comparing those orders keys as
// their bytes do, and only longer keys equal in them need their bytes (each a cache miss).
struct KeyCode {
  std::uint64_t head[3] = {0, 0, 0};
  std::string_view text;

  static KeyCode of(std::string_view t) {
    KeyCode k;
    k.text = t;
    for (std::size_t i = 0; i < 24 && i < t.size(); ++i)
      k.head[i / 8] |= std::uint64_t{static_cast<unsigned char>(t[i])} << (56 - 8 * (i % 8));
    return k;
  }
  // <0, 0, >0 as the keys' bytes compare.
  int compare(const KeyCode& o) const {
    for (int i = 0; i < 3; ++i)
      if (head[i] != o.head[i]) return head[i] < o.head[i] ? -1 : 1;
    if (text.size() <= 24 && o.text.size() <= 24)  // zero bytes pad: the shorter is the smaller
      return text.size() == o.text.size() ? 0 : text.size() < o.text.size() ? -1 : 1;
    const int c = text.compare(o.text);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
};

// The created_at text that an index value stands for, when it can only have come from a JSON
// string: a number gives 8 bytes, a boolean one byte 0 or 1, an array or object its JSON text
// ("[", "{"), null nothing -- and nothing also stands for the empty text, the same key.
inline std::optional<std::string_view> trusted_created_at(const std::optional<ymradb::index::ValueList>& values) {
  if (!values || values->size() != 1) return std::nullopt;
  const auto v = values->front();
  if (v.size() == 8 || (v.size() == 1 && v[0] <= 1) || (!v.empty() && (v[0] == '[' || v[0] == '{')))
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace tessivar::sessions
