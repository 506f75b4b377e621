/*
 * Allocates the sort's work buffers and encodes a least-significant-digit radix sort into a pass
 * that the caller owns. Each round counts digits per block, turns the counts into offsets, and
 * scatters the pairs into the other pair of buffers, which the next round reads. Sorts that use
 * the same sorter share its work buffers, so they must not overlap on the device.
 */
#include "corvane_metal/radix_sort.h"

#include <algorithm>
#include <stdexcept>

namespace corvane::metal {

core::Result<RadixSorter> RadixSorter::create(const Stream& stream, std::uint64_t capacity) {
  // A zero capacity becomes 1, so no buffer is requested with zero elements.
  capacity = std::max<std::uint64_t>(capacity, 1);
  // One counter per digit value and block: a capacity of 1000 gives 4 blocks and 1024 entries.
  const std::uint64_t block_entries = kRadixSize * radix_blocks(capacity);
  auto make = [&](std::uint64_t count) { return buffer_new(stream, sizeof(std::uint32_t), count); };
  CORVANE_TRY_ASSIGN(Buffer alt_keys, make(capacity));
  CORVANE_TRY_ASSIGN(Buffer alt_values, make(capacity));
  CORVANE_TRY_ASSIGN(Buffer block_histograms, make(block_entries));
  CORVANE_TRY_ASSIGN(Buffer block_offsets, make(block_entries));
  CORVANE_TRY_ASSIGN(Buffer bucket_counts, make(kRadixSize));
  CORVANE_TRY_ASSIGN(Buffer bucket_offsets, make(kRadixSize));
  return RadixSorter(std::move(alt_keys), std::move(alt_values), std::move(block_histograms), std::move(block_offsets),
                     std::move(bucket_counts), std::move(bucket_offsets), capacity);
}

void radix_sort_pairs(ComputePass& pass, const Buffer& keys, const Buffer& values, const RadixSorter& sorter,
                      std::uint64_t n, std::uint32_t key_xor) {
  if (n == 0) return;
  // Refusing n above UINT32_MAX keeps the narrowing to count below lossless.
  if (n > sorter.capacity() || n > UINT32_MAX || keys.element_size() != 4 || values.element_size() != 4 ||
      keys.capacity() < n || values.capacity() < n) {
    throw std::logic_error("radix sort of more pairs than its buffers hold");
  }
  const auto count = static_cast<std::uint32_t>(n);
  const auto blocks = static_cast<std::uint32_t>((n + kRadixBlockSize - 1) / kRadixBlockSize);

  const Buffer* in_keys = &keys;
  const Buffer* in_values = &values;
  const Buffer* out_keys = &sorter.alt_keys_;
  const Buffer* out_values = &sorter.alt_values_;
  // The number of rounds is even, so the result ends in the caller's buffers: shifts 0 and 16
  // write to the alternates, shifts 8 and 24 write back.
  for (std::uint32_t shift = 0; shift < 32; shift += kRadixBits) {
    constexpr Kernel zero = Kernel::radix_zero_hist;
    // The histogram buffer still holds the counts of the previous round or sort, so it is cleared
    // before counting.
    pass.use(zero);
    pass.bind(arg(zero, "block_histograms"), sorter.block_histograms_);
    pass.bind_value(arg(zero, "total_entries"), kRadixSize * blocks);
    pass.dispatch_threads(std::uint64_t{kRadixSize} * blocks);
    // Each step reads what the one before it wrote, hence a barrier after every dispatch.
    pass.barrier();

    constexpr Kernel histogram = Kernel::radix_block_histogram;
    pass.use(histogram);
    pass.bind(arg(histogram, "keys"), *in_keys);
    pass.bind(arg(histogram, "block_histograms"), sorter.block_histograms_);
    pass.bind_value(arg(histogram, "n"), count);
    pass.bind_value(arg(histogram, "shift"), shift);
    pass.bind_value(arg(histogram, "key_xor"), key_xor);
    pass.dispatch_threadgroups(blocks);
    pass.barrier();

    constexpr Kernel prefix = Kernel::radix_prefix_blocks;
    pass.use(prefix);
    pass.bind(arg(prefix, "block_histograms"), sorter.block_histograms_);
    pass.bind(arg(prefix, "block_offsets"), sorter.block_offsets_);
    pass.bind(arg(prefix, "bucket_counts"), sorter.bucket_counts_);
    pass.bind_value(arg(prefix, "num_blocks"), blocks);
    // One thread per digit value, whatever the number of blocks.
    pass.dispatch_threads(kRadixSize);
    pass.barrier();

    constexpr Kernel offsets = Kernel::radix_bucket_offsets;
    pass.use(offsets);
    pass.bind(arg(offsets, "bucket_counts"), sorter.bucket_counts_);
    pass.bind(arg(offsets, "bucket_offsets"), sorter.bucket_offsets_);
    pass.dispatch_threads(1);
    pass.barrier();

    constexpr Kernel scatter = Kernel::radix_scatter_pairs;
    pass.use(scatter);
    pass.bind(arg(scatter, "keys_in"), *in_keys);
    pass.bind(arg(scatter, "values_in"), *in_values);
    pass.bind(arg(scatter, "keys_out"), *out_keys);
    pass.bind(arg(scatter, "values_out"), *out_values);
    pass.bind(arg(scatter, "block_offsets"), sorter.block_offsets_);
    pass.bind(arg(scatter, "bucket_offsets"), sorter.bucket_offsets_);
    pass.bind_value(arg(scatter, "n"), count);
    // Shift and key_xor must equal those given to the histogram step, or the digits would not
    // match the offsets computed from its counts.
    pass.bind_value(arg(scatter, "shift"), shift);
    pass.bind_value(arg(scatter, "key_xor"), key_xor);
    pass.dispatch_threadgroups(blocks);
    pass.barrier();

    // Only the pointers trade places; no pairs are copied between rounds.
    std::swap(in_keys, out_keys);
    std::swap(in_values, out_values);
  }
}

}  // namespace corvane::metal
