/*
 * Takes one scan through the filter and the map. The filter is corrected against the map as it
 * stood before the scan, the LiDAR pose is read from the resulting state, the scan is inserted at
 * that pose, and then it is acknowledged. An empty map skips the correction, so a first scan goes
 * in at the pose the filter already had. The match list, the query storage and the GPU plane
 * buffer stay in the `Registration` so that later scans can reuse them. An error in either step
 * ends the scan without an acknowledgement.
 */
#include "corvane_reg/registration.h"

#include <cmath>
#include <limits>
#include <utility>

#include "corvane_core/geometry/rotation.h"
#include "corvane_reg/eqf_update.h"
#include "corvane_reg/plane_correspondence.h"

namespace corvane::reg {
namespace {

constexpr std::size_t kPlaneMatchBytes = sizeof(PlaneMatch);

// ⌈factor · n⌉ in 32-bit floats.
std::size_t capacity_target(std::size_t n, float factor) {
  const float target = std::ceil(factor * static_cast<float>(n));
  // Casting a float that does not fit is undefined, so such a value saturates; the negated test
  // sends a NaN the same way. With 64-bit sizes the limit rounds up to 2^64 as a float, hence the
  // strict comparison.
  if (!(target < static_cast<float>(std::numeric_limits<std::size_t>::max()))) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(target);
}

core::Error error(const char* text) { return core::Error{text}; }

// All error returns come before the filter is touched, so a scan in the wrong kind of buffer
// leaves the state as it was.
core::Status correct(Registration& reg, const RegisterScanInput& input, SharedTimers& timers, const GpuPath* gpu) {
  const std::size_t n = point_count(input.points);
  const std::size_t target = capacity_target(n, gpu ? 1.7f : 1.5f);
  const auto timer = timers.time("ekf_correct");
  // The headroom spares slightly larger scans a reallocation: 10000 points on the CPU reserve
  // 15000 places, enough for later scans up to that size.
  if (reg.correspondences.capacity() < n) reg.correspondences.reserve(target);

  if (gpu == nullptr) {
    if (ram_points(input.points) == nullptr) return tl::unexpected(error("CPU backend requires RAM buffer"));
  } else {
    if (!reg.gpu_planes || reg.gpu_planes->capacity() < n) {
      // The old buffer is released first so that the two are not held on the device together. A
      // failed allocation leaves the pointer null, which is checked below.
      reg.gpu_planes.reset();
      reg.gpu_planes = gpu->backend().buffer_new(gpu->stream, kPlaneMatchBytes, target);
    }
    if (gpu_points(input.points) == nullptr) return tl::unexpected(error("Metal backend requires Metal buffer"));
    if (!reg.gpu_planes) return tl::unexpected(error("Metal backend: GPU planes buffer not allocated"));
  }

  // This must precede the context, which takes its own copy of the filter's origin.
  eqf_reset_origin(reg.filter, reg.filter.state.position);
  CorrespondenceContext context{timers,
                                gpu,
                                input.points,
                                *reg.selector,
                                reg.correspondences,
                                reg.map,
                                reg.gpu_planes.get(),
                                target,
                                reg.filter.origin,
                                reg.filter.estimate_extrinsic,
                                std::move(reg.plane_queries)};
  eqf_update_iterated(reg.filter, reg.scratch, reg.max_iter, timers, context, reg.measurement_noise, input.stamp);
  // Returns the storage for the next scan. Its contents are not reused, since a new context starts
  // with `ordered` false and the CPU path sorts again before reading them.
  reg.plane_queries = std::move(context.queries);
  return {};
}

// Inserts the scan at `pose`: on the CPU in the mode the selector picks for the map-update stage
// (recording the cost the map reports), on the GPU into the pipeline's device map.
core::Status update_map(Registration& reg, const RegisterScanInput& input, const core::Pose& pose, const GpuPath* gpu) {
  if (gpu == nullptr) {
    const RamPoints* points = ram_points(input.points);
    if (points == nullptr) {
      return tl::unexpected(
          error(input.map_only ? "CPU backend requires RAM buffer" : "CPU add_to_map called with non-RAM buffer"));
    }
    core::run_stage(*reg.selector, core::StageKey::MapUpdate, kRegistrationTarget, [&](bool multi_core) {
      return core::StageCost::measured(reg.map.add(*points, pose, input.scan_id, multi_core));
    });
  } else {
    const GpuBuffer* points = gpu_points(input.points);
    if (points == nullptr) return tl::unexpected(error("Metal backend requires Metal buffer"));
    gpu->map.add_scan(gpu->stream, *points, pose.translation, quat_project(pose.rotation).to_wxyz(),
                      static_cast<std::uint32_t>(input.scan_id));
  }
  return {};
}

}  // namespace

Registration registration_new(localmap::LocalMap map, const core::Config& config, const core::Pose& extrinsic,
                              const core::Pose& base_link) {
  Registration reg{.imu = imu_model_new(config, extrinsic, base_link),
                   .map = std::move(map),
                   .correspondences = {},
                   .filter = eqf_state_new(base_link, config.intake.imu.gravity),
                   .scratch = {},
                   .selector = std::make_shared<SharedSelector>(),
                   .measurement_noise = config.lidar.covariance,
                   .max_iter = config.registration.max_iter,
                   .base_link = base_link,
                   .gpu_planes = nullptr,
                   .plane_queries = {}};
  reg.filter.estimate_extrinsic = config.imu.from_lidar_transform.estimate_online;
  const auto& parallelism = config.intake.parallelism;
  // Replaces the default selector from the initializer before `reg` leaves this function, so later
  // holders of the pointer share the configured one.
  reg.selector = std::make_shared<SharedSelector>(core::ExecutionModeSelector(
      parallelism.decision_samples_per_mode, parallelism.execution_mode, parallelism.decision_threshold_stddevs));
  return reg;
}

// Rotations are projected on the copy, leaving the filter's own quaternions unchanged. The angular
// velocity comes from the IMU model, not from the filter state.
OutputState current_output_state(const Registration& registration) {
  const NavState& s = registration.filter.state;
  OutputState out;
  out.orientation = quat_project(s.orientation);
  out.position = s.position;
  out.velocity = s.velocity;
  out.angular_velocity = registration.imu.last_angular_velocity;
  out.extrinsic_rotation = quat_project(s.extrinsic_rotation);
  out.extrinsic_translation = s.extrinsic_translation;
  out.accel_bias = s.accel_bias;
  out.gyro_bias = s.gyro_bias;
  return out;
}

core::Pose filter_lidar_pose(const EqfFilter& filter) {
  const NavState& s = filter.state;
  const Quaternion q = quat_project(s.orientation);
  const Quaternion q_x = quat_project(s.extrinsic_rotation);
  // The extrinsic translation is turned into world axes before it is added: with a yaw of 90
  // degrees, position (1, 0, 0) and translation (0.5, 0, 0), the LiDAR is at (1, 0.5, 0).
  return core::Pose{quat_mul(q, q_x), s.position + quat_to_matrix(q) * s.extrinsic_translation};
}

RegisterScanOutput register_scan(Registration& registration, const RegisterScanInput& input, ScanAckSender* ack,
                                 core::StageTimers& timers, const GpuPath* gpu) {
  SharedTimers shared(timers);
  // With a GPU path only the device map counts, because `update_map` then leaves the
  // registration's own map untouched.
  const bool map_empty = gpu ? gpu->map.len() == 0 : registration.map.is_empty();

  if (!input.map_only && !map_empty) {
    CORVANE_TRY(correct(registration, input, shared, gpu));
  }

  // A map-only scan is placed where a registered scan with the same filter state would be.
  const core::Pose pose = filter_lidar_pose(registration.filter);
  // Returns before the acknowledgement, and its insertion is not timed under "map_update".
  if (input.map_only) {
    CORVANE_TRY(update_map(registration, input, pose, gpu));
    return std::nullopt;
  }
  {
    const auto timer = shared.time("map_update");
    CORVANE_TRY(update_map(registration, input, pose, gpu));
  }

  // Sent after the insertion, so whoever receives it can rely on the map holding this scan. A
  // failed send is ignored and the scan still counts as registered.
  if (ack != nullptr) (void)ack->send(input.scan_id);
  return Registered{pose};
}

}  // namespace corvane::reg
