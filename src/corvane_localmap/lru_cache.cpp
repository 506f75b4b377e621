#include "corvane_localmap/lru_cache.h"

#include <algorithm>

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "corvane_core/log.h"
#include "corvane_localmap/count_per_age.h"

namespace corvane::localmap {

bool evicted_before(const EvictionScore& a, const EvictionScore& b) {
  if (a.count == 0 || b.count == 0) {
    if ((a.count == 0) != (b.count == 0)) return a.count == 0;
    return a.slot < b.slot;
  }
  const auto order = compare_count_per_age(a.age, a.count, b.age, b.count);
  if (order != 0) return order < 0;
  return a.slot < b.slot;
}

LruCache lru_new(std::uint64_t capacity, float sensitivity) {
  LruCache cache;
  cache.capacity = capacity;
  cache.sensitivity = sensitivity;
  cache.slots.resize(capacity);
  cache.eviction_order.assign(capacity, 0);
  cache.scores.resize(capacity);
  cache.lookup.reserve(capacity);
  return cache;
}

void lru_insert(LruCache& cache, const VoxelDistribution& distribution, std::int32_t key, std::uint64_t scan) {
  if (const auto it = cache.lookup.find(key); it != cache.lookup.end()) {
    distribution_update(cache.slots[it->second].distribution, distribution, scan, cache.sensitivity);
    return;
  }
  if (cache.insert_cursor < cache.capacity) {
    const std::uint64_t slot = cache.insert_cursor++;
    cache.slots[slot] = LruSlot{key, distribution};
    cache.eviction_order[slot] = slot;
    cache.lookup.emplace(key, slot);
    return;
  }
  if (cache.eviction_cursor < cache.capacity) {
    const std::uint64_t slot = cache.eviction_order[cache.eviction_cursor++];
    cache.lookup.erase(cache.slots[slot].key);
    cache.slots[slot] = LruSlot{key, distribution};
    cache.lookup.emplace(key, slot);
    return;
  }
  CORVANE_LOG_WARN("corvane_localmap::localmap",
                   "Replacing too many points inside LRU Cache. Increase the map capacity!");
}

void lru_rebuild_order(LruCache& cache, std::uint64_t scan, bool parallel) {
  if (cache.insert_cursor < cache.capacity) return;
  cache.eviction_cursor = 0;
  const auto score = [&](std::size_t i) {
    const std::uint64_t slot = cache.eviction_order[i];
    const VoxelDistribution& d = cache.slots[slot].distribution;
    cache.scores[i] = EvictionScore{slot, scan > d.last_scan ? scan - d.last_scan : 0, d.count};
  };
  const std::size_t n = cache.scores.size();
  if (parallel) {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) score(i);
      });
      tbb::parallel_sort(cache.scores.begin(), cache.scores.end(), evicted_before);
    });
  } else {
    for (std::size_t i = 0; i < n; ++i) score(i);
    std::sort(cache.scores.begin(), cache.scores.end(), evicted_before);
  }
  for (std::size_t i = 0; i < n; ++i) cache.eviction_order[i] = cache.scores[i].slot;
}

}  // namespace corvane::localmap
