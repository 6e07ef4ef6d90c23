#pragma once
// NVT: a bucket table that cuts a converter's position line into equal buckets, as a directory of
// (first entry, entry count) pairs over its owner's sorted entry list.
#include <cstdint>
#include <memory>
#include <vector>

#include "ymradb/index/scalar_converter.h"

namespace ymradb::index {

struct NvtBucket {
  std::uint64_t first = 0;
  std::uint32_t count = 0;
  friend bool operator==(const NvtBucket&, const NvtBucket&) = default;
};

class NVT {
 public:
  // n empty buckets owning the converter.
  NVT(std::unique_ptr<ScalarConverter> converter, std::uint64_t n);
  NVT(const NVT& other);
  NVT& operator=(const NVT& other);
  NVT(NVT&&) noexcept = default;
  NVT& operator=(NVT&&) noexcept = default;

  const ScalarConverter& converter() const { return *converter_; }
  std::uint64_t bucket_count() const { return buckets_.size(); }
  const std::vector<NvtBucket>& buckets() const { return buckets_; }
  std::uint8_t version() const { return 1; }

  // floor(x * n) with saturation, limited to n - 1 (0 when n is 0).
  static std::uint64_t bucket_of_position(double x, std::uint64_t n);
  std::uint64_t bucket_of(ByteView value) const {
    return bucket_of_position(converter_->to_scalar(value), bucket_count());
  }

  // Refills the buckets from positions sorted ascending (the bucket count is kept).
  template <class Positions>
  void rebuild(const Positions& sorted_positions) {
    for (auto& b : buckets_) b = {};
    const std::uint64_t n = bucket_count();
    if (n == 0) return;
    std::uint64_t j = 0;
    std::uint64_t last = UINT64_MAX;
    for (double x : sorted_positions) {
      const std::uint64_t b = bucket_of_position(x, n);
      if (b != last) {
        buckets_[b].first = j;
        last = b;
      }
      ++buckets_[b].count;
      ++j;
    }
  }

  // Sets the (first, count) pairs directly; the bucket count becomes the list's length.
  void set_buckets(std::vector<NvtBucket> buckets) { buckets_ = std::move(buckets); }

  Bytes serialize() const;
  static engine::Result<NVT> deserialize(ByteView bytes);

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
