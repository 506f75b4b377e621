// The Gaussian of the points of one voxel: pooling, blending and the 3x3 Cholesky factor.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include <Eigen/Core>

namespace corvane::localmap {

struct VoxelDistribution {
  std::uint64_t count = 0;      // points summarised
  std::uint64_t last_scan = 0;  // scan that last refreshed it
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  Eigen::Matrix3f covariance = Eigen::Matrix3f::Zero();  // population covariance (divided by count)

  // Merges other into this one, weighted by the point counts.
  void pool(const VoxelDistribution& other);

  bool is_finite() const { return mean.allFinite() && covariance.allFinite(); }
};

// A pooling of many distributions in progress, bit for bit what pooling them one after the
// other into an empty VoxelDistribution gives. The running count is carried as a float, which is
// exact: pooled counts are sums of integer-valued floats, saturated at 2^64 when converted back.
// Mean and covariance are pooled four lanes at a time with the same IEEE operations per lane.
class PoolAccumulator {
 public:
  void add(const VoxelDistribution& d) {
    if (d.count == 0) return;
    Lanes y;
    std::memcpy(y.data(), d.mean.data(), sizeof(float) * 3);
    std::memcpy(reinterpret_cast<char*>(y.data()) + sizeof(float) * 3, d.covariance.data(), sizeof(float) * 9);
    const float b = static_cast<float>(d.count);
    if (!(n_ > 0.0f)) {
      x_ = y;
      n_ = b;
      count_ = d.count;
      return;
    }
    const float a = n_, n = a + b, cross = a * b / n;
    const F4 delta = x_[0] - y[0];
    const float d0 = delta[0], d1 = delta[1], d2 = delta[2];
    const F4 c = {cross, cross, cross, cross};
    // Lanes: mean x, y, z, then the covariance column by column; the mean lanes add -0, which
    // leaves every value (a signed zero included) as it is.
    const Lanes t = {F4{-0.0f, -0.0f, -0.0f, d0 * d0 * cross}, F4{d1 * d0, d2 * d0, d0 * d1, d1 * d1} * c,
                     F4{d2 * d1, d0 * d2, d1 * d2, d2 * d2} * c};
    const F4 va = {a, a, a, a}, vb = {b, b, b, b}, vn = {n, n, n, n};
    for (std::size_t k = 0; k < 3; ++k) x_[k] = (va * x_[k] + vb * y[k] + t[k]) / vn;
    n_ = n < kCountLimit ? n : kCountLimit;
    count_ = 0;  // taken from n_
  }

  VoxelDistribution result() const {
    VoxelDistribution out;
    if (!(n_ > 0.0f)) return out;
    out.count = count_ != 0 ? count_ : to_count(n_);
    std::memcpy(out.mean.data(), x_.data(), sizeof(float) * 3);
    std::memcpy(out.covariance.data(), reinterpret_cast<const char*>(x_.data()) + sizeof(float) * 3, sizeof(float) * 9);
    return out;
  }

 private:
  typedef float F4 __attribute__((vector_size(16)));
  using Lanes = std::array<F4, 3>;
  static constexpr float kCountLimit = 18446744073709551616.0f;  // 2^64
  static std::uint64_t to_count(float n) {
    return n >= kCountLimit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(n);
  }

  Lanes x_{};
  float n_ = 0.0f;
  std::uint64_t count_ = 0;  // the only distribution's count, while there is one
};

// Mean and population covariance of points [begin, end) (two passes, 32-bit), count = end - begin.
template <class It, class Position>
VoxelDistribution distribution_of(It begin, It end, std::uint64_t scan, Position position) {
  VoxelDistribution d;
  d.count = static_cast<std::uint64_t>(end - begin);
  d.last_scan = scan;
  if (d.count == 0) return d;
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  for (It it = begin; it != end; ++it) sum += position(*it);
  d.mean = sum / static_cast<float>(d.count);
  Eigen::Matrix3f acc = Eigen::Matrix3f::Zero();
  for (It it = begin; it != end; ++it) {
    const Eigen::Vector3f e = position(*it) - d.mean;
    acc += e * e.transpose();
  }
  d.covariance = acc / static_cast<float>(d.count);
  return d;
}

// Lower-triangular L with L L^T = m, or nothing when a radicand is not positive (NaN included).
std::optional<Eigen::Matrix3f> cholesky3(const Eigen::Matrix3f& m);

// Blends a new scan's distribution into a stored one with a weight that falls with the
// Mahalanobis distance of the means; a weight below 1e-5 (or not finite) leaves only the
// last scan refreshed.
void distribution_update(VoxelDistribution& stored, const VoxelDistribution& fresh, std::uint64_t scan,
                         float sensitivity);

}  // namespace corvane::localmap
