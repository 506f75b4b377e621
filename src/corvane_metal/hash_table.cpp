/*
 * Encodes two dispatches into the caller's pass: one clears the key table, the next inserts the
 * keys again. Nothing is committed here.
 */
#include "corvane_metal/hash_table.h"

#include <bit>
#include <stdexcept>

namespace corvane::metal {

void encode_hashmap_rebuild(ComputePass& pass, const Buffer& table_keys, const Buffer& table_vals, const Buffer& keys,
                            std::uint32_t valid_size, std::uint32_t table_cap) {
  // has_single_bit also refuses a capacity of zero.
  if (!std::has_single_bit(table_cap) || table_keys.capacity() < table_cap || table_vals.capacity() < table_cap ||
      keys.capacity() < valid_size) {
    throw std::logic_error("hash table buffers do not match its capacity");
  }
  constexpr Kernel init = Kernel::hashmap_init;
  pass.use(init);
  pass.bind(arg(init, "table_keys"), table_keys);
  pass.bind_value(arg(init, "capacity"), table_cap);
  pass.dispatch_threads(table_cap);
  // The rebuild inserts into the keys cleared above, so clearing must finish first.
  pass.barrier();

  constexpr Kernel rebuild = Kernel::rebuild_hashmap_keyed;
  pass.use(rebuild);
  pass.bind(arg(rebuild, "table_keys"), table_keys);
  pass.bind(arg(rebuild, "table_vals"), table_vals);
  pass.bind(arg(rebuild, "dist_keys"), keys);
  pass.bind_value(arg(rebuild, "valid_size"), valid_size);
  pass.bind_value(arg(rebuild, "table_cap"), table_cap);
  pass.dispatch_threads(valid_size);
  // Lets kernels encoded later in the same pass read the finished table.
  pass.barrier();
}

}  // namespace corvane::metal
