/*
 * Maps a possibly drifted matrix onto a rotation before converting it to a quaternion.
 */
#include "corvane_reg/rotation.h"

#include "corvane_core/config/reader.h"

namespace corvane::reg {

Quat quat_from_rotation(const Mat3& m) { return core::rotation_to_quaternion(core::rotation_orthonormalize(m)); }

}  // namespace corvane::reg
