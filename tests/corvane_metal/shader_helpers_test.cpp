// The shader helpers compiled as C++ against the CPU map's functions, bit for bit, and the
// helpers' own edge cases.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "corvane_core/geometry/quaternion.h"
#include "corvane_core/geometry/voxel_key.h"
#include "corvane_localmap/local_map.h"
#include "corvane_localmap/voxel_distribution.h"
#include "corvane_metal/records.h"
// Last: it compiles the shader text.
#include "corvane_metal/emulation/shader_cxx.h"

namespace corvane::metal {
namespace {

namespace sh = ::metal::shader;
using ::metal::float3;
using ::metal::int3;

// Stricter than ==, which treats 0.0 and -0.0 as equal, and able to match a NaN with the same
// bits.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(ShaderHelpers, VoxelKeyEqualsTheCpuKey) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> coordinate(-2000.0f, 2000.0f);
  std::uniform_real_distribution<float> edge(0.01f, 4.0f);
  std::vector<Eigen::Vector3f> points;
  for (int k = 0; k < 20000; ++k) points.emplace_back(coordinate(random), coordinate(random), coordinate(random));
  // Values a conversion to int cannot represent, such as 3e9, NaN and the infinities, must end in
  // the same cell on both sides. The tiny negative value belongs to cell -1, not 0, because cells
  // are rounded down.
  const float big = std::numeric_limits<float>::max();
  points.emplace_back(big, -big, 3e9f);
  points.emplace_back(std::nanf(""), -0.0f, -1e-30f);
  points.emplace_back(INFINITY, -INFINITY, -2147483648.0f);
  for (const Eigen::Vector3f& p : points) {
    const float resolution = edge(random);
    // The helper takes the voxel edge while the CPU functions take its inverse. Dividing by the
    // edge and multiplying by the inverse can round differently near a cell border, so a change in
    // either formula may show up here.
    const int3 cell = sh::grid_pos(resolution, float3(p.x(), p.y(), p.z()));
    const Eigen::Vector3i cpu = core::grid_cell(p.x(), p.y(), p.z(), 1.0f / resolution);
    ASSERT_EQ(cell.x, cpu.x());
    ASSERT_EQ(cell.y, cpu.y());
    ASSERT_EQ(cell.z, cpu.z());
    ASSERT_EQ(sh::hash_grid(cell), localmap::voxel_key(p, 1.0f / resolution));
  }
}

TEST(ShaderHelpers, NeighbourhoodsInTheCpuMapsOrder) {
  const int3 g(5, -7, 2147483647);  // the z offsets wrap, as on the GPU
  // Pairs the shader's neighbour type with the CPU map's code for the same neighbourhood.
  const std::vector<std::pair<std::uint32_t, std::uint8_t>> types = {{6, 1}, {18, 2}, {26, 3}};
  for (const auto& [nbtype, code] : types) {
    std::array<int3, 27> cells;
    const std::uint32_t count = sh::neighbor_cells(nbtype, g, cells.data());
    const auto offsets = localmap::neighbour_offsets(code);
    ASSERT_EQ(count, offsets.size());
    for (std::uint32_t k = 0; k < count; ++k) {
      EXPECT_EQ(cells[k].x, g.x + offsets[k].x());
      EXPECT_EQ(cells[k].y, g.y + offsets[k].y());
      // Added as unsigned because signed overflow is undefined in C++. For g.z = 2147483647 an
      // offset of 1 gives -2147483648.
      EXPECT_EQ(cells[k].z, static_cast<int>(static_cast<std::uint32_t>(g.z) + offsets[k].z()));
    }
  }
  std::array<int3, 27> cells;
  // Types outside the list fall back to 27 cells, the largest count, so a caller's array needs
  // room for 27.
  EXPECT_EQ(sh::neighbor_cells(0, g, cells.data()), 27u);
  EXPECT_EQ(sh::neighbor_cells(7, g, cells.data()), 27u);
  EXPECT_EQ(kNeighbourTypes[3], kNearby26);
}

TEST(ShaderHelpers, PoolingEqualsTheCpuPool) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-50.0f, 50.0f);
  std::uniform_int_distribution<std::uint32_t> count(0, 5000);
  for (int trial = 0; trial < 2000; ++trial) {
    sh::GaussianAccumulator gpu{};
    localmap::VoxelDistribution cpu;
    for (int voxel = 0; voxel < 27; ++voxel) {
      sh::VoxelDistribution v{};
      // Voxels 4, 9, 14, 19 and 24 are empty but still get random means and covariances below,
      // which must not leak into the pooled result.
      v.point_count = voxel % 5 == 4 ? 0 : count(random);
      localmap::VoxelDistribution c;
      c.count = v.point_count;
      for (int r = 0; r < 3; ++r) c.mean[r] = v.mean[r] = value(random);
      for (int r = 0; r < 3; ++r) {
        // Each number is drawn once and stored on both sides, row by row in the shader's flat
        // array. The matrix is not symmetric, so swapped indices would be noticed.
        for (int col = 0; col < 3; ++col) c.covariance(r, col) = v.cov[3 * r + col] = value(random);
      }
      sh::pool_dist(gpu, v);
      cpu.pool(c);
    }
    ASSERT_EQ(gpu.count, cpu.count);
    // Exact bits are required, so the helper has to do its arithmetic in the same order as the CPU
    // pool; an algebraically equal rewrite can fail.
    for (int r = 0; r < 3; ++r) ASSERT_TRUE(same_bits(gpu.mean[r], cpu.mean[r]));
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) ASSERT_TRUE(same_bits(gpu.cov[3 * r + col], cpu.covariance(r, col)));
    }
  }
}

