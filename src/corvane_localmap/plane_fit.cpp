/*
 * Fits planes to pooled point statistics by taking the covariance direction of least spread as the
 * normal and placing the plane through the mean. One fit solves for the eigenvalues in closed form
 * and gives a plane or nothing. The other passes a double-precision copy of the covariance through
 * iterative rotations, then turns the sorted eigenvalues into a verdict, in-plane extents and a
 * quality score. Both test the input's point count first and the finished numbers for finiteness
 * last.
 */
#include "corvane_localmap/plane_fit.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/Geometry>

namespace corvane::localmap {

std::optional<Plane> plane_fit_trig(const VoxelDistribution& pooled) {
  if (pooled.count < 3) return std::nullopt;
  const Eigen::Matrix3f& c = pooled.covariance;
  const float tr = c(0, 0) + c(1, 1) + c(2, 2);
  const float c2 = c(1, 1) * c(2, 2) + c(0, 0) * c(1, 1) + c(0, 0) * c(2, 2) -
                   (c(1, 0) * c(1, 0) + c(2, 0) * c(2, 0) + c(2, 1) * c(2, 1));
  const float det = c(0, 0) * (c(1, 1) * c(2, 2) - c(2, 1) * c(1, 2)) -
                    c(1, 0) * (c(0, 1) * c(2, 2) - c(2, 1) * c(0, 2)) +
                    c(2, 0) * (c(0, 1) * c(1, 2) - c(1, 1) * c(0, 2));
  // The eigenvalues are roots of the characteristic cubic, shifted by tr / 3 to drop its square
  // term. In exact arithmetic p is not positive for a symmetric matrix. Near zero, phi stays 0,
  // which avoids dividing by a vanishing root.
  const float p = (3.0f * c2 - tr * tr) / 3.0f;
  float phi = 0.0f;
  if (!(std::fabs(p) < 1e-6f)) {
    float arg =
        (((9.0f * tr * c2 - 2.0f * (tr * tr * tr)) - 27.0f * det) / -27.0f) * 0.5f / std::sqrt(p * p * p / -27.0f);
    arg = std::clamp(arg, -1.0f, 1.0f);  // NaN passes through and is caught below
    phi = std::acos(arg);
  }
  const float s = 2.0f * std::sqrt(p / -3.0f);
  const std::array<float, 3> lambda = {s * std::cos(phi / 3.0f) + tr / 3.0f,
                                       s * std::cos((phi + 6.2831855f) / 3.0f) + tr / 3.0f,
                                       s * std::cos((phi + 12.566371f) / 3.0f) + tr / 3.0f};
  // A p rounded to just above zero makes s NaN. This must be caught before min and max, whose
  // comparisons are unreliable with NaN.
  for (float l : lambda) {
    if (std::isnan(l)) return std::nullopt;
  }
  const float lmin = std::min({lambda[0], lambda[1], lambda[2]});
  const float lmax = std::max({lambda[0], lambda[1], lambda[2]});
  if (lmax < 1e-9f || lmin / lmax > 0.5f) return std::nullopt;

  // The rows of m are orthogonal to the eigenvector of lmin, so crossing two of them gives the
  // normal. The longest product comes from the best conditioned pair: for diag(4, 1, 0), v01 is
  // (0, 0, 4) and the others vanish. If the two smallest eigenvalues coincide, as for points on a
  // line, all three shrink towards zero and no plane is returned.
  const Eigen::Matrix3f m = c - lmin * Eigen::Matrix3f::Identity();
  const Eigen::Vector3f r0 = m.row(0).transpose(), r1 = m.row(1).transpose(), r2 = m.row(2).transpose();
  const Eigen::Vector3f v01 = r0.cross(r1), v12 = r1.cross(r2), v20 = r2.cross(r0);
  const float m01 = v01.squaredNorm(), m12 = v12.squaredNorm(), m20 = v20.squaredNorm();
  const Eigen::Vector3f v = (m01 > m12 && m01 > m20) ? v01 : (m12 > m20 ? v12 : v20);
  const float length = v.norm();
  if (!(length > 1e-12f)) return std::nullopt;
  Plane plane;
  plane.normal = v / length;
  plane.d = -plane.normal.dot(pooled.mean);
  if (!plane.normal.allFinite() || !std::isfinite(plane.d)) return std::nullopt;
  return plane;
}

Eigen3 jacobi_eigen(const Eigen::Matrix3d& input) {
  Eigen::Matrix3d a = input;
  Eigen::Matrix3d v = Eigen::Matrix3d::Identity();
  constexpr std::array<std::array<int, 2>, 3> pivots = {{{0, 1}, {0, 2}, {1, 2}}};
  for (int sweep = 0; sweep < 24; ++sweep) {
    int best = 0;
    for (int k = 1; k < 3; ++k) {
      if (std::fabs(a(pivots[k][1], pivots[k][0])) > std::fabs(a(pivots[best][1], pivots[best][0]))) best = k;
    }
    const int p = pivots[best][0], q = pivots[best][1], o = 3 - p - q;
    const double apq = a(p, q);
    // The threshold scales with the diagonal; the 1e-20 lets an all-zero matrix stop here, before
    // apq is divided by. NaN never passes the test, so the sweep limit ends the loop.
    if (std::fabs(apq) < 1e-14 * (std::fabs(a(0, 0)) + std::fabs(a(1, 1)) + std::fabs(a(2, 2)) + 1e-20)) break;
    const double theta = (a(q, q) - a(p, p)) / (2.0 * apq);
    // The smaller root for the tangent keeps the rotation within 45 degrees. Diagonal 2, 2 with
    // apq = 1 gives theta 0 and t 1, hence diagonal 1, 3.
    const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double s = t * c;
    a(p, p) -= t * apq;
    a(q, q) += t * apq;
    a(p, q) = a(q, p) = 0.0;
    const double aop = a(o, p), aoq = a(o, q);
    a(o, p) = a(p, o) = c * aop - s * aoq;
    a(o, q) = a(q, o) = s * aop + c * aoq;
    const Eigen::RowVector3d vp = v.row(p), vq = v.row(q);
    v.row(p) = c * vp - s * vq;
    v.row(q) = s * vp + c * vq;
  }
  // Stable ascending order of the diagonal by a fixed insertion network: equal values keep
  // their index order, and every input (NaN included) takes the comparisons a stable sort takes.
  std::array<int, 3> order = {0, 1, 2};
  if (a(1, 1) < a(0, 0)) order = {1, 0, 2};
  // Diagonal (3, 1, 2) starts as order {1, 0, 2}; 2 is below 3 but not below 1, so it becomes {1,
  // 2, 0}.
  if (a(2, 2) < a(order[1], order[1])) {
    order = a(2, 2) < a(order[0], order[0]) ? std::array<int, 3>{2, order[0], order[1]}
                                            : std::array<int, 3>{order[0], 2, order[1]};
  }
  Eigen3 out;
  for (int i = 0; i < 3; ++i) {
    out.values[i] = a(order[i], order[i]);
    out.vectors.row(i) = v.row(order[i]);
  }
  return out;
}

PlaneFit plane_fit_jacobi(const VoxelDistribution& pooled, std::uint64_t level, float r) {
  PlaneFit fit;
  if (pooled.count < 6) return fit;  // Insufficient
  // Set ahead of the checks, so the early returns below carry this verdict unless they replace it.
  fit.status = FitStatus::Conflicting;
  if (!pooled.covariance.allFinite()) return fit;
  const Eigen3 eig = jacobi_eigen(pooled.covariance.cast<double>());
  const float lmin = static_cast<float>(eig.values[0]);
  const float lmid = static_cast<float>(eig.values[1]);
  const float lmax = static_cast<float>(eig.values[2]);
  if (!std::isfinite(lmid) || !std::isfinite(lmax)) return fit;
  // A middle variance under about 1e-4 (deviation 0.01) means a line or a tight cluster, which
  // cannot fix a normal.
  if (eig.values[1] < 9.999999383580872e-05) {
    fit.status = FitStatus::Insufficient;
    return fit;
  }
  const float small = lmin > 0.0f ? lmin : 0.0f;  // NaN counts as 0
  const float thickness = 0.15f * r;
  // With r = 0.5 and lmid = 0.04, small may reach 0.004; from lmid = 0.05625 upwards the thickness
  // limit 0.005625 takes over.
  if (!(small <= 0.1f * lmid && small <= thickness * thickness)) return fit;

  fit.normal = eig.vectors.row(0).transpose().cast<float>();
  fit.tangent1 = eig.vectors.row(1).transpose().cast<float>();
  fit.tangent2 = eig.vectors.row(2).transpose().cast<float>();
  fit.d = -pooled.mean.dot(fit.normal);
  fit.level = level;
  fit.extent1 = 3.0f * std::sqrt(lmid) + 0.5f * r;
  fit.extent2 = 3.0f * std::sqrt(std::max(lmax, 0.0f)) + 0.5f * r;
  const float noise = 0.04f * r;
  // The noise term keeps a perfectly flat patch from scoring 0, so its width still counts. With r
  // = 0.5, small = 0.0001, lmid = 0.0401 and lmax = 0.0801 this is 0.0005 * (25 + 12.5) = 0.01875.
  fit.quality = (small + noise * noise) * (1.0f / std::max(lmid - small, 1e-6f) + 1.0f / std::max(lmax - small, 1e-6f));
  fit.mean = pooled.mean;
  // A fit that overflowed anywhere is no plane to match against.
  if (!fit.normal.allFinite() || !fit.tangent1.allFinite() || !fit.tangent2.allFinite() || !std::isfinite(fit.d) ||
      !std::isfinite(fit.extent1) || !std::isfinite(fit.extent2) || !std::isfinite(fit.quality) ||
      !fit.mean.allFinite()) {
    // Clears the partly filled fields; the default status is Insufficient, so the verdict has to
    // be set again.
    fit = PlaneFit{};
    fit.status = FitStatus::Conflicting;
    return fit;
  }
  fit.status = FitStatus::Usable;
  return fit;
}

}  // namespace corvane::localmap
