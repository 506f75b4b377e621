// Sorting by a 64-bit prefix of the order. Each value becomes one 64-bit item, the prefix's top bits above the
// value's index; a stable radix sort over those top bits, a gather, then the runs of equal top bits are ordered
// by a second prefix and finished by the full comparator. The prefix must be monotone in the order (a before b implies
// prefix(a) <= prefix(b)); when the comparator is a total order the result is the one std::sort gives.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "corvane_core/parallel.h"

namespace corvane::sync {

// Digits of the sort on one core: few passes over a list that one core walks.
inline constexpr unsigned kDigitBits = 12;
using DigitCounts = std::array<std::uint32_t, std::size_t{1} << kDigitBits>;

// How many digits cover the bits from `low_bit` up to bit 63.
constexpr unsigned digit_count(unsigned low_bit) { return (64 - low_bit + kDigitBits - 1) / kDigitBits; }

// Adds `item`'s digits from `low_bit` up to their histograms, one per digit.
inline void count_digits(std::uint64_t item, unsigned low_bit, unsigned digits, DigitCounts* counts) {
  for (unsigned d = 0; d != digits; ++d) ++counts[d][(item >> (low_bit + d * kDigitBits)) & (counts[d].size() - 1)];
}

// Sorts `items` by their bits from `low_bit` up, stably, on the calling thread; `spare` holds as many items.
// `counts` holds the histograms of all the items' digit_count(low_bit) digits (count_digits) and is used up.
void radix_sort_counted_items(std::vector<std::uint64_t>& items, std::vector<std::uint64_t>& spare, unsigned low_bit,
                              DigitCounts* counts);

// Called once per sorted bucket, possibly on several threads at once.
using BucketDone = std::function<void(std::size_t begin, std::size_t end)>;

// The same sort on the pool: the items are split by their highest differing bits into buckets, each bucket is
// sorted on its own and then handed to `done(begin, end)` on the thread that sorted it. Items that agree on all
// their bits from `low_bit` up share a bucket. `diff` is the OR of every item XOR the first, which the pass that
// makes the items finds at no cost.
void radix_sort_items_in_buckets(std::vector<std::uint64_t>& items, std::vector<std::uint64_t>& spare, unsigned low_bit,
                                 std::uint64_t diff, const BucketDone& done);

// Below this many items the sort stays on the calling thread.
inline constexpr std::size_t kParallelItems = 16384;

// Below this size std::sort alone is faster.
inline constexpr std::size_t kPrefixSortMin = 256;

// Room a sort reuses from one call to the next: fresh room would be faulted in again on every call.
template <class T>
struct SortScratch {
  std::vector<std::uint64_t> items;
  std::vector<std::uint64_t> spare;
  std::vector<T> copy;
  std::vector<DigitCounts> counts;
};

namespace detail {

// Runs longer than this are ordered by the next prefix before the comparator finishes them.
inline constexpr std::size_t kLongRun = 24;

// Sorts [first, first + n) whose values agree on the earlier prefixes: by `next` (monotone in the order among
// such values), then by the comparator inside runs of equal `next`.
template <class T, class Next, class Less>
void finish_run(T* first, std::size_t n, Next next, Less less, std::vector<std::uint64_t>& items,
                std::vector<T>& copy) {
  if (n <= kLongRun) {
    std::sort(first, first + n, less);
    return;
  }
  const unsigned index_bits = static_cast<unsigned>(std::bit_width(n - 1));
  const std::uint64_t index_mask = (std::uint64_t{1} << index_bits) - 1;
  items.resize(n);
  copy.assign(first, first + n);
  for (std::size_t k = 0; k != n; ++k) items[k] = (next(first[k]) & ~index_mask) | k;
  std::sort(items.begin(), items.end());
  for (std::size_t k = 0; k != n; ++k) first[k] = copy[items[k] & index_mask];
  for (std::size_t k = 0; k != n;) {
    std::size_t last = k + 1;
    while (last != n && ((items[last] ^ items[k]) & ~index_mask) == 0) ++last;
    if (last - k > 1) std::sort(first + k, first + last, less);
    k = last;
  }
}

}  // namespace detail

// `prefix` orders the values; `next` orders values that agree on the whole of `prefix`'s bits (the runs the
// radix sort leaves), before the comparator finishes what ties on both.
template <class T, class Prefix, class Next, class Less>
void prefix_sort(std::vector<T>& values, Prefix prefix, Next next, Less less, bool multi_core, SortScratch<T>& room) {
  const std::size_t n = values.size();
  if (n < kPrefixSortMin || n > (std::size_t{1} << 32)) {
    core::parallel_sort(values.begin(), values.end(), less, multi_core);
    return;
  }
  const unsigned index_bits = static_cast<unsigned>(std::bit_width(n - 1));
  const std::uint64_t index_mask = (std::uint64_t{1} << index_bits) - 1;
  room.items.resize(n);
  room.spare.resize(n);
  room.copy.resize(n);
  // The values are gathered into the copy in their order, which then swaps places with them.
  T* const sorted = room.copy.data();
  const auto key = [&](std::size_t k) { return (prefix(values[k]) & ~index_mask) | k; };
  // Runs of equal top bits in [begin, bound); a range owns the runs that start in it.
  const auto finish = [&](std::size_t begin, std::size_t end, std::size_t bound, bool run_may_enter) {
    const std::uint64_t* const items = room.items.data();
    const auto same = [&](std::size_t a, std::size_t b) { return ((items[a] ^ items[b]) & ~index_mask) == 0; };
    std::vector<std::uint64_t> run_items;
    std::vector<T> run_copy;
    std::size_t k = begin;
    while (run_may_enter && k != 0 && k != end && same(k, k - 1)) ++k;
    while (k < end) {
      std::size_t last = k + 1;
      while (last != bound && same(last, k)) ++last;
      if (last - k > 1) detail::finish_run(sorted + k, last - k, next, less, run_items, run_copy);
      k = last;
    }
  };
  const auto gather = [&](std::size_t begin, std::size_t end) {
    const std::uint64_t* const items = room.items.data();
    for (std::size_t k = begin; k != end; ++k) sorted[k] = values[items[k] & index_mask];
  };
  if (multi_core && n >= kParallelItems) {
    const std::uint64_t first_item = key(0);
    std::atomic<std::uint64_t> diff{0};
    core::parallel_for(n, true, [&](std::size_t begin, std::size_t end) {
      std::uint64_t mine = 0;
      for (std::size_t k = begin; k != end; ++k) {
        const std::uint64_t item = key(k);
        room.items[k] = item;
        mine |= item ^ first_item;
      }
      diff.fetch_or(mine, std::memory_order_relaxed);
    });
    // Each bucket is gathered and its runs finished as soon as it is sorted: no run crosses a bucket.
    radix_sort_items_in_buckets(room.items, room.spare, index_bits, diff.load(),
                                [&](std::size_t begin, std::size_t end) {
                                  gather(begin, end);
                                  finish(begin, end, end, false);
                                });
  } else {
    // One core counts the digits while it makes the items: the sort needs no pass of its own for them.
    const unsigned digits = digit_count(index_bits);
    room.counts.assign(digits, DigitCounts{});
    for (std::size_t k = 0; k != n; ++k) {
      const std::uint64_t item = key(k);
      room.items[k] = item;
      count_digits(item, index_bits, digits, room.counts.data());
    }
    radix_sort_counted_items(room.items, room.spare, index_bits, room.counts.data());
    core::parallel_for(n, multi_core, gather);
    core::parallel_for(n, multi_core, [&](std::size_t begin, std::size_t end) { finish(begin, end, n, true); });
  }
  values.swap(room.copy);
}

}  // namespace corvane::sync
