/*
 * Rebuilds the key-to-slot hash table from an array of per-slot keys and checks it against a set
 * and a map on the host. A generated key array goes into a buffer, a compute pass turns it into
 * table keys and values, and after the pass is finished the table is scanned directly and then
 * queried through the shader's own lookup helper. This repeats for several sizes under each device
 * mode.
 */
#include "corvane_metal/hash_table.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_metal/compute_pass.h"
#include "corvane_metal/records.h"
#include "corvane_metal/stream.h"

#include "emulation_scope.h"
// Last: it compiles the shader text (for the lookup helper).
#include "corvane_metal/emulation/shader_cxx.h"

namespace corvane::metal {
namespace {

// Per-slot keys as the map keeps them: distinct keys, free slots, and a few keys held by two
// slots at once.
std::vector<std::int32_t> slot_keys(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int32_t> any(INT32_MIN + 1, INT32_MAX);
  std::set<std::int32_t> used;
  std::vector<std::int32_t> keys;
  while (keys.size() < n) {
    const std::int32_t k = any(random);
    if (used.insert(k).second) keys.push_back(k);
  }
  for (std::size_t i = 0; i < n; i += 9) keys[i] = kEmptyKey;
  // Slot i + 7 repeats slot i, so slots 5 and 12 share a key. At i = 36 the source was freed by
  // the loop above, 36 being a multiple of 9, and slot 43 becomes free too.
  for (std::size_t i = 5; i + 7 < n; i += 31) keys[i + 7] = keys[i];
  keys.push_back(0);  // the zero cell's key
  return keys;
}

TEST(HashTable, FindsEveryKeyAfterBuildsInAnyOrder) {
  for (const auto& mode : testing::all_modes()) {
    SCOPED_TRACE(mode.name);
    testing::EmulationScope emulation(mode.options);
    auto stream = stream_new();
    ASSERT_TRUE(stream);
    for (std::size_t n : {1u, 2u, 300u, 4000u}) {
      SCOPED_TRACE(n);
      const std::vector<std::int32_t> keys = slot_keys(n, static_cast<std::uint32_t>(n));
      // The smallest power of two that is at least twice the slot count: 4001 slots need 8002 and
      // get 8192.
      std::uint32_t table_cap = 1;
      while (table_cap < 2 * keys.size()) table_cap *= 2;

      auto dist_keys = buffer_new(*stream, 4, keys.size());
      auto table_keys = buffer_new(*stream, 4, table_cap);
      auto table_vals = buffer_new(*stream, 4, table_cap);
      ASSERT_TRUE(dist_keys && table_keys && table_vals);
      std::copy(keys.begin(), keys.end(), dist_keys->elements<std::int32_t>().begin());

      // Built twice: the second build starts from the first one's table.
      for (int build = 0; build < 2; ++build) {
        auto pass = ComputePass::begin(*stream);
        ASSERT_TRUE(pass);
        encode_hashmap_rebuild(*pass, *table_keys, *table_vals, *dist_keys, static_cast<std::uint32_t>(keys.size()),
                               table_cap);
        pass->finish();
      }

      const auto tk = table_keys->elements<std::int32_t>();
      const auto tv = table_vals->elements<std::uint32_t>();
      std::map<std::int32_t, int> entries;
      for (std::int32_t k : tk) {
        if (k != kEmptyKey) ++entries[k];
      }
      std::set<std::int32_t> distinct(keys.begin(), keys.end());
      distinct.erase(kEmptyKey);
      ASSERT_EQ(entries.size(), distinct.size());
      for (const auto& [k, times] : entries) ASSERT_EQ(times, 1) << "key " << k << " stored more than once";
      for (std::int32_t k : distinct) {
        const std::uint32_t slot = ::metal::shader::hashmap_lookup(tk.data(), tv.data(), table_cap, k);
        // Where two slots hold one key either is a right answer, so the check goes back through
        // keys. The bound comes first because slot is then used as an index.
        ASSERT_LT(slot, keys.size()) << "key " << k << " not found";
        ASSERT_EQ(keys[slot], k);
      }
      EXPECT_EQ(::metal::shader::hashmap_lookup(tk.data(), tv.data(), table_cap, kEmptyKey), kNotFound);
    }
  }
}

}  // namespace
}  // namespace corvane::metal
