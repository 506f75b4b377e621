/*
 * Samples the trajectory on an integer nanosecond grid from 0 to end_ns and turns each state into
 * an IMU or wheel measurement. The ideal functions give the noise-free value in the body frame,
 * and the simulate functions add noise (and, for the IMU, bias). Each sensor derives its own
 * random stream from the shared seed, so drawing more samples for one leaves the other's noise
 * alone.
 */
#include "sim/imu.h"

#include <algorithm>
#include <cmath>

#include "sim/rng.h"

namespace corvane::sim {

// At least 1 ns, because a period of 0 would keep the sampling loops from ending. 200 Hz gives
// 5000000 ns.
std::int64_t sample_period_ns(double rate_hz) { return std::max<std::int64_t>(1, std::llround(1e9 / rate_hz)); }

ImuSample ideal_imu(const TrajectoryState& s, double gravity) {
  ImuSample m;
  m.stamp_ns = std::llround(s.t * 1e9);
  m.angular_velocity = s.angular_velocity;
  // Gravity is added upwards before rotating into the body frame, so a level sensor at rest reads
  // (0, 0, +gravity).
  m.linear_acceleration = s.orientation.conjugate() * (s.acceleration + Eigen::Vector3d(0.0, 0.0, gravity));
  return m;
}

WheelSample ideal_wheel(const TrajectoryState& s) {
  WheelSample m;
  m.stamp_ns = std::llround(s.t * 1e9);
  m.linear_velocity = s.orientation.conjugate() * s.velocity;
  m.angular_velocity = s.angular_velocity;
  return m;
}

std::vector<ImuSample> simulate_imu(const Trajectory& trajectory, const ImuConfig& imu, std::int64_t end_ns,
                                    std::uint64_t seed) {
  const std::int64_t period = sample_period_ns(imu.rate_hz);
  Rng rng(derive_seed(seed, 3));
  std::vector<ImuSample> out;
  out.reserve(static_cast<std::size_t>(end_ns / period + 1));
  for (std::int64_t t = 0; t <= end_ns; t += period) {
    ImuSample m = ideal_imu(trajectory.state(1e-9 * static_cast<double>(t)), imu.gravity);
    // Replaces the stamp rounded from floating-point seconds with the exact grid time.
    m.stamp_ns = t;
    m.angular_velocity += imu.gyro_bias + rng.normal3(imu.gyro_noise);
    m.linear_acceleration += imu.accel_bias + rng.normal3(imu.accel_noise);
    out.push_back(m);
  }
  return out;
}

std::vector<WheelSample> simulate_wheel(const Trajectory& trajectory, const WheelConfig& wheel, std::int64_t end_ns,
                                        std::uint64_t seed) {
  const std::int64_t period = sample_period_ns(wheel.rate_hz);
  Rng rng(derive_seed(seed, 4));
  std::vector<WheelSample> out;
  out.reserve(static_cast<std::size_t>(end_ns / period + 1));
  for (std::int64_t t = 0; t <= end_ns; t += period) {
    WheelSample m = ideal_wheel(trajectory.state(1e-9 * static_cast<double>(t)));
    m.stamp_ns = t;
    // The order of the draws is part of the result: swapping these two lines changes the output
    // for a given seed.
    m.linear_velocity += rng.normal3(wheel.linear_noise);
    m.angular_velocity += rng.normal3(wheel.angular_noise);
    out.push_back(m);
  }
  return out;
}

}  // namespace corvane::sim
