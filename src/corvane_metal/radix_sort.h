// Stable radix sort of 32-bit key/value pairs on the device, encoded into the caller's
// compute pass: four passes of 8 bits, ordering by (key XOR key_xor) as unsigned, pairs with
// equal keys in their input order. The stored keys keep their own bits.
#pragma once

#include <cstdint>

#include "corvane_core/result.h"
#include "corvane_metal/compute_pass.h"
#include "corvane_metal/stream.h"

namespace corvane::metal {

inline constexpr std::uint32_t kRadixBits = 8;
inline constexpr std::uint32_t kRadixSize = 256;  // digits per pass
inline constexpr std::uint32_t kRadixMask = 255;
inline constexpr std::uint32_t kRadixBlockSize = 256;  // pairs per block, the threadgroup size

// Signed keys sort ascending with this key_xor; unsigned keys with 0.
inline constexpr std::uint32_t kSignedKeyXor = 0x80000000u;

// Blocks of 256 pairs for n pairs (one for n = 0).
constexpr std::uint64_t radix_blocks(std::uint64_t n) { return n < 257 ? 1 : (n + kRadixBlockSize - 1) / 256; }

// The work buffers of the sort, for up to capacity() pairs; reused between sorts.
class RadixSorter {
 public:
  static core::Result<RadixSorter> create(const Stream& stream, std::uint64_t capacity);

  std::uint64_t capacity() const { return capacity_; }

 private:
  friend void radix_sort_pairs(ComputePass&, const Buffer&, const Buffer&, const RadixSorter&, std::uint64_t,
                               std::uint32_t);
  RadixSorter(Buffer alt_keys, Buffer alt_values, Buffer block_histograms, Buffer block_offsets, Buffer bucket_counts,
              Buffer bucket_offsets, std::uint64_t capacity)
      : alt_keys_(std::move(alt_keys)),
        alt_values_(std::move(alt_values)),
        block_histograms_(std::move(block_histograms)),
        block_offsets_(std::move(block_offsets)),
        bucket_counts_(std::move(bucket_counts)),
        bucket_offsets_(std::move(bucket_offsets)),
        capacity_(capacity) {}

  Buffer alt_keys_;
  Buffer alt_values_;
  Buffer block_histograms_;  // 256 digit counts per block
  Buffer block_offsets_;
  Buffer bucket_counts_;  // 256
  Buffer bucket_offsets_;
  std::uint64_t capacity_;
};

// Encodes the sort of the first n pairs (keys[i], values[i]); after the pass completes the
// caller's buffers hold them sorted. n = 0 encodes nothing. n above the sorter's capacity or
// buffers of other than 4-byte elements or fewer than n of them are programming errors.
void radix_sort_pairs(ComputePass& pass, const Buffer& keys, const Buffer& values, const RadixSorter& sorter,
                      std::uint64_t n, std::uint32_t key_xor);

}  // namespace corvane::metal
