// Per-scan registration (correspondences, iterated correction, map update) of a 128x1024
// simulated hall scan after the default downsampling, against a map of other scans of the
// hall, from a prior 10 cm / 2° off; single- and multi-resolution map, single-core and
// worker pool. Counters: the stage means of the scan's timers in microseconds.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "corvane_localmap/map_settings.h"
#include "corvane_reg/registration.h"
#include "corvane_sync/downsample.h"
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
    c.lidar.beams = 128;
    c.lidar.columns = 1024;
    return c;
  }());
  return simulation;
}

std::vector<core::Point> downsampled_scan(double t, unsigned seed) {
  const sim::Simulation& s = hall();
  std::vector<sync::KeyedPoint> keyed;
  sync::key_points(s.static_sweep(t, s.config().lidar.range_noise, seed), 1, 0.25f, true, keyed);
  sync::sort_keyed_points(keyed, true);
  std::vector<core::Point> out;
  sync::medoid_reduce(keyed, out);
  return out;
}

using sim::to_pose;

struct Data {
  std::vector<std::vector<core::Point>> map;
  std::vector<core::Point> scan;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    unsigned seed = 1;
    for (const double t : kMapTimes) out.map.push_back(downsampled_scan(t, seed++));
    out.scan = downsampled_scan(kScanTime, seed);
    return out;
  }();
  return d;
}

double mean_us(const core::StageTimers& timers, std::string_view name) {
  for (const auto& e : timers.entries) {
    if (e.name == name) return e.mean;
  }
  return 0.0;
}

void BM_RegisterScan(benchmark::State& state) {
  const bool multi_resolution = state.range(0) != 0;
  const bool pool = state.range(1) != 0;
  core::Config config;
  config.registration.map.multi_resolution = multi_resolution;
  config.intake.parallelism.execution_mode = pool ? core::ExecutionPolicy::MultiCore : core::ExecutionPolicy::SingleCore;
  const sim::Simulation& s = hall();

  localmap::LocalMap map = *localmap::make_local_map(localmap::map_settings_from(config));
  std::uint64_t scan_id = 1;
  for (std::size_t k = 0; k < std::size(kMapTimes); ++k) {
    localmap::add_to_map(map, data().map[k], to_pose(s.lidar_pose(kMapTimes[k])), scan_id++, true);
  }
  const core::Pose extrinsic = to_pose(s.config().lidar.imu_from_lidar());
  auto reg = std::make_unique<Registration>(registration_new(std::move(map), config, extrinsic, core::Pose{}));

  const sim::TrajectoryState truth = s.state(kScanTime);
  NavState prior = reg->filter.state;
  const Eigen::Quaterniond q = truth.orientation;
  prior.orientation = quat_mul(quat_exp(Vec3(0.0, 0.0, 2.0 * M_PI / 180.0)), Quat(q.x(), q.y(), q.z(), q.w()));
  prior.position = truth.position + Vec3(0.06, -0.06, 0.05);
  prior.extrinsic_rotation = pose_rotation(extrinsic);
  prior.extrinsic_translation = pose_translation(extrinsic);
  const Mat24 prior_covariance = reg->filter.covariance;

  const PointBuffer points = data().scan;
  core::StageTimers timers = core::timers_new();
  for (auto _ : state) {
    reg->filter.state = prior;
    reg->filter.covariance = prior_covariance;
    auto out = register_scan(*reg, {points, extrinsic, kScanTime, scan_id++, false}, nullptr, timers, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.counters["points"] = static_cast<double>(data().scan.size());
  state.counters["matches"] = static_cast<double>(reg->correspondences.size());
  state.counters["planes_us"] = mean_us(timers, "ekf_correct/model/planes");
  state.counters["correct_us"] = mean_us(timers, "ekf_correct");
  state.counters["map_update_us"] = mean_us(timers, "map_update");
}

BENCHMARK(BM_RegisterScan)
    ->ArgNames({"multires", "pool"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::reg
