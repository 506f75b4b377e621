/*
 * Evaluates the trajectory and its derivatives in closed form, without numerical differencing. A
 * time t is first warped to the path parameter tau, the signals are differentiated in tau, and the
 * chain rule converts the results to time derivatives. The Euler angles and their rates then yield
 * the orientation and the body-frame angular motion.
 */
#include "sim/trajectory.h"

#include <algorithm>
#include <cmath>

namespace corvane::sim {

TimeWarp::Value TimeWarp::at(double t) const {
  if (t <= stationary) return {0.0, 0.0, 0.0};
  // Without a ramp the rate jumps straight to 1; returning here also avoids the division by zero
  // below.
  if (ramp <= 0.0) return {t - stationary, 1.0, 0.0};
  const double u = (t - stationary) / ramp;
  // The ramp itself advances tau by half its length. With stationary and ramp both 2, t = 5 gives
  // 1 + 1 = 2.
  if (u >= 1.0) return {0.5 * ramp + (t - stationary - ramp), 1.0, 0.0};
  const double u2 = u * u;
  const double u3 = u2 * u;
  // rate = 6u^5 - 15u^4 + 10u^3, its integral and derivative.
  const double rate = u3 * (10.0 + u * (-15.0 + 6.0 * u));
  // At u = 1 this is 0.5 * ramp, which joins the linear part above without a step.
  const double tau = ramp * u2 * u2 * (2.5 + u * (-3.0 + u));
  const double accel = 30.0 * u2 * (1.0 - u) * (1.0 - u) / ramp;
  return {tau, rate, accel};
}

namespace {

// Value and first two time derivatives of a scalar.
struct Jet {
  double f = 0.0, d1 = 0.0, d2 = 0.0;
};

// Chain rule through the time warp: g(tau(t)).
Jet through_warp(double g, double g_tau, double g_tautau, const TimeWarp::Value& w) {
  // While the warp is at rest, rate and accel are 0, so both time derivatives vanish even where
  // the path has a slope in tau.
  return {g, g_tau * w.rate, g_tautau * w.rate * w.rate + g_tau * w.accel};
}

Jet signal_jet(const Signal& s, const TimeWarp::Value& w) {
  return through_warp(s.eval(w.tau, 0), s.eval(w.tau, 1), s.eval(w.tau, 2), w);
}

// Heading atan2(y', x') of the horizontal tangent and its first two tau derivatives.
Jet heading_jet(const PathSignals& p, const TimeWarp::Value& w) {
  // The second derivative of the heading needs third derivatives of the position. All are taken in
  // tau, so the heading is already defined during the stationary start.
  const double x1 = p.x.eval(w.tau, 1), x2 = p.x.eval(w.tau, 2), x3 = p.x.eval(w.tau, 3);
  const double y1 = p.y.eval(w.tau, 1), y2 = p.y.eval(w.tau, 2), y3 = p.y.eval(w.tau, 3);
  const double n = x1 * y2 - y1 * x2;
  const double d = x1 * x1 + y1 * y1;
  if (!(d > 0.0)) return {std::atan2(y1, x1), 0.0, 0.0};  // no horizontal tangent: keep the heading
  // The derivative of n; its two x2 * y2 terms cancel.
  const double n1 = x1 * y3 - y1 * x3;
  const double d1 = 2.0 * (x1 * x2 + y1 * y2);
  // For a circle of radius r, n = r²w³ and d = r²w², so the heading turns at w.
  const double h1 = n / d;
  const double h2 = (n1 * d - n * d1) / (d * d);
  return through_warp(std::atan2(y1, x1), h1, h2, w);
}

}  // namespace

Trajectory fixed_pose(const Eigen::Isometry3d& pose) {
  // The axis order must match the Z-Y-X product in state(), so that the angles rebuild the same
  // rotation.
  const Eigen::Vector3d ypr = pose.linear().eulerAngles(2, 1, 0);
  PathSignals p;
  p.heading_from_path = false;
  p.x.offset = pose.translation().x();
  p.y.offset = pose.translation().y();
  p.z.offset = pose.translation().z();
  p.yaw.offset = ypr[0];
  p.pitch.offset = ypr[1];
  p.roll.offset = ypr[2];
  return Trajectory(std::move(p), TimeWarp{.stationary = 0.0, .ramp = 0.0});
}

TrajectoryState Trajectory::state(double t) const {
  // One warp value serves all signals, so position, attitude and their derivatives belong to the
  // same instant.
  const TimeWarp::Value w = warp_.at(t);
  TrajectoryState s;
  s.t = t;

  const Jet x = signal_jet(path_.x, w), y = signal_jet(path_.y, w), z = signal_jet(path_.z, w);
  s.position = {x.f, y.f, z.f};
  s.velocity = {x.d1, y.d1, z.d1};
  s.acceleration = {x.d2, y.d2, z.d2};

  Jet yaw = signal_jet(path_.yaw, w);
  if (path_.heading_from_path) {
    const Jet h = heading_jet(path_, w);
    // Derivatives of a sum add term by term, so the yaw signal swings about the path heading.
    yaw = {yaw.f + h.f, yaw.d1 + h.d1, yaw.d2 + h.d2};
  }
  const Jet pitch = signal_jet(path_.pitch, w);
  const Jet roll = signal_jet(path_.roll, w);

  s.orientation = Eigen::AngleAxisd(yaw.f, Eigen::Vector3d::UnitZ()) *
                  Eigen::AngleAxisd(pitch.f, Eigen::Vector3d::UnitY()) *
                  Eigen::AngleAxisd(roll.f, Eigen::Vector3d::UnitX());

  // Body rates of R = Rz(yaw) Ry(pitch) Rx(roll) and their derivative.
  const double sp = std::sin(pitch.f), cp = std::cos(pitch.f);
  const double sr = std::sin(roll.f), cr = std::cos(roll.f);
  const double dy = yaw.d1, dp = pitch.d1, dr = roll.d1;
  // Euler rates act about different axes and equal the body rates only at zero pitch and roll; a
  // pitched body, for example, sees part of the yaw rate as roll, -dy * sp.
  s.angular_velocity = {dr - dy * sp, dp * cr + dy * cp * sr, -dp * sr + dy * cp * cr};
  // The line above differentiated term by term with the product rule; a change to the rotation
  // order must be made in all three places.
  s.angular_acceleration = {roll.d2 - yaw.d2 * sp - dy * dp * cp,
                            pitch.d2 * cr - dp * dr * sr + yaw.d2 * cp * sr - dy * dp * sp * sr + dy * dr * cp * cr,
                            -pitch.d2 * sr - dp * dr * cr + yaw.d2 * cp * cr - dy * dp * sp * cr - dy * dr * cp * sr};
  return s;
}

}  // namespace corvane::sim
