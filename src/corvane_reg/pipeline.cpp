/*
 * Takes scans through registration and shares one estimation state with the callbacks around it.
 * The IMU batch callback propagates the filter and deskews the points, while process_scan
 * registers points, snapshots the filter and assembles the odometry, each under the
 * SharedRegistration lock. Once a failure is recorded there, lock() refuses every further caller.
 * The GPU cloud mutex is taken before that lock and the twist mutex after it; keep this order, or
 * two threads can deadlock.
 */
#include "corvane_reg/pipeline.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <variant>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"
#include "corvane_localmap/map_settings.h"
#include "corvane_reg/imu_scan.h"
#include "corvane_reg/lidar_only.h"

namespace corvane::reg {
namespace {

core::Pose output_extrinsic(const OutputState& out) { return {out.extrinsic_rotation, out.extrinsic_translation}; }

GpuMapSettings gpu_map_settings(const core::Config& config) {
  const auto& map = config.registration.map;
  GpuMapSettings s;
  s.capacity = map.capacity;
  s.neighbour_code = 3;
  s.multi_resolution = map.multi_resolution;
  s.resolution = static_cast<float>(map.resolution);
  s.sensitivity = map.distribution_update_sensitivity;
  // Derived from the resolution set above, so it must come after it: a resolution of 0.8 gives
  // 0.2.
  s.min_dist = 0.25f * s.resolution;
  return s;
}

// The scan's device copy: created for the first scan (with room for at least one point), grown
// to ⌊1.2·n⌋ (32-bit) when a scan outgrows it, never shrunk. The caller holds its mutex and has
// waited for the stream's earlier work.
void upload_scan(Pipeline& pipeline, std::span<const core::Point> points) {
  GpuBackend& backend = pipeline.stream->backend();
  const std::size_t n = points.size();
  if (!pipeline.gpu_cloud) {
    pipeline.gpu_cloud = backend.buffer_new(*pipeline.stream, sizeof(core::Point), std::max<std::size_t>(n, 1));
  }
  if (gpu_points(*pipeline.gpu_cloud)->capacity() < n) {
    // The spare fifth avoids a new buffer each time scans grow slightly: 120001 points reserve
    // room for 144001. Old contents need no copying, since the whole scan is written below.
    const auto grown = static_cast<std::size_t>(std::floor(1.2f * static_cast<float>(n)));
    pipeline.gpu_cloud = backend.buffer_new(*pipeline.stream, sizeof(core::Point), std::max(grown, n));
  }
  backend.buffer_write_points(*gpu_points(*pipeline.gpu_cloud), points);
}

bool finite(const core::Pose& p) { return p.rotation.xyzw().allFinite() && p.translation.allFinite(); }

// What a registered scan reports of the filter, taken under the lock.
struct Snapshot {
  core::Pose pose;
  OutputState state;
  Mat6 pose_covariance;
  Mat6 twist_covariance;

