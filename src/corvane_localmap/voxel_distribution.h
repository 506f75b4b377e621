// The Gaussian of the points of one voxel: pooling, blending and the 3x3 Cholesky factor.
#pragma once

#include <cstdint>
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
