#include "ymradb/index/nvt.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ymradb::index {

NVT::NVT(std::unique_ptr<ScalarConverter> converter, std::uint64_t n)
    : converter_(std::move(converter)), buckets_(n) {}

std::uint64_t NVT::bucket_of_position(double x, std::uint64_t n) {
  if (n == 0) return 0;
  const double p = std::floor(x * static_cast<double>(n));
  std::uint64_t b;
  if (!(p > 0.0)) {
    b = 0;  // negative, zero or NaN
  } else if (p >= 0x1p64) {
    b = UINT64_MAX;
  } else {
    b = static_cast<std::uint64_t>(p);
  }
  return b < n - 1 ? b : n - 1;
}

namespace nvt {
std::unique_ptr<ScalarConverter> clone_converter(const ScalarConverter& converter) {
  auto r = ScalarConverter::deserialize(converter.serialize());
  if (!r) {
    std::fputs("converter roundtrip clone should never fail\n", stderr);
    std::abort();
  }
  return std::move(*r);
}
}  // namespace nvt

}  // namespace ymradb::index