  bool finite() const {
    // The qualifier is needed because this member hides the free function of the same name.
    return reg::finite(pose) && state.velocity.allFinite() && state.accel_bias.allFinite() &&
           state.gyro_bias.allFinite() && state.extrinsic_rotation.xyzw().allFinite() &&
           state.extrinsic_translation.allFinite() && pose_covariance.allFinite() && twist_covariance.allFinite();
  }
};

using Registering = core::Result<std::optional<Snapshot>>;

// Keeps the lock from the first look at the filter until the snapshot is complete, so the pose,
// state and both covariances belong to the same update. An empty optional means the scan gave no
// odometry without being an error; a failed result is an error.
Registering register_locked(SharedRegistration& shared, const PointBuffer& points, const sync::SyncedScan& scan,
                            double stamp, ScanAckSender* ack, core::StageTimers& timers, const GpuPath* gpu) {
  CORVANE_TRY_ASSIGN(SharedRegistration::Lock lock, shared.lock());
  Registration& registration = *lock;
  // In IMU mode the start-up batch initialises the filter. A scan registered before it would be put
  // into the map at a pose the filter then abandons.
  if (!registration.filter.initialised) {
    if (core::should_warn("scan_before_imu_init")) {
      CORVANE_LOG_WARN(kRegistrationTarget,
                       "Dropping scan #{}: the start-up IMU samples have not initialised the filter yet",
                       scan.scan_number);
    }
    return std::nullopt;
  }
  // The extrinsic is read from the filter for each scan rather than from the configuration, as the
  // filter may be estimating it.
  const RegisterScanInput input{points, output_extrinsic(current_output_state(registration)), stamp, scan.scan_number,
                                scan.map_only};
  CORVANE_TRY_ASSIGN(const std::optional<Registered> registered, register_scan(registration, input, ack, timers, gpu));
  if (!registered) return std::nullopt;

  // The identity transform makes this the covariance of the LiDAR pose itself.
  Snapshot s{registered->pose, current_output_state(registration), pose_covariance(registration.filter, core::Pose{}),
             twist_covariance(registration.filter, registered->pose)};
  // Later scans start from this same filter, so NaN or infinity would carry over into them. The
  // failure therefore goes to the lock as well as to the caller.
  if (!s.finite()) {
    lock.fail(fmt::format("the filter state is not finite since scan {}", scan.scan_number));
    return core::fail("Scan {} produced a non-finite state; no odometry is reported", scan.scan_number);
  }
  return s;
}

// Consumes the scan: its full cloud and frame id are moved out. The full cloud is reported when
// there is one, otherwise the registered points. Angular velocity comes from the scan, while the
// velocity and biases come from the snapshot.
OdometryResult assemble(sync::SyncedScan& scan, std::vector<core::Point> registration_cloud, const Snapshot& s) {
  OdometryResult r;
  r.points = scan.full_cloud ? std::move(*scan.full_cloud) : std::move(registration_cloud);
  r.frame_id = std::move(scan.frame_id);
  r.scan_id = scan.scan_number;
  r.stamp = scan.stamp;
  r.pose = s.pose;
  r.pose_covariance = s.pose_covariance;
  r.linear_velocity = s.state.velocity;
  r.angular_velocity = Vec3(scan.angular_velocity[0], scan.angular_velocity[1], scan.angular_velocity[2]);
  r.accel_bias = s.state.accel_bias;
  r.gyro_bias = s.state.gyro_bias;
  r.twist_covariance = s.twist_covariance;
  r.extrinsic = output_extrinsic(s.state);
  return r;
}

// May throw; process_scan turns exceptions into failed results. An exception that passes through
// register_locked while it holds the lock also marks the shared state as failed, through the Lock
// destructor.
core::Result<std::optional<OdometryResult>> process_scan_unguarded(Pipeline& pipeline, sync::SyncedScan& scan,
                                                                   ScanAckSender* ack) {
  std::optional<GpuPath> gpu;
  if (pipeline.stream) {
    gpu.emplace(GpuPath{*pipeline.stream, *pipeline.gpu_map});
    pipeline.gpu_map->init_if_empty(*pipeline.stream, gpu_map_settings(pipeline.config));
  }
  const double stamp = scan.stamp.seconds();
  core::StageTimers timers = std::move(scan.timers);

  Registering registered;
  std::vector<core::Point> registration_cloud;
  if (gpu) {
    // Earlier work on the stream may still be reading the cloud buffer, which upload_scan
    // overwrites or replaces, so that work has to finish first.
    pipeline.stream->backend().stream_sync(*pipeline.stream);
    // Held through registration as well as the upload, since register_locked reads the same
    // buffer.
    const std::lock_guard cloud_lock(pipeline.gpu_cloud_mutex);
    upload_scan(pipeline, scan.points);
    registered = register_locked(*pipeline.registration, *pipeline.gpu_cloud, scan, stamp, ack, timers, &*gpu);
    // The host points are moved only now because the upload reads them; the result reports this
    // host copy, not the device one.
    registration_cloud = std::move(scan.points);
  } else {
    // The points move into the variant and back out, so they are not copied. register_locked takes
    // the buffer as const, so it still holds RamPoints afterwards.
    PointBuffer points = std::move(scan.points);
    registered = register_locked(*pipeline.registration, points, scan, stamp, ack, timers, nullptr);
    registration_cloud = std::move(std::get<RamPoints>(points));
  }
  CORVANE_TRY_ASSIGN(const std::optional<Snapshot> snapshot, std::move(registered));
  if (!snapshot) return std::nullopt;
  return assemble(scan, std::move(registration_cloud), *snapshot);
}

// The state the IMU batch callback keeps across scans.
struct ImuBatchState {
  std::shared_ptr<SharedRegistration> registration;
  core::KinematicModel kinematic_model;
  std::mutex twist_mutex;  // after the shared registration
  TwistState twist;
  SyntheticImuSettings synthetic;
  double kinematic_constraint_std = 0.001;
  bool lidar_only = false;
  core::LidarVendor vendor = core::LidarVendor::NoTimestamp;
};

// Holds the registration lock across propagation and deskew, so no scan is registered against a
// half-propagated filter. Returns the filter's pose after the span. If the lock is refused, it
// returns a default pose and leaves the points untouched.
core::Pose on_imu_batch(ImuBatchState& s, const std::vector<sync::ImuMsg>& imu,
                        const std::vector<sync::OdometryMsg>& odometry, std::vector<core::Point>& points,
                        const sync::SpanTimes& times, std::vector<core::Point>* full_cloud) {
  auto lock = s.registration->lock();
  if (!lock) {
    CORVANE_LOG_ERROR(kRegistrationTarget, "Skipping the IMU span of a scan: {}", lock.error().message);
    return core::Pose{};
  }
  Registration& registration = **lock;
  ImuScanInput input{imu,
                     odometry,
                     points,
                     times.span_start,
                     times.time_base,
                     times.scan_span,
                     full_cloud ? std::span<core::Point>(*full_cloud) : std::span<core::Point>(),
                     s.vendor,
                     times.point_times};
  // Declared outside the branch because input.imu becomes a view into it, and the samples must
  // stay alive while the deskew stage runs.
  std::vector<sync::ImuMsg> synthetic;
  if (s.lidar_only) {
    const std::lock_guard twist_lock(s.twist_mutex);
    // Must run before the deskew stage, which moves the filter pose that the twist is estimated
    // from.
    synthetic = lidar_only_imu_span(s.twist, registration.filter, times.span_start, scan_end_time(input), s.synthetic);
    input.imu = synthetic;
  }
  // The selector's stage decides multi_core, and the measured cost goes back to it; the cost is
  // empty when no deskew ran.
  core::run_stage(*registration.selector, core::StageKey::Deskew, kRegistrationTarget, [&](bool multi_core) {
    return core::StageCost::measured(imu_process_scan(registration.imu, registration.filter, input, s.kinematic_model,
                                                      multi_core, s.kinematic_constraint_std));
  });
  const OutputState out = current_output_state(registration);
  return {out.orientation, out.position};
}

}  // namespace

// More exceptions in flight than exceptions_ means the lock is being released by a throw, perhaps
// with the filter half updated, so the state is marked as failed. A normal return records nothing,
// and an earlier failure keeps its message. The destructor body runs before lock_ is destroyed, so
// failure_ is written with the mutex still held.
SharedRegistration::Lock::~Lock() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_ && !owner_->failure_) {
    owner_->failure_ = "a failure interrupted an update of the estimation state";
  }
}

