/*
 * Checks two plane fits and an eigen solver against synthetic points whose geometry is known in
 * advance. Small generators build grids and cubes, and `of_points` condenses them into the
 * VoxelDistribution that both fits take. Some rejection cases copy a distribution that fits and
 * spoil one field with a NaN or an infinity, so the refusal can only come from that field. Normals
 * are compared by absolute value, since a normal and its negation describe the same plane.
 */
#include "corvane_localmap/plane_fit.h"

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

namespace corvane::localmap {
namespace {

VoxelDistribution of_points(const std::vector<Eigen::Vector3f>& pts) {
  return distribution_of(pts.begin(), pts.end(), 0, [](const Eigen::Vector3f& p) { return p; });
}

// n x n grid spanning `size` metres in the plane through `origin` spanned by a and b.
std::vector<Eigen::Vector3f> grid(int n, float size, Eigen::Vector3f origin, Eigen::Vector3f a, Eigen::Vector3f b) {
  std::vector<Eigen::Vector3f> pts;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      // Dividing by n - 1 puts the outer samples on the edges and the mean at `origin`: n = 11 and
      // size 0.5 give u from -0.25 to 0.25 in steps of 0.05. n must be at least 2, as n = 1 would
      // divide zero by zero.
      const float u = size * (static_cast<float>(i) / (n - 1) - 0.5f);
      const float v = size * (static_cast<float>(j) / (n - 1) - 0.5f);
      pts.push_back(origin + u * a + v * b);
    }
  }
  return pts;
}

// Stacks n grids along z, so n^3 points have the same variance on all three axes and no direction
// is thinner than another.
std::vector<Eigen::Vector3f> cube(int n, float size) {
  std::vector<Eigen::Vector3f> pts;
  for (int k = 0; k < n; ++k) {
    const float w = size * (static_cast<float>(k) / (n - 1) - 0.5f);
    for (const auto& p : grid(n, size, {0, 0, w}, {1, 0, 0}, {0, 1, 0})) pts.push_back(p);
  }
  return pts;
}

TEST(PlaneFitTrig, AcceptanceTable) {
  const Eigen::Vector3f a = Eigen::Vector3f(1, 0, 0.3f).normalized();
  const Eigen::Vector3f b = Eigen::Vector3f(0, 1, -0.2f).normalized();
  // a and b are not quite perpendicular (0.3 times -0.2 leaves a small negative dot product), so
  // their cross product is shorter than 1 and has to be normalised again.
  const Eigen::Vector3f normal = a.cross(b).normalized();
  const auto tilted = of_points(grid(9, 1.0f, {3, -2, 1}, a, b));

  const auto fit = plane_fit_trig(tilted);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(std::fabs(fit->normal.dot(normal)), 1.0f, 1e-4f);
  EXPECT_NEAR(fit->normal.norm(), 1.0f, 1e-6f);
  EXPECT_NEAR(fit->d, -fit->normal.dot(tilted.mean), 1e-6f);

  auto inf_mean = tilted;
  inf_mean.mean.x() = std::numeric_limits<float>::infinity();
  auto nan_cov = tilted;
  nan_cov.covariance(0, 1) = std::numeric_limits<float>::quiet_NaN();
  // Two points leave a plane free to turn about the line through them, a cube has no thinnest
  // direction, and equal points have zero covariance: none of these fixes a normal.
  const struct {
    const char* what;
    VoxelDistribution d;
  } rejected[] = {
      {"two points", of_points({{0, 0, 0}, {1, 0, 0}})},
      {"thickness equal to width", of_points(cube(5, 0.5f))},
      {"all points equal", of_points(std::vector<Eigen::Vector3f>(5, Eigen::Vector3f(1, 1, 1)))},
      {"non-finite covariance", nan_cov},
      {"non-finite mean", inf_mean},
  };
  for (const auto& c : rejected) EXPECT_FALSE(plane_fit_trig(c.d)) << c.what;
}

TEST(PlaneFitJacobi, EigenDecompositionMatchesReference) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g;
  for (int trial = 0; trial < 200; ++trial) {
    Eigen::Matrix3d m;
    for (int i = 0; i < 9; ++i) m.data()[i] = g(rng);
    // A matrix times its transpose is symmetric with no negative eigenvalues, which is the kind of
    // matrix a covariance is.
    const Eigen::Matrix3d a = m * m.transpose();
    const Eigen3 e = jacobi_eigen(a);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> ref(a);
    EXPECT_TRUE(e.values.isApprox(ref.eigenvalues(), 1e-9))
        << e.values.transpose() << " vs " << ref.eigenvalues().transpose();
    EXPECT_LE(e.values[0], e.values[1]);
    EXPECT_LE(e.values[1], e.values[2]);
    // The eigenvectors are the rows of `e.vectors`, hence the transpose on the left. Rebuilding
    // the input tests them without depending on their signs, which an eigen solver may choose
    // freely.
    const Eigen::Matrix3d rebuilt = e.vectors.transpose() * e.values.asDiagonal() * e.vectors;
    EXPECT_TRUE(rebuilt.isApprox(a, 1e-9));
  }
}

