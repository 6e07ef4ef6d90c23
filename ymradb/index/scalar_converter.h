#pragma once
// Value converters: turn the bytes of a value into a position on [0, 1]. The key-value store uses
// the hash converter to choose a key's bucket page; the field indexes use the whole family.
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

  // The same position without a virtual call (the KV store's hot path).
  static double scalar_of(ByteView value);
};

}  // namespace ymradb::index
