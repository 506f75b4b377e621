// Exact comparison of count / age ratios (age 0 counting as infinite) by 128-bit cross products.
#pragma once

#include <compare>
#include <cstdint>

namespace corvane::localmap {

__extension__ typedef unsigned __int128 uint128;

// Orders a before b when a.count / a.age < b.count / b.age.
inline std::strong_ordering compare_count_per_age(std::uint64_t a_age, std::uint64_t a_count, std::uint64_t b_age,
                                                  std::uint64_t b_count) {
  const uint128 lhs = static_cast<uint128>(b_age) * a_count;
  const uint128 rhs = static_cast<uint128>(a_age) * b_count;
  return lhs <=> rhs;
}

}  // namespace corvane::localmap
