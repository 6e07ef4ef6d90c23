/*
 * Checks that the cache stays within its byte budget by evicting the entry unused for longest,
 * that a get renews an entry, and that an oversized value is refused.
 */
#include <gtest/gtest.h>

#include "ymradb/storage/content_cache.h"

namespace ymradb::engine {
namespace {

Bytes k(char c) { return Bytes(32, static_cast<std::uint8_t>(c)); }

TEST(ContentCache, KeepsTheRecentlyUsedWithinItsBudget) {
  // Each entry costs 32 + 100 + 64 bytes: room for three.
  ContentCache cache(3 * (32 + 100 + 64));
  for (char c : {'a', 'b', 'c'}) cache.insert(k(c), Bytes(100, static_cast<std::uint8_t>(c)));
  ASSERT_TRUE(cache.get(k('a')));  // 'a' is now the most recent
  // A fourth entry would bring the total to 784 bytes against a budget of 588, so one must go.
  cache.insert(k('d'), Bytes(100, 'd'));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.get(k('b')));  // the least recent went
  EXPECT_EQ(*cache.get(k('a')), Bytes(100, 'a'));
  EXPECT_TRUE(cache.get(k('c')));
  EXPECT_TRUE(cache.get(k('d')));
  EXPECT_LE(cache.bytes(), 3u * (32 + 100 + 64));
}

TEST(ContentCache, ReplacesAndRefusesOversizedValues) {
  ContentCache cache(1000);
  EXPECT_FALSE(cache.get(k('x')));
  cache.insert(k('x'), Bytes{1});
  cache.insert(k('x'), Bytes{2});
  EXPECT_EQ(*cache.get(k('x')), Bytes{2});
  EXPECT_EQ(cache.size(), 1u);
  // Refusing this value must not evict 'x' to make room.
  cache.insert(k('y'), Bytes(5000, 1));
  EXPECT_FALSE(cache.get(k('y')));
  EXPECT_TRUE(cache.get(k('x')));
}

}  // namespace
}  // namespace ymradb::engine
