#include "ymradb/index/scalar_converter.h"

#include <cmath>

#include <fmt/format.h>

namespace ymradb::index {

double HashConverter::scalar_of(ByteView value) {
  if (value.size() < 8) return 0.0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | value[i];
  return static_cast<double>(v) * 0x1p-64;
}

double HashConverter::to_scalar(ByteView value) const { return scalar_of(value); }

engine::Result<std::unique_ptr<ScalarConverter>> ScalarConverter::deserialize(ByteView bytes) {
  if (bytes.empty()) return engine::fail(engine::EngineError::corrupt_entry(0, "Converter data is empty"));
  switch (bytes[0]) {
    case HashConverter::kTag: return std::make_unique<HashConverter>();
    default:
      // The field-index converters (tags 2..12) join here with the indexing code.
      return engine::fail(
          engine::EngineError::corrupt_entry(0, fmt::format("Unknown converter type tag: 0x{:02x}", bytes[0])));
  }
}

}  // namespace ymradb::index
