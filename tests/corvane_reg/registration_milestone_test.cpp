// One downsampled scan of a simulated hall registers against a map built from other scans of
// the hall, from a prior 10 cm / 2° off, for both map types, single-core and on the worker pool.

#if __has_include("sim/simulation.h")

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "corvane_localmap/map_settings.h"
#include "corvane_reg/registration.h"
#include "corvane_sync/downsample.h"
#include "scan_fixtures.h"
#include "sim/cloud.h"
#include "sim/simulation.h"

namespace corvane::reg {
namespace {

constexpr double kScanTime = 5.05;
constexpr double kMapTimes[] = {3.0, 3.6, 4.2, 4.8, 5.4, 6.0};

const sim::Simulation& hall() {
  static const sim::Simulation simulation([] {
    sim::SimConfig c;
    c.duration = 8.0;
    c.lidar.beams = 32;
    return c;
  }());
  return simulation;
}

// A sweep cast from one pose (no motion during it), downsampled as the preprocessing does.
std::vector<core::Point> static_scan(double t, double range_noise, unsigned seed) {
  std::vector<sync::KeyedPoint> keyed;
  sync::key_points(hall().static_sweep(t, range_noise, seed), 1, 0.25f, false, keyed);
  sync::sort_keyed_points(keyed, false);
  std::vector<core::Point> out;
  sync::medoid_reduce(keyed, out);
  return out;
}

using sim::to_pose;

struct Scans {
  std::vector<std::vector<core::Point>> map;
  std::vector<core::Point> scan;
};

const Scans& scans(double noise) {
  static std::map<double, Scans> cache;
  auto [it, inserted] = cache.try_emplace(noise);
  if (inserted) {
    unsigned seed = 100;
    for (const double t : kMapTimes) it->second.map.push_back(static_scan(t, noise, seed++));
    it->second.scan = static_scan(kScanTime, noise, seed);
  }
  return it->second;
}

using Param = std::tuple<bool, double, core::ExecutionPolicy>;  // multi-resolution, range noise, policy

// Registers the scan from the true state moved by (metres, degrees); the LiDAR pose.
core::Pose register_from(const Param& param, double metres, double degrees) {
  const auto [multi, noise, policy] = param;
  core::Config config;
  config.registration.map.multi_resolution = multi;
  config.intake.parallelism.execution_mode = policy;
  const sim::Simulation& s = hall();

  localmap::LocalMap map = *localmap::make_local_map(localmap::map_settings_from(config));
  std::uint64_t scan_id = 1;
  for (std::size_t k = 0; k < std::size(kMapTimes); ++k) {
    localmap::add_to_map(map, scans(noise).map[k], to_pose(s.lidar_pose(kMapTimes[k])), scan_id++, false);
  }
  const core::Pose extrinsic = to_pose(s.config().lidar.imu_from_lidar());
  auto reg = std::make_unique<Registration>(registration_new(std::move(map), config, extrinsic, core::Pose{}));

  const sim::TrajectoryState truth = s.state(kScanTime);
  NavState prior = reg->filter.state;
  const Eigen::Quaterniond q = truth.orientation;
  prior.orientation = Quat(q.x(), q.y(), q.z(), q.w());
  prior.position = truth.position;
  prior.extrinsic_rotation = pose_rotation(extrinsic);
  prior.extrinsic_translation = pose_translation(extrinsic);
  reg->filter.state = testing::offset_state(prior, metres, degrees);

  const PointBuffer points = scans(noise).scan;
  core::StageTimers timers = core::timers_new();
  const auto out = register_scan(*reg, {points, extrinsic, kScanTime, scan_id, false}, nullptr, timers, nullptr);
  EXPECT_TRUE(out.has_value());
  const auto* registered = out ? std::get_if<Registered>(&*out) : nullptr;
  EXPECT_NE(registered, nullptr);
  return registered ? registered->pose : core::Pose{};
}

double position_error(const core::Pose& a, const core::Pose& b) {
  return (pose_translation(a) - pose_translation(b)).norm();
}
double rotation_error(const core::Pose& a, const core::Pose& b) {
  return testing::rotation_error_deg(pose_rotation(a), pose_rotation(b));
}

class RegistrationMilestone : public ::testing::TestWithParam<Param> {};

TEST_P(RegistrationMilestone, RegistersFromAnOffsetPrior) {
  const bool multi = std::get<0>(GetParam());
  const bool noisy = std::get<1>(GetParam()) > 0.0;
  const core::Pose truth = to_pose(hall().lidar_pose(kScanTime));
  const core::Pose from_offset = register_from(GetParam(), 0.10, 2.0);
  if (noisy) {
    EXPECT_LT(position_error(from_offset, truth), 0.01);
    EXPECT_LT(rotation_error(from_offset, truth), 0.1);
    return;
  }
  // Without noise the correction converges onto the pose it keeps when started at the truth
  // (up to its stopping rule: steps of at most the measurement variance, 1 mm and 0.06°).
  const core::Pose from_truth = register_from(GetParam(), 0.0, 0.0);
  EXPECT_LT(position_error(from_offset, from_truth), 0.002);
  EXPECT_LT(rotation_error(from_offset, from_truth), 0.01);
  // That pose is off the truth by the bias of the map's planes near edges, where a voxel
  // neighbourhood pools two surfaces: larger for the 27-voxel single-resolution pooling.
  EXPECT_LT(position_error(from_offset, truth), multi ? 0.003 : 0.015);
  EXPECT_LT(rotation_error(from_offset, truth), multi ? 0.02 : 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, RegistrationMilestone,
    ::testing::Combine(::testing::Bool(), ::testing::Values(0.0, 0.01),
                       ::testing::Values(core::ExecutionPolicy::SingleCore, core::ExecutionPolicy::MultiCore)),
    [](const ::testing::TestParamInfo<Param>& info) {
      return std::string(std::get<0>(info.param) ? "Multi" : "Single") +
             (std::get<1>(info.param) > 0.0 ? "Noisy" : "Exact") +
             (std::get<2>(info.param) == core::ExecutionPolicy::MultiCore ? "Pool" : "OneCore");
    });

}  // namespace
}  // namespace corvane::reg

#endif
