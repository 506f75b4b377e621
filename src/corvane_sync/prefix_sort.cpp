#include "corvane_sync/prefix_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace corvane::sync {
namespace {

// Items per part of a pass on the pool.
constexpr std::size_t kPartItems = 8192;
constexpr std::size_t kMaxParts = 64;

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

using SerialDigits = Digits<kDigitBits>;

template <class Body>
void for_each_part(std::size_t parts, Body&& body) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, parts, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t c = r.begin(); c != r.end(); ++c) body(c);
    });
  });
}

// Sorts [first, first + n) by their bits from `digits.low_bit` up with `spare` as room; the result ends in `first`.
void sort_range(std::uint64_t* first, std::uint64_t* spare, std::size_t n, const SerialDigits& digits) {
  using Counts = SerialDigits::Counts;
  std::vector<Counts> counts(digits.count, Counts{});
  digits.count_all(first, 0, n, counts.data());
  const std::uint64_t any = first[0];
  std::uint64_t* src = first;
  std::uint64_t* dst = spare;
  for (unsigned d = 0; d != digits.count; ++d) {
    if (!digits.varies(counts[d], n, any, d)) continue;
    Counts& offset = counts[d];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : offset) sum += std::exchange(c, sum);
    for (std::size_t k = 0; k != n; ++k) dst[offset[digits.of(src[k], d)]++] = src[k];
    std::swap(src, dst);
  }
  if (src != first) std::copy(src, src + n, first);
}

// Bucket sizes below this are sorted by comparison; the items are distinct, so that is the radix order too.
constexpr std::size_t kRadixBucketMin = 1024;
constexpr unsigned kBucketBits = 11;
// Tasks the buckets are grouped into: a few per pool thread.
constexpr std::size_t kBucketTasks = 64;

}  // namespace

void radix_sort_items_in_buckets(std::vector<std::uint64_t>& items, std::vector<std::uint64_t>& spare, unsigned low_bit,
                                 std::uint64_t diff, const BucketDone& done) {
  const std::size_t n = items.size();
  if (n == 0) return;
  spare.resize(n);
  const std::size_t parts = std::clamp<std::size_t>((n + kPartItems - 1) / kPartItems, 1, kMaxParts);
  const std::size_t per_part = (n + parts - 1) / parts;
  const auto part_begin = [&](std::size_t c) { return std::min(n, c * per_part); };
  const std::uint64_t kept = low_bit >= 64 ? 0 : ~std::uint64_t{0} << low_bit;
  // The highest bit from `low_bit` up in which the items differ: the bucket digit ends there.
  diff &= kept;
  if (diff == 0) {
    done(0, n);
    return;
  }
  const auto top = static_cast<unsigned>(std::bit_width(diff));
  const unsigned width = std::min(kBucketBits, top - low_bit);
  const unsigned shift = top - width;
  const std::size_t buckets = std::size_t{1} << width;
  const auto bucket_of = [&](std::uint64_t item) { return static_cast<std::size_t>((item >> shift) & (buckets - 1)); };

  // Stable scatter by the bucket digit: each part's items go after the earlier parts' within every bucket.
  std::vector<std::uint32_t> offsets(parts * buckets, 0);
  for_each_part(parts, [&](std::size_t c) {
    std::uint32_t* const mine = offsets.data() + c * buckets;
    for (std::size_t k = part_begin(c); k != part_begin(c + 1); ++k) ++mine[bucket_of(items[k])];
  });
  std::vector<std::size_t> bounds(buckets + 1, 0);
  std::uint32_t sum = 0;
  for (std::size_t b = 0; b != buckets; ++b) {
    bounds[b] = sum;
    for (std::size_t c = 0; c != parts; ++c) sum += std::exchange(offsets[c * buckets + b], sum);
  }
  bounds[buckets] = n;
  for_each_part(parts, [&](std::size_t c) {
    std::uint32_t* const mine = offsets.data() + c * buckets;
    const std::uint64_t* const src = items.data();
    std::uint64_t* const dst = spare.data();
    for (std::size_t k = part_begin(c); k != part_begin(c + 1); ++k) dst[mine[bucket_of(src[k])]++] = src[k];
  });
  items.swap(spare);

  // Tasks of consecutive buckets with about the same number of items: the bucket digit of clustered keys (times
  // share their high bits) leaves most buckets empty and a few full.
  const std::size_t task_items = std::max<std::size_t>(n / kBucketTasks, 1);
  std::vector<std::size_t> task_first{0};
  for (std::size_t b = 0, held = 0; b + 1 < buckets; ++b) {
    held += bounds[b + 1] - bounds[b];
    if (held >= task_items) {
      task_first.push_back(b + 1);
      held = 0;
    }
  }
  task_first.push_back(buckets);

  // Each bucket's items agree from the digit up: sorted below it on their own, then handed on.
  const SerialDigits digits(low_bit);
  for_each_part(task_first.size() - 1, [&](std::size_t task) {
    for (std::size_t b = task_first[task]; b != task_first[task + 1]; ++b) {
      const std::size_t begin = bounds[b];
      const std::size_t m = bounds[b + 1] - begin;
      if (m == 0) continue;
      std::uint64_t* const first = items.data() + begin;
      if (m < kRadixBucketMin) {
        std::sort(first, first + m);
      } else {
        sort_range(first, spare.data() + begin, m, digits);
      }
      done(begin, begin + m);
    }
  });
}

void radix_sort_counted_items(std::vector<std::uint64_t>& items, std::vector<std::uint64_t>& spare, unsigned low_bit,
                              DigitCounts* counts) {
  const std::size_t n = items.size();
  if (n < 2 || low_bit >= 64) return;
  spare.resize(n);
  const SerialDigits digits(low_bit);
  const std::uint64_t any = items[0];
  for (unsigned d = 0; d != digits.count; ++d) {
    if (!digits.varies(counts[d], n, any, d)) continue;
    DigitCounts& offset = counts[d];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : offset) sum += std::exchange(c, sum);
    const std::uint64_t* src = items.data();
    std::uint64_t* dst = spare.data();
    for (std::size_t k = 0; k != n; ++k) dst[offset[digits.of(src[k], d)]++] = src[k];
    items.swap(spare);
  }
}

}  // namespace corvane::sync