TEST(PlaneFitJacobi, DiagonalInputSortsStablyAscending) {
  // Diagonal input needs no rotation: row i of the vectors is the unit axis of the i-th smallest
  // value, equal values in axis order.
  const struct {
    Eigen::Vector3d diagonal;
    std::array<int, 3> axes;
  } cases[] = {
      {{1, 2, 3}, {0, 1, 2}}, {{1, 3, 2}, {0, 2, 1}}, {{2, 1, 3}, {1, 0, 2}}, {{2, 3, 1}, {2, 0, 1}},
      {{3, 1, 2}, {1, 2, 0}}, {{3, 2, 1}, {2, 1, 0}}, {{1, 1, 1}, {0, 1, 2}}, {{2, 1, 1}, {1, 2, 0}},
      {{1, 2, 1}, {0, 2, 1}}, {{1, 1, 0}, {2, 0, 1}}, {{0, 1, 0}, {0, 2, 1}}, {{1, 0, 1}, {1, 0, 2}},
  };
  // Exact comparison works because no rotation means no rounding. For the diagonal (2, 1, 1) the
  // two ones come first as axes 1 and 2, then axis 0 with the value 2.
  for (const auto& c : cases) {
    const Eigen3 e = jacobi_eigen(c.diagonal.asDiagonal());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(e.values[i], c.diagonal[c.axes[i]]) << c.diagonal.transpose() << " row " << i;
      EXPECT_EQ(e.vectors.row(i), Eigen::RowVector3d::Unit(c.axes[i])) << c.diagonal.transpose() << " row " << i;
    }
  }
}

TEST(PlaneFitJacobi, StatusTable) {
  const float r = 0.5f;
  const auto flat = of_points(grid(11, 0.5f, {1, 2, 3}, {1, 0, 0}, {0, 1, 0}));
  auto nan_cov = flat;
  nan_cov.covariance(2, 2) = std::numeric_limits<float>::quiet_NaN();
  auto huge_mean = flat;
  huge_mean.mean = Eigen::Vector3f(0, 0, 3e38f);
  // The largest finite float is about 3.4e38, so ten times 3e38 overflows.
  huge_mean.mean.z() *= 10.0f;  // inf
  std::vector<Eigen::Vector3f> line;
  for (int i = 0; i < 10; ++i) line.push_back({0.05f * i, 0, 0});

  // The five points lie exactly in one plane, so that row tests the point count; the line has ten
  // points, so that row tests the shape.
  const struct {
    const char* what;
    VoxelDistribution d;
    FitStatus expect;
  } cases[] = {
      {"five points", of_points({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.5f, 0.5f, 0}}),
       FitStatus::Insufficient},
      {"line", of_points(line), FitStatus::Insufficient},
      {"thickness equal to width", of_points(cube(5, 0.5f)), FitStatus::Conflicting},
      {"non-finite covariance", nan_cov, FitStatus::Conflicting},
      {"non-finite mean", huge_mean, FitStatus::Conflicting},
      {"flat patch", flat, FitStatus::Usable},
  };
  for (const auto& c : cases) EXPECT_EQ(plane_fit_jacobi(c.d, 2, r).status, c.expect) << c.what;
}

TEST(PlaneFitJacobi, UsablePatchGeometry) {
  const float r = 0.5f;
  const auto flat = of_points(grid(11, 0.5f, {1, 2, 3}, {1, 0, 0}, {0, 1, 0}));
  const PlaneFit fit = plane_fit_jacobi(flat, 2, r);
  ASSERT_EQ(fit.status, FitStatus::Usable);
  // Grid of 11 over 0.5 m: variance 0.05^2 (11^2 - 1) / 12 = 0.025 along x and y.
  const float lambda = 0.025f;
  EXPECT_NEAR(std::fabs(fit.normal.z()), 1.0f, 1e-6f);
  EXPECT_NEAR(fit.d, -fit.normal.dot(flat.mean), 1e-6f);
  EXPECT_EQ(fit.level, 2u);
  // With lambda = 0.025 this is 0.0004 * 80 = 0.032, and both extents below come to about 0.474 +
  // 0.25 = 0.724.
  EXPECT_NEAR(fit.quality, 0.02f * 0.02f * (2.0f / lambda), 1e-5f);
  EXPECT_NEAR(fit.extent1, 3.0f * std::sqrt(lambda) + 0.25f, 1e-5f);
  EXPECT_NEAR(fit.extent2, 3.0f * std::sqrt(lambda) + 0.25f, 1e-5f);
  // x and y have equal variance, so any perpendicular pair in the plane is a valid choice of
  // tangents; only the right angle can be checked, not the directions.
  EXPECT_NEAR(std::fabs(fit.tangent1.dot(fit.tangent2)), 0.0f, 1e-6f);
  EXPECT_EQ(fit.mean, flat.mean);
}

}  // namespace
}  // namespace corvane::localmap
