#pragma once

// The filter's measurement update for one scan: an iterated point-to-plane correction.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "corvane_reg/eqf_filter.h"
#include "corvane_reg/plane_correspondence.h"
#include "corvane_reg/plane_match.h"
#include "corvane_reg/shared_stages.h"

namespace corvane::reg {

using MatX12 = Eigen::Matrix<double, Eigen::Dynamic, 12>;
using Vec12 = Eigen::Matrix<double, 12, 1>;

// Working matrices of the scan correction, kept by whoever runs it so that their sizes carry over
// from scan to scan; contents are meaningless between calls.
struct EqfScratch {
  // Rows beyond the current correspondence count are unused.
  Eigen::VectorXd residuals;
  MatX12 measurement_jacobian;
  Mat24 gain_product = Mat24::Zero();
  Mat24 information;        // HᵀH in the top-left 12 x 12, zero elsewhere
  Vec12 weighted_residual;  // Hᵀr
};

// Residual -(n · y + d) of one match for the current state, and its row of H (tangent
// components 0-11) about `origin`; columns 6-11 only with the extrinsic estimated.
struct MeasurementRow {
  double residual = 0.0;
  Eigen::Matrix<double, 1, 12> jacobian;
};
MeasurementRow eqf_measurement_row(const NavState& state, const PlaneMatch& match, bool estimate_extrinsic,
                                   const Vec3& origin);

// Fills the first rows of the scratch's residuals and Jacobian from the matches and returns their
// count; a match whose residual or row is not finite is left out. Both are replaced by
// `capacity_target` zero rows when they are too short. The same pass sums the scratch's HᵀH and
// Hᵀr in match order, over the extrinsic columns only while the extrinsic is estimated.
std::size_t eqf_scan_measurement(const EqfFilter& filter, EqfScratch& scratch, std::span<const PlaneMatch> matches,
                                 std::size_t capacity_target);

// The correspondences for an iterate; the span stays valid until the next call.
using MatchProvider = std::function<std::span<const PlaneMatch>(const NavState&)>;

// Iterated correction at `stamp` with measurement variance `noise`: at most max_iter + 1
// iterations, each re-finding its correspondences; the covariance is updated once at the end.
void eqf_update_iterated(EqfFilter& filter, EqfScratch& scratch, std::uint64_t max_iter, SharedTimers& timers,
                         CorrespondenceContext& context, double noise, double stamp);

// The same with the correspondences from `provider`.
void eqf_update_iterated(EqfFilter& filter, EqfScratch& scratch, std::uint64_t max_iter, SharedTimers& timers,
                         const MatchProvider& provider, std::size_t capacity_target, double noise, double stamp);

}  // namespace corvane::reg
