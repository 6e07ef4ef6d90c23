#pragma once
// The process's metrics registry: named histograms of durations in seconds, and named counters
// with optional key/value labels.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

using Labels = std::vector<std::pair<std::string, std::string>>;
// Adds `by` to the counter `name` with these labels (created on first use).
void increment(std::string_view name, const Labels& labels = {}, std::uint64_t by = 1);
std::uint64_t counter(std::string_view name, const Labels& labels = {});

}  // namespace ymradb::metrics
