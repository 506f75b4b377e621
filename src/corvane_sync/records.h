#pragma once

// Records that cross the synchronizer's boundary: the two sensor messages and the
// arguments the synchronizer is built with.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_core/config/imu_calibration_settings.h"
#include "corvane_core/geometry/point.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_core/geometry/stamp.h"
#include "corvane_core/pointcloud2/cloud_message.h"
#include "corvane_sync/channel.h"

namespace corvane::sync {

using core::ImuCalibrationSettings;

using core::Stamp;

// One IMU sample; orientation is w, x, y, z.
struct ImuMsg {
  std::string frame_id;
  std::array<double, 4> orientation{1.0, 0.0, 0.0, 0.0};
  std::array<double, 9> orientation_covariance{};
  std::array<double, 3> angular_velocity{};  // rad/s
  std::array<double, 9> angular_velocity_covariance{};
  std::array<double, 3> linear_acceleration{};  // m/s^2
  std::array<double, 9> linear_acceleration_covariance{};
  Stamp stamp;
};

// One wheel-odometry message.
struct OdometryMsg {
  Stamp stamp;
  std::array<double, 3> linear_velocity{};   // m/s
  std::array<double, 3> angular_velocity{};  // rad/s
  std::array<double, 36> covariance{};       // 6x6 twist covariance, as handed in
};

// How the sync worker gathers a scan's IMU span. Variant order is the tag order.
namespace sync_mode {
struct LidarOnly {
  bool blocking_send = false;
};
struct WaitForImu {};
struct LidarTrigger {};
struct External {
  std::function<void()> poll;  // asked when the IMU queue runs empty
};
}  // namespace sync_mode

using SyncMode =
    std::variant<sync_mode::LidarOnly, sync_mode::WaitForImu, sync_mode::LidarTrigger, sync_mode::External>;

// The PointCloud2-style record handed in by the host.
using core::CloudMessage;

// The times of one scan's span, in seconds on the sensor stamps' time base.
struct SpanTimes {
  double span_start = 0.0;  // the window start
  double time_base = 0.0;   // the instant a point time of 0 refers to
  // With per-point times: the last point time, relative to time_base. Without: the scan
  // end itself.
  double scan_span = 0.0;
  bool point_times = true;  // clear for scans whose points carry no usable times
};

// Propagates the filter over a scan's span and deskews `points` (and the full cloud,
// when given) in place; returns the IMU pose after the scan.
using ImuBatchCallback = std::function<core::Pose(
    const std::vector<ImuMsg>& imu, const std::vector<OdometryMsg>& odometry, std::vector<core::Point>& points,
    const SpanTimes& times, std::vector<core::Point>* full_cloud)>;

// Snapshot of the filter: orientation (x, y, z, w), position, velocity, three zeros.
using StateQueryCallback = std::function<std::array<double, 13>(double span_start, double time_base, double span_end,
                                                                const std::vector<ImuMsg>& imu)>;

using FilteredImuHook = std::function<void(const ImuMsg&)>;
using CloudArrivalHook = std::function<void(const CloudMessage&, std::chrono::steady_clock::time_point arrival)>;

// Scan numbers acknowledged by the processing side.
using ScanAckReceiver = Receiver<std::uint64_t>;

// Moved into the synchronizer at construction.
struct SyncCallbacks {
  std::optional<ScanAckReceiver> ack_receiver;
  std::shared_ptr<ImuBatchCallback> imu_batch_callback;
  std::shared_ptr<StateQueryCallback> state_query_callback;
  std::shared_ptr<FilteredImuHook> filtered_imu_hook;
  std::shared_ptr<CloudArrivalHook> cloud_arrival_hook;
};

}  // namespace corvane::sync
