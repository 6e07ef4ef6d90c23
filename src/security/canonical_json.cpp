/*
 * Writes a JSON value as one fixed text: no white space, object members sorted by key, numbers in
 * ECMAScript form. Both canonical_json overloads go through `canonical` to the recursive
 * write_value, which appends to a single string and uses write_string and ecmascript_number for
 * the leaves. A failure at any depth is passed straight up and the partial text is dropped. Equal
 * content gives equal text whichever order the members were inserted in.
 */
#include "src/security/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessivar::security::sig {
namespace {

// 9007199254740991, the end of the range in which a double holds each integer exactly.
constexpr std::uint64_t kMaxSafe = (std::uint64_t{1} << 53) - 1;

// Copies stretches without escapes in one piece. For a"b the quote at index 1 flushes "a", adds
// the escape and moves `run` to 2; the tail "b" follows after the loop. Bytes from 0x80 up pass
// unchanged, so UTF-8 text stays as it is.
void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// The key as UTF-16 code units, for the member order. Bytes that are not valid UTF-8 (which a
// parsed document cannot hold) sort as U+FFFD.
std::u16string utf16_units(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Kept when the byte starts no known sequence or the string ends too early; one byte is then
    // consumed, so the loop still advances.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = (c & 0x07u) << 18 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12 |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6 | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // lower bits 0x200 give DE00. It thus sorts before U+FF5E, while in UTF-8 byte order it
      // would come after.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

template <class Json>
std::expected<void, std::string> write_value(const Json& v, std::string& out) {
  using T = typename Json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case T::number_unsigned: {
      auto u = v.template get<std::uint64_t>();
      if (u > kMaxSafe) return std::unexpected(kUnsignedTooLarge);
      out += std::to_string(u);
      break;
    }
    case T::number_integer: {
      auto i = v.template get<std::int64_t>();
      // Negated as unsigned because the lowest int64 has no positive counterpart; it becomes 2^63
      // and is refused by the limit.
      std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      if (magnitude > kMaxSafe) return std::unexpected(kSignedTooLarge);
      if (i < 0) out += '-';
      out += std::to_string(magnitude);
      break;
    }
    // The integer limit does not apply to floats: 1e20 stored as a double is written out with its
    // twenty zeros.
    case T::number_float: out += ecmascript_number(v.template get<double>()); break;
    case T::string: write_string(v.template get_ref<const std::string&>(), out); break;
    case T::binary: return std::unexpected("binary values have no JSON form");
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (auto r = write_value(item, out); !r) return r;
      }
      out += ']';
      break;
    }
    case T::object: {
      // Each member is written into its own buffer first, then the members are emitted sorted.
      struct Entry {
        // Computed once for each member, not at every comparison.
        std::u16string order;
        std::string text;  // "key":value
      };
      std::vector<Entry> entries;
      entries.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        Entry e{utf16_units(it.key()), {}};
        write_string(it.key(), e.text);
        e.text += ':';
        if (auto r = write_value(it.value(), e.text); !r) return r;
        entries.push_back(std::move(e));
      }
      // Needed for both JSON types: ordered_json holds insertion order, and nlohmann::json
      // compares keys by bytes, which differs from UTF-16 order above U+FFFF.
      std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
      out += '{';
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k > 0) out += ',';
        out += entries[k].text;
      }
      out += '}';
      break;
    }
  }
  return {};
}

template <class Json>
std::expected<std::string, std::string> canonical(const Json& value) {
  std::string out;
  out.reserve(128);
  if (auto r = write_value(value, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

std::string ecmascript_number(double value) {
  if (!std::isfinite(value)) return "null";
  // Negative zero also compares equal to 0, so its sign is dropped.
  if (value == 0) return "0";
  // Shortest round-trip digits, in the form d[.ddd]e±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sci.find('e');
  std::string digits;
  // Without the point the digits form a whole number: 125 arrives as "1.25e+02" and leaves "125".
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int k = static_cast<int>(digits.size());
  // For "1.25e+02" n is 3, the number of digits before the decimal point.
  const int n = exp10 + 1;  // value = 0.d1..dk * 10^n

  std::string out = value < 0 ? "-" : "";
  // Whole numbers, padded with zeros: 1000 has the digit "1" and n = 4, so three zeros follow.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: "125" with n = 2 gives 12.5.
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 0.00001 has n = -4, so four zeros precede the digit. The last power of ten
    // written this way is 0.000001, with n = -5.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Exponent form for the rest: 1e21 has n = 22 and gives "1e+21", and 1.5e-7 has n = -6 and
    // gives "1.5e-7".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::expected<std::string, std::string> canonical_json(const nlohmann::json& value) { return canonical(value); }
std::expected<std::string, std::string> canonical_json(const nlohmann::ordered_json& value) {
  return canonical(value);
}

}  // namespace tessivar::security::sig