core::Result<SharedRegistration::Lock> SharedRegistration::lock() {
  std::unique_lock guard(mutex_);
  // Tested after the mutex is acquired, so a failure recorded by the previous holder is seen.
  // Returning here releases the mutex again.
  if (failure_) return core::fail("Registration has failed: {}", *failure_);
  return Lock(*this, std::move(guard));
}

core::Result<std::unique_ptr<Pipeline>> pipeline_new(const core::Config& config, GpuBackend& backend) {
  const auto& from_lidar = config.imu.from_lidar_transform;
  const core::Pose extrinsic{quat_from_rotation(from_lidar.rotation), from_lidar.translation};
  const auto& base = config.output.base_link.from_lidar_transform;
  const core::Pose base_link{base.rotation, base.translation};

  auto map = localmap::make_local_map(localmap::map_settings_from(config));
  if (!map) return core::wrap(map.error(), "Failed to build the local map: {}");
  Registration registration = registration_new(std::move(*map), config, extrinsic, base_link);
  if (config.imu.lidar_only) {
    const SyntheticImuSettings synthetic{.gravity = config.intake.imu.gravity};
    // Indices 0 and 1 give two samples at rest, stamped 0 and 0.005 s at the default 200 Hz. They
    // initialise the filter here because ImuInitHook ignores batches in lidar-only mode, and
    // register_locked drops scans until the filter is initialised.
    const auto samples = stationary_imu_samples(synthetic.frame_id, synthetic.gravity, synthetic.rate, 0, 2);
    if (auto init = imu_init_from_samples(registration.imu, samples, registration.filter); !init) {
      return core::wrap(init.error(), "Failed to initialise the lidar-only filter: {}");
    }
  }

  auto pipeline = std::make_unique<Pipeline>();
  pipeline->config = config;
  pipeline->registration = std::make_shared<SharedRegistration>(std::move(registration));
  // The stream and the GPU map are created together, or the pipeline is not returned at all. This
  // is why process_scan_unguarded tests only the stream before it uses the map.
  if (!config.parallelism.cpu_only && backend.metal_available()) {
    try {
      pipeline->stream = backend.stream_new();
      pipeline->gpu_map = backend.map_new(*pipeline->stream);
    } catch (const std::exception& e) {
      return core::fail("Failed to set up the GPU backend: {}", e.what());
    }
  }
  return pipeline;
}

