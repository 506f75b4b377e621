/*
 * Scores an estimated trajectory against ground truth. Both error measures first interpolate the
 * truth at each estimate's time and drop estimates outside its range, then reduce translation and
 * rotation errors to statistics through error_stats. The absolute error compares poses in the
 * world, optionally after one rigid alignment, while the relative error compares motions over a
 * fixed time step. Sample times must be in ascending order.
 */
#include "sim/metrics.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Geometry>

namespace corvane::sim {
namespace {

// The size of the rotation, without a sign. Normalizing the quaternion first removes the small
// scale error that rounding leaves in a matrix product.
double rotation_deg(const Eigen::Matrix3d& R) {
  return Eigen::AngleAxisd(Eigen::Quaterniond(R).normalized()).angle() * 180.0 / std::numbers::pi;
}

// Estimated poses paired with the ground truth at their times.
struct Pairs {
  std::vector<Eigen::Isometry3d> estimate, truth;
};

// Entries with the same index in the two vectors belong together, so both are appended to or
// neither is.
Pairs associate(std::span<const StampedPose> estimate, std::span<const StampedPose> ground_truth) {
  Pairs pairs;
  for (const StampedPose& e : estimate) {
    if (const auto g = interpolate_pose(ground_truth, e.t)) {
      pairs.estimate.push_back(e.pose);
      pairs.truth.push_back(*g);
    }
  }
  return pairs;
}

}  // namespace

std::optional<Eigen::Isometry3d> interpolate_pose(std::span<const StampedPose> samples, double t) {
  // Besides rejecting NaN, this guarantees that the search below finds an element, so upper can be
  // dereferenced.
  if (samples.empty() || !(t >= samples.front().t && t <= samples.back().t)) return std::nullopt;
  const auto upper = std::lower_bound(samples.begin(), samples.end(), t,
                                      [](const StampedPose& s, double value) { return s.t < value; });
  // Past this line upper has a predecessor and a.t < t < b.t, so the division below cannot be by
  // zero.
  if (upper->t == t || upper == samples.begin()) return upper->pose;
  const StampedPose& a = *(upper - 1);
  const StampedPose& b = *upper;
  // With samples at 1 s and 3 s, t = 1.5 gives u = 0.25: three quarters of a and one quarter of b.
  const double u = (t - a.t) / (b.t - a.t);
  Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
  out.linear() = Eigen::Quaterniond(a.pose.linear()).slerp(u, Eigen::Quaterniond(b.pose.linear())).toRotationMatrix();
  out.translation() = (1.0 - u) * a.pose.translation() + u * b.pose.translation();
  return out;
}

Eigen::Isometry3d align_se3(std::span<const Eigen::Vector3d> source, std::span<const Eigen::Vector3d> target) {
  // Points are paired by index; a surplus in the longer list is ignored.
  const auto n = static_cast<Eigen::Index>(std::min(source.size(), target.size()));
  Eigen::Matrix3Xd src(3, n), dst(3, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    src.col(i) = source[static_cast<std::size_t>(i)];
    dst.col(i) = target[static_cast<std::size_t>(i)];
  }
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  if (n == 0) return T;
  // The false turns off scale estimation, leaving a rotation and a translation, so an error in
  // scale stays visible in the scores.
  T.matrix() = Eigen::umeyama(src, dst, false);
  return T;
}

// Takes its own copy because finding the median reorders the values. An empty input returns a
// count of 0 before any division.
ErrorStats error_stats(std::vector<double> errors) {
  ErrorStats s;
  s.count = errors.size();
  if (errors.empty()) return s;
  double sum = 0.0, sum2 = 0.0;
  for (const double e : errors) {
    sum += e;
    sum2 += e * e;
    s.max = std::max(s.max, e);
  }
  s.mean = sum / static_cast<double>(errors.size());
  s.rmse = std::sqrt(sum2 / static_cast<double>(errors.size()));
  const auto mid = errors.begin() + static_cast<std::ptrdiff_t>(errors.size() / 2);
  std::nth_element(errors.begin(), mid, errors.end());
  s.median = *mid;
  // nth_element leaves nothing larger than *mid in front of it, so the largest value there is the
  // lower of the two middle ones. For {4, 1, 3, 2}, *mid is 3 and that maximum 2, giving 2.5.
  if (errors.size() % 2 == 0) s.median = 0.5 * (s.median + *std::max_element(errors.begin(), mid));
  return s;
}

core::Result<AteResult> absolute_trajectory_error(std::span<const StampedPose> estimate,
                                                  std::span<const StampedPose> ground_truth, bool align) {
  const Pairs pairs = associate(estimate, ground_truth);
  if (pairs.estimate.empty()) return core::fail("no estimated pose lies within the ground truth's time range");
  AteResult r;
  if (align) {
    std::vector<Eigen::Vector3d> src, dst;
    for (std::size_t i = 0; i < pairs.estimate.size(); ++i) {
      src.push_back(pairs.estimate[i].translation());
      dst.push_back(pairs.truth[i].translation());
    }
    // Fitted to positions alone, yet applied to whole poses below, so it affects the rotation
    // errors as well.
    r.alignment = align_se3(src, dst);
  }
  std::vector<double> dt, dr;
  for (std::size_t i = 0; i < pairs.estimate.size(); ++i) {
    const Eigen::Isometry3d e = r.alignment * pairs.estimate[i];
    dt.push_back((e.translation() - pairs.truth[i].translation()).norm());
    dr.push_back(rotation_deg(pairs.truth[i].linear().transpose() * e.linear()));
  }
  r.translation = error_stats(std::move(dt));
  r.rotation = error_stats(std::move(dr));
  return r;
}

// Needs no alignment: a fixed rigid offset of the whole estimate in the world cancels when two of
// its poses are combined into a motion.
core::Result<RpeResult> relative_pose_error(std::span<const StampedPose> estimate,
                                            std::span<const StampedPose> ground_truth, double delta) {
  if (!(delta > 0.0)) return core::fail("the relative pose error needs a positive time step, got {}", delta);
  std::vector<StampedPose> timed;
  std::vector<Eigen::Isometry3d> truth;
  for (const StampedPose& e : estimate) {
    if (const auto g = interpolate_pose(ground_truth, e.t)) {
      timed.push_back(e);
      truth.push_back(*g);
    }
  }
  std::vector<double> dt, dr;
  for (std::size_t i = 0, j = 0; i < timed.size(); ++i) {
    // With ascending times the partner j never has to move back, so one pass suffices, and i + 1
    // stops a pose from pairing with itself. At 10 Hz and a delta of 1 s, pose 0 pairs with 10 and
    // pose 1 with 11; the 1e-9 below absorbs rounding in the stamps.
    j = std::max(j, i + 1);
    while (j < timed.size() && timed[j].t - timed[i].t < delta - 1e-9) ++j;
    // Later starts would need partners later still, so the search can end here.
    if (j >= timed.size()) break;
    const Eigen::Isometry3d rel_est = timed[i].pose.inverse() * timed[j].pose;
    const Eigen::Isometry3d rel_gt = truth[i].inverse() * truth[j];
    // Identity when the estimated and true motions agree, so its translation and angle are the
    // errors.
    const Eigen::Isometry3d err = rel_gt.inverse() * rel_est;
    dt.push_back(err.translation().norm());
    dr.push_back(rotation_deg(err.linear()));
  }
  if (dt.empty()) return core::fail("no pair of estimated poses is {} s apart within the ground truth", delta);
  return RpeResult{error_stats(std::move(dt)), error_stats(std::move(dr))};
}

}  // namespace corvane::sim
