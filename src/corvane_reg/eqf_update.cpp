/*
 * Corrects the filter with point-to-plane matches by an iterated Kalman update in information
 * form. Each iteration asks the provider for matches at the current state, condenses them into HᵀH
 * and Hᵀr in the scratch, solves for a step and retracts the state by it. The prior state and
 * covariance stay fixed throughout, and the covariance is updated once, after the last iteration.
 * The scratch is overwritten by each use, so concurrent updates need one each.
 */
#include "corvane_reg/eqf_update.h"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>

#include "corvane_core/log.h"
#include "corvane_reg/eqf_propagate.h"

namespace corvane::reg {
namespace {

constexpr const char* kTarget = "corvane_reg::eqf";

// The rotation comes in as a matrix so that a pass over many matches converts the quaternion once.
MeasurementRow measurement_row(const NavState& state, const Mat3& extrinsic_rotation, const PlaneMatch& match,
                               bool estimate_extrinsic, const Vec3& origin) {
  const Vec3 x(match.x, match.y, match.z);
  const Vec3 n(match.nx, match.ny, match.nz);
  const Vec3 y = state.position + rotate(state.orientation, extrinsic_rotation * x + state.extrinsic_translation);
  // A small turn θ about the origin moves y by θ × (y - origin), which changes n·y by θ·((y -
  // origin) × n).
  const Vec3 lever = (y - origin).cross(n);

  MeasurementRow row;
  // Negated so that the step reduces the distance: with n = (0,0,1), d = -2 and y.z = 2.1 the
  // residual is -0.1, asking for a move down.
  row.residual = -(n.dot(y) + static_cast<double>(match.d));
  row.jacobian.setZero();
  row.jacobian.segment<3>(0) = n.transpose();
  row.jacobian.segment<3>(3) = lever.transpose();
  // These columns equal the pose columns, so matches alone cannot tell a pose error from an
  // extrinsic one; the prior information has to separate them.
  if (estimate_extrinsic) {
    row.jacobian.segment<3>(6) = lever.transpose();
    row.jacobian.segment<3>(9) = n.transpose();
  }
  return row;
}

}  // namespace

MeasurementRow eqf_measurement_row(const NavState& state, const PlaneMatch& match, bool estimate_extrinsic,
                                   const Vec3& origin) {
  return measurement_row(state, quat_to_matrix(state.extrinsic_rotation), match, estimate_extrinsic, origin);
}

namespace {

// The rows of the matches and, in the same pass, the upper triangle of the first `Columns`
// columns of HᵀH and Hᵀr; the other columns of a row are zero.
template <int Columns>
std::size_t measurement_pass(const EqfFilter& filter, EqfScratch& s, std::span<const PlaneMatch> matches) {
  const Mat3 extrinsic_rotation = quat_to_matrix(filter.state.extrinsic_rotation);
  Mat12 hth = Mat12::Zero();
  Vec12 htr = Vec12::Zero();
  Eigen::Index k = 0;
  for (const PlaneMatch& match : matches) {
    const MeasurementRow row =
        measurement_row(filter.state, extrinsic_rotation, match, filter.estimate_extrinsic, filter.origin);
    // One non-finite row would spoil every sum. Skipped rows leave no gap, so only the first k
    // rows of the buffers belong to this pass.
    if (!std::isfinite(row.residual) || !row.jacobian.allFinite()) continue;
    s.residuals[k] = row.residual;
    s.measurement_jacobian.row(k) = row.jacobian;
    ++k;
    const double* h = row.jacobian.data();
    for (int i = 0; i < Columns; ++i) {
      htr[i] += h[i] * row.residual;
      // The upper triangle suffices because HᵀH is symmetric: 21 products a row for 6 columns, 78
      // for 12. The mirror below fills in the rest.
      for (int j = i; j < Columns; ++j) hth(i, j) += h[i] * h[j];
    }
  }
  for (int i = 0; i < Columns; ++i) {
    for (int j = i + 1; j < Columns; ++j) hth(j, i) = hth(i, j);
  }
  s.information.setZero();
  s.information.topLeftCorner<12, 12>() = hth;
  s.weighted_residual = htr;
  return static_cast<std::size_t>(k);
}

}  // namespace

std::size_t eqf_scan_measurement(const EqfFilter& filter, EqfScratch& s, std::span<const PlaneMatch> matches,
                                 std::size_t capacity_target) {
  const auto n = static_cast<Eigen::Index>(matches.size());
  // The buffers only grow. With a target of 20000, a first scan of 5000 matches allocates 20000
  // rows, and later scans up to that size reuse them.
  if (n > s.residuals.rows() || n > s.measurement_jacobian.rows()) {
    const auto rows = std::max<Eigen::Index>(n, static_cast<Eigen::Index>(capacity_target));
    s.residuals = Eigen::VectorXd::Zero(rows);
    s.measurement_jacobian = MatX12::Zero(rows, 12);
  }
  return filter.estimate_extrinsic ? measurement_pass<12>(filter, s, matches) : measurement_pass<6>(filter, s, matches);
}

void eqf_update_iterated(EqfFilter& filter, EqfScratch& scratch, std::uint64_t max_iter, SharedTimers& timers,
                         CorrespondenceContext& context, double noise, double stamp) {
  // The span views context.matches, so it holds only until that vector next changes.
  const MatchProvider provider = [&](const NavState& state) {
    collect_plane_matches(context, state);
    return std::span<const PlaneMatch>(context.matches);
  };
  eqf_update_iterated(filter, scratch, max_iter, timers, provider, context.capacity_target, noise, stamp);
}

void eqf_update_iterated(EqfFilter& filter, EqfScratch& s, std::uint64_t max_iter, SharedTimers& timers,
                         const MatchProvider& provider, std::size_t capacity_target, double noise, double stamp) {
  filter.time = stamp;
  // Must precede the copies below, so that the prior covariance and all tangents refer to the same
  // origin. The time and origin stay moved even when the update is skipped or aborted.
  eqf_reset_origin(filter, filter.state.position);
  if (!(noise > 0.0) || !std::isfinite(noise)) {
    CORVANE_LOG_ERROR(kTarget, "EqF: Non\u2011positive measurement noise covariance, skipping update.");
    return;
  }

  const NavState prior = filter.state;
  const Mat24 prior_covariance = filter.covariance;
  const bool flag = filter.estimate_extrinsic;
  const Vec3& origin = filter.origin;
  Mat24& kh = s.gain_product;
  {
    const auto iterations = timers.time("ekf_correct/it");
    const double inv_noise = 1.0 / noise;
    const Mat24 prior_information = prior_covariance.partialPivLu().inverse();
    // The scratch still holds the previous update's product; without this, an update that never
    // gets a match would shrink the covariance by it.
    kh.setZero();
    int converged = 0;

    for (std::uint64_t j = 0;; ++j) {
      std::size_t count = 0;
      {
        const auto model = timers.time("ekf_correct/it/model");
        const std::span<const PlaneMatch> matches = provider(filter.state);
        if (!matches.empty()) {
          const auto jacobian = timers.time("ekf_correct/model/jacobian");
          count = eqf_scan_measurement(filter, s, matches, capacity_target);
        }
      }

      if (count > 0) {
        // HᵀH and Hᵀr come from the measurement pass.
        const Tangent delta_current = [&] {
          const auto timer = timers.time("ekf_correct/it/info_mat");
          return eqf_state_difference(filter.state, prior, flag, origin);
        }();

        // K = L⁻¹[:, 0:12]·Hᵀ/R is only ever applied to H and to r, so it is kept factored:
        // K·H = L⁻¹[:, 0:12]·(HᵀH)/R and K·r = L⁻¹[:, 0:12]·(Hᵀr)/R, linear in n with 12-wide products.
        const Eigen::Matrix<double, 24, 12> gain_left = [&] {
          const auto timer = timers.time("ekf_correct/it/lhs");
          // HᵀH is zero outside its measured columns, so the prior information is what makes this
          // sum invertible.
          const Mat24 lhs = s.information * inv_noise + prior_information;
          const Mat24 lhs_inverse = lhs.partialPivLu().inverse();
          const Eigen::Matrix<double, 24, 12> left = lhs_inverse.leftCols<12>() * inv_noise;
          return left;
        }();

        const Tangent delta = [&] {
          const auto timer = timers.time("ekf_correct/it/gain");
          kh.setZero();
          kh.leftCols<12>().noalias() = gain_left * s.information.topLeftCorner<12, 12>();
          // The second term pulls back towards the prior. In one dimension with prior 0, P = R = 1
          // and a measurement of 2, K is 0.5: the first step is 1, the second 0.5·1 + (0.5 - 1)·1
          // = 0.
          const Tangent step = gain_left * s.weighted_residual + (kh - Mat24::Identity()) * delta_current;
          return step;
        }();

        {
          const auto state = timers.time("ekf_correct/it/state");
          if (!delta.allFinite()) {
            CORVANE_LOG_WARN(kTarget, "EqF: NaN detected in iteration {}, aborting.", j);
            filter.state = prior;
            filter.covariance = prior_covariance;
            return;
          }
          filter.state = state_retract(filter.state, delta, flag, origin);
          // The noise value doubles as the step threshold. Two such steps end the loop, and they
          // need not be consecutive.
          if (delta.cwiseAbs().maxCoeff() <= noise) ++converged;
        }
        if (converged > 1) break;
      }
      // Tested after the work, so max_iter = 3 allows four passes. A pass without usable matches
      // also counts, leaving the state and kh as they were.
      if (j >= max_iter) break;
    }
  }

  const auto covariance = timers.time("ekf_correct/cov");
  // kh comes from the last iteration that had matches. The product is still in coordinates about
  // the prior; the Jacobian call then carries it to the corrected state.
  filter.covariance = (Mat24::Identity() - kh) * prior_covariance;
  eqf_numeric_jacobian(filter, prior, eqf_state_difference(filter.state, prior, flag, origin));
}

}  // namespace corvane::reg
