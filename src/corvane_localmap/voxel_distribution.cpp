#include "corvane_localmap/voxel_distribution.h"

#include <cmath>
#include <limits>

namespace corvane::localmap {
namespace {

// A non-negative float count back to an integer, saturating.
std::uint64_t to_count(float n) {
  if (!(n > 0.0f)) return 0;
  if (n >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

}  // namespace

void VoxelDistribution::pool(const VoxelDistribution& other) {
  if (other.count == 0) return;
  if (count == 0) {
    count = other.count;
    mean = other.mean;
    covariance = other.covariance;
    return;
  }
  const float a = static_cast<float>(count);
  const float b = static_cast<float>(other.count);
  const float n = a + b;
  const Eigen::Vector3f delta = mean - other.mean;
  const float cross = a * b / n;
  mean = (a * mean + b * other.mean) / n;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      covariance(r, c) = (a * covariance(r, c) + b * other.covariance(r, c) + delta[r] * delta[c] * cross) / n;
    }
  }
  count = to_count(n);
}

std::optional<Eigen::Matrix3f> cholesky3(const Eigen::Matrix3f& m) {
  Eigen::Matrix3f l = Eigen::Matrix3f::Zero();
  if (!(m(0, 0) > 0.0f)) return std::nullopt;
  l(0, 0) = std::sqrt(m(0, 0));
  l(1, 0) = m(1, 0) / l(0, 0);
  l(2, 0) = m(2, 0) / l(0, 0);
  const float r11 = m(1, 1) - l(1, 0) * l(1, 0);
  if (!(r11 > 0.0f)) return std::nullopt;
  l(1, 1) = std::sqrt(r11);
  l(2, 1) = (m(2, 1) - l(1, 0) * l(2, 0)) / l(1, 1);
  const float r22 = m(2, 2) - l(2, 0) * l(2, 0) - l(2, 1) * l(2, 1);
  if (!(r22 > 0.0f)) return std::nullopt;
  l(2, 2) = std::sqrt(r22);
  return l;
}

namespace {

// delta^T (L L^T)^-1 delta by forward then back substitution.
float mahalanobis_squared(const Eigen::Matrix3f& l, const Eigen::Vector3f& delta) {
  Eigen::Vector3f y;
  y[0] = delta[0] / l(0, 0);
  y[1] = (delta[1] - l(1, 0) * y[0]) / l(1, 1);
  y[2] = (delta[2] - l(2, 0) * y[0] - l(2, 1) * y[1]) / l(2, 2);
  Eigen::Vector3f z;
  z[2] = y[2] / l(2, 2);
  z[1] = (y[1] - l(2, 1) * z[2]) / l(1, 1);
  z[0] = (y[0] - l(1, 0) * z[1] - l(2, 0) * z[2]) / l(0, 0);
  return delta.dot(z);
}

}  // namespace

void distribution_update(VoxelDistribution& stored, const VoxelDistribution& fresh, std::uint64_t scan,
                         float sensitivity) {
  if (fresh.count == 0) return;
  stored.last_scan = scan;
  if (stored.count == 0) {
    stored.count = fresh.count;
    stored.mean = fresh.mean;
    stored.covariance = fresh.covariance;
    return;
  }
  const Eigen::Vector3f delta = stored.mean - fresh.mean;
  const Eigen::Matrix3f regularised = stored.covariance + 1e-6f * Eigen::Matrix3f::Identity();
  const auto l = cholesky3(regularised);
  const float distance = l ? mahalanobis_squared(*l, delta) : delta.squaredNorm();
  const float log_count = std::log(static_cast<float>(stored.count));
  const float exponent = -distance / (2.0f * sensitivity / std::max(log_count, 1.0f));
  // exp(-12) is below the cut already: a far outlier does not need the exponential (nor its slow
  // underflow path). A NaN exponent fails this test as its weight would fail the next.
  if (!(exponent >= -12.0f)) return;
  const float w = std::exp(exponent);
  // A NaN weight (a zero or non-finite sensitivity, NaN statistics) is an outlier too.
  if (!(w >= 1e-5f)) return;
  const Eigen::Vector3f mean = w * fresh.mean + (1.0f - w) * stored.mean;
  const Eigen::Matrix3f covariance =
      (1.0f - w) * stored.covariance + w * fresh.covariance + (w * (1.0f - w)) * (delta * delta.transpose());
  // A blend that overflows would poison the voxel for good; keep the stored statistics.
  if (!mean.allFinite() || !covariance.allFinite()) return;
  stored.mean = mean;
  stored.covariance = covariance;
  stored.count += fresh.count;
}

}  // namespace corvane::localmap
