// The eviction rank shared by both maps: a voxel's points per scan since its last refresh.
#pragma once

#include <compare>
#include <cstdint>

namespace corvane::localmap {

__extension__ typedef unsigned __int128 uint128;

// count / age, evicted in ascending order: a voxel refreshed by the current scan (age 0) ranks as
// infinite, a voxel without points as 0 whatever its age. Ranks compare exactly by 128-bit cross
// products, never by division; equal ratios are equivalent, so callers break ties themselves.
class CountPerAge {
 public:
  constexpr CountPerAge() = default;
  constexpr CountPerAge(std::uint64_t count, std::uint64_t age) : count_(count), age_(age) {}

  // Rank at scan `scan` of a voxel last refreshed by scan `last_scan` (a later one counts as age 0).
  static constexpr CountPerAge at(std::uint64_t scan, std::uint64_t last_scan, std::uint64_t count) {
    return {count, scan > last_scan ? scan - last_scan : 0};
  }

  constexpr std::uint64_t count() const { return count_; }
  constexpr std::uint64_t age() const { return age_; }

  friend constexpr std::weak_ordering operator<=>(const CountPerAge& a, const CountPerAge& b) {
    if (a.count_ == 0 || b.count_ == 0) return (b.count_ == 0) <=> (a.count_ == 0);
    const uint128 lhs = static_cast<uint128>(b.age_) * a.count_;
    const uint128 rhs = static_cast<uint128>(a.age_) * b.count_;
    return lhs <=> rhs;
  }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t age_ = 0;
};

}  // namespace corvane::localmap
