// The registry of free log regions: replacing the whole list at once.
#include <gtest/gtest.h>

#include "ymradb/storage/append_writer.h"

namespace ymradb::engine {
namespace {

// Every void handed out by best fit, smallest first, until none is left.
std::vector<Void> drain(VoidRegistry& r) {
  std::vector<Void> out;
  while (auto v = r.take_best_fit(60)) out.push_back(*v);
  return out;
}

TEST(VoidRegistry, ReplaceHoldsWhatInsertingOneByOneHolds) {
  const std::vector<std::vector<Void>> lists = {
      {{100, 80}, {300, 80}, {500, 120}, {900, 80}},           // ascending, as a gap scan gives them
      {{900, 80}, {100, 200}, {500, 80}, {300, 70}},           // any order
      {{100, 80}, {100, 90}, {200, 0}, {150, 10}, {400, 10}},  // a repeated offset, a zero size, a step back
  };
  for (const auto& list : lists) {
    VoidRegistry replaced(63), inserted(63);
    replaced.insert(5000, 500);  // dropped by the replace
    replaced.replace(list);
    for (const auto& v : list) inserted.insert(v.offset, v.size);
    EXPECT_EQ(replaced.list(), inserted.list());
    EXPECT_EQ(replaced.total_size(), inserted.total_size());
    EXPECT_EQ(drain(replaced), drain(inserted));
  }
}

}  // namespace
}  // namespace ymradb::engine
