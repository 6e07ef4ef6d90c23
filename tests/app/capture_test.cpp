/*
 * Checks that capture ids rise by one, and that an encoded PNG is stored in the latest-capture
 * slot only while the slot still holds the capture with that id.
 */
#include "src/app/capture.h"

#include <gtest/gtest.h>

namespace tessivar::app {
namespace {

TEST(LatestCapture, IdsRiseAndThePngLandsOnlyOnItsOwnCapture) {
  const auto first = next_capture_id();
  const auto second = next_capture_id();
  EXPECT_EQ(second, first + 1);

  LatestCaptureSlot slot;
  EXPECT_FALSE(store_capture_png(slot, first, {1}));  // empty slot
  // One RGBA pixel, so four bytes for 1 by 1, filed under the second id.
  slot.value = LatestCapture{std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 255}),
                             second, 1, 1, std::nullopt};
  EXPECT_FALSE(store_capture_png(slot, first, {1}));  // replaced by a newer capture: dropped
  EXPECT_FALSE(slot.value->png);
  auto png = encode_png(*slot.value->rgba, 1, 1);
  ASSERT_TRUE(png);
  EXPECT_TRUE(store_capture_png(slot, second, *png));
  EXPECT_EQ(slot.value->png, *png);
}

}  // namespace
}  // namespace tessivar::app
