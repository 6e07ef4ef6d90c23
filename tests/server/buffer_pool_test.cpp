// The pool of large buffers kept between requests: what it keeps, its bounds, and its letting go
// when idle.
#include <gtest/gtest.h>

#include "src/server/buffer_pool.h"

namespace {

using tessivar::server::BufferPool;

std::string buffer_of(std::size_t capacity) {
  std::string s;
  s.reserve(capacity);
  s.assign(10, 'x');
  return s;
}

TEST(BufferPool, KeepsLargeBuffersWithinItsBoundsAndHandsOutTheSmallestThatFits) {
  auto pool = std::make_shared<BufferPool>(BufferPool::Limits{.min_size = 1000, .max_held = 10000, .max_buffers = 2});
  pool->give(buffer_of(500));  // small: the heap gives these cheaply
  EXPECT_EQ(pool->held_buffers(), 0u);
  pool->give(buffer_of(20000));  // beyond all that may be held
  EXPECT_EQ(pool->held_buffers(), 0u);

  auto big = buffer_of(6000), small = buffer_of(2000);
  const char* big_data = big.data();
  const char* small_data = small.data();
  pool->give(std::move(big));
  pool->give(std::move(small));
  EXPECT_EQ(pool->held_buffers(), 2u);
  EXPECT_GE(pool->held_bytes(), 8000u);

  auto taken = pool->take(1500);
  EXPECT_EQ(taken.data(), small_data);  // the smallest that holds 1500 bytes
  EXPECT_TRUE(taken.empty());           // nothing of its last use shows
  EXPECT_EQ(pool->take(5000).data(), big_data);
  EXPECT_EQ(pool->held_buffers(), 0u);
  auto fresh = pool->take(7000);  // nothing kept: a new one
  EXPECT_GE(fresh.capacity(), 7000u);

  // Full: a larger buffer takes the place of the smallest; a smaller one is not kept.
  pool->give(buffer_of(3000));
  pool->give(buffer_of(4000));
  pool->give(buffer_of(5000));
  EXPECT_EQ(pool->held_buffers(), 2u);
  EXPECT_LE(pool->held_bytes(), 10000u);
  EXPECT_GE(pool->take(4500).capacity(), 5000u);
  pool->give(buffer_of(1500));
  pool->give(buffer_of(1200));
  EXPECT_EQ(pool->held_buffers(), 2u);
  EXPECT_LE(pool->held_bytes(), 10000u);
}

TEST(BufferPool, LetsAllGoOnceIdle) {
  std::vector<std::function<void()>> timers;
  auto timer = [&](std::chrono::milliseconds, std::function<void()> fn) { timers.push_back(std::move(fn)); };

  // Used again before the idle time is up: kept, and looked at again later.
  auto busy = std::make_shared<BufferPool>(BufferPool::Limits{.min_size = 1000, .idle = std::chrono::hours(1)});
  busy->set_timer(timer);
  busy->give(buffer_of(4000));
  busy->give(buffer_of(5000));
  ASSERT_EQ(timers.size(), 1u);  // one timer for all that is held
  auto fire = std::move(timers.back());
  timers.clear();
  fire();
  EXPECT_EQ(busy->held_buffers(), 2u);
  EXPECT_EQ(timers.size(), 1u);

  // Idle: everything goes, and no timer is left waiting.
  timers.clear();
  auto idle = std::make_shared<BufferPool>(BufferPool::Limits{.min_size = 1000, .idle = std::chrono::milliseconds(0)});
  idle->set_timer(timer);
  idle->give(buffer_of(4000));
  ASSERT_EQ(timers.size(), 1u);
  fire = std::move(timers.back());
  timers.clear();
  fire();
  EXPECT_EQ(idle->held_buffers(), 0u);
  EXPECT_EQ(idle->held_bytes(), 0u);
  EXPECT_TRUE(timers.empty());
  idle->give(buffer_of(4000));  // held again: the timer is armed again
  EXPECT_EQ(timers.size(), 1u);
}

}  // namespace
