#include "corvane_sync/prefix_sort.h"

#include <array>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace corvane::sync {
namespace {

// Items per part of a pass on the pool.
constexpr std::size_t kPartItems = 16384;
constexpr std::size_t kMaxParts = 64;
// Below this many items the passes of the pool cost more in hand-overs than they save.
constexpr std::size_t kParallelItems = 4 * kPartItems;

// The digits of `bits` bits from `low_bit` up to bit 63.
template <unsigned bits>
struct Digits {
  static constexpr std::size_t kBuckets = std::size_t{1} << bits;
  using Counts = std::array<std::uint32_t, kBuckets>;

  unsigned low_bit;
  unsigned count;

  explicit Digits(unsigned low) : low_bit(low), count((64 - low + bits - 1) / bits) {}

  std::size_t of(std::uint64_t item, unsigned d) const {
    return static_cast<std::size_t>((item >> (low_bit + d * bits)) & (kBuckets - 1));
  }
  // Whether digit d takes more than one value; `counts` is its histogram over all n items.
  bool varies(const Counts& counts, std::size_t n, std::uint64_t any_item, unsigned d) const {
    return counts[of(any_item, d)] != n;
  }
  void count_all(const std::uint64_t* items, std::size_t begin, std::size_t end, Counts* counts) const {
    for (std::size_t k = begin; k != end; ++k) {
      for (unsigned d = 0; d != count; ++d) ++counts[d][of(items[k], d)];
    }
  }
};

// Wide digits: few passes over a list that one core walks.
using SerialDigits = Digits<12>;
// Narrow digits on the pool: each part writes runs of a bucket long enough that parts share few cache lines.
using PartDigits = Digits<8>;

void sort_serial(std::vector<std::uint64_t>& items, std::vector<std::uint64_t>& spare, const SerialDigits& digits) {
  using Counts = SerialDigits::Counts;
  const std::size_t n = items.size();
  std::vector<Counts> counts(digits.count, Counts{});
  digits.count_all(items.data(), 0, n, counts.data());
  const std::uint64_t any = items[0];
  for (unsigned d = 0; d != digits.count; ++d) {
    if (!digits.varies(counts[d], n, any, d)) continue;
    Counts& offset = counts[d];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : offset) sum += std::exchange(c, sum);
    const std::uint64_t* src = items.data();
    std::uint64_t* dst = spare.data();
    for (std::size_t k = 0; k != n; ++k) dst[offset[digits.of(src[k], d)]++] = src[k];
    items.swap(spare);
  }
}

template <class Body>
void for_each_part(std::size_t parts, Body&& body) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, parts, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t c = r.begin(); c != r.end(); ++c) body(c);
    });
  });
}

// The same passes over parts of the list: each part counts and scatters its own items, at offsets that put
// the parts in order within every bucket, so the result is the serial one.
void sort_parallel(std::vector<std::uint64_t>& items, std::vector<std::uint64_t>& spare, const PartDigits& digits) {
  using Counts = PartDigits::Counts;
  constexpr std::size_t kBuckets = PartDigits::kBuckets;
  const std::size_t n = items.size();
  const std::size_t parts = std::min(kMaxParts, (n + kPartItems - 1) / kPartItems);
  const std::size_t per_part = (n + parts - 1) / parts;
  const auto part_begin = [&](std::size_t c) { return std::min(n, c * per_part); };

  std::vector<Counts> all(parts * digits.count, Counts{});
  for_each_part(parts, [&](std::size_t c) {
    digits.count_all(items.data(), part_begin(c), part_begin(c + 1), &all[c * digits.count]);
  });
  std::vector<Counts> total(digits.count, Counts{});
  for (std::size_t c = 0; c != parts; ++c) {
    for (unsigned d = 0; d != digits.count; ++d) {
      for (std::size_t b = 0; b != kBuckets; ++b) total[d][b] += all[c * digits.count + d][b];
    }
  }

  std::vector<Counts> part_counts(parts);
  const std::uint64_t any = items[0];
  bool first = true;
  for (unsigned d = 0; d != digits.count; ++d) {
    if (!digits.varies(total[d], n, any, d)) continue;
    const std::uint64_t* src = items.data();
    std::uint64_t* dst = spare.data();
    if (first) {
      for (std::size_t c = 0; c != parts; ++c) part_counts[c] = all[c * digits.count + d];
      first = false;
    } else {
      for_each_part(parts, [&](std::size_t c) {
        Counts& mine = part_counts[c];
        mine.fill(0);
        for (std::size_t k = part_begin(c); k != part_begin(c + 1); ++k) ++mine[digits.of(src[k], d)];
      });
    }
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b != kBuckets; ++b) {
      for (std::size_t c = 0; c != parts; ++c) sum += std::exchange(part_counts[c][b], sum);
    }
    for_each_part(parts, [&](std::size_t c) {
      Counts& offset = part_counts[c];
      for (std::size_t k = part_begin(c); k != part_begin(c + 1); ++k) dst[offset[digits.of(src[k], d)]++] = src[k];
    });
    items.swap(spare);
  }
}

}  // namespace

void radix_sort_items(std::vector<std::uint64_t>& items, std::vector<std::uint64_t>& spare, unsigned low_bit,
                      bool multi_core) {
  if (items.size() < 2 || low_bit >= 64) return;
  spare.resize(items.size());
  if (multi_core && items.size() >= kParallelItems) {
    sort_parallel(items, spare, PartDigits(low_bit));
  } else {
    sort_serial(items, spare, SerialDigits(low_bit));
  }
}

}  // namespace corvane::sync
