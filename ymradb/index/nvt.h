#pragma once
// NVT: a bucket table that cuts a converter's position line into equal buckets.
#include <cstdint>
#include <memory>
#include <vector>

#include "ymradb/index/scalar_converter.h"

namespace ymradb::index {

struct NvtBucket {
  std::uint64_t first = 0;
  std::uint32_t count = 0;
};

class NVT {
 public:
  // n empty buckets owning the converter.
  NVT(std::unique_ptr<ScalarConverter> converter, std::uint64_t n);

  const ScalarConverter& converter() const { return *converter_; }
  std::uint64_t bucket_count() const { return buckets_.size(); }
  const std::vector<NvtBucket>& buckets() const { return buckets_; }
  std::uint8_t version() const { return 1; }

  // floor(x * n) with saturation, limited to n - 1 (0 when n is 0).
  static std::uint64_t bucket_of_position(double x, std::uint64_t n);
  std::uint64_t bucket_of(ByteView value) const {
    return bucket_of_position(converter_->to_scalar(value), bucket_count());
  }

 private:
  std::unique_ptr<ScalarConverter> converter_;
  std::vector<NvtBucket> buckets_;
};

namespace nvt {
// A copy made by serialising and reading back; a failed round trip cannot happen for this family
// and ends the process.
std::unique_ptr<ScalarConverter> clone_converter(const ScalarConverter& converter);
}  // namespace nvt

}  // namespace ymradb::index
