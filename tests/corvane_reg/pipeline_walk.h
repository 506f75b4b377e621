// The pipeline on the synchronizer's real threads over a synthetic hall walk: the clouds, IMU
// samples and wheel odometry fed into the ingest side, the synchronized scans registered on a
// processing thread that acknowledges as the handle's does, the trajectory kept with its ground
// truth. The GPU backend to register with is a parameter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_reg/pipeline.h"
#include "corvane_sync/channel.h"
#include "corvane_sync/synchronizer.h"

#include "demo/chain.h"
#include "imu_fixtures.h"
#include "pipeline_fixtures.h"
#include "sim/cloud.h"
#include "sim/metrics.h"
#include "sim/simulation.h"
#include "support/wait.h"

namespace corvane::reg::e2e {

using corvane::fixtures::wait_until;

using namespace std::chrono_literals;

// A short walk, so that the test stays quick under the sanitizers.
inline demo::ChainOptions walk(bool multi_resolution = true) {
  demo::ChainOptions o;
  o.multi_resolution = multi_resolution;
  o.duration = 4.0;
  o.stationary = 1.0;
  o.beams = 16;
  return o;
}

// The recording the demo chain makes of the same walk, the sensor mounted as configured.
inline sim::Simulation recording(const demo::ChainOptions& o, const core::Config& config) {
  return sim::Simulation(demo::recording_config(o, config));
}

// Wheel odometry is read in the base_link axes, here the LiDAR's; the simulator gives the IMU's.
inline sync::OdometryMsg odometry_msg(const sim::WheelSample& w, const Eigen::Quaterniond& imu_from_lidar) {
  sync::OdometryMsg m;
  m.stamp = fixtures::stamp_of_ns(w.stamp_ns);
  const Vec3 linear = imu_from_lidar.conjugate() * w.linear_velocity;
  const Vec3 angular = imu_from_lidar.conjugate() * w.angular_velocity;
  for (int i = 0; i < 3; ++i) {
    m.linear_velocity[static_cast<std::size_t>(i)] = linear[i];
    m.angular_velocity[static_cast<std::size_t>(i)] = angular[i];
  }
  return m;
}

inline Eigen::Isometry3d isometry(const core::Pose& p) {
  Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
  t.linear() = core::quat_to_matrix(p.rotation.normalized());
  t.translation() = p.translation;
  return t;
}

struct Trajectory {
  std::vector<sim::StampedPose> estimate, truth;
  // Per result: the angular velocity turned into the LiDAR axes by the result's extrinsic, and
  // turned the wrong way, against the true LiDAR-axes rate at the result's stamp (rad/s).
  std::vector<double> rate_error, inverse_rate_error;
  std::size_t scans = 0;  // synchronized scans processed, map-only ones included
  std::string error;
};

inline Trajectory run_threads(const core::Config& config, const sim::Simulation& sim,
                              GpuBackend& backend = null_gpu_backend()) {
  Trajectory out;
  auto pipeline = fixtures::pipeline_of(config, backend);
  auto [ack, acks] = sync::Channel<std::uint64_t>::unbounded();
  auto ends = start_synchronizer(*pipeline, std::move(acks));
  if (!ends) {
    out.error = ends.error().message;
    return out;
  }
  std::optional<sync::SyncInput> input(std::move(ends->input));

  // The processing thread: registers each scan and acknowledges the map-only ones itself.
  std::atomic<std::size_t> processed{0};
  std::thread processing([&, scans = std::move(ends->scans), ack = std::move(ack)]() mutable {
    while (true) {
      auto scan = scans.recv_for(60s);
      if (!scan) break;
      const bool map_only = scan->map_only;
      const std::uint64_t number = scan->scan_number;
      const double t = scan->stamp.seconds();
      auto result = process_scan(*pipeline, std::move(*scan), &ack);
      if (!result) {
        out.error = result.error().message;
        break;
      }
      if (map_only) (void)ack.send(number);
      if (result->has_value()) {
        out.estimate.push_back({t, isometry((*result)->pose)});
        out.truth.push_back({t, sim.lidar_pose(t)});
        const OdometryResult& r = **result;
        const Mat3 extrinsic = core::quat_to_matrix(r.extrinsic.rotation);
        const Vec3 truth = sim.config().lidar.rotation.conjugate() * sim.state(t).angular_velocity;
        out.rate_error.push_back((extrinsic.transpose() * r.angular_velocity - truth).norm());
        out.inverse_rate_error.push_back((extrinsic * r.angular_velocity - truth).norm());
      }
      ++processed;
    }
  });

  // The host: the start-up window to the hook (IMU mode), then every sensor in time order, each
  // cloud once its IMU span and a little more are in, never far ahead of the processing thread.
  const std::vector<sync::ImuMsg> imu = fixtures::to_msgs(sim.imu());
  const std::vector<sim::WheelSample> wheel = sim.wheel();
  std::size_t next_imu = 0, next_wheel = 0;
  if (!config.imu.lidar_only) {
    const double startup_end = imu.front().stamp.seconds() + config.imu.initial_setup;
    while (next_imu < imu.size() && imu[next_imu].stamp.seconds() <= startup_end) ++next_imu;
    (void)imu_init_hook_new(*pipeline)->on_imu_init(std::span(imu.data(), next_imu));
  }
  auto feed_until = [&](double t) {
    while (next_imu < imu.size() && imu[next_imu].stamp.seconds() <= t) (void)input->add_imu(imu[next_imu++]);
    while (next_wheel < wheel.size() && 1e-9 * static_cast<double>(wheel[next_wheel].stamp_ns) <= t) {
      input->add_odom(odometry_msg(wheel[next_wheel++], sim.config().lidar.rotation));
    }
  };
  std::size_t sent = 0;
  bool paced = true;
  for (std::size_t k = 0; k < sim.scan_count() && paced; ++k) {
    const sim::Scan scan = sim.scan(k);
    feed_until(1e-9 * static_cast<double>(scan.end_ns) + 0.02);
    paced = wait_until([&] { return processed + 4 >= sent; }, 60s);
    (void)input->add_pointcloud(sim::to_cloud_message(scan));
    ++sent;
  }
  feed_until(1e9);
  const bool drained = paced && wait_until([&] { return processed >= sent || !out.error.empty(); }, 60s);
  input.reset();  // stops and joins the synchronizer; the processing thread then ends
  processing.join();
  out.scans = processed;
  if (out.error.empty() && !drained) out.error = "the processing thread fell behind";
  return out;
}

inline core::Config walk_config(std::string_view user) {
  // What a user of this sensor sets: the vendor with per-point times and the mount, here the default one.
  return fixtures::config_of(std::string("lidar.vendor = Ouster\n") + std::string(user));
}

inline double ate_rmse(const Trajectory& t) {
  const auto ate = sim::absolute_trajectory_error(t.estimate, t.truth, true);
  EXPECT_TRUE(ate.has_value());
  return ate ? ate->translation.rmse : 1e9;
}

}  // namespace corvane::reg::e2e
