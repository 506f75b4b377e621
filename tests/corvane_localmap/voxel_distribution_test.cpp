#include "corvane_localmap/voxel_distribution.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::localmap {
namespace {

VoxelDistribution make(std::uint64_t count, Eigen::Vector3f mean, Eigen::Matrix3f cov = Eigen::Matrix3f::Zero(),
                       std::uint64_t last_scan = 0) {
  VoxelDistribution d;
  d.count = count;
  d.mean = mean;
  d.covariance = cov;
  d.last_scan = last_scan;
  return d;
}

void expect_same(const VoxelDistribution& a, const VoxelDistribution& b) {
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.last_scan, b.last_scan);
  EXPECT_EQ(a.mean, b.mean);
  EXPECT_EQ(a.covariance, b.covariance);
}

TEST(VoxelDistribution, TwoPassStatisticsOfPoints) {
  const std::vector<Eigen::Vector3f> pts = {{0, 0, 0}, {2, 0, 0}, {1, 3, 0}};
  const auto d = distribution_of(pts.begin(), pts.end(), 7, [](const Eigen::Vector3f& p) { return p; });
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(d.last_scan, 7u);
  EXPECT_TRUE(d.mean.isApprox(Eigen::Vector3f(1, 1, 0)));
  Eigen::Matrix3f expect = Eigen::Matrix3f::Zero();
  expect(0, 0) = 2.0f / 3.0f;
  expect(1, 1) = 6.0f / 3.0f;
  expect(0, 1) = expect(1, 0) = 0.0f;
  EXPECT_TRUE(d.covariance.isApprox(expect, 1e-6f)) << d.covariance;
}

TEST(VoxelDistribution, PoolingTable) {
  const Eigen::Matrix3f cov = Eigen::Vector3f(0.1f, 0.2f, 0.3f).asDiagonal();
  const auto stored = make(4, {1, 2, 3}, cov, 9);
  {  // an empty distribution changes nothing
    auto a = stored;
    a.pool(VoxelDistribution{});
    expect_same(a, stored);
  }
  {  // into an empty accumulator: count, mean and covariance copied exactly, last scan kept
    auto a = make(0, {0, 0, 0}, Eigen::Matrix3f::Zero(), 2);
    a.pool(stored);
    EXPECT_EQ(a.count, 4u);
    EXPECT_EQ(a.last_scan, 2u);
    EXPECT_EQ(a.mean, stored.mean);
    EXPECT_EQ(a.covariance, stored.covariance);
  }
  {  // two single points 2 m apart
    auto a = make(1, {0, 0, 0});
    a.pool(make(1, {2, 0, 0}));
    EXPECT_EQ(a.count, 2u);
    EXPECT_EQ(a.mean, Eigen::Vector3f(1, 0, 0));
    Eigen::Matrix3f expect = Eigen::Matrix3f::Zero();
    expect(0, 0) = 1.0f;
    EXPECT_EQ(a.covariance, expect);
  }
  {  // weighted by the counts: 3 points at 0 and 1 point at 4 along y
    auto a = make(3, {0, 0, 0});
    a.pool(make(1, {0, 4, 0}, Eigen::Matrix3f::Identity()));
    EXPECT_EQ(a.count, 4u);
    EXPECT_FLOAT_EQ(a.mean.y(), 1.0f);
    EXPECT_FLOAT_EQ(a.covariance(1, 1), (1.0f + 16.0f * 0.75f) / 4.0f);
    EXPECT_FLOAT_EQ(a.covariance(0, 0), 0.25f);
  }
}

// Bit patterns, so that signed zeros count.
bool same_bits(const VoxelDistribution& a, const VoxelDistribution& b) {
  return a.count == b.count && a.last_scan == b.last_scan &&
         std::memcmp(a.mean.data(), b.mean.data(), sizeof(float) * 3) == 0 &&
         std::memcmp(a.covariance.data(), b.covariance.data(), sizeof(float) * 9) == 0;
}

TEST(VoxelDistribution, AccumulatedPoolingIsPairwisePoolingBitForBit) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::uniform_int_distribution<int> pick(0, 9), length(0, 27);
  // Counts that a float holds inexactly or that saturate, empty ones, signed zeros and
  // asymmetric covariances among ordinary ones.
  const std::uint64_t counts[] = {0, 1, 2, 7, 16777217, 1ull << 40, (1ull << 63) + 1, max, 3, 50};
  const auto random = [&] {
    VoxelDistribution d;
    d.count = counts[pick(rng)];
    d.last_scan = 5;
    d.mean = pick(rng) == 0 ? Eigen::Vector3f(-0.0f, 0.0f, -0.0f) : Eigen::Vector3f(u(rng), u(rng), u(rng));
    for (int k = 0; k < 9; ++k) d.covariance.data()[k] = pick(rng) == 0 ? -0.0f : u(rng);
    return d;
  };
  // Two distributions at signed-zero means, then a random sequence per trial.
  const VoxelDistribution at_zero = make(3, {-0.0f, 0.0f, -0.0f});
  for (int trial = 0; trial < 3000; ++trial) {
    VoxelDistribution pairwise;
    PoolAccumulator accumulated;
    if (trial == 0) {
      pairwise.pool(at_zero);
      pairwise.pool(at_zero);
      accumulated.add(at_zero);
      accumulated.add(at_zero);
    }
    for (int i = trial == 0 ? 0 : length(rng); i > 0; --i) {
      const VoxelDistribution d = random();
      pairwise.pool(d);
      accumulated.add(d);
    }
    ASSERT_TRUE(same_bits(accumulated.result(), pairwise)) << "trial " << trial;
  }
}

