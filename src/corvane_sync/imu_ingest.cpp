/*
 * Carries IMU samples one at a time from the raw reading to the queue. Non-finite readings are
 * dropped first; other samples get their stamp shifted and are then either used up by the
 * gyroscope calibration or corrected, filtered and offered. State between samples lives in the
 * ImuIngest passed in, and the filter gets a non-zero time step only when stamps increase.
 * Corrected readings feed the filter alone: the message keeps its angular velocity as received.
 */
#include "corvane_sync/imu_ingest.h"

#include <cmath>
#include <utility>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

namespace corvane::sync {
namespace {

constexpr const char* kTarget = "corvane_sync";
constexpr double kDegPerRad = 57.29577951308232;

Eigen::Vector3d vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

bool finite(const std::array<double, 3>& a) {
  return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]);
}

bool finite(const AhrsState& s) {
  return std::isfinite(s.w) && std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z) &&
         s.accelerometer.allFinite();
}

// The raw-input check and the filter's rejection share this one debounce key.
void warn_non_finite() {
  if (core::should_warn("drop_imu_non_finite")) {
    CORVANE_LOG_WARN(kTarget, "Dropping IMU message: non-finite angular velocity or linear acceleration");
  }
}

// One sample of the start-up calibration; at the last one the bias is estimated and
// the model rebuilt.
void calibrate_gyroscope(ImuIngest& ingest, const ImuMsg& msg) {
  GyroCalibration& cal = ingest.gyro_calibration;
  if (!cal.announced) {
    CORVANE_LOG_INFO(kTarget, "Calibrating gyros - Do not move the IMU");
    cal.announced = true;
  }
  cal.acceleration_sum += vec(msg.linear_acceleration);
  cal.angular_velocity_sum += vec(msg.angular_velocity);
  cal.count += 1;
  // Armed implies a start above 0, so the countdown meets 0 exactly: 3 samples give 2, 1, 0, and
  // the third goes on to the estimate.
  cal.remaining -= 1;
  if (cal.remaining != 0) return;

  // Disarmed before the estimate, so that a failure below also ends the calibration and later
  // samples pass through.
  cal.armed = false;
  KalibrIntrinsics& intrinsics = *ingest.intrinsics;
  const double n = static_cast<double>(cal.count);
  const Eigen::Vector3d bias =
      estimate_gyroscope_bias(intrinsics.model, cal.acceleration_sum / n, cal.angular_velocity_sum / n);
  if (!bias.allFinite()) {
    CORVANE_LOG_ERROR(kTarget, "Keeping the stored gyroscope bias: {}", "the estimated bias is not finite");
    return;
  }
  CORVANE_LOG_INFO(kTarget, "Gyro calibration complete! (bias = [{}, {}, {}])", bias.x(), bias.y(), bias.z());
  intrinsics.calibration.gyroscope_bias = bias;
  auto model = build_intrinsic_model(intrinsics.calibration);
  if (model) {
    intrinsics.model = *model;
  } else {
    CORVANE_LOG_ERROR(kTarget, "Keeping the stored gyroscope bias: {}", model.error().message);
  }
}

// Runs the orientation filter and writes its output into `msg`. False when the
// inputs or the result are not finite; the filter state is then left as it was.
bool run_orientation_filter(ImuIngest& ingest, ImuMsg& msg, const Eigen::Vector3d& linear_acceleration,
                            const Eigen::Vector3d& angular_velocity, double dt) {
  const auto method = ingest.ahrs_method;
  if (method == MadgwickSetting::Disable) return true;
  const Eigen::Vector3f gyroscope = (angular_velocity * kDegPerRad).cast<float>();
  // The filter is fed degrees per second and multiples of gravity; a finite double too large for a
  // float becomes infinite here and is caught below.
  const Eigen::Vector3f accelerometer = (linear_acceleration / ingest.gravity).cast<float>();
  if (!gyroscope.allFinite() || !accelerometer.allFinite()) return false;

  // The update works on a copy, since a non-finite state written back would spoil every later
  // step.
  AhrsState next = ingest.ahrs;
  ahrs_update_no_magnetometer(next, gyroscope, accelerometer, static_cast<float>(dt));
  if (!finite(next)) return false;
  ingest.ahrs = next;

  if (method == MadgwickSetting::CreateOrientationOnly ||
      method == MadgwickSetting::FilterAccelerationAndCreateOrientation) {
    msg.orientation = {next.w, next.x, next.y, next.z};
  }
  if (method == MadgwickSetting::FilterAccelerationOnly ||
      method == MadgwickSetting::FilterAccelerationAndCreateOrientation) {
    const Eigen::Vector3f free = ahrs_gravity_free_acceleration(next);
    // The filter's output is in multiples of gravity: 0.5 at 9.81 is stored as 4.905 m/s^2.
    for (int i = 0; i < 3; ++i) msg.linear_acceleration[i] = static_cast<double>(free[i]) * ingest.gravity;
  }
  return true;
}

}  // namespace

