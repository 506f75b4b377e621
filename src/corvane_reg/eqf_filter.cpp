#include "corvane_reg/eqf_filter.h"

namespace corvane::reg {

EqfFilter eqf_state_new(const core::Pose& base_link, double gravity_magnitude) {
  EqfFilter filter;
  filter.state.gravity = Vec3(0.0, 0.0, -gravity_magnitude);
  filter.base_link = base_link;
  return filter;
}

void eqf_reset_origin(EqfFilter& filter, const Vec3& new_origin) {
  const Vec3 shift = new_origin - filter.origin;
  if (shift.squaredNorm() == 0.0) return;

  // Position and rotation errors are taken about the origin; with the extrinsic
  // estimated, the LiDAR-origin error turns about it as well.
  Mat24 m = Mat24::Identity();
  m.block<3, 3>(tangent::kPosition, tangent::kRotation) = -skew(shift);
  if (filter.estimate_extrinsic) {
    m.block<3, 3>(tangent::kExtrinsicTranslation, tangent::kExtrinsicRotation) = -skew(shift);
  }
  Mat24 mp;
  mp.noalias() = m * filter.covariance;
  filter.covariance.noalias() = mp * m.transpose();
  filter.origin = new_origin;
}

}  // namespace corvane::reg
