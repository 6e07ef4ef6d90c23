/*
 * Turns value bytes into positions, and converters into bytes and back. Numeric converters read a
 * value big-endian and scale it between their min and max; timestamps first become milliseconds
 * and then share the i64 scaling. Trigram and phonetic keys come from expand_keys and are placed
 * by their digest. Each serialize writes a tag byte and its parameters, and
 * ScalarConverter::deserialize reads the same layout, so the two must change together. Values that
 * are too short or unreadable give a fallback result or no keys; only deserialize reports errors.
 */
#include "ymradb/index/scalar_converter.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "ymradb/index/fuzzy.h"
#include "ymradb/index/value_bytes.h"
#include "ymradb/storage/kv_pages.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/text.h"

namespace ymradb::index {
namespace {

using engine::EngineError;

using value_bytes::read_be;

// Low byte first on any machine: the 16-bit 0x0102 goes out as 02 01, and negative numbers as
// their two's-complement bytes.
template <class T>
void append_le(Bytes& out, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// The inverse of append_le. Nothing checks bounds here, so the caller must make sure that
// sizeof(T) bytes exist from at, as deserialize does.
template <class T>
T read_le(ByteView b, std::size_t at) {
  std::make_unsigned_t<T> u = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) u = static_cast<decltype(u)>((u << 8) | b[at + i]);
  return static_cast<T>(u);
}

// --- Timestamps ---------------------------------------------------------------------------------

struct Cursor {
  // A failed take or digits leaves i where it was, so the caller can try an alternative next.
  std::string_view s;
  std::size_t i = 0;
  bool eof() const { return i >= s.size(); }
  bool take(char c) {
    if (!eof() && s[i] == c) { ++i; return true; }
    return false;
  }
  // Exactly n decimal digits.
  bool digits(std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
};

// "YYYY-MM-DD" at the cursor: days since the epoch.
bool parse_date(Cursor& c, std::int64_t& days) {
  int y, m, d;
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, m) || !c.take('-') || !c.digits(2, d)) return false;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // The digit checks would let 2023-02-29 through; ok() rejects dates the calendar lacks before
  // they are turned into days.
  if (!ymd.ok()) return false;
  days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return true;
}

// "HH:MM:SS" and an optional fraction: seconds of the day and nanoseconds.
bool parse_time(Cursor& c, std::int64_t& secs, std::int64_t& nanos) {
  int h, m, s;
  if (!c.digits(2, h) || !c.take(':') || !c.digits(2, m) || !c.take(':') || !c.digits(2, s)) return false;
  // Second 60 is let in for leap seconds; 23:59:60 gives 86400, the same as the next midnight.
  if (h > 23 || m > 59 || s > 60) return false;
  nanos = 0;
  if (c.take('.')) {
    std::size_t n = 0;
    std::int64_t frac = 0;
    while (!c.eof() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      // Only nine digits count, but further ones are still consumed, or the callers' end-of-text
      // check would fail on them.
      if (n < 9) frac = frac * 10 + (c.s[c.i] - '0');
      ++n;
      ++c.i;
    }
    if (n == 0) return false;
    // Scales a short fraction up to nanoseconds: .25 is read as 25 and multiplied by ten seven
    // times, giving 250000000.
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
    nanos = frac;
  }
  secs = h * 3600 + m * 60 + s;
  return true;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  Cursor c{s};
  std::int64_t days, secs, nanos;
  if (!parse_date(c, days)) return std::nullopt;
  if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
  if (!parse_time(c, secs, nanos)) return std::nullopt;
  std::int64_t offset = 0;
  if (c.take('Z') || c.take('z')) {
  } else if (!c.eof() && (s[c.i] == '+' || s[c.i] == '-')) {
    const bool neg = s[c.i] == '-';
    ++c.i;
    int oh, om;
    if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!c.eof()) return std::nullopt;
  // Subtracting the offset gives UTC: 1970-01-01T01:00:00+01:00 becomes 0. The fraction is added
  // before the epoch too, so 1969-12-31T23:59:59.5Z is -1000 + 500 = -500.
  return (days * 86400 + secs - offset) * 1000 + nanos / 1000000;
}

// A date or date-time without a zone, counted as UTC. A date alone means its midnight, so
// 1970-01-02 gives 86400000.
std::optional<std::int64_t> parse_naive(std::string_view s) {
  Cursor c{s};
  std::int64_t days, secs, nanos = 0;
  if (!parse_date(c, days)) return std::nullopt;
  if (c.eof()) return days * 86400 * 1000;
  if (!c.take('T') || !parse_time(c, secs, nanos) || !c.eof()) return std::nullopt;
  return (days * 86400 + secs) * 1000 + nanos / 1000000;
}

std::optional<std::int64_t> parse_decimal(std::string_view s) {
  bool neg = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // The magnitude may reach 2^63 because the sign is applied later and INT64_MIN needs it.
    // Stopping here also keeps long digit strings from overflowing 128 bits.
    if (v > (static_cast<__int128>(INT64_MAX) + 1)) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

// --- Hash ---------------------------------------------------------------------------------------

double HashConverter::scalar_of(ByteView value) { return engine::kv_pages::key_position(value); }

double HashConverter::to_scalar(ByteView value) const { return scalar_of(value); }

// --- Unsigned -----------------------------------------------------------------------------------

template <class U, std::uint8_t Tag>
double UnsignedConverter<U, Tag>::to_scalar(ByteView value) const {
  if (value.size() < sizeof(U)) return 0.0;
  if (min_ == max_) return 0.5;
  const U v = static_cast<U>(read_be(value, sizeof(U)));
  const U range = static_cast<U>(max_ - min_);
  // Below min the unsigned subtraction would wrap to a large number, so such values are held at 0.
  // The top is not capped: with bounds 10 and 20, 15 gives 0.5 and 30 gives 2.0.
  const U diff = v < min_ ? U{0} : static_cast<U>(v - min_);
  return static_cast<double>(diff) / static_cast<double>(range);
}

template <class U, std::uint8_t Tag>
std::string UnsignedConverter<U, Tag>::name() const {
  return "u" + std::to_string(sizeof(U) * 8);
}

template <class U, std::uint8_t Tag>
Bytes UnsignedConverter<U, Tag>::serialize() const {
  Bytes out{Tag};
  append_le(out, min_);
  append_le(out, max_);
  return out;
}

// The member templates are defined in this source file, so other sources need these instantiations
// to link. Each tag must match its case in deserialize.
template class UnsignedConverter<std::uint8_t, 2>;
template class UnsignedConverter<std::uint16_t, 3>;
template class UnsignedConverter<std::uint32_t, 4>;
template class UnsignedConverter<std::uint64_t, 5>;

// --- Signed, float, string, timestamp -----------------------------------------------------------

double I64Converter::position(std::int64_t v, std::int64_t min, std::int64_t max) {
  if (min == max) return 0.5;
  // From INT64_MIN to INT64_MAX the difference is 2^64 - 1, too large for int64. With bounds -100
  // and 100, 50 gives 150 / 200 = 0.75.
  const __int128 num = static_cast<__int128>(v) - min;
  const __int128 den = static_cast<__int128>(max) - min;
  return std::clamp(static_cast<double>(num) / static_cast<double>(den), 0.0, 1.0);
}

double I64Converter::to_scalar(ByteView value) const {
  if (value.size() < 8) return 0.0;
  return position(static_cast<std::int64_t>(read_be(value, 8)), min_, max_);
}

Bytes I64Converter::serialize() const {
  Bytes out{6};
  append_le(out, min_);
  append_le(out, max_);
  return out;
}

double F64Converter::to_scalar(ByteView value) const {
  if (value.size() < 8) return 0.0;
  const double v = std::bit_cast<double>(read_be(value, 8));
  if (std::isnan(v)) return 0.0;
  if (min_ == max_) return 0.5;
  const double p = (v - min_) / (max_ - min_);
  // Infinity over an infinite range gives NaN, which clamp would pass through. Over a finite range
  // an infinite value ends at 0 or 1.
  if (std::isnan(p)) return 0.0;
  return std::clamp(p, 0.0, 1.0);
}

Bytes F64Converter::serialize() const {
  Bytes out{7};
  append_le(out, std::bit_cast<std::uint64_t>(min_));
  append_le(out, std::bit_cast<std::uint64_t>(max_));
  return out;
}

double StringConverter::to_scalar(ByteView value) const {
  if (value.empty()) return 0.0;
  const double max_len = max_length_ == 0 ? 1024.0 : static_cast<double>(max_length_);
  // Only the first byte and the length count, so "aa" and "ab" share a position. With a limit of
  // 1024, a 512-byte value starting with byte 51 gives 0.7 * 0.2 + 0.3 * 0.5 = 0.29.
  const double p = 0.7 * (static_cast<double>(value[0]) / 255.0) +
                   0.3 * std::min(static_cast<double>(value.size()) / max_len, 1.0);
  return std::min(p, 1.0);
}

Bytes StringConverter::serialize() const {
  Bytes out{8};
  append_le(out, static_cast<std::uint32_t>(max_length_));
  return out;
}

std::int64_t TimestampConverter::parse_millis(ByteView value) {
  if (value.size() == 8) return static_cast<std::int64_t>(read_be(value, 8));
  if (!util::valid_utf8(value)) return 0;
  std::string_view s = text::trim(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  if (s.empty()) return 0;
  // The three forms do not overlap: the first demands a zone, the second allows none, the third is
  // digits with an optional sign. Text matching none gives 0, which a caller cannot tell from the
  // epoch.
  if (auto v = parse_rfc3339(s)) return *v;
  if (auto v = parse_naive(s)) return *v;
  if (auto v = parse_decimal(s)) return *v;
  return 0;
}

double TimestampConverter::to_scalar(ByteView value) const {
  // Unreadable text counts as the epoch, so its position depends on the bounds: with -1000 and
  // 1000 it lands at 0.5.
  return I64Converter::position(parse_millis(value), min_, max_);
}

Bytes TimestampConverter::serialize() const {
  Bytes out{9};
  append_le(out, min_);
  append_le(out, max_);
  return out;
}

// --- Trigram and phonetic -----------------------------------------------------------------------

double digest_position(ByteView key) {
  const auto h = util::blake3(key);
  std::uint64_t v = 0;
  // Starts at byte 7 so that byte 0 ends up lowest. With h[7] = 0x80 and the rest zero the
  // position is 0.5; values of v next to 2^64 round up as doubles and give exactly 1.0.
  for (int i = 7; i >= 0; --i) v = (v << 8) | h[static_cast<std::size_t>(i)];
  return static_cast<double>(v) * 0x1p-64;
}

std::vector<Bytes> TrigramConverter::expand_keys(ByteView value) const {
  if (!util::valid_utf8(value)) return {};
  std::vector<Bytes> out;
  for (auto& t : fuzzy::extract_trigrams(std::string_view(reinterpret_cast<const char*>(value.data()), value.size())))
    out.emplace_back(t.begin(), t.end());
  return out;
}

std::string PhoneticConverter::index_type_name() const {
  switch (algorithm_) {
    case PhoneticAlgorithm::Soundex: return "soundex";
    case PhoneticAlgorithm::DoubleMetaphone: return "dmetaphone";
    default: return "dmetaphone_alt";
  }
}

std::string PhoneticConverter::code(PhoneticAlgorithm algorithm, std::string_view word) {
  switch (algorithm) {
    case PhoneticAlgorithm::Soundex: return phonetic::soundex(word);
    case PhoneticAlgorithm::DoubleMetaphone: return phonetic::double_metaphone(word);
    default: {
      auto alt = phonetic::double_metaphone_alt(word);
      // A word without an alternate code gets its primary one, so it still has a key in the
      // alternate index.
      return alt ? *alt : phonetic::double_metaphone(word);
    }
  }
}

std::vector<Bytes> PhoneticConverter::expand_keys(ByteView value) const {
  if (value.empty() || !util::valid_utf8(value)) return {};
  std::string_view s(reinterpret_cast<const char*>(value.data()), value.size());
  std::vector<std::string> codes;
  for (std::string_view word : text::split_whitespace(s)) {
    bool alphabetic = false;
    for (char32_t c : text::code_points(word)) {
      // Setting bit 0x20 folds ASCII capitals onto small letters, 'A' (0x41) to 'a' (0x61), and
      // brings no other ASCII character into the range.
      if ((c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) || (c >= 0x80 && u_isUAlphabetic(static_cast<UChar32>(c)))) {
        alphabetic = true;
        break;
      }
    }
    // One letter is enough: "b2b" is coded, "2024" is skipped.
    if (!alphabetic) continue;
    std::string code = PhoneticConverter::code(algorithm_, word);
    if (!code.empty()) codes.push_back(std::move(code));
  }
  std::sort(codes.begin(), codes.end());
  // unique drops only neighbours, so the sort must come first; words sharing a code yield one key.
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  std::vector<Bytes> out;
  for (auto& c : codes) out.emplace_back(c.begin(), c.end());
  return out;
}

// --- Reading back -------------------------------------------------------------------------------

engine::Result<std::unique_ptr<ScalarConverter>> ScalarConverter::deserialize(ByteView b) {
  auto corrupt = [](std::string reason) { return engine::fail(EngineError::corrupt_entry(0, std::move(reason))); };
  if (b.empty()) return corrupt("Converter data is empty");
  // For the numeric and timestamp tags, min starts at byte 1 and max follows it directly, so the
  // least size is 1 plus twice the width: 3 bytes for U8, 17 for the eight-byte types. Each check
  // must precede its reads.
  switch (b[0]) {
    case HashConverter::kTag: return std::make_unique<HashConverter>();
    case 2:
      if (b.size() < 3) return corrupt("U8Converter data too short");
      return std::make_unique<U8Converter>(b[1], b[2]);
    case 3:
      if (b.size() < 5) return corrupt("U16Converter data too short");
      return std::make_unique<U16Converter>(read_le<std::uint16_t>(b, 1), read_le<std::uint16_t>(b, 3));
    case 4:
      if (b.size() < 9) return corrupt("U32Converter data too short");
      return std::make_unique<U32Converter>(read_le<std::uint32_t>(b, 1), read_le<std::uint32_t>(b, 5));
    case 5:
      if (b.size() < 17) return corrupt("U64Converter data too short");
      return std::make_unique<U64Converter>(read_le<std::uint64_t>(b, 1), read_le<std::uint64_t>(b, 9));
    case 6:
      if (b.size() < 17) return corrupt("I64Converter data too short");
      return std::make_unique<I64Converter>(read_le<std::int64_t>(b, 1), read_le<std::int64_t>(b, 9));
    case 7:
      if (b.size() < 17) return corrupt("F64Converter data too short");
      return std::make_unique<F64Converter>(std::bit_cast<double>(read_le<std::uint64_t>(b, 1)),
                                            std::bit_cast<double>(read_le<std::uint64_t>(b, 9)));
    case 8: {
      if (b.size() < 5) return corrupt("StringConverter data too short");
      std::uint32_t max = read_le<std::uint32_t>(b, 1);
      // A stored limit of 0 means 1024, as in to_scalar.
      return std::make_unique<StringConverter>(max == 0 ? 1024 : max);
    }
    case 9:
      if (b.size() < 17) return corrupt("TimestampConverter data too short");
      return std::make_unique<TimestampConverter>(read_le<std::int64_t>(b, 1), read_le<std::int64_t>(b, 9));
    case 11: return std::make_unique<TrigramConverter>();
    case 12:
      if (b.size() < 2) return corrupt("Phonetic converter missing algorithm byte");
      if (b[1] > 2) return corrupt(fmt::format("Unknown phonetic algorithm: {}", b[1]));
      return std::make_unique<PhoneticConverter>(static_cast<PhoneticAlgorithm>(b[1]));
    default: return corrupt(fmt::format("Unknown converter type tag: 0x{:02x}", b[0]));
  }
}

}  // namespace ymradb::index
