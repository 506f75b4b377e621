// The voxel hash table on the device: table_keys (signed 32-bit keys, kEmptyKey when free)
// and table_vals (slot indices), table_cap slots, a power of two at least twice the number of
// keys. It has no deletion: it is cleared and rebuilt from the per-slot keys.
#pragma once

#include <cstdint>

#include "corvane_metal/compute_pass.h"
#include "corvane_metal/stream.h"

namespace corvane::metal {

// Encodes the clearing of the table and its rebuild from keys[0, valid_size): key i maps to
// slot i; free slots (kEmptyKey) are left out.
void encode_hashmap_rebuild(ComputePass& pass, const Buffer& table_keys, const Buffer& table_vals, const Buffer& keys,
                            std::uint32_t valid_size, std::uint32_t table_cap);

}  // namespace corvane::metal
