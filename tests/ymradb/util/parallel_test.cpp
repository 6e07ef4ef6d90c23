// Work shared out over a few threads.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "ymradb/util/parallel.h"

namespace ymradb::util {
namespace {

TEST(ParallelFor, EveryItemRunsOnceAndAWorkersItemsNeverOverlap) {
  for (const unsigned threads : {0u, 1u, 3u, 8u}) {
    constexpr std::size_t kItems = 5000;
    std::vector<std::atomic<int>> runs(kItems);
    // With 0 threads there is still one slot, so the work must then run as worker 0.
    std::vector<std::atomic<int>> busy(std::max(1u, threads));
    std::atomic<bool> overlap{false}, out_of_range{false};
    parallel_for(kItems, threads, [&](std::size_t i, unsigned worker) {
      // Checked first, since a worker number past the end would index outside busy.
      if (worker >= busy.size()) {
        out_of_range = true;
        return;
      }
      // fetch_add returns the old value: anything but 0 means another item is running under the
      // same worker number.
      if (busy[worker].fetch_add(1) != 0) overlap = true;
      ++runs[i];
      busy[worker].fetch_sub(1);
    });
    for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i << ", " << threads << " threads";
    EXPECT_FALSE(overlap) << threads << " threads";
    EXPECT_FALSE(out_of_range) << threads << " threads";
  }
  int calls = 0;
  // The callback may also take the index alone, without the worker number.
  parallel_for(0, 4, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, AnExceptionReachesTheCaller) {
  // An exception that escapes a std::thread ends the process, so with 4 threads it has to be
  // carried back to the calling thread.
  for (const unsigned threads : {1u, 4u}) {
    EXPECT_THROW(parallel_for(10000, threads,
                              [&](std::size_t i) {
                                if (i == 10) throw std::runtime_error("item 10");
                              }),
                 std::runtime_error)
        << threads << " threads";
  }
}

}  // namespace
}  // namespace ymradb::util
