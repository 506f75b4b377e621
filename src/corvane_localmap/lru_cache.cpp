/*
 * Holds voxels in a fixed number of slots, found through an open-addressing index, and replaces
 * the lowest-ranked ones once the slots run out. An insertion updates a known key, else takes a
 * free slot, else the next slot of the eviction order. rebuild_order rescores a full cache, and
 * extend_order then sorts only as much of the order as evictions use up. The owner calls
 * rebuild_order after the insertions of each scan, since nothing else returns the eviction cursor
 * to the start.
 */
#include "corvane_localmap/lru_cache.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "corvane_core/log.h"
#include "corvane_core/parallel.h"

namespace corvane::localmap {

// Gives a total order as long as the slots are distinct. Counts and ages that differ can still
// tie: 2 points at age 4 rank the same as 1 point at age 2, and the lower slot goes first.
bool evicted_before(const EvictionScore& a, const EvictionScore& b) {
  // Most ties have the same count and age: no products needed.
  if (a.rank.count() != b.rank.count() || a.rank.age() != b.rank.age()) {
    const auto order = a.rank <=> b.rank;
    if (order != 0) return order < 0;
  }
  return a.slot < b.slot;
}

namespace {

// Moves the first c (0 < c < size) scores of `tail` in eviction order to its front, in any order.
// Selected on the keys when the scores keyed like the c-th all rank alike (their slots then
// decide), else by the full comparison.
void select_first(std::span<EvictionScore> tail, std::size_t c) {
  const auto by_comparison = [&] {
    std::nth_element(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(c), tail.end(), evicted_before);
  };
  const std::size_t n = tail.size();
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A count or age too large for an exact key rules out selecting by keys. Nothing has been
    // moved yet.
    if (!tail[i].rank.monotone_key(keys[i])) return by_comparison();
  }
  // Selected on a copy, because nth_element reorders its input and keys[i] must keep describing
  // tail[i].
  std::vector<std::uint64_t> values = keys;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(c - 1), values.end());
  const std::uint64_t threshold = values[c - 1];
  values.clear();
  std::size_t below = 0;
  const EvictionScore* tied = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] < threshold) {
      ++below;
    } else if (keys[i] == threshold) {
      if (tied == nullptr) {
        // Different ranks can round to the same double, and then the slot alone must not decide
        // between them. Comparing with the first tied score is enough, as equality of ranks is
        // transitive.
        tied = &tail[i];
      } else if (!same_rank(tail[i].rank, tied->rank)) {
        return by_comparison();
      }
      values.push_back(tail[i].slot);
    }
  }
  // At least 1, since the threshold is itself among the first c keys. Keys 5, 1, 3, 3, 9 with c =
  // 2 give threshold 3 and one key below it, which leaves one place for the two tied scores: the
  // lower slot gets it.
  const std::size_t from_tied = c - below;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(from_tied - 1), values.end());
  const std::uint64_t last_slot = values[from_tied - 1];
  std::size_t front = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] < threshold || (keys[i] == threshold && tail[i].slot <= last_slot)) {
      std::swap(tail[front], tail[i]);
      // The keys move with their scores, and front never passes i, so the entries still to be
      // visited stay paired.
      std::swap(keys[front], keys[i]);
      ++front;
    }
  }
  if (front != c) by_comparison();  // slots not distinct
}

}  // namespace

SlotIndex::SlotIndex(std::uint64_t capacity) {
  if (capacity >= kAbsent) throw std::length_error("voxel capacity beyond the slot index");
  // A power of two lets the mask replace a modulo. With at least four entries per slot a free one
  // always remains to end a probe: capacity 1000 gives 4096 entries.
  const std::size_t entries = std::bit_ceil(std::max<std::size_t>(4 * capacity, 16));
  entries_.resize(entries);
  mask_ = entries - 1;
}

// The key must not be stored already, as duplicates are not looked for; LruCache::insert calls
// find first.
void SlotIndex::emplace(std::int32_t key, std::uint32_t slot) {
  std::size_t i = bucket(key);
  while (entries_[i].slot != kAbsent) i = (i + 1) & mask_;
  entries_[i] = Entry{key, slot};
  ++size_;
}

void SlotIndex::erase(std::int32_t key) {
  // The key must be stored, because the search stops only at its entry.
  std::size_t hole = bucket(key);
  while (entries_[hole].key != key || entries_[hole].slot == kAbsent) hole = (hole + 1) & mask_;
  // Entries after the hole move back into it unless their probe starts after it (cyclically).
  for (std::size_t i = (hole + 1) & mask_; entries_[i].slot != kAbsent; i = (i + 1) & mask_) {
    const std::size_t home = bucket(entries_[i].key);
    // With the hole at 5, an entry at 7 whose home is 4 moves, as 3 >= 2, while one whose home is
    // 6 stays, as 1 < 2. Moving the latter would put it before its own probe start, where find
    // could not reach it.
    if (((i - home) & mask_) >= ((i - hole) & mask_)) {
      entries_[hole] = entries_[i];
      hole = i;
    }
  }
  entries_[hole] = Entry{};
  --size_;
}

