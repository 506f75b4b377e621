// Bounded voxel storage of the single-resolution map: fixed slots, a key lookup and an
// eviction order rebuilt once per scan (fewest points per scan since the last refresh first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tsl/robin_map.h>

#include "corvane_localmap/voxel_distribution.h"

namespace corvane::localmap {

// FxHash step of the 32-bit key, zero-extended, then rotated left by 26 bits.
struct VoxelKeyHash {
  std::size_t operator()(std::int32_t key) const {
    const std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) * 0xf1357aea2e62a9c5ull;
    return static_cast<std::size_t>((h << 26) | (h >> 38));
  }
};

struct LruSlot {
  std::int32_t key = 0;
  VoxelDistribution distribution;
};

struct EvictionScore {
  std::uint64_t slot = 0;
  std::uint64_t age = 0;  // scans since the last refresh
  std::uint64_t count = 0;
};

// Ascending count / age (age 0 counting as infinite, count 0 first), compared by exact
// 128-bit cross products, ties broken by slot so the order is total.
bool evicted_before(const EvictionScore& a, const EvictionScore& b);

struct LruCache {
  std::vector<LruSlot> slots;                 // [0, insert_cursor) occupied
  std::vector<std::uint64_t> eviction_order;  // [0, insert_cursor) valid
  tsl::robin_map<std::int32_t, std::uint64_t, VoxelKeyHash> lookup;
  std::vector<EvictionScore> scores;  // scratch of the rebuild
  std::uint64_t insert_cursor = 0;
  std::uint64_t eviction_cursor = 0;
  std::uint64_t capacity = 0;
  float sensitivity = 10.0f;
};

LruCache lru_new(std::uint64_t capacity, float sensitivity);

// Refreshes the voxel of the key, or stores it in the next free slot, or replaces the voxel at
// the eviction cursor; with the current eviction order used up the voxel is dropped (warning).
void lru_insert(LruCache& cache, const VoxelDistribution& distribution, std::int32_t key, std::uint64_t scan);

// Rebuilds the eviction order of a full cache and restarts its cursor.
void lru_rebuild_order(LruCache& cache, std::uint64_t scan, bool parallel);

}  // namespace corvane::localmap