TEST(VoxelDistribution, CholeskyFactorsOrFails) {
  Eigen::Matrix3f spd;
  spd << 4, 2, 0, 2, 5, 1, 0, 1, 3;
  const auto l = cholesky3(spd);
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l * l->transpose()).isApprox(spd, 1e-6f));
  EXPECT_EQ((*l)(0, 1), 0.0f);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  Eigen::Matrix3f with_nan = spd;
  with_nan(1, 1) = nan;
  Eigen::Matrix3f singular = Eigen::Matrix3f::Zero();
  Eigen::Matrix3f indefinite = Eigen::Vector3f(1, -1, 1).asDiagonal();
  for (const Eigen::Matrix3f& m : {with_nan, singular, indefinite}) EXPECT_FALSE(cholesky3(m)) << m;
}

TEST(VoxelDistribution, UpdateBlendsByMahalanobisWeight) {
  const Eigen::Matrix3f cov = Eigen::Vector3f(0.01f, 0.02f, 0.03f).asDiagonal();

  {  // no new points: nothing changes, not even the last scan
    auto s = make(5, {1, 2, 3}, cov, 1);
    distribution_update(s, VoxelDistribution{}, 8, 10.0f);
    expect_same(s, make(5, {1, 2, 3}, cov, 1));
  }
  {  // an empty stored distribution takes the new one
    auto s = make(0, {0, 0, 0}, Eigen::Matrix3f::Zero(), 1);
    distribution_update(s, make(3, {1, 1, 1}, cov, 8), 8, 10.0f);
    expect_same(s, make(3, {1, 1, 1}, cov, 8));
  }
  {  // identical statistics: weight 1, replaced by the new ones, counts added
    auto s = make(5, {1, 2, 3}, cov, 1);
    const Eigen::Matrix3f other = 2.0f * cov;
    distribution_update(s, make(7, {1, 2, 3}, other, 8), 8, 10.0f);
    expect_same(s, make(12, {1, 2, 3}, other, 8));
  }
  {  // far outside the stored ellipsoid: only the last scan is refreshed
    auto s = make(5, {1, 2, 3}, cov, 1);
    distribution_update(s, make(7, {3, 2, 3}, cov, 8), 8, 10.0f);
    expect_same(s, make(5, {1, 2, 3}, cov, 8));
  }
}

TEST(VoxelDistribution, UpdateWeightTable) {
  // Stored covariance zero: the 1e-6 regularisation still factors, so D = |delta|^2 / 1e-6.
  // Indefinite covariance: the factor fails and D = |delta|^2.
  struct Case {
    std::uint64_t count;
    Eigen::Matrix3f cov;
    float dx;
    float sensitivity;
    float expect_w;  // NaN: treated as an outlier
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Eigen::Matrix3f zero = Eigen::Matrix3f::Zero();
  const Eigen::Matrix3f indefinite = Eigen::Vector3f(-1.0f, 0.0f, 0.0f).asDiagonal();
  const Case cases[] = {
      {1, zero, 1e-3f, 10.0f, std::exp(-1.0f / 20.0f)},  // ln 1 floored at 1
      {100, zero, 1e-3f, 10.0f, std::exp(-1.0f * std::log(100.0f) / 20.0f)},
      {1, indefinite, 0.5f, 10.0f, std::exp(-0.25f / 20.0f)},  // Euclidean fallback
      {1, zero, 0.0f, 0.0f, nan},                              // 0 / 0: not a weight
  };
  for (const Case& c : cases) {
    auto s = make(c.count, {0, 0, 0}, c.cov, 1);
    const auto fresh = make(2, {-c.dx, 0, 0}, zero, 4);
    distribution_update(s, fresh, 4, c.sensitivity);
    EXPECT_EQ(s.last_scan, 4u);
    if (std::isnan(c.expect_w)) {
      EXPECT_EQ(s.count, c.count);
      EXPECT_EQ(s.mean, Eigen::Vector3f::Zero());
      continue;
    }
    EXPECT_EQ(s.count, c.count + 2);
    EXPECT_NEAR(s.mean.x(), -c.dx * c.expect_w, 1e-6f * c.dx + 1e-9f) << c.count;
    EXPECT_NEAR(s.covariance(0, 0), (1 - c.expect_w) * c.cov(0, 0) + c.expect_w * (1 - c.expect_w) * c.dx * c.dx,
                1e-5f * c.dx * c.dx + 1e-6f);
  }
}

}  // namespace
}  // namespace corvane::localmap
