// IMU ingest: one sample from the host through the time offset, the start-up
// gyroscope calibration, the Kalibr correction and the orientation filter into the
// IMU queue of the sync worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <Eigen/Core>

#include "corvane_core/config/config.h"
#include "corvane_core/stage_timers.h"
#include "corvane_sync/ahrs.h"
#include "corvane_sync/channel.h"
#include "corvane_sync/imu_intrinsics.h"
#include "corvane_sync/records.h"

namespace corvane::sync {

using core::MadgwickSetting;

// Start-up gyroscope-bias calibration over the first samples.
struct GyroCalibration {
  bool armed = false;
  std::uint64_t remaining = 0;
  Eigen::Vector3d acceleration_sum = Eigen::Vector3d::Zero();      // raw, m/s^2
  Eigen::Vector3d angular_velocity_sum = Eigen::Vector3d::Zero();  // raw, rad/s
  std::uint64_t count = 0;
  bool announced = false;
};

// The IMU side of the synchronizer's ingest endpoint. Used under the endpoint's lock.
struct ImuIngest {
  std::optional<KalibrIntrinsics> intrinsics;  // present when a calibration file was loaded
  GyroCalibration gyro_calibration;
  double time_offset = 0.0;  // s, subtracted from every stamp
  double gravity = 9.81;     // m/s^2
  MadgwickSetting ahrs_method = MadgwickSetting::Disable;
  AhrsState ahrs;
  std::optional<double> last_imu_stamp;  // s; none before the first sample
  std::optional<Sender<ImuMsg>> sender;  // none in lidar-only mode
  bool blocking_send = false;
  std::shared_ptr<FilteredImuHook> filtered_imu_hook;
  core::StageTimers timers;  // "imu_pre"
};

// Arms the gyroscope calibration when a calibration file is loaded, `gyroscope` is
// set and `samples` > 0. The queue end, send mode and hook are set by the caller.
ImuIngest make_imu_ingest(const core::ImuCalibrationSettings& settings, std::optional<KalibrIntrinsics> intrinsics,
                          MadgwickSetting ahrs_method, double gravity);

// stamp - offset as (floor(t), floor(frac * 1e9)); an offset of exactly 0 keeps the stamp.
Stamp apply_time_offset(Stamp stamp, double offset);

// Processes one sample; returns it as it entered the IMU queue, or nothing when the
// calibration consumed it, it was dropped (non-finite, queue full or closed) or there
// is no queue.
std::optional<ImuMsg> ingest_imu(ImuIngest& ingest, ImuMsg msg);

}  // namespace corvane::sync
