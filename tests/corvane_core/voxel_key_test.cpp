/*
 * Pins the integer arithmetic that turns points into grid cells and cells into keys, including
 * wrapping, saturation and NaN.
 */
#include "corvane_core/geometry/voxel_key.h"

#include <limits>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(VoxelKey, HashGridWrapsLikeSigned32BitArithmetic) {
  EXPECT_EQ(hash_grid(0, 0, 0), 0);
  EXPECT_EQ(hash_grid(1, 0, 0), 73856093);
  EXPECT_EQ(hash_grid(-1, 0, 0), -73856093);
  EXPECT_EQ(hash_grid(0, 1, 1), 471943 + 83492791);
  // Large cells wrap instead of overflowing.
  const auto big = std::numeric_limits<std::int32_t>::max();
  // Unsigned products wrap modulo 2^32, whereas the same products in signed int would overflow,
  // which is undefined.
  const std::uint32_t expect = static_cast<std::uint32_t>(big) * 73856093u + static_cast<std::uint32_t>(big) * 471943u;
  EXPECT_EQ(hash_grid(big, big, 0), static_cast<std::int32_t>(expect));
}

TEST(VoxelKey, FloorSaturatesAndDropsNaN) {
  EXPECT_EQ(floor_to_cell(-0.5f), -1);
  EXPECT_EQ(floor_to_cell(2.999f), 2);
  EXPECT_EQ(floor_to_cell(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(floor_to_cell(std::numeric_limits<float>::infinity()), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(floor_to_cell(-1e30f), std::numeric_limits<std::int32_t>::min());
  // The last argument multiplies: 0.25, -0.25 and 1.0 times 2 give 0.5, -0.5 and 2, floored to 0,
  // -1 and 2.
  EXPECT_EQ(grid_cell(0.25f, -0.25f, 1.0f, 2.0f), Eigen::Vector3i(0, -1, 2));
}

}  // namespace
}  // namespace corvane::core
