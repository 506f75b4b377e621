/*
 * Goes through the rotation matrix and back, dropping the quaternion's scale.
 */
#include "corvane_reg/quat_projection.h"

#include "corvane_reg/rotation.h"

namespace corvane::reg {

Quat quat_project(const Quat& q) { return quat_from_rotation(quat_to_matrix(q)); }

}  // namespace corvane::reg
