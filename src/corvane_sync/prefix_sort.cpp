#include "corvane_sync/prefix_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <tuple>
#include <utility>

#include "corvane_core/parallel.h"

namespace corvane::sync {
namespace {

// Items per part of a pass on the pool.
constexpr std::size_t kPartItems = 8192;
constexpr std::size_t kMaxParts = 64;

// The digits of the sort on one core, from `low_bit` up to bit 63.
struct SerialDigits {
  static constexpr std::size_t kBuckets = std::tuple_size_v<DigitCounts>;

  unsigned low_bit;
  unsigned count;

  explicit SerialDigits(unsigned low) : low_bit(low), count(digit_count(low)) {}

  std::size_t of(std::uint64_t item, unsigned d) const {
    return static_cast<std::size_t>((item >> (low_bit + d * kDigitBits)) & (kBuckets - 1));
  }
};

// The stable passes over the n items at `src`, `dst` as room, one for each digit whose histogram in `counts` shows
// more than one value (the histograms are used up). Returns where the sorted items ended: `src` or `dst`.
std::uint64_t* radix_passes(std::uint64_t* src, std::uint64_t* dst, std::size_t n, const SerialDigits& digits,
                            DigitCounts* counts) {
  const std::uint64_t any = src[0];
  for (unsigned d = 0; d != digits.count; ++d) {
    DigitCounts& offset = counts[d];
    if (offset[digits.of(any, d)] == n) continue;  // one value: the pass would move nothing
    std::uint32_t sum = 0;
    for (std::uint32_t& c : offset) sum += std::exchange(c, sum);
    for (std::size_t k = 0; k != n; ++k) dst[offset[digits.of(src[k], d)]++] = src[k];
    std::swap(src, dst);
  }
  return src;
}

// Sorts [first, first + n) by their bits from `digits.low_bit` up with `spare` as room; the result ends in `first`.
void sort_range(std::uint64_t* first, std::uint64_t* spare, std::size_t n, const SerialDigits& digits) {
  std::vector<DigitCounts> counts(digits.count, DigitCounts{});
  for (std::size_t k = 0; k != n; ++k) count_digits(first[k], digits.low_bit, digits.count, counts.data());
  const std::uint64_t* const sorted = radix_passes(first, spare, n, digits, counts.data());
  if (sorted != first) std::copy(sorted, sorted + n, first);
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
  core::parallel_parts(parts, [&](std::size_t c) {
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
  core::parallel_parts(parts, [&](std::size_t c) {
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
  core::parallel_parts(task_first.size() - 1, [&](std::size_t task) {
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
  if (radix_passes(items.data(), spare.data(), n, SerialDigits(low_bit), counts) != items.data()) items.swap(spare);
}

}  // namespace corvane::sync
