// A stable radix sort by a signed 32-bit key.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace corvane::core {

// Sorts `items` by `key(item)`, keeping the order of equal keys: least significant digit first,
// 11 bits a pass, over the keys' range only (from the smallest key), so a narrow range takes few
// passes. `scratch` is working room.
template <class T, class Key>
void stable_radix_sort_by(std::vector<T>& items, std::vector<T>& scratch, Key key) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::int32_t lo = key(items[0]), hi = lo;
  for (const T& item : items) {
    lo = std::min(lo, key(item));
    hi = std::max(hi, key(item));
  }
  const auto base = static_cast<std::uint32_t>(lo);
  const std::uint32_t range = static_cast<std::uint32_t>(hi) - base;
  scratch.resize(n);
  constexpr unsigned kBits = 11;
  constexpr std::uint32_t kMask = (1u << kBits) - 1;
  std::array<std::uint32_t, 1u << kBits> counts;
  for (unsigned shift = 0; shift < 32 && (range >> shift) != 0; shift += kBits) {
    const auto digit = [&](const T& item) { return ((static_cast<std::uint32_t>(key(item)) - base) >> shift) & kMask; };
    counts.fill(0);
    for (const T& item : items) ++counts[digit(item)];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : counts) {
      const std::uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (const T& item : items) scratch[counts[digit(item)]++] = item;
    items.swap(scratch);
  }
}

}  // namespace corvane::core