core::Result<std::optional<OdometryResult>> process_scan(Pipeline& pipeline, sync::SyncedScan scan,
                                                         ScanAckSender* ack) {
  try {
    return process_scan_unguarded(pipeline, scan, ack);
  } catch (const std::exception& e) {
    // scan_number is not among the members moved out of the scan, so it can still be read here.
    return core::fail("Registration of scan {} failed: {}", scan.scan_number, e.what());
  }
}

// Waits for any scan or IMU span that holds the lock, and fails once registration has failed.
core::Result<core::Pose> current_extrinsic(Pipeline& pipeline) {
  CORVANE_TRY_ASSIGN(const SharedRegistration::Lock lock, pipeline.registration->lock());
  return output_extrinsic(current_output_state(*lock));
}

std::shared_ptr<sync::ImuBatchCallback> imu_batch_callback_new(const Pipeline& pipeline) {
  const core::Config& config = pipeline.config;
  // The callback owns this state, so the twist carries over from one scan to the next. Settings
  // are copied from the configuration now, and later changes to pipeline.config do not reach it.
  auto state = std::make_shared<ImuBatchState>();
  state->registration = pipeline.registration;
  state->kinematic_model = config.wheel.kinematic_model;
  state->synthetic.gravity = config.intake.imu.gravity;
  state->kinematic_constraint_std = config.wheel.kinematic_constraint_std;
  state->lidar_only = config.imu.lidar_only;
  state->vendor = config.intake.lidar.vendor;
  return std::make_shared<sync::ImuBatchCallback>(
      [state](const std::vector<sync::ImuMsg>& imu, const std::vector<sync::OdometryMsg>& odometry,
              std::vector<core::Point>& points, const sync::SpanTimes& times,
              std::vector<core::Point>* full_cloud) -> core::Pose {
        // An exception is logged here and answered with a default pose. If it was thrown under the
        // registration lock, the state has already been marked as failed during unwinding.
        try {
          return on_imu_batch(*state, imu, odometry, points, times, full_cloud);
        } catch (const std::exception& e) {
          CORVANE_LOG_ERROR(kRegistrationTarget, "IMU span of a scan failed: {}", e.what());
          return core::Pose{};
        }
      });
}

std::shared_ptr<sync::StateQueryCallback> state_query_callback_new(const Pipeline& pipeline) {
  return std::make_shared<sync::StateQueryCallback>(
      [registration = pipeline.registration](double, double, double,
                                             const std::vector<sync::ImuMsg>&) -> std::array<double, 13> {
        // Entries 0 to 3 hold the orientation in xyzw() order, 4 to 6 the position and 7 to 9 the
        // velocity; 10 to 12 stay zero. If the lock is refused, every entry is zero, the
        // quaternion included. The query's own arguments are not used.
        std::array<double, 13> out{};
        auto lock = registration->lock();
        if (!lock) return out;
        const OutputState s = current_output_state(**lock);
        for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = s.orientation.xyzw()[i];
        for (int i = 0; i < 3; ++i) {
          out[static_cast<std::size_t>(4 + i)] = s.position[i];
          out[static_cast<std::size_t>(7 + i)] = s.velocity[i];
        }
        return out;
      });
}

core::Status ImuInitHook::on_imu_init(std::span<const sync::ImuMsg> batch) {
  const std::lock_guard hook_lock(mutex_);
  // In lidar-only mode pipeline_new has already initialised the filter from synthetic samples.
  if (lidar_only_) return {};
  CORVANE_TRY_ASSIGN(const SharedRegistration::Lock lock, registration_->lock());
  // A batch that cannot initialise leaves the filter as it was, with the model's warning.
  (void)imu_init_from_samples(lock->imu, batch, lock->filter);
  return {};
}

std::shared_ptr<ImuInitHook> imu_init_hook_new(const Pipeline& pipeline) {
  return std::make_shared<ImuInitHook>(pipeline.registration, pipeline.config.imu.lidar_only);
}

}  // namespace corvane::reg
