// Plane queries from many threads at once give the answers of a single thread, whichever
// thread fills a fit cache first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_localmap/local_map.h"

#include "map_fixtures.h"

namespace corvane::localmap {
namespace {

// Compares the raw bytes, which is stricter than ==: 0.0 and -0.0 count as different, and a NaN
// matches another NaN with the same bits.
bool same_bits(const Eigen::Vector3f& a, const Eigen::Vector3f& b) {
  return std::memcmp(a.data(), b.data(), sizeof(float) * 3) == 0;
}

bool same_plane(const std::optional<Plane>& a, const std::optional<Plane>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (same_bits(a->normal, b->normal) && std::memcmp(&a->d, &b->d, sizeof(float)) == 0);
}

bool same_fit(const std::optional<PlaneFit>& a, const std::optional<PlaneFit>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->level == b->level && same_bits(a->normal, b->normal) && same_bits(a->tangent1, b->tangent1) &&
         same_bits(a->tangent2, b->tangent2) && same_bits(a->mean, b->mean) &&
         std::memcmp(&a->d, &b->d, sizeof(float)) == 0 && std::memcmp(&a->quality, &b->quality, sizeof(float)) == 0;
}

struct World {
  LocalMap map;
  std::vector<Eigen::Vector3f> queries;
};

// The generator has a fixed seed, so calls with the same flag build the same world: six scans
// shifted by 0.1 to 0.6 along x. The queries come from a further scan moved by 0.3, so they are
// not simply the inserted points.
World build(bool multi) {
  MapSettings settings;
  settings.capacity = 16384;
  settings.multi_resolution = multi;
  World w{make_local_map(settings).value(), {}};
  std::mt19937 rng(21);
  for (std::uint64_t s = 1; s <= 6; ++s) {
    w.map.add(fixtures::room_scan(rng, 4000, 6.0f), fixtures::translation(0.1 * s, 0, 0), s, false);
  }
  for (const auto& p : fixtures::room_scan(rng, 1500, 6.0f)) w.queries.emplace_back(p.x + 0.3f, p.y, p.z);
  return w;
}

// Queries every point from `threads` threads, each in its own order.
std::vector<std::vector<std::optional<Plane>>> query_from_threads(const World& w, int threads) {
  // Sized before any thread starts, so no vector grows while threads hold references into it. Each
  // thread writes only answers[t], which makes a lock unnecessary.
  std::vector<std::vector<std::optional<Plane>>> answers(threads, std::vector<std::optional<Plane>>(w.queries.size()));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while threads run. The rest is captured by reference
    // and outlives them, as the join comes before the return.
    pool.emplace_back([&, t] {
      std::vector<std::size_t> order(w.queries.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(100 + t));
      for (std::size_t i : order) answers[t][i] = w.map.find_plane(w.queries[i]);
    });
  }
  for (auto& th : pool) th.join();
  return answers;
}

TEST(MapQueryConcurrency, MemoKeepsOneValuePerKeyBeyondItsTableAndAcrossClears) {
  // 3000 keys overflow the memo's first table; after a clear it holds them in a larger one.
  // Keys 0, 2, 4, ... are stored; odd keys must stay absent.
  ConcurrentMemo<CellKey, std::int64_t, CellKeyHash> memo;
  const auto value = [](std::int32_t k) { return std::int64_t{k} * 7 + 1; };
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::int32_t> keys(3000);
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::int32_t>(2 * i);
        std::shuffle(keys.begin(), keys.end(), std::mt19937(7 * round + t));
        for (const std::int32_t k : keys) {
          const CellKey key{k, -k, k / 3};
          const std::int64_t* known = memo.find(key);
          // Another thread may store the key between the find and this emplace. Every thread
          // offers the same value for a key, so the returned reference must equal value(k) whoever
          // stored it; for k = 4 that is 29.
          const std::int64_t& stored = known ? *known : memo.emplace(key, value(k));
          // k is even, so k + 1 is odd and its key is not stored by any thread. A hit here would
          // mean that a lookup matched the wrong key.
          if (stored != value(k) || memo.find(CellKey{k + 1, -k - 1, (k + 1) / 3}) != nullptr) ++wrong;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    EXPECT_FALSE(memo.empty());
    for (std::int32_t k = 0; k < 6000; ++k) {
      const std::int64_t* found = memo.find(CellKey{k, -k, k / 3});
      ASSERT_EQ(found != nullptr, k % 2 == 0) << "round " << round << " key " << k;
      if (found) {
        EXPECT_EQ(*found, value(k));
      }
    }
    // Key 0 already holds value(0) = 1, so the -5 is dropped and the stored 1 comes back.
    EXPECT_EQ(memo.emplace(CellKey{0, 0, 0}, -5), value(0)) << "the first value stays";
    // Clearing waits until the threads are joined and no longer hold pointers from find. The next
    // round then refills the cleared memo.
    memo.clear();
    EXPECT_TRUE(memo.empty());
    EXPECT_EQ(memo.find(CellKey{2, -2, 0}), nullptr) << "round " << round;
  }
}

TEST(MapQueryConcurrency, FitCacheComputesOncePerGeneration) {
  FitCache cache;
  std::atomic<int> computed{0};
  for (std::uint64_t generation = 1; generation <= 3; ++generation) {
    // The threads spin on this flag until all twelve exist, so that their calls to get overlap
    // rather than run one after another.
    std::atomic<bool> go{false};
    std::vector<float> seen(12, 0.0f);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        const PlaneFit& fit = cache.get(generation, [&]() noexcept {
          // The counter runs on across generations. With one computation each, generation 2 gets n
          // = 2 and every thread must read quality 2; a second computation would push the count to
          // 3.
          const int n = ++computed;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the others arrive and wait
          PlaneFit f;
          f.status = FitStatus::Usable;
          f.quality = static_cast<float>(n);
          return f;
        });
        seen[t] = fit.quality;
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(computed.load(), static_cast<int>(generation));
    for (float q : seen) EXPECT_EQ(q, static_cast<float>(generation));
    EXPECT_TRUE(cache.filled(generation));
    EXPECT_FALSE(cache.filled(generation + 1));
  }
}

TEST(MapQueryConcurrency, ThreadsAgreeWithASingleThread) {
  for (const bool multi : {false, true}) {
    World w = build(multi);
    std::vector<std::optional<Plane>> reference;
    for (const auto& q : w.queries) reference.push_back(w.map.find_plane(q));
    // More than 100 real planes are required, since agreement between absent answers alone would
    // prove little.
    ASSERT_GT(std::count_if(reference.begin(), reference.end(), [](const auto& p) { return p.has_value(); }), 100);
    for (int round = 0; round < 3; ++round) {
      // An empty scan empties every fit cache, so the threads race to fill them again.
      w.map.add(std::vector<core::Point>{}, core::Pose{}, 7 + round, false);
      const auto answers = query_from_threads(w, 6);
      for (const auto& per_thread : answers) {
        for (std::size_t i = 0; i < reference.size(); ++i) {
          ASSERT_TRUE(same_plane(per_thread[i], reference[i])) << "multi " << multi << " query " << i;
        }
      }
    }
  }
}

TEST(MapQueryConcurrency, InterleavedQueriesFillEachCacheWithTheSameFit) {
  World w = build(true);
  const MultiresLevels& levels = w.map.multi_resolution()->levels();
  std::vector<std::optional<PlaneFit>> reference;
  // This single-threaded pass fills the caches, so the empty scan below has to empty them;
  // otherwise the threads would only read finished fits.
  for (const auto& q : w.queries) reference.push_back(multires_find_plane(levels, q));
  w.map.add(std::vector<core::Point>{}, core::Pose{}, 7, false);
  // Every query twice, strided across the threads so neighbouring queries race for one cell.
  // (Plain threads: the worker pool's own synchronisation is invisible to the race detector.)
  std::vector<std::optional<PlaneFit>> answers(2 * w.queries.size());
  constexpr std::size_t kThreads = 8;
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      // There are 1500 queries and 3000 answers. Query 4 is asked at i = 4 by thread 4 and at i =
      // 1504 by thread 0: 1500 leaves remainder 4 when divided by 8, so the two askings of a query
      // fall to different threads.
      for (std::size_t i = t; i < answers.size(); i += kThreads) {
        answers[i] = multires_find_plane(levels, w.queries[i % w.queries.size()]);
      }
    });
  }
  for (auto& th : pool) th.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(same_fit(answers[i], reference[i % reference.size()])) << "query " << i;
  }
  // Each query cell stored at level 0 now holds its fit.
  for (const auto& q : w.queries) {
    const auto& level = levels.levels[0];
    // A query cell that is not stored has no cache in the level, so the lookup gives null and the
    // cell is skipped.
    if (const FitCache* cached = level.fit(cell_of(q, level.edge))) {
      EXPECT_TRUE(cached->filled(levels.generation));
    }
  }
}

}  // namespace
}  // namespace corvane::localmap
