#pragma once
// Value converters: turn the bytes of a value into a position (normally on [0, 1]), say whether
// positions keep the values' order, fan a value out into index keys (trigrams, phonetic codes),
// and serialise themselves (a tag byte and little-endian parameters) into index files. The
// key-value store uses the hash converter to choose a key's bucket page.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::index {

using engine::ByteView;
using engine::Bytes;

class ScalarConverter {
 public:
  virtual ~ScalarConverter() = default;
  virtual double to_scalar(ByteView value) const = 0;
  virtual bool is_order_preserving() const = 0;
  virtual std::string name() const = 0;
  virtual Bytes serialize() const = 0;
  virtual std::uint8_t type_tag() const = 0;
  virtual std::string index_type_name() const = 0;
  // The keys under which one value is indexed; by default the value itself.
  virtual std::vector<Bytes> expand_keys(ByteView value) const { return {Bytes(value.begin(), value.end())}; }
  virtual std::uint64_t bucket_count() const = 0;

  // Reads a tag byte and its parameters (bytes behind them are ignored).
  static engine::Result<std::unique_ptr<ScalarConverter>> deserialize(ByteView bytes);
};

// Index type "hash": the leading 8 bytes read big-endian, times 2^-64.
class HashConverter final : public ScalarConverter {
 public:
  static constexpr std::uint8_t kTag = 1;
  double to_scalar(ByteView value) const override;
  bool is_order_preserving() const override { return false; }
  std::string name() const override { return "hash"; }
  Bytes serialize() const override { return {kTag}; }
  std::uint8_t type_tag() const override { return kTag; }
  std::string index_type_name() const override { return "hash"; }
  std::uint64_t bucket_count() const override { return 1024; }

  // The same position without a virtual call: the KV pages' key position.
  static double scalar_of(ByteView value);
};

// Unsigned integers of 1, 2, 4 or 8 bytes, read big-endian from the value's leading bytes.
template <class U, std::uint8_t Tag>
class UnsignedConverter final : public ScalarConverter {
 public:
  UnsignedConverter(U min, U max) : min_(min), max_(max) {}
  double to_scalar(ByteView value) const override;
  bool is_order_preserving() const override { return true; }
  std::string name() const override;
  Bytes serialize() const override;
  std::uint8_t type_tag() const override { return Tag; }
  std::string index_type_name() const override { return name(); }
  std::uint64_t bucket_count() const override { return 1024; }
  U min() const { return min_; }
  U max() const { return max_; }

 private:
  U min_, max_;
};

using U8Converter = UnsignedConverter<std::uint8_t, 2>;
using U16Converter = UnsignedConverter<std::uint16_t, 3>;
using U32Converter = UnsignedConverter<std::uint32_t, 4>;
using U64Converter = UnsignedConverter<std::uint64_t, 5>;

class I64Converter final : public ScalarConverter {
 public:
  I64Converter(std::int64_t min, std::int64_t max) : min_(min), max_(max) {}
  double to_scalar(ByteView value) const override;
  bool is_order_preserving() const override { return true; }
  std::string name() const override { return "i64"; }
  Bytes serialize() const override;
  std::uint8_t type_tag() const override { return 6; }
  std::string index_type_name() const override { return "i64"; }
  std::uint64_t bucket_count() const override { return 1024; }
  // (v - min) / (max - min) in exact 128-bit differences, clamped to [0, 1]; 0.5 when min = max.
  static double position(std::int64_t v, std::int64_t min, std::int64_t max);

 private:
  std::int64_t min_, max_;
};

class F64Converter final : public ScalarConverter {
 public:
  F64Converter(double min, double max) : min_(min), max_(max) {}
  double to_scalar(ByteView value) const override;
  bool is_order_preserving() const override { return true; }
  std::string name() const override { return "f64"; }
  Bytes serialize() const override;
  std::uint8_t type_tag() const override { return 7; }
  std::string index_type_name() const override { return "f64"; }
  std::uint64_t bucket_count() const override { return 1024; }

 private:
  double min_, max_;
};

class StringConverter final : public ScalarConverter {
 public:
  explicit StringConverter(std::uint64_t max_length) : max_length_(max_length) {}
  double to_scalar(ByteView value) const override;
  bool is_order_preserving() const override { return false; }
  std::string name() const override { return "string"; }
  Bytes serialize() const override;
  std::uint8_t type_tag() const override { return 8; }
  std::string index_type_name() const override { return "string"; }
  std::uint64_t bucket_count() const override { return 1024; }
  std::uint64_t max_length() const { return max_length_; }

 private:
  std::uint64_t max_length_;
};

class TimestampConverter final : public ScalarConverter {
 public:
  TimestampConverter(std::int64_t min, std::int64_t max) : min_(min), max_(max) {}
  double to_scalar(ByteView value) const override;
  bool is_order_preserving() const override { return true; }
  std::string name() const override { return "timestamp"; }
  Bytes serialize() const override;
  std::uint8_t type_tag() const override { return 9; }
  std::string index_type_name() const override { return "timestamp"; }
  std::uint64_t bucket_count() const override { return 1024; }
  // Milliseconds since the epoch: 8 bytes big-endian, an RFC 3339 or plain date-time, a date, or
  // a decimal integer; anything else 0.
  static std::int64_t parse_millis(ByteView value);

 private:
  std::int64_t min_, max_;
};

// Trigram and phonetic keys: the position is the first 8 bytes of BLAKE3, little-endian, × 2^-64.
double digest_position(ByteView key);

class TrigramConverter final : public ScalarConverter {
 public:
  double to_scalar(ByteView value) const override { return digest_position(value); }
  bool is_order_preserving() const override { return false; }
  std::string name() const override { return "trigram"; }
  Bytes serialize() const override { return {11}; }
  std::uint8_t type_tag() const override { return 11; }
  std::string index_type_name() const override { return "trigram"; }
  std::vector<Bytes> expand_keys(ByteView value) const override;
  std::uint64_t bucket_count() const override { return 4096; }
};

enum class PhoneticAlgorithm : std::uint8_t { Soundex = 0, DoubleMetaphone = 1, DoubleMetaphoneAlt = 2 };

class PhoneticConverter final : public ScalarConverter {
 public:
  explicit PhoneticConverter(PhoneticAlgorithm algorithm) : algorithm_(algorithm) {}
  double to_scalar(ByteView value) const override { return digest_position(value); }
  bool is_order_preserving() const override { return false; }
  std::string name() const override { return "phonetic"; }
  Bytes serialize() const override { return {12, static_cast<std::uint8_t>(algorithm_)}; }
  std::uint8_t type_tag() const override { return 12; }
  std::string index_type_name() const override;
  std::vector<Bytes> expand_keys(ByteView value) const override;
  std::uint64_t bucket_count() const override { return algorithm_ == PhoneticAlgorithm::Soundex ? 8192 : 16384; }
  PhoneticAlgorithm algorithm() const { return algorithm_; }
  // The code of one word under the algorithm (the alternate falls back to the primary).
  static std::string code(PhoneticAlgorithm algorithm, std::string_view word);

 private:
  PhoneticAlgorithm algorithm_;
};

}  // namespace ymradb::index