ImuIngest make_imu_ingest(const core::ImuCalibrationSettings& settings, std::optional<KalibrIntrinsics> intrinsics,
                          MadgwickSetting ahrs_method, double gravity) {
  ImuIngest ingest;
  ingest.intrinsics = std::move(intrinsics);
  // Tests the member, as the parameter has been moved from. Arming with 0 samples would make the
  // unsigned countdown wrap at its first decrement.
  if (ingest.intrinsics && settings.gyroscope && settings.samples > 0) {
    ingest.gyro_calibration.armed = true;
    ingest.gyro_calibration.remaining = settings.samples;
  }
  ingest.time_offset = settings.time_offset;
  ingest.gravity = gravity;
  ingest.ahrs_method = ahrs_method;
  return ingest;
}

Stamp apply_time_offset(Stamp stamp, double offset) {
  // Skips the round trip through double, which near 1.7e9 s resolves only about 0.24 microseconds
  // and would alter the nanoseconds.
  if (offset == 0.0) return stamp;
  return Stamp::from_seconds(stamp.seconds() - offset);
}

namespace {

// The timed part of one sample: calibration, correction, orientation filter and the offer to the
// queue. Nothing when the sample got no further than that; else the outcome of the offer.
std::optional<SendResult<ImuMsg>> preprocess_and_offer(ImuIngest& ingest, ImuMsg& msg) {
  const core::ScopedStageTimer timer(ingest.timers, "imu_pre");
  const double t = msg.stamp.seconds();
  // Replaced on every sample, even one that is calibrated away or steps backwards, so a jump costs
  // one step only: stamps 10.00, 10.01, 9.50, 9.51 give dt 0, 0.01, 0, 0.01.
  const std::optional<double> t_prev = std::exchange(ingest.last_imu_stamp, t);
  if (t_prev && t < *t_prev && core::should_warn("imu_stamp_backwards")) {
    CORVANE_LOG_WARN(kTarget, "IMU stamp {:.6f} lies before the previous one {:.6f}", t, *t_prev);
  }

  Eigen::Vector3d acceleration = vec(msg.linear_acceleration);
  Eigen::Vector3d angular_velocity = vec(msg.angular_velocity);
  if (ingest.intrinsics) {
    if (ingest.gyro_calibration.armed) {
      calibrate_gyroscope(ingest, msg);
      // The last calibration sample is consumed too; the next one is the first to be corrected.
      return std::nullopt;  // consumed
    }
    const CorrectedImu corrected = correct_imu(ingest.intrinsics->model, acceleration, angular_velocity);
    acceleration = corrected.linear_acceleration;
    angular_velocity = corrected.angular_velocity;
  }

  // No previous sample, or one stamped later: nothing to integrate over.
  const double dt = t_prev && t > *t_prev ? t - *t_prev : 0.0;
  if (!run_orientation_filter(ingest, msg, acceleration, angular_velocity, dt)) {
    warn_non_finite();
    return std::nullopt;
  }

  // The filter has already advanced by now, so its state stays continuous even without a queue or
  // when the queue refuses the sample.
  if (!ingest.sender) return std::nullopt;
  return ingest.blocking_send ? ingest.sender->send(msg) : ingest.sender->try_send(msg);
}

}  // namespace

std::optional<ImuMsg> ingest_imu(ImuIngest& ingest, ImuMsg msg) {
  // A non-finite reading would poison the calibration sums and the filter for good.
  if (!finite(msg.angular_velocity) || !finite(msg.linear_acceleration)) {
    warn_non_finite();
    return std::nullopt;
  }

  msg.stamp = apply_time_offset(msg.stamp, ingest.time_offset);
  const auto sent = preprocess_and_offer(ingest, msg);
  // The outer optional says whether an offer was made; the inner result says whether the queue
  // took it.
  if (!sent) return std::nullopt;
  if (*sent) {
    // The hook sees only samples the queue accepted, with the same contents.
    if (ingest.filtered_imu_hook && *ingest.filtered_imu_hook) (*ingest.filtered_imu_hook)(msg);
    return msg;
  }
  if (sent->error().error == SendError::Full && core::should_warn("drop_imu_queue_full")) {
    CORVANE_LOG_WARN(kTarget, "Dropping IMU message: IMU queue is full");
  }
  return std::nullopt;
}

}  // namespace corvane::sync
