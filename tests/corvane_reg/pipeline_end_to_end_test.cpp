// The pipeline on the synchronizer's real threads: a synthetic hall walk fed into the ingest side
// (clouds, IMU, wheel odometry), the synchronized scans registered on a processing thread that
// acknowledges as the handle's does, the trajectory scored against the exact ground truth and
// against the offline demo chain on the same walk.
#include <cstdio>
#include <numbers>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline_walk.h"

namespace corvane::reg {
namespace {

using namespace e2e;

TEST(PipelineEndToEnd, ImuModeReachesTheOfflineChainForBothMapTypes) {
  for (const bool multi : {true, false}) {
    const char* type = multi ? "Multi" : "Single";
    SCOPED_TRACE(type);
    const auto chain = demo::run_chain(walk(multi));
    ASSERT_TRUE(chain.has_value()) << chain.error().message;
    const core::Config config = walk_config(std::string("registration.map.resolution.type = ") + type + "\n");
    const sim::Simulation sim = recording(walk(multi), config);
    const Trajectory t = run_threads(config, sim);
    ASSERT_TRUE(t.error.empty()) << t.error;
    EXPECT_EQ(t.scans, sim.scan_count());
    EXPECT_EQ(t.estimate.size(), chain->registered);
    const double ate = ate_rmse(t);
    std::printf("%s map, IMU mode: ATE %.4f m over %zu poses; demo chain %.4f m over %zu\n", type, ate,
                t.estimate.size(), chain->ate.translation.rmse, chain->registered);
    EXPECT_LE(ate, 1.5 * chain->ate.translation.rmse);
  }
}

// The mount turned by roll 10°, pitch 20°, yaw 60° (a rotation that differs from its inverse): the
// results carry the filter's extrinsic, which puts the angular velocity into the LiDAR axes.
TEST(PipelineEndToEnd, RotatedMountGivesRatesInTheLidarAxes) {
  const double d = std::numbers::pi / 180.0;
  const Mat3 r = (Eigen::AngleAxisd(60 * d, Vec3::UnitZ()) * Eigen::AngleAxisd(20 * d, Vec3::UnitY()) *
                  Eigen::AngleAxisd(10 * d, Vec3::UnitX()))
                     .toRotationMatrix();
  const core::Config config = walk_config(fmt::format(
      "imu.from_lidar_transform.rotation = [[{:#.17g}, {:#.17g}, {:#.17g}], [{:#.17g}, {:#.17g}, {:#.17g}], "
      "[{:#.17g}, {:#.17g}, {:#.17g}]]\n",
      r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0), r(2, 1), r(2, 2)));
  const sim::Simulation sim = recording(walk(), config);
  const Trajectory t = run_threads(config, sim);
  ASSERT_TRUE(t.error.empty()) << t.error;
  ASSERT_FALSE(t.rate_error.empty());
  const double ate = ate_rmse(t);
  const sim::ErrorStats rate = sim::error_stats(t.rate_error);
  const sim::ErrorStats inverse = sim::error_stats(t.inverse_rate_error);
  std::printf("rotated mount: ATE %.4f m; LiDAR-axes rate error rmse %.4f rad/s (turned the wrong way %.4f)\n", ate,
              rate.rmse, inverse.rmse);
  // The demo chain with this mount (measured): 6.4 mm.
  EXPECT_LE(ate, 1.5 * 0.0064);
  EXPECT_LT(rate.rmse, 0.05);
  EXPECT_GT(inverse.rmse, 0.2);
}

TEST(PipelineEndToEnd, LidarOnlyModeStaysNearTheTruth) {
  const core::Config config = walk_config("imu.lidar_only = true\n");
  const sim::Simulation sim = recording(walk(), config);
  const Trajectory t = run_threads(config, sim);
  ASSERT_TRUE(t.error.empty()) << t.error;
  EXPECT_EQ(t.scans, sim.scan_count());
  const double ate = ate_rmse(t);
  std::printf("lidar-only: ATE %.4f m over %zu poses\n", ate, t.estimate.size());
  EXPECT_LE(ate, 0.10);
}

}  // namespace
}  // namespace corvane::reg
