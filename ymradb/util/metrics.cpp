/*
 * Holds histograms and counters in two maps behind one mutex. Writers create missing entries,
 * while readers return copies or zero values and create nothing.
 */
#include "ymradb/util/metrics.h"

#include <map>
#include <mutex>

namespace ymradb::metrics {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, HistogramSnapshot, std::less<>> histograms;
  // Labels are compared as an ordered list, so the same pairs in another order name a different
  // counter.
  std::map<std::pair<std::string, Labels>, std::uint64_t> counters;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void observe(std::string_view name, double value) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.histograms.find(name);
  if (it == r.histograms.end()) {
    HistogramSnapshot h;
    // The extra slot is the +Inf bucket.
    h.buckets.assign(std::size(kBuckets) + 1, 0);
    it = r.histograms.emplace(std::string(name), std::move(h)).first;
  }
  auto& h = it->second;
  ++h.count;
  h.sum += value;
  // Buckets are cumulative: 0.03 raises those for 0.05 and above, and a value equal to a bound
  // counts within it.
  for (std::size_t i = 0; i < std::size(kBuckets); ++i)
    if (value <= kBuckets[i]) ++h.buckets[i];
  ++h.buckets.back();
}

HistogramSnapshot histogram(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.histograms.find(name);
  // An unknown name gives an empty bucket list, not a list of zeros.
  return it == r.histograms.end() ? HistogramSnapshot{} : it->second;
}

void increment(std::string_view name, const Labels& labels, std::uint64_t by) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.counters[{std::string(name), labels}] += by;
}

std::uint64_t counter(std::string_view name, const Labels& labels) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.counters.find({std::string(name), labels});
  return it == r.counters.end() ? 0 : it->second;
}

}  // namespace ymradb::metrics
