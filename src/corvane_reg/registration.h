#pragma once

// The estimation state of one handle and the registration of one deskewed scan: the
// iterated correction against the map, the map update and the scan's acknowledgement.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_core/result.h"
#include "corvane_core/stage_timers.h"
#include "corvane_localmap/local_map.h"
#include "corvane_reg/eqf_filter.h"
#include "corvane_reg/eqf_update.h"
#include "corvane_reg/gpu_backend.h"
#include "corvane_reg/imu_model.h"
#include "corvane_reg/plane_correspondence.h"
#include "corvane_reg/plane_match.h"
#include "corvane_reg/shared_stages.h"
#include "corvane_sync/channel.h"

namespace corvane::reg {

struct Registration {
  ImuModel imu;
  localmap::LocalMap map;  // not consulted on the GPU path
  std::vector<PlaneMatch> correspondences;
  EqfFilter filter;
  EqfScratch scratch;  // working matrices of the filter's correction
  std::shared_ptr<SharedSelector> selector;
  double measurement_noise = 0.001;  // per-point variance, m²
  std::uint64_t max_iter = 4;
  core::Pose base_link;                   // base_link-from-LiDAR
  std::unique_ptr<GpuBuffer> gpu_planes;  // output of the GPU plane query, from the first GPU correction
  PlaneQueries plane_queries;             // storage of the CPU plane queries, reused from scan to scan
};

// `extrinsic` is IMU-from-LiDAR, `base_link` base_link-from-LiDAR.
Registration registration_new(localmap::LocalMap map, const core::Config& config, const core::Pose& extrinsic,
                              const core::Pose& base_link);

// Everything that leaves the filter as pose, twist or extrinsic; quaternions x, y, z, w on the
// nearest rotation.
struct OutputState {
  Quaternion orientation;
  Vec3 position = Vec3::Zero();
  Vec3 velocity = Vec3::Zero();
  Vec3 angular_velocity = Vec3::Zero();
  Quaternion extrinsic_rotation;
  Vec3 extrinsic_translation = Vec3::Zero();
  Vec3 accel_bias = Vec3::Zero();
  Vec3 gyro_bias = Vec3::Zero();
};

OutputState current_output_state(const Registration& registration);

// World-from-LiDAR of the filter's estimate: q̂ ⊗ q̂ₓ, p + R(q̂)·tₓ.
core::Pose filter_lidar_pose(const EqfFilter& filter);

struct RegisterScanInput {
  const PointBuffer& points;
  // Current extrinsic of the output state. Map-only scans are not placed with it but at the
  // filter's LiDAR pose, where the registered scans that follow them are placed too.
  core::Pose extrinsic;
  double stamp = 0.0;  // s
  std::uint64_t scan_id = 0;
  bool map_only = false;
};

struct Registered {
  core::Pose pose;  // LiDAR in the world
};
// The registered pose, or nothing for a map-only scan.
using RegisterScanOutput = core::Result<std::optional<Registered>>;

using ScanAckSender = sync::Sender<std::uint64_t>;

// Registers one scan; the GPU path is taken exactly when `gpu` is given. A map-only scan
// only updates the map (untimed) and is not acknowledged; a scan that meets an empty map skips
// the correction and is inserted, acknowledged and reported at the propagated pose.
RegisterScanOutput register_scan(Registration& registration, const RegisterScanInput& input, ScanAckSender* ack,
                                 core::StageTimers& timers, const GpuPath* gpu);

}  // namespace corvane::reg
