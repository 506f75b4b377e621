#include "corvane_localmap/lru_cache.h"

#include <algorithm>

#include "corvane_core/log.h"
#include "corvane_core/parallel.h"

namespace corvane::localmap {

bool evicted_before(const EvictionScore& a, const EvictionScore& b) {
  const auto order = a.rank <=> b.rank;
  if (order != 0) return order < 0;
  return a.slot < b.slot;
}

LruCache::LruCache(std::uint64_t capacity, float sensitivity)
    : slots_(capacity),
      eviction_order_(capacity, 0),
      scores_(capacity),
      capacity_(capacity),
      sensitivity_(sensitivity) {
  lookup_.reserve(capacity);
}

std::optional<std::uint64_t> LruCache::slot_of(std::int32_t key) const {
  const auto it = lookup_.find(key);
  if (it == lookup_.end()) return std::nullopt;
  return it->second;
}

void LruCache::insert(const VoxelDistribution& distribution, std::int32_t key, std::uint64_t scan) {
  if (const auto it = lookup_.find(key); it != lookup_.end()) {
    distribution_update(slots_[it->second].distribution, distribution, scan, sensitivity_);
    return;
  }
  if (insert_cursor_ < capacity_) {
    const std::uint64_t slot = insert_cursor_++;
    slots_[slot] = LruSlot{key, distribution};
    eviction_order_[slot] = slot;
    lookup_.emplace(key, slot);
    return;
  }
  if (eviction_cursor_ < capacity_) {
    const std::uint64_t slot = eviction_order_[eviction_cursor_++];
    lookup_.erase(slots_[slot].key);
    slots_[slot] = LruSlot{key, distribution};
    lookup_.emplace(key, slot);
    return;
  }
  CORVANE_LOG_WARN("corvane_localmap::localmap",
                   "Replacing too many points inside LRU Cache. Increase the map capacity!");
}

void LruCache::rebuild_order(std::uint64_t scan, bool parallel) {
  if (insert_cursor_ < capacity_) return;
  eviction_cursor_ = 0;
  const auto score = [&](std::size_t i) {
    const std::uint64_t slot = eviction_order_[i];
    const VoxelDistribution& d = slots_[slot].distribution;
    scores_[i] = EvictionScore{slot, CountPerAge::at(scan, d.last_scan, d.count)};
  };
  const std::size_t n = scores_.size();
  core::parallel_for(n, parallel, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) score(i);
  });
  core::parallel_sort(scores_.begin(), scores_.end(), evicted_before, parallel);
  for (std::size_t i = 0; i < n; ++i) eviction_order_[i] = scores_[i].slot;
}

}  // namespace corvane::localmap