TEST(ShaderHelpers, PoolingEmptyVoxelsAndIntoAnEmptyAccumulator) {
  sh::VoxelDistribution voxel{};
  voxel.point_count = 4;
  for (int k = 0; k < 3; ++k) voxel.mean[k] = 1.0f + k;
  for (int k = 0; k < 9; ++k) voxel.cov[k] = 0.5f * k;
  sh::GaussianAccumulator acc{};
  // The first voxel pooled into an empty accumulator must arrive unchanged: means 1, 2, 3 and
  // covariances 0 to 4 in steps of 0.5.
  sh::pool_dist(acc, voxel);
  EXPECT_EQ(acc.count, 4u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(acc.mean[k], voxel.mean[k]);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(acc.cov[k], voxel.cov[k]);
  const sh::GaussianAccumulator before = acc;
  const sh::VoxelDistribution empty{};
  sh::pool_dist(acc, empty);
  EXPECT_EQ(acc.count, before.count);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(acc.cov[k], before.cov[k]);
}

TEST(ShaderHelpers, KeysAndCells) {
  EXPECT_EQ(sh::hash_grid(int3(0, 0, 0)), 0);
  // Cells with a single coordinate set show each axis's multiplier alone; the -1 case shows that
  // the product keeps its sign.
  EXPECT_EQ(sh::hash_grid(int3(1, 0, 0)), 73856093);
  EXPECT_EQ(sh::hash_grid(int3(-1, 0, 0)), -73856093);
  EXPECT_EQ(sh::hash_grid(int3(0, 1, 0)), 471943);
  EXPECT_EQ(sh::hash_grid(int3(0, 0, 1)), 83492791);
  // With an edge of 0.5, -0.1 scales to -0.2 and rounds down to -1, 0.49 scales to 0.98 and gives
  // 0, and 0.5 lies on the border and belongs to the upper cell, 1.
  EXPECT_EQ(sh::grid_pos(0.5f, float3(-0.1f, 0.49f, 0.5f)).x, -1);
  EXPECT_EQ(sh::grid_pos(0.5f, float3(-0.1f, 0.49f, 0.5f)).y, 0);
  EXPECT_EQ(sh::grid_pos(0.5f, float3(-0.1f, 0.49f, 0.5f)).z, 1);
  // Murmur3's finaliser of 1.
  EXPECT_EQ(sh::hash_fn(1), 0x514E28B7u);
  // Zero stays zero, since the finaliser consists of shifts, xors and multiplications.
  EXPECT_EQ(sh::hash_fn(0), 0u);
}

TEST(ShaderHelpers, LookupNeverFindsTheEmptyKey) {
  // A power of two, so that masking with cap - 1 gives a slot from 0 to 7.
  constexpr std::uint32_t cap = 8;
  std::array<int, cap> keys;
  std::array<std::uint32_t, cap> vals{};
  keys.fill(kEmptyKey);
  const int key = 12345;
  const std::uint32_t home = sh::hash_fn(key) & (cap - 1);
  keys[home] = key;
  vals[home] = 3;
  EXPECT_EQ(sh::hashmap_lookup(keys.data(), vals.data(), cap, key), 3u);
  EXPECT_EQ(sh::hashmap_lookup(keys.data(), vals.data(), cap, key + 1), kNotFound);
  // Seven slots hold this very value as their mark for "free". Without a check of its own the
  // lookup would match one of them and return its value, 0, as if it had been stored.
  EXPECT_EQ(sh::hashmap_lookup(keys.data(), vals.data(), cap, kEmptyKey), kNotFound);
  // A full table (never the case in use) ends the search instead of looping.
  keys.fill(7);
  // No slot is free and none holds 12345, so only a limit on the number of probes can end this
  // search.
  EXPECT_EQ(sh::hashmap_lookup(keys.data(), vals.data(), cap, key), kNotFound);
}

TEST(ShaderHelpers, CholeskyFactorAndSolve) {
  const std::array<float, 9> zero{};
  std::array<float, 9> l;
  // A zero matrix has a zero pivot, so the factorisation reports failure instead of dividing by
  // it.
  EXPECT_FALSE(sh::cholesky_3x3(zero.data(), l.data()));
  const std::array<float, 9> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_TRUE(sh::cholesky_3x3(identity.data(), l.data()));
  EXPECT_EQ(l, identity);
  const std::array<float, 9> nan_pivot = {std::nanf(""), 0, 0, 0, 1, 0, 0, 0, 1};
  // A NaN compares false with everything, so a plain "pivot <= 0" test would let it through.
  EXPECT_FALSE(sh::cholesky_3x3(nan_pivot.data(), l.data()));

  // A = L L^T for a known L; the solve inverts it.
  const std::array<float, 9> a = {4, 2, -2, 2, 10, 2, -2, 2, 11};
  ASSERT_TRUE(sh::cholesky_3x3(a.data(), l.data()));
  // The rows of L reproduce A: for the last one, 1 + 1 + 9 = 11 on the diagonal and -1 + 3 = 2
  // beside it. The part above the diagonal must be written as zeros.
  const std::array<float, 9> expected = {2, 0, 0, 1, 3, 0, -1, 1, 3};
  for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(l[k], expected[k]) << k;
  const float3 x = sh::cholesky_solve_3x3(l.data(), float3(4, 14, 11));  // A * (1, 1, 1)
  EXPECT_NEAR(x.x, 1.0f, 1e-5f);
  EXPECT_NEAR(x.y, 1.0f, 1e-5f);
  EXPECT_NEAR(x.z, 1.0f, 1e-5f);
  // The squared distance is d^T A^-1 d. The solve gave A^-1 d = (1, 1, 1), so it is 4 + 14 + 11 =
  // 29.
  EXPECT_NEAR(sh::mahalanobis_sq(float3(4, 14, 11), l.data()), 29.0f, 1e-4f);

  std::array<float, 9> cov{};
  sh::regularize_cov(cov.data());
  EXPECT_EQ(cov[0], 1e-6f);
  EXPECT_EQ(cov[4], 1e-6f);
  EXPECT_EQ(cov[8], 1e-6f);
  EXPECT_EQ(cov[1], 0.0f);
}

TEST(ShaderHelpers, EigenvaluesOfSymmetricMatrices) {
  const std::array<float, 9> diagonal = {1, 0, 0, 0, 2, 0, 0, 0, 3};
  const float3 e = sh::symmetric_eigen_3x3(diagonal.data());
  // The eigenvalues are not sorted: the order is largest, smallest, middle, so 1, 2, 3 comes back
  // as 3, 1, 2. Code that takes the smallest from the second place depends on this.
  EXPECT_NEAR(e.x, 3.0f, 1e-5f);
  EXPECT_NEAR(e.y, 1.0f, 1e-5f);
  EXPECT_NEAR(e.z, 2.0f, 1e-5f);

  const std::array<float, 9> isotropic = {2, 0, 0, 0, 2, 0, 0, 0, 2};
  const float3 i = sh::symmetric_eigen_3x3(isotropic.data());
  // Compared exactly, as equal diagonal entries and no others leave nothing to round.
  EXPECT_EQ(i.x, 2.0f);
  EXPECT_EQ(i.y, 2.0f);
  EXPECT_EQ(i.z, 2.0f);

  // Nearly isotropic matrices, where rounding can make the discriminant's sign wrong, still
  // give finite eigenvalues near the diagonal value.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> scale(0.01f, 100.0f);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (int trial = 0; trial < 20000; ++trial) {
    const float c = scale(random);
    // About the relative spacing of 32-bit floats, so the entries differ from a multiple of the
    // identity by little more than rounding.
    const float eps = c * 1e-7f;
    std::array<float, 9> m = {c + eps * noise(random),
                              eps * noise(random),
                              eps * noise(random),
                              0,
                              c + eps * noise(random),
                              eps * noise(random),
                              0,
                              0,
                              c + eps * noise(random)};
    // Copies the upper triangle into the lower one; the zeros in the initialiser only hold the
    // places.
    m[3] = m[1];
    m[6] = m[2];
    m[7] = m[5];
    const float3 v = sh::symmetric_eigen_3x3(m.data());
    for (float lambda : {v.x, v.y, v.z}) {
      ASSERT_TRUE(std::isfinite(lambda)) << trial;
      // The tolerance is one percent of c, so it scales with the matrix over the whole range from
      // 0.01 to 100.
      ASSERT_NEAR(lambda, c, c * 1e-2f);
    }
  }
}

