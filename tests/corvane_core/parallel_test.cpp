#include "corvane_core/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

// Sizes around the part boundaries of the pool paths.
constexpr std::size_t kSizes[] = {
    0, 1, kParallelGrain - 1, kParallelGrain, kParallelGrain + 1, 7 * kParallelGrain + 13};

TEST(Parallel, LoopCoversEveryIndexOnceInBothModes) {
  for (const std::size_t n : kSizes) {
    for (const bool multi_core : {false, true}) {
      std::vector<std::atomic<int>> seen(n);
      parallel_for(n, multi_core, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i != end; ++i) seen[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << n << " " << i << " " << multi_core;
    }
  }
}

TEST(Parallel, GatherKeepsIndexOrderAfterWhatTheListHeld) {
  for (const std::size_t n : kSizes) {
    std::vector<std::vector<std::size_t>> results;
    for (const bool multi_core : {false, true}) {
      std::vector<std::size_t> out{999};
      // Every third index yields nothing, so parts differ in length.
      parallel_gather(n, multi_core, out, [](std::size_t begin, std::size_t end, std::vector<std::size_t>& part) {
        for (std::size_t i = begin; i != end; ++i) {
          if (i % 3 != 0) part.push_back(i);
        }
      });
      results.push_back(out);
    }
    ASSERT_EQ(results[0], results[1]) << n;
    ASSERT_FALSE(results[0].empty());
    EXPECT_EQ(results[0].front(), 999u);
    EXPECT_EQ(results[0].size(), 1 + n - (n + 2) / 3);
  }
}

TEST(Parallel, ForkJoinRunsBothSidesAndSortMatchesOneCore) {
  for (const bool multi_core : {false, true}) {
    int a = 0, b = 0;
    fork_join(
        multi_core, [&] { a = 1; }, [&] { b = 2; });
    EXPECT_EQ(a + b, 3) << multi_core;
  }
  std::vector<int> single(5000), pooled;
  for (std::size_t i = 0; i < single.size(); ++i) single[i] = static_cast<int>((i * 7919) % 4999);
  pooled = single;
  parallel_sort(single.begin(), single.end(), std::less<>(), false);
  parallel_sort(pooled.begin(), pooled.end(), std::less<>(), true);
  EXPECT_EQ(single, pooled);
  EXPECT_TRUE(std::is_sorted(single.begin(), single.end()));
}

// While a task holds a lock and waits for its own inner loop, its thread takes no other outer task
// (which would wait for the same lock on the thread that holds it). The lock is never waited for
// by its holder, so no wait here can block for good. Not a Concurrency suite: ThreadSanitizer
// flags the pool's own uninstrumented work stealing.
TEST(Parallel, LoopUnderALockTakesNoOuterTask) {
  static thread_local bool holding = false;
  std::mutex mutex;
  std::atomic<int> nested{0}, done{0};
  // Without the isolation an outer task lands on a lock holder in about every other round.
  for (int round = 0; round < 20; ++round) {
    parallel_for(64 * kParallelGrain, true, [&](std::size_t, std::size_t) {
      if (holding) {
        nested.fetch_add(1);
        return;
      }
      const std::lock_guard lock(mutex);
      holding = true;
      parallel_for(16 * kParallelGrain, true, [](std::size_t begin, std::size_t end) {
        volatile std::size_t sink = 0;
        for (std::size_t i = begin; i != end; ++i) sink = sink + i;
      });
      holding = false;
      done.fetch_add(1);
    });
  }
  EXPECT_EQ(nested.load(), 0);
  EXPECT_GT(done.load(), 0);
}

}  // namespace
}  // namespace corvane::core
