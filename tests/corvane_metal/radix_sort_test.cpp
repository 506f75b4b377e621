/*
 * Checks the device's radix sort of key and value pairs against std::stable_sort on the CPU. The
 * values are the input positions, so comparing whole pairs checks the order of the keys and also
 * that equal keys keep their input order. Both sides take a key_xor that changes how keys compare
 * but not the keys returned. The main test crosses sizes, key patterns and emulation modes; the
 * others pin down signed and unsigned order, the block count and the refusal of too many pairs.
 */
#include "corvane_metal/radix_sort.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_metal/compute_pass.h"
#include "corvane_metal/stream.h"

#include "emulation_scope.h"

namespace corvane::metal {
namespace {

struct Pattern {
  std::string name;
  // A plain function pointer, so the generators cannot capture. Their randomness comes from the
  // caller's engine, which makes a case repeatable from its seed.
  std::uint32_t (*key)(std::mt19937& random, std::size_t i);
};

// The names are more than labels: the million-pair case selects its patterns by them. With
// all_equal the output must be the input unchanged, a pure test of stability. In few_distinct the
// multiplication repeats a digit in all four bytes, so 3 becomes 0x03030303 and ties occur at
// every byte.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = {
      {"random", [](std::mt19937& r, std::size_t) { return static_cast<std::uint32_t>(r()); }},
      {"all_equal", [](std::mt19937&, std::size_t) { return 0xDEADBEEFu; }},
      {"few_distinct", [](std::mt19937& r, std::size_t) { return static_cast<std::uint32_t>(r() % 5) * 0x01010101u; }},
      {"top_byte_only", [](std::mt19937& r, std::size_t) { return (static_cast<std::uint32_t>(r()) & 0xFF000000u); }},
      {"descending",
       [](std::mt19937&, std::size_t i) { return static_cast<std::uint32_t>(1000000 - i) * 2654435761u; }},
  };
  return all;
}

// Sorts on the device; the values are the input positions.
std::vector<std::pair<std::uint32_t, std::uint32_t>> device_sort(Stream& stream, const std::vector<std::uint32_t>& keys,
                                                                 std::uint32_t key_xor) {
  // Buffers and sorter are made for exactly the number of keys, zero included, so there is no
  // slack to hide an access past the end.
  auto key_buffer = buffer_new(stream, 4, keys.size());
  auto value_buffer = buffer_new(stream, 4, keys.size());
  auto sorter = RadixSorter::create(stream, keys.size());
  EXPECT_TRUE(key_buffer && value_buffer && sorter);
  std::vector<std::uint32_t> values(keys.size());
  std::iota(values.begin(), values.end(), 0u);
  EXPECT_TRUE(key_buffer->write_u32(keys));
  EXPECT_TRUE(value_buffer->write_u32(values));
  auto pass = ComputePass::begin(stream);
  EXPECT_TRUE(pass);
  radix_sort_pairs(*pass, *key_buffer, *value_buffer, *sorter, keys.size(), key_xor);
  // The pass has to be finished before the buffers are read, as the sort is only recorded into it
  // until then.
  pass->finish();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out.emplace_back(key_buffer->elements<std::uint32_t>()[i], value_buffer->elements<std::uint32_t>()[i]);
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> reference_sort(const std::vector<std::uint32_t>& keys,
                                                                    std::uint32_t key_xor) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(keys[i], static_cast<std::uint32_t>(i));
  // The xor is applied in the comparison alone, so the pairs keep their original keys. Stability
  // leaves ties in order of position, which the device must reproduce.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const auto& a, const auto& b) { return (a.first ^ key_xor) < (b.first ^ key_xor); });
  return pairs;
}