TEST(ShaderHelpers, RotationEqualsTheCoreRotation) {
  std::mt19937 random(8);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  for (int trial = 0; trial < 20000; ++trial) {
    // C++ does not fix the order in which the four draws are evaluated, so the quaternions may
    // vary between compilers. Both sides rotate with the same q either way.
    const core::QuaternionF q =
        core::QuaternionF::from_xyzw(value(random), value(random), value(random), value(random)).normalized();
    const Eigen::Vector3f v(value(random), value(random), value(random));
    // The shader's quaternion is a float4 with the scalar part last.
    const float3 gpu = sh::quat_rotate(::metal::float4(q.x(), q.y(), q.z(), q.w()), float3(v.x(), v.y(), v.z()));
    const Eigen::Vector3f cpu = core::rotate(q, v);
    ASSERT_TRUE(same_bits(gpu.x, cpu.x()) && same_bits(gpu.y, cpu.y()) && same_bits(gpu.z, cpu.z())) << trial;
  }
  const float h = std::sqrt(0.5f);
  // The quaternion is a quarter turn about z, which takes (1, 0, 0) to (0, 1, 0). Adding the
  // translation (1, 2, 3) afterwards gives (1, 3, 3); translating first would give a different
  // point.
  const float3 p = sh::iso_transform(::metal::float4(0.0f, 0.0f, h, h), float3(1, 2, 3), float3(1, 0, 0));
  EXPECT_NEAR(p.x, 1.0f, 1e-6f);
  EXPECT_NEAR(p.y, 3.0f, 1e-6f);
  EXPECT_NEAR(p.z, 3.0f, 1e-6f);
}

}  // namespace
}  // namespace corvane::metal
