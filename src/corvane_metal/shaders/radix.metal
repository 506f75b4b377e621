// Stable least-significant-digit radix sort of 32-bit key/value pairs, 8 bits per pass:
// per-block digit histograms, per-digit prefix over blocks, global digit offsets, then a
// stable scatter. Keys are compared after XOR with key_xor (0x80000000 sorts signed keys).
#include <metal_stdlib>
using namespace metal;

constant uint RADIX_BITS = 8u;
constant uint RADIX_SIZE = 256u;
constant uint RADIX_MASK = 255u;
constant uint RADIX_BLOCK_SIZE = 256u;

inline uint radix_digit(uint key, uint key_xor, uint shift) { return ((key ^ key_xor) >> shift) & RADIX_MASK; }

kernel void radix_zero_hist(device uint* block_histograms [[buffer(0)]],
                            constant uint& total_entries [[buffer(1)]],
                            uint gid [[thread_position_in_grid]]) {
  if (gid >= total_entries) return;
  block_histograms[gid] = 0u;
}

// The phases of radix_block_histogram between its threadgroup barriers; the emulated device
// runs them one after another for every thread of a block.
inline void radix_histogram_zero(threadgroup atomic_uint* counters, uint t) {
  if (t < RADIX_SIZE) atomic_store_explicit(&counters[t], 0u, memory_order_relaxed);
}

inline void radix_histogram_count(threadgroup atomic_uint* counters, device const uint* keys, uint n, uint shift,
                                  uint key_xor, uint b, uint t) {
  uint g = RADIX_BLOCK_SIZE * b + t;
  if (g < n) atomic_fetch_add_explicit(&counters[radix_digit(keys[g], key_xor, shift)], 1u, memory_order_relaxed);
}

inline void radix_histogram_write(threadgroup atomic_uint* counters, device uint* block_histograms, uint b, uint t) {
  if (t < RADIX_SIZE) block_histograms[RADIX_SIZE * b + t] = atomic_load_explicit(&counters[t], memory_order_relaxed);
}

#if defined(__METAL_VERSION__)
kernel void radix_block_histogram(device const uint* keys [[buffer(0)]],
                                  device uint* block_histograms [[buffer(1)]],
                                  constant uint& n [[buffer(2)]],
                                  constant uint& shift [[buffer(3)]],
                                  constant uint& key_xor [[buffer(4)]],
                                  uint b [[threadgroup_position_in_grid]],
                                  uint t [[thread_position_in_threadgroup]]) {
  threadgroup atomic_uint counters[256];
  radix_histogram_zero(counters, t);
  threadgroup_barrier(mem_flags::mem_threadgroup);
  radix_histogram_count(counters, keys, n, shift, key_xor, b, t);
  threadgroup_barrier(mem_flags::mem_threadgroup);
  radix_histogram_write(counters, block_histograms, b, t);
}
#endif

// Thread = digit: the offset of each block's run of this digit among the digit's pairs.
kernel void radix_prefix_blocks(device const uint* block_histograms [[buffer(0)]],
                                device uint* block_offsets [[buffer(1)]],
                                device uint* bucket_counts [[buffer(2)]],
                                constant uint& num_blocks [[buffer(3)]],
                                uint gid [[thread_position_in_grid]]) {
  if (gid >= RADIX_SIZE) return;
  uint running = 0u;
  for (uint block = 0u; block < num_blocks; ++block) {
    block_offsets[RADIX_SIZE * block + gid] = running;
    running += block_histograms[RADIX_SIZE * block + gid];
  }
  bucket_counts[gid] = running;
}

kernel void radix_bucket_offsets(device const uint* bucket_counts [[buffer(0)]],
                                 device uint* bucket_offsets [[buffer(1)]],
                                 uint gid [[thread_position_in_grid]]) {
  if (gid != 0u) return;
  uint running = 0u;
  for (uint digit = 0u; digit < RADIX_SIZE; ++digit) {
    bucket_offsets[digit] = running;
    running += bucket_counts[digit];
  }
}

// The phases of radix_scatter_pairs: each thread stores its digit, then places its pair
// after the pairs of earlier blocks and of earlier threads of its block with the same digit.
inline uint radix_scatter_digit(device const uint* keys_in, uint n, uint shift, uint key_xor, uint b, uint t) {
  uint g = RADIX_BLOCK_SIZE * b + t;
  return g < n ? radix_digit(keys_in[g], key_xor, shift) : 0u;
}

inline void radix_scatter_place(threadgroup const uint* digits, device const uint* keys_in,
                                device const uint* values_in, device uint* keys_out, device uint* values_out,
                                device const uint* block_offsets, device const uint* bucket_offsets, uint n,
                                uint b, uint t) {
  uint g = RADIX_BLOCK_SIZE * b + t;
  if (g >= n) return;
  uint digit = digits[t];
  uint rank = 0u;
  for (uint k = 0u; k < t; ++k) rank += digits[k] == digit ? 1u : 0u;
  uint dst = bucket_offsets[digit] + block_offsets[RADIX_SIZE * b + digit] + rank;
  keys_out[dst] = keys_in[g];
  values_out[dst] = values_in[g];
}

#if defined(__METAL_VERSION__)
kernel void radix_scatter_pairs(device const uint* keys_in [[buffer(0)]],
                                device const uint* values_in [[buffer(1)]],
                                device uint* keys_out [[buffer(2)]],
                                device uint* values_out [[buffer(3)]],
                                device const uint* block_offsets [[buffer(4)]],
                                device const uint* bucket_offsets [[buffer(5)]],
                                constant uint& n [[buffer(6)]],
                                constant uint& shift [[buffer(7)]],
                                constant uint& key_xor [[buffer(8)]],
                                uint b [[threadgroup_position_in_grid]],
                                uint t [[thread_position_in_threadgroup]]) {
  threadgroup uint digits[256];
  digits[t] = radix_scatter_digit(keys_in, n, shift, key_xor, b, t);
  threadgroup_barrier(mem_flags::mem_threadgroup);
  radix_scatter_place(digits, keys_in, values_in, keys_out, values_out, block_offsets, bucket_offsets, n, b, t);
}
#endif
