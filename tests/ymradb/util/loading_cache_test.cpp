/*
 * Exercises a cache that runs a loader on a miss and keeps what it returns. Each test puts its own
 * behaviour in src.fn; get_or_load hands that Source to the loader set in make_cache, which counts
 * the call and runs fn. The load count, the returned value and contains then tell a fresh load
 * from a stored one. Latches, promises and futures fix the order in which threads meet around a
 * load.
 */
#include "ymradb/util/loading_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Source {
  // Atomic because loads can run on several caller threads at once.
  std::atomic<int> loads{0};
  std::function<std::expected<std::optional<std::string>, std::string>(const std::string&)> fn;
};

using Cache = ymradb::util::LoadingCache<std::string, std::optional<std::string>, std::string, Source>;

Cache make_cache() {
  return Cache([](Source& s, const std::string& key) {
    // Counted before fn runs, so a load that fails is counted too.
    ++s.loads;
    return s.fn(key);
  });
}

TEST(LoadingCacheTest, ConcurrentMissesOfOneKeyRunTheLoaderOnce) {
  Source src;
  std::atomic<int> calling{0};
  constexpr int kThreads = 8;
  src.fn = [&](const std::string& key) -> std::expected<std::optional<std::string>, std::string> {
    // Hold the load until every thread has asked, so the others queue behind it.
    while (calling.load() < kThreads) std::this_thread::yield();
    // A thread raises calling just before it enters get_or_load, so a count of 8 does not prove
    // that all are waiting; the pause gives the last ones time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return "v:" + key;
  };
  Cache cache = make_cache();
  std::latch start(kThreads);
  std::vector<std::future<std::expected<std::optional<std::string>, std::string>>> results;
  for (int t = 0; t < kThreads; ++t)
    results.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      ++calling;
      return cache.get_or_load("k", src);
    }));
  for (auto& r : results) {
    auto v = r.get();
    ASSERT_TRUE(v);
    // The first * opens the expected, the second the optional inside it.
    EXPECT_EQ(**v, "v:k");
  }
  EXPECT_EQ(src.loads.load(), 1);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
}

TEST(LoadingCacheTest, FailedLoadsAreNotStoredAndAbsenceIs) {
  Source src;
  int attempt = 0;
  src.fn = [&](const std::string& key) -> std::expected<std::optional<std::string>, std::string> {
    if (key == "missing") return std::nullopt;
    if (++attempt == 1) return std::unexpected("disk on fire");
    return "ok";
  };
  Cache cache = make_cache();
  auto first = cache.get_or_load("k", src);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "disk on fire");
  EXPECT_FALSE(cache.contains("k"));
  EXPECT_EQ(cache.loads_in_flight(), 0u);
  EXPECT_EQ(**cache.get_or_load("k", src), "ok");
  // One failed load plus the retry that returned "ok".
  EXPECT_EQ(src.loads.load(), 2);

  // A single * reaches the optional, so false here means a stored "none" and not an error.
  EXPECT_FALSE(*cache.get_or_load("missing", src));
  EXPECT_FALSE(*cache.get_or_load("missing", src));
  EXPECT_EQ(src.loads.load(), 3);  // "none" is a value: loaded once
}

TEST(LoadingCacheTest, DifferentKeysLoadInParallel) {
  Source src;
  std::promise<void> b_started;
  auto b_seen = b_started.get_future().share();
  src.fn = [&](const std::string& key) -> std::expected<std::optional<std::string>, std::string> {
    if (key == "a") {
      // Finishes only once b's load has begun: a serialised cache would stall here.
      if (b_seen.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::unexpected("serialised");
    } else {
      // A promise can be set only once, so a second load of b would throw here.
      b_started.set_value();
    }
    return key;
  };
  Cache cache = make_cache();
  auto a = std::async(std::launch::async, [&] { return cache.get_or_load("a", src); });
  auto b = std::async(std::launch::async, [&] { return cache.get_or_load("b", src); });
  EXPECT_EQ(**a.get(), "a");
  EXPECT_EQ(**b.get(), "b");
}

TEST(LoadingCacheTest, InvalidationForgetsKeysAndDropsLoadsThatStartedBefore) {
  Source src;
  std::string stored = "old";
  src.fn = [&](const std::string&) -> std::expected<std::optional<std::string>, std::string> { return stored; };
  Cache cache = make_cache();
  EXPECT_EQ(**cache.get_or_load("k", src), "old");
  // fn reads stored by reference, so the next real load sees "new"; until the key is invalidated
  // the cache still answers "old".
  stored = "new";
  EXPECT_EQ(**cache.get_or_load("k", src), "old");
  cache.invalidate("k");
  EXPECT_EQ(**cache.get_or_load("k", src), "new");

  // A load racing with an invalidation answers its caller but is not kept.
  std::promise<void> loading, invalidated;
  auto invalidated_f = invalidated.get_future();
  src.fn = [&](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
    loading.set_value();
    invalidated_f.wait();
    return "stale";
  };
  auto racing = std::async(std::launch::async, [&] { return cache.get_or_load("x", src); });
  // Waiting here puts the invalidation inside the running load; the load is released only
  // afterwards, by invalidated.
  loading.get_future().wait();
  cache.invalidate_if([](const std::string& key) { return key == "x"; });
  invalidated.set_value();
  EXPECT_EQ(**racing.get(), "stale");
  EXPECT_FALSE(cache.contains("x"));
  // The predicate matched only "x", so the "new" value loaded earlier for "k" stays.
  EXPECT_TRUE(cache.contains("k"));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
