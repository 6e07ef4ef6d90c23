#pragma once
// The process's metrics registry: named histograms of durations in seconds, without labels.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ymradb::metrics {

// Records one observation in the histogram `name` (created on first use).
void observe(std::string_view name, double value);

struct HistogramSnapshot {
  std::uint64_t count = 0;
  double sum = 0;
  // Cumulative counts per upper bound of kBuckets, then +Inf.
  std::vector<std::uint64_t> buckets;
};
inline constexpr double kBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

HistogramSnapshot histogram(std::string_view name);

}  // namespace ymradb::metrics