TEST(RadixSort, EqualsStableSortForEverySizePatternAndMode) {
  // Chosen around the block of 256 pairs: 255, 256 and 257 lie on either side of one full block,
  // and 513 is two blocks and a single pair.
  const std::vector<std::size_t> sizes = {0, 1, 255, 256, 257, 513, 1000000};
  for (const auto& mode : testing::all_modes()) {
    SCOPED_TRACE(mode.name);
    testing::EmulationScope emulation(mode.options);
    // Created inside the scope so that it belongs to this mode's device; all cases of the mode
    // share it.
    auto stream = stream_new();
    ASSERT_TRUE(stream);
    // The million-pair case runs in two emulation modes only, to keep the suite quick under sanitizers.
    const bool large = mode.name == "sequential" || mode.name == "shuffled" || !mode.options;
    for (std::size_t n : sizes) {
      if (n == 1000000 && !large) continue;
      for (const Pattern& pattern : patterns()) {
        if (n == 1000000 && pattern.name != "random" && pattern.name != "few_distinct") continue;
        for (std::uint32_t key_xor : {0u, kSignedKeyXor}) {
          SCOPED_TRACE(pattern.name + " n=" + std::to_string(n) + " xor=" + std::to_string(key_xor));
          // The seed depends on the size alone, so a pattern gets identical keys for both xor
          // values and a failing case can be repeated by itself.
          std::mt19937 random(static_cast<std::uint32_t>(n) + 17);
          std::vector<std::uint32_t> keys(n);
          for (std::size_t i = 0; i < n; ++i) keys[i] = pattern.key(random, i);
          ASSERT_EQ(device_sort(*stream, keys, key_xor), reference_sort(keys, key_xor));
        }
      }
    }
  }
}

TEST(RadixSort, SignedAndUnsignedOrders) {
  testing::EmulationScope emulation;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  const std::vector<std::int32_t> keys = {-1, 0, 1, INT32_MIN};
  std::vector<std::uint32_t> bits;
  for (std::int32_t k : keys) bits.push_back(static_cast<std::uint32_t>(k));
  auto sorted_keys = [&](std::uint32_t key_xor) {
    std::vector<std::int32_t> out;
    for (const auto& [key, value] : device_sort(*stream, bits, key_xor)) out.push_back(static_cast<std::int32_t>(key));
    return out;
  };
  // INT32_MIN is 0x80000000 and -1 is 0xFFFFFFFF. Flipping the top bit moves both below 0 and 1,
  // which is signed order.
  EXPECT_EQ(sorted_keys(kSignedKeyXor), (std::vector<std::int32_t>{INT32_MIN, -1, 0, 1}));
  // Without the xor the same bits compare as unsigned numbers, so the negative keys come last: 0,
  // 1, 0x80000000, 0xFFFFFFFF.
  EXPECT_EQ(sorted_keys(0), (std::vector<std::int32_t>{0, 1, INT32_MIN, -1}));
}

TEST(RadixSort, SorterSizes) {
  testing::EmulationScope emulation;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  auto empty = RadixSorter::create(*stream, 0);
  ASSERT_TRUE(empty);
  // A sorter for no pairs still has room for one, and radix_blocks likewise does not go below 1.
  EXPECT_EQ(empty->capacity(), 1u);
  EXPECT_EQ(radix_blocks(0), 1u);
  EXPECT_EQ(radix_blocks(256), 1u);
  EXPECT_EQ(radix_blocks(257), 2u);
  // 1000000 / 256 is 3906.25, rounded up to 3907.
  EXPECT_EQ(radix_blocks(1000000), 3907u);

  // More pairs than the sorter holds is a programming error, caught before anything runs.
  auto keys = buffer_new(*stream, 4, 2);
  auto values = buffer_new(*stream, 4, 2);
  ASSERT_TRUE(keys && values);
  auto pass = ComputePass::begin(*stream);
  ASSERT_TRUE(pass);
  // Both buffers hold two pairs, so the sorter's capacity of 1 is the only limit exceeded.
  EXPECT_THROW(radix_sort_pairs(*pass, *keys, *values, *empty, 2, 0), std::logic_error);
}

}  // namespace
}  // namespace corvane::metal
