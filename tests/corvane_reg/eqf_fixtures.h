#pragma once

// Small deterministic states, steps and covariances for the filter tests.

#include <functional>
#include <random>

#include "corvane_core/log_debouncer.h"
#include "corvane_reg/eqf_filter.h"
#include "corvane_reg/nav_state.h"

namespace corvane::reg::fixtures {

inline Quaternion unit(double x, double y, double z, double w) {
  return Quaternion::from_xyzw(x, y, z, w).normalized();
}

// A generic state: every field away from zero and identity.
inline NavState sample_state() {
  NavState s;
  s.orientation = unit(0.2, -0.3, 0.4, 0.8);
  s.extrinsic_rotation = unit(0.05, 0.1, -0.2, 0.97);
  s.position = Vec3(1.5, -2.0, 0.7);
  s.extrinsic_translation = Vec3(0.1, -0.05, 0.2);
  s.velocity = Vec3(0.8, -0.4, 0.3);
  s.gyro_bias = Vec3(0.01, -0.02, 0.005);
  s.accel_bias = Vec3(0.1, -0.05, 0.2);
  s.gravity = Vec3(0.1, -0.2, -9.8);
  return s;
}

inline Tangent random_tangent(unsigned seed, double scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Tangent t;
  for (int i = 0; i < 24; ++i) t[i] = scale * uniform(rng);
  return t;
}

// Symmetric positive definite with correlations between every pair of components.
inline Mat24 random_covariance(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(-0.3, 0.3);
  Mat24 l;
  for (int i = 0; i < 24; ++i)
    for (int j = 0; j < 24; ++j) l(i, j) = uniform(rng);
  return l * l.transpose() + 0.1 * Mat24::Identity();
}

inline Vec3 default_origin() { return Vec3(0.4, 0.9, -0.3); }

// Central-difference Jacobian of f: R^24 -> R^24 at 0.
inline Mat24 central_jacobian(const std::function<Tangent(const Tangent&)>& f, double h) {
  Mat24 j;
  for (int c = 0; c < 24; ++c) {
    Tangent e = Tangent::Zero();
    e[c] = h;
    j.col(c) = (f(e) - f(-e)) / (2.0 * h);
  }
  return j;
}

// Sets the process-wide warning interval for one test and restores it afterwards.
// With 0 the next warning of any key passes; a longer interval set after it then
// suppresses the repeats deterministically.
class ScopedWarningDebounce {
 public:
  explicit ScopedWarningDebounce(double seconds) : previous_ns_(core::LogDebouncer::global().interval_ns()) {
    core::set_warning_debounce(seconds);
  }
  ~ScopedWarningDebounce() { core::set_warning_debounce(static_cast<double>(previous_ns_) / 1e9); }
  ScopedWarningDebounce(const ScopedWarningDebounce&) = delete;
  ScopedWarningDebounce& operator=(const ScopedWarningDebounce&) = delete;

 private:
  std::uint64_t previous_ns_;
};

}  // namespace corvane::reg::fixtures
