// One downsampled scan of a simulated hall registers against a map built from other scans of
// the hall, from a prior 10 cm / 2° off, for both map types, single-core and on the worker pool.

#if __has_include("sim/simulation.h")

#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "corvane_reg/registration.h"

#include "scan_fixtures.h"
#include "support/registration_scene.h"

namespace corvane::reg {
namespace {

const sim::Simulation& hall() {
  static const sim::Simulation simulation = corvane::fixtures::scene_hall(32);
  return simulation;
}

const corvane::fixtures::SceneScans& scans(double noise) {
  static std::map<double, corvane::fixtures::SceneScans> cache;
  auto [it, inserted] = cache.try_emplace(noise);
  if (inserted) it->second = corvane::fixtures::scene_scans(hall(), noise, 100, false);
  return it->second;
}

using Param = std::tuple<bool, double, core::ExecutionPolicy>;  // multi-resolution, range noise, policy

// Registers the scan from the true state moved by (metres, degrees); the LiDAR pose.
core::Pose register_from(const Param& param, double metres, double degrees) {
  const auto [multi, noise, policy] = param;
  core::Config config;
  config.registration.map.multi_resolution = multi;
  config.intake.parallelism.execution_mode = policy;
  auto reg = corvane::fixtures::scene_registration(hall(), scans(noise), config, false);
  reg->filter.state = fixtures::offset_state(reg->filter.state, metres, degrees);

  const PointBuffer points = scans(noise).scan;
  const core::Pose extrinsic = corvane::fixtures::scene_extrinsic(hall());
  const std::uint64_t scan_id = std::size(corvane::fixtures::kSceneMapTimes) + 1;
  core::StageTimers timers;
  const auto out = register_scan(*reg, {points, extrinsic, corvane::fixtures::kSceneScanTime, scan_id, false}, nullptr,
                                 timers, nullptr);
  EXPECT_TRUE(out.has_value());
  const Registered* registered = out && *out ? &**out : nullptr;
  EXPECT_NE(registered, nullptr);
  return registered ? registered->pose : core::Pose{};
}

double position_error(const core::Pose& a, const core::Pose& b) { return (a.translation - b.translation).norm(); }
double rotation_error(const core::Pose& a, const core::Pose& b) {
  return fixtures::rotation_error_deg(a.rotation, b.rotation);
}

class RegistrationMilestone : public ::testing::TestWithParam<Param> {};

TEST_P(RegistrationMilestone, RegistersFromAnOffsetPrior) {
  const bool multi = std::get<0>(GetParam());
  const bool noisy = std::get<1>(GetParam()) > 0.0;
  const core::Pose truth = sim::to_pose(hall().lidar_pose(corvane::fixtures::kSceneScanTime));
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

INSTANTIATE_TEST_SUITE_P(Maps, RegistrationMilestone,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0.0, 0.01),
                                            ::testing::Values(core::ExecutionPolicy::SingleCore,
                                                              core::ExecutionPolicy::MultiCore)),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(std::get<0>(info.param) ? "Multi" : "Single") +
                                  (std::get<1>(info.param) > 0.0 ? "Noisy" : "Exact") +
                                  (std::get<2>(info.param) == core::ExecutionPolicy::MultiCore ? "Pool" : "OneCore");
                         });

}  // namespace
}  // namespace corvane::reg

#endif
