// The eviction rank shared by both maps: a voxel's points per scan since its last refresh.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>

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

  // A key that never orders two ranks against their order: the bits of count / age as a double
  // (0 without points, infinity at age 0). Conversions are exact, hence the key monotone, only
  // while count and age are below 2^53; false otherwise.
  bool monotone_key(std::uint64_t& key) const {
    constexpr std::uint64_t kExact = 1ull << 53;
    if (count_ == 0) {
      key = 0;
    } else if (age_ == 0) {
      key = kInfiniteKey;
    } else {
      if (count_ >= kExact || age_ >= kExact) return false;
      const double q = static_cast<double>(count_) / static_cast<double>(age_);
      std::memcpy(&key, &q, sizeof key);
    }
    return true;
  }
  static constexpr std::uint64_t kInfiniteKey = 0x7ff0000000000000ull;  // bits of +infinity

  // Equal ranks, with a shortcut for equal counts and ages.
  friend bool same_rank(const CountPerAge& a, const CountPerAge& b) {
    return (a.count_ == b.count_ && a.age_ == b.age_) || (a <=> b) == 0;
  }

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
