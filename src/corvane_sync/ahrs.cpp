/*
 * Integrates gyroscope rates into a quaternion and steers it toward the measured gravity
 * direction. Each update works on the caller's AhrsState, whose gain starts high and ramps down
 * while initialising. The variant without a magnetometer runs the same update and then removes the
 * heading. Gravity-free acceleration combines the reading and orientation left by the last update,
 * so it is meaningful only after one.
 */
#include "corvane_sync/ahrs.h"

#include <algorithm>
#include <bit>
#include <cmath>

// Every expression below is written out component by component in the order the
// filter defines; the build disables floating-point contraction, so results are
// bit-identical across platforms.
namespace corvane::sync {
namespace {

struct Vec3 {
  float x, y, z;
};

Vec3 load(const Eigen::Vector3f& v) { return {v.x(), v.y(), v.z()}; }

float dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vec3 scale(const Vec3& v, float s) { return {v.x * s, v.y * s, v.z * s}; }

Vec3 normalise(const Vec3& v) { return scale(v, fast_inv_sqrt(dot(v, v))); }

bool is_zero(const Vec3& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

}  // namespace

float fast_inv_sqrt(float s) {
  // Shifting the bits halves the exponent, and the subtraction negates it, giving a first guess
  // that one polynomial step refines. For s = 1 the guess is about 0.871 and the result about
  // 1.0001. Zero gives a large finite number, so normalising a zero vector still yields zero.
  const auto i = std::bit_cast<std::int32_t>(s);
  // Wrapping subtraction of the arithmetic half.
  const std::uint32_t j = 0x5F1F1412u - static_cast<std::uint32_t>(i >> 1);
  const float y = std::bit_cast<float>(j);
  return ((s * -0.7141582f) * y * y + 1.6900023f) * y;
}

void ahrs_update(AhrsState& st, const Eigen::Vector3f& gyroscope, const Eigen::Vector3f& accelerometer, float dt) {
  const Vec3 g = load(gyroscope);
  const Vec3 a = load(accelerometer);
  st.accelerometer = accelerometer;

  // Gyroscope range 0 means no limit: no reading resets the filter.

  if (st.initialising) {
    st.ramped_gain -= st.ramped_gain_step * dt;
    // With the default settings the gain falls from 10 to 0.5 in about 3 s. A zero gain ends the
    // ramp on the first update.
    if (st.ramped_gain < st.gain || st.gain == 0.0f) {
      st.ramped_gain = st.gain;
      st.initialising = false;
      st.angular_rate_recovery = false;
    }
  }

  const float w = st.w, x = st.x, y = st.y, z = st.z;
  // Half the vertical direction in the sensor frame; the identity orientation gives (0, 0, 0.5).
  const Vec3 half_gravity{x * z - w * y, y * z + w * x, w * w - 0.5f + z * z};

  st.accelerometer_ignored = true;
  Vec3 feedback{0.0f, 0.0f, 0.0f};
  if (!is_zero(a)) {
    const Vec3 n = normalise(a);
    Vec3 f = cross(n, half_gravity);
    // The cross product shrinks again beyond 90 degrees of error, so it is stretched to unit
    // length to keep the correction strong.
    if (dot(n, half_gravity) < 0.0f) f = normalise(f);
    st.half_accelerometer_feedback = {f.x, f.y, f.z};

    if (st.initialising || dot(f, f) <= st.acceleration_rejection) {
      st.accelerometer_ignored = false;
      st.acceleration_recovery_trigger -= 9;
    } else {
      st.acceleration_recovery_trigger += 1;
    }
    // Sustained rejection forces the reading back into use. With a period of 20, the 21st straight
    // rejection exceeds the timeout, which drops to 0 and keeps readings in use until the trigger
    // is back to 0; a matching reading takes off 9, a rejected one adds 1.
    if (st.acceleration_recovery_trigger > st.acceleration_recovery_timeout) {
      st.acceleration_recovery_timeout = 0;
      st.accelerometer_ignored = false;
    } else {
      st.acceleration_recovery_timeout = st.recovery_trigger_period;
    }
    st.acceleration_recovery_trigger =
        std::clamp(st.acceleration_recovery_trigger, std::int32_t{0}, st.recovery_trigger_period);
    if (!st.accelerometer_ignored) feedback = f;
  }

  // No magnetometer: no magnetic feedback.
  st.magnetometer_ignored = true;

  constexpr float kHalfDegToRad = 0.008726646f;
  const Vec3 v{dt * (g.x * kHalfDegToRad + st.ramped_gain * feedback.x),
               dt * (g.y * kHalfDegToRad + st.ramped_gain * feedback.y),
               dt * (g.z * kHalfDegToRad + st.ramped_gain * feedback.z)};

  // First-order quaternion step, computed wholly from the old components; it changes the length,
  // hence the renormalisation.
  const float nw = w - (x * v.x + y * v.y + z * v.z);
  const float nx = x + (w * v.x + y * v.z - z * v.y);
  const float ny = y + (w * v.y - x * v.z + z * v.x);
  const float nz = z + (w * v.z + x * v.y - y * v.x);
  const float k = fast_inv_sqrt(nw * nw + nx * nx + ny * ny + nz * nz);
  st.w = nw * k;
  st.x = nx * k;
  st.y = ny * k;
  st.z = nz * k;
}

void ahrs_update_no_magnetometer(AhrsState& st, const Eigen::Vector3f& gyroscope, const Eigen::Vector3f& accelerometer,
                                 float dt) {
  ahrs_update(st, gyroscope, accelerometer, dt);
  // The update that ends the ramp has already cleared the flag, so its heading is kept.
  if (!st.initialising) return;
  const float w = st.w, x = st.x, y = st.y, z = st.z;
  const float yaw = std::atan2(w * z + x * y, 0.5f - y * y - z * z);
  const float c = std::cos(yaw * 0.5f);
  const float s = std::sin(yaw * 0.5f);
  // Multiplies by the inverse yaw from the left, turning about the world vertical and leaving the
  // tilt unchanged.
  st.w = c * w + s * z;
  st.x = c * x + s * y;
  st.y = c * y - s * x;
  st.z = c * z - s * w;
}

Eigen::Vector3f ahrs_gravity_free_acceleration(const AhrsState& st) {
  const float w = st.w, x = st.x, y = st.y, z = st.z;
  return {st.accelerometer.x() - 2.0f * (x * z - w * y), st.accelerometer.y() - 2.0f * (y * z + w * x),
          st.accelerometer.z() - 2.0f * (w * w - 0.5f + z * z)};
}

}  // namespace corvane::sync
