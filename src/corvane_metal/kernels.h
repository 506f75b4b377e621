// The 21 compute kernels in pipeline-slot order, the shader piece each lives in, and the one
// binding table: the parameter each kernel takes at each buffer index. Host dispatch code and
// the emulated device both take their indices from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace corvane::metal {

// The pieces of the shader source, in the order they are joined.
enum class ShaderPiece : std::uint8_t { common, hashmap, localmap, planes, radix, downsample, multiresolution };
inline constexpr std::size_t kShaderPieceCount = 7;

enum class Kernel : std::uint8_t {
  hashmap_init,
  calculate_keys,
  reorder_points,
  rebuild_hashmap_keyed,
  build_voxels,
  rle,
  assign_indices,
  lru_score,
  plane_krnl,
  radix_zero_hist,
  radix_block_histogram,
  radix_prefix_blocks,
  radix_bucket_offsets,
  radix_scatter_pairs,
  downsample_build_keys,
  downsample_rle,
  downsample_medoids,
  mr_query,
  mr_cache_fits,
  mr_table_init,
  mr_table_build,
};
inline constexpr std::size_t kKernelCount = 21;

struct KernelInfo {
  std::string_view name;
  ShaderPiece piece;
  // buffers[i]: the parameter bound at buffer index i; empty past the last one. Filled for
  // the kernels whose text exists.
  std::array<std::string_view, 18> buffers;
};

inline constexpr std::array<KernelInfo, kKernelCount> kKernels = {{
    {"hashmap_init", ShaderPiece::hashmap, {"table_keys", "capacity"}},
    {"calculate_keys", ShaderPiece::localmap, {"cloud", "sorted_keys", "sorted_indices", "params"}},
    {"reorder_points", ShaderPiece::localmap, {"cloud", "sorted_points", "sorted_indices", "params"}},
    {"rebuild_hashmap_keyed",
     ShaderPiece::hashmap,
     {"table_keys", "table_vals", "dist_keys", "valid_size", "table_cap"}},
    {"build_voxels",
     ShaderPiece::localmap,
     {"sorted_points", "sorted_indices", "run_starts", "run_ends", "unique_keys", "target_indices", "update_flags",
      "dists", "counters", "params"}},
    {"rle", ShaderPiece::localmap, {"sorted_keys", "unique_keys", "run_starts", "run_ends", "counters", "params"}},
    {"assign_indices",
     ShaderPiece::localmap,
     {"unique_keys", "table_keys", "table_vals", "dist_keys", "lru_mapping", "target_indices", "update_flags",
      "counters", "params", "slot_claims", "assign", "run_at", "run_starts"}},
    {"lru_score", ShaderPiece::localmap, {"dists", "lru_keys", "lru_mapping", "params"}},
    {"plane_krnl", ShaderPiece::planes, {"cloud", "table_keys", "table_vals", "dists", "out_size", "out", "params"}},
    {"radix_zero_hist", ShaderPiece::radix, {"block_histograms", "total_entries"}},
    {"radix_block_histogram", ShaderPiece::radix, {"keys", "block_histograms", "n", "shift", "key_xor"}},
    {"radix_prefix_blocks", ShaderPiece::radix, {"block_histograms", "block_offsets", "bucket_counts", "num_blocks"}},
    {"radix_bucket_offsets", ShaderPiece::radix, {"bucket_counts", "bucket_offsets"}},
    {"radix_scatter_pairs",
     ShaderPiece::radix,
     {"keys_in", "values_in", "keys_out", "values_out", "block_offsets", "bucket_offsets", "n", "shift", "key_xor"}},
    {"downsample_build_keys", ShaderPiece::downsample, {"input", "selected", "keys", "indices", "params"}},
    {"downsample_rle", ShaderPiece::downsample, {"keys", "run_starts", "run_ends", "counter", "params"}},
    {"downsample_medoids",
     ShaderPiece::downsample,
     {"selected", "indices", "run_starts", "run_ends", "medoids", "counter", "params"}},
    {"mr_query",
     ShaderPiece::multiresolution,
     {"cloud", "cells0", "cells1", "cells2", "cells3", "fits0", "fits1", "fits2", "fits3", "table0", "table1", "table2",
      "table3", "fc_flags", "fc_keys", "fc_fits", "out", "params"}},
    {"mr_cache_fits", ShaderPiece::multiresolution, {"cells", "fits", "table", "params"}},
    {"mr_table_init", ShaderPiece::multiresolution, {"table", "params"}},
    {"mr_table_build", ShaderPiece::multiresolution, {"table", "cells", "params"}},
}};

constexpr const KernelInfo& kernel_info(Kernel kernel) { return kKernels[static_cast<std::size_t>(kernel)]; }

// Buffer index of a kernel's parameter; a name the table lacks does not compile.
consteval std::uint32_t arg(Kernel kernel, std::string_view parameter) {
  const KernelInfo& info = kernel_info(kernel);
  for (std::size_t i = 0; i < info.buffers.size(); ++i) {
    if (info.buffers[i] == parameter) return static_cast<std::uint32_t>(i);
  }
  throw std::logic_error("no such kernel parameter");
}

}  // namespace corvane::metal