// Expects the first `ready` scores to be sorted and to precede all the others, and returns the new
// length of that prefix.
std::size_t eviction_order_extend(std::span<EvictionScore> scores, std::size_t ready, std::size_t need) {
  const std::size_t n = scores.size();
  if (need <= ready || ready >= n) return ready;
  // At least doubles the sorted prefix, so many small requests cost few selections: ready 5000 and
  // need 5001 sort up to 10000 or further if there are that many scores.
  const std::size_t chunk = std::max({need - ready, kEvictionChunk, ready});
  const std::size_t end = chunk >= n - ready ? n : ready + chunk;
  const auto first = scores.begin() + static_cast<std::ptrdiff_t>(ready);
  const auto last = scores.begin() + static_cast<std::ptrdiff_t>(end);
  // select_first needs a proper part of the tail; when the chunk takes all of it, the sort alone
  // is enough.
  if (end < n) select_first(scores.subspan(ready), end - ready);
  std::sort(first, last, evicted_before);
  return end;
}

LruCache::LruCache(std::uint64_t capacity, float sensitivity)
    : slots_(capacity),
      stamps_(capacity),
      eviction_order_(capacity, 0),
      lookup_(capacity),
      scores_(capacity),
      ordered_(capacity),  // filling: slot i at position i
      capacity_(capacity),
      sensitivity_(sensitivity) {}

std::optional<std::uint64_t> LruCache::slot_of(std::int32_t key) const {
  const std::uint32_t slot = lookup_.find(key);
  if (slot == SlotIndex::kAbsent) return std::nullopt;
  return slot;
}

void LruCache::insert(const VoxelDistribution& distribution, std::int32_t key, std::uint64_t scan) {
  if (const std::uint32_t slot = lookup_.find(key); slot != SlotIndex::kAbsent) {
    distribution_update(slots_[slot].distribution, distribution, scan, sensitivity_);
    stamp(slot);
    return;
  }
  if (insert_cursor_ < capacity_) {
    const std::uint64_t slot = insert_cursor_++;
    slots_[slot] = LruSlot{key, distribution};
    stamp(slot);
    // A cache that fills up in the middle of a scan evicts in slot order, oldest insertion first,
    // until the first rebuild.
    eviction_order_[slot] = slot;
    lookup_.emplace(key, static_cast<std::uint32_t>(slot));
    return;
  }
  if (eviction_cursor_ < capacity_) {
    extend_order(eviction_cursor_ + 1);
    // Ranks date from the last rebuild, so an update made since then does not move a slot in the
    // order.
    const std::uint64_t slot = eviction_order_[eviction_cursor_++];
    // The old key is read from the slot, so it must leave the index before the slot is
    // overwritten.
    lookup_.erase(slots_[slot].key);
    slots_[slot] = LruSlot{key, distribution};
    stamp(slot);
    lookup_.emplace(key, static_cast<std::uint32_t>(slot));
    return;
  }
  // Each slot has been handed out once since the last rebuild, so this voxel is dropped.
  CORVANE_LOG_WARN("corvane_localmap::localmap",
                   "Replacing too many points inside LRU Cache. Increase the map capacity!");
}

void LruCache::rebuild_order(std::uint64_t scan, bool parallel) {
  if (insert_cursor_ < capacity_) return;
  eviction_cursor_ = 0;
  // Scores in slot order; the order is total, so where each starts does not matter.
  core::parallel_for(scores_.size(), parallel, [&](std::size_t begin, std::size_t end) {
    for (std::size_t slot = begin; slot != end; ++slot) {
      const Stamp& d = stamps_[slot];
      // Rewrites the slot numbers too, because extend_order leaves scores_ permuted. Scan 10, last
      // refresh 7 and 6 points give the rank 6 / 3.
      scores_[slot] = EvictionScore{slot, CountPerAge::at(scan, d.last_scan, d.count)};
    }
  });
  // Nothing is sorted yet; the first eviction triggers it.
  ordered_ = 0;
}

void LruCache::extend_order(std::uint64_t need) const {
  if (need <= ordered_) return;
  const std::size_t ready = eviction_order_extend(scores_, ordered_, need);
  // Copies only the new positions, as the prefix sorted earlier has not changed.
  for (std::size_t i = ordered_; i < ready; ++i) eviction_order_[i] = scores_[i].slot;
  ordered_ = ready;
}

}  // namespace corvane::localmap
