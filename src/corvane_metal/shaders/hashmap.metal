// The voxel hash table: voxel key -> voxel slot, open addressing with linear probing,
// cleared and rebuilt from the per-slot keys after every insertion.

kernel void hashmap_init(device atomic_int* table_keys [[buffer(0)]],
                         constant uint& capacity [[buffer(1)]],
                         uint gid [[thread_position_in_grid]]) {
  if (gid >= capacity) return;
  atomic_store_explicit(&table_keys[gid], EMPTY_KEY, memory_order_relaxed);
}

// Thread i enters slot i's key. A weak compare-exchange may fail without cause: a slot seen
// still free is tried again, and a slot another thread just gave the same key is taken as
// found, so every key ends up in exactly one slot.
kernel void rebuild_hashmap_keyed(device atomic_int* table_keys [[buffer(0)]],
                                  device uint* table_vals [[buffer(1)]],
                                  device const int* dist_keys [[buffer(2)]],
                                  constant uint& valid_size [[buffer(3)]],
                                  constant uint& table_cap [[buffer(4)]],
                                  uint gid [[thread_position_in_grid]]) {
  if (gid >= valid_size) return;
  int key = dist_keys[gid];
  if (key == EMPTY_KEY) return;
  uint s = hash_fn(key) & (table_cap - 1u);
  uint probe = 0u;
  while (probe < table_cap) {
    int seen = atomic_load_explicit(&table_keys[s], memory_order_relaxed);
    if (seen == EMPTY_KEY) {
      int expected = EMPTY_KEY;
      if (atomic_compare_exchange_weak_explicit(&table_keys[s], &expected, key, memory_order_relaxed,
                                                memory_order_relaxed)) {
        table_vals[s] = gid;
        return;
      }
      seen = expected;
      if (seen == EMPTY_KEY) continue;
    }
    if (seen == key) {
      table_vals[s] = gid;
      return;
    }
    s = (s + 1u) & (table_cap - 1u);
    ++probe;
  }
}
