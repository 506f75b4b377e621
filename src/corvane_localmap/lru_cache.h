// Bounded voxel storage of the single-resolution map.
//
// Rules the cache keeps:
// - All storage is allocated at construction for `capacity` voxels; slots are never emptied.
// - Filling: slots [0, size()) are occupied in insertion order and eviction-order position i holds slot i.
//   Full (size() == capacity): every position holds a slot, and a new voxel replaces the slot at the
//   eviction cursor; once the cursor has used the whole order, further new voxels of the scan are dropped
//   with a warning.
// - The lookup holds exactly the keys of the occupied slots.
// - The eviction order is rebuilt once per scan (ascending count / age, then slot), not per replacement;
//   only as much of it is sorted as the replacements use, a chunk at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvane_localmap/count_per_age.h"
#include "corvane_localmap/voxel_distribution.h"

namespace corvane::localmap {

// FxHash step of the 32-bit key, zero-extended, then rotated left by 26 bits.
struct VoxelKeyHash {
  std::size_t operator()(std::int32_t key) const {
    const std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) * 0xf1357aea2e62a9c5ull;
    return static_cast<std::size_t>((h << 26) | (h >> 38));
  }
};

// Slot of each stored key: open addressing with linear probing in 8-byte entries, sized at
// construction to at most a quarter full, so a lookup reads one cache line and its bucket can be
// fetched ahead. Erasure shifts the entries after it back, so no tombstones build up.
class SlotIndex {
 public:
  explicit SlotIndex(std::uint64_t capacity);

  // The entry the key's probe starts at; prefetch(key) fetches it ahead of a find.
  void prefetch(std::int32_t key) const { __builtin_prefetch(&entries_[bucket(key)]); }
  // The key's slot, or kAbsent.
  std::uint32_t find(std::int32_t key) const {
    for (std::size_t i = bucket(key);; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.slot == kAbsent || e.key == key) return e.slot;
    }
  }
  void emplace(std::int32_t key, std::uint32_t slot);  // the key must be absent
  void erase(std::int32_t key);                        // the key must be present
  std::size_t size() const { return size_; }

  static constexpr std::uint32_t kAbsent = 0xffffffffu;

 private:
  struct Entry {
    std::int32_t key = 0;
    std::uint32_t slot = kAbsent;
  };
  std::size_t bucket(std::int32_t key) const { return VoxelKeyHash{}(key)&mask_; }

  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

struct LruSlot {
  std::int32_t key = 0;
  VoxelDistribution distribution;
};

struct EvictionScore {
  std::uint64_t slot = 0;
  CountPerAge rank;
};

// Ascending rank, ties broken by slot so the order is total.
bool evicted_before(const EvictionScore& a, const EvictionScore& b);

// The smallest chunk of an eviction order sorted at once.
inline constexpr std::size_t kEvictionChunk = 8192;

// Sorts a prefix of `scores` in eviction order: given that [0, ready) already holds the first
// `ready` scores of the order and the rest the others in any order, makes at least [0, need)
// hold the first `need`, in chunks of at least kEvictionChunk that double with the prefix.
// Returns the length of the sorted prefix.
std::size_t eviction_order_extend(std::span<EvictionScore> scores, std::size_t ready, std::size_t need);

class LruCache {
 public:
  // Throws std::length_error for 2^32 - 1 voxels or more.
  LruCache(std::uint64_t capacity, float sensitivity);

  // Refreshes the voxel of the key, or stores it in the next free slot, or replaces the voxel at
  // the eviction cursor; with the current eviction order used up the voxel is dropped (warning).
  void insert(const VoxelDistribution& distribution, std::int32_t key, std::uint64_t scan);

  // Rebuilds the eviction order of a full cache and restarts its cursor.
  void rebuild_order(std::uint64_t scan, bool parallel);

  // The stored distribution of the key, or null.
  const VoxelDistribution* find(std::int32_t key) const {
    const std::uint32_t slot = lookup_.find(key);
    return slot == SlotIndex::kAbsent ? nullptr : &slots_[slot].distribution;
  }
  // Fetches ahead what find(key) reads first.
  void prefetch(std::int32_t key) const { lookup_.prefetch(key); }
  // Fetches ahead the stored slot of the key, if any, as an insertion would update it.
  void prefetch_slot(std::int32_t key) const {
    const std::uint32_t slot = lookup_.find(key);
    if (slot == SlotIndex::kAbsent) return;
    __builtin_prefetch(&slots_[slot], 1);
    __builtin_prefetch(reinterpret_cast<const char*>(&slots_[slot]) + sizeof(LruSlot) - 1, 1);
    __builtin_prefetch(&stamps_[slot], 1);
  }
  std::optional<std::uint64_t> slot_of(std::int32_t key) const;
  const LruSlot& slot(std::uint64_t index) const { return slots_[index]; }
  // The occupied slots in eviction order (sorting what replacements have not needed yet).
  std::span<const std::uint64_t> eviction_order() const {
    extend_order(insert_cursor_);
    return {eviction_order_.data(), insert_cursor_};
  }

  std::uint64_t size() const { return insert_cursor_; }  // occupied slots
  bool empty() const { return insert_cursor_ == 0; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t eviction_cursor() const { return eviction_cursor_; }
  std::size_t lookup_size() const { return lookup_.size(); }

 private:
  // Makes positions [0, need) of the eviction order final.
  void extend_order(std::uint64_t need) const;

  // Mirrors what the eviction order reads of each slot, so its rebuild streams 16 bytes a slot.
  struct Stamp {
    std::uint64_t count = 0;
    std::uint64_t last_scan = 0;
  };
  void stamp(std::uint64_t slot) {
    const VoxelDistribution& d = slots_[slot].distribution;
    stamps_[slot] = Stamp{d.count, d.last_scan};
  }

  std::vector<LruSlot> slots_;
  std::vector<Stamp> stamps_;
  // Final in [0, ordered_); the scores of the rest wait in scores_[ordered_, capacity).
  mutable std::vector<std::uint64_t> eviction_order_;
  SlotIndex lookup_;
  mutable std::vector<EvictionScore> scores_;  // of the last rebuild
  mutable std::uint64_t ordered_ = 0;
  std::uint64_t insert_cursor_ = 0;
  std::uint64_t eviction_cursor_ = 0;
  std::uint64_t capacity_ = 0;
  float sensitivity_ = 10.0f;
};

}  // namespace corvane::localmap
