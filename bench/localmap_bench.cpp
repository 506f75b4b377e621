// Voxel map insertion and plane-query cost for 20,000-point scans into a map of the default
// capacity (262,144 voxels, 0.5 m), single- and multi-resolution, single-core and worker pool.
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include "corvane_localmap/local_map.h"

namespace corvane::localmap {
namespace {

constexpr int kScanPoints = 20000;

// A static 60 m wide, 8 m high corridor with 0.5 m pillars every 10 m; the sensor drives along x,
// 6 m per scan, and sees 30 m either way.
constexpr int kScans = 96;
constexpr double kStep = 6.0;

Eigen::Vector3d corridor_point(std::mt19937& rng, double sensor_x) {
  std::uniform_real_distribution<double> along(sensor_x - 30.0, sensor_x + 30.0), across(-30.0, 30.0), h(-1.5, 6.5),
      unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.01);
  const double pick = unit(rng), x = along(rng), y = across(rng), z = h(rng), e = noise(rng);
  if (pick < 0.35) return {x, y, -1.5 + e};                                // floor
  if (pick < 0.55) return {x, y, 6.5 + e};                                 // ceiling
  if (pick < 0.85) return {x, unit(rng) < 0.5 ? 30.0 + e : -30.0 + e, z};  // side walls
  const double px = 10.0 * std::floor(x / 10.0), py = 10.0 * std::floor(y / 10.0), t = unit(rng) - 0.5;
  return unit(rng) < 0.5 ? Eigen::Vector3d(px + 0.5 * t, py + 0.25 + e, z)
                         : Eigen::Vector3d(px + 0.25 + e, py + 0.5 * t, z);
}

struct Scenario {
  std::vector<std::vector<core::Point>> scans;  // sensor frame
  std::vector<core::Pose> poses;
};

const Scenario& scenario() {
  static const Scenario s = [] {
    Scenario out;
    std::mt19937 rng(42);
    for (int k = 0; k < kScans; ++k) {
      const double yaw = 0.02 * std::sin(0.3 * k);
      const Eigen::Quaterniond q(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
      const Eigen::Vector3d t(kStep * k, 0.0, 0.0);
      std::vector<core::Point> scan;
      scan.reserve(kScanPoints);
      for (int i = 0; i < kScanPoints; ++i) {
        const Eigen::Vector3f p = (q.conjugate() * (corridor_point(rng, t.x()) - t)).cast<float>();
        scan.push_back(core::Point{p.x(), p.y(), p.z(), 0.0f, 0.0f});
      }
      out.scans.push_back(std::move(scan));
      out.poses.push_back(core::Pose{core::Quaternion::from_xyzw(q.coeffs()), t});
    }
    return out;
  }();
  return s;
}

LocalMap warm_map(bool multi) {
  MapSettings settings;
  settings.multi_resolution = multi;
  LocalMap map = make_local_map(settings).value();
  const Scenario& s = scenario();
  for (int k = 0; k < kScans; ++k) map.add(s.scans[k], s.poses[k], k + 1, true);
  return map;
}

void set_per_point(benchmark::State& state, const char* name) {
  state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()) * kScanPoints,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: multi-resolution, worker pool (the four-level insertion always runs single-core).
void BM_MapInsert(benchmark::State& state) {
  const bool multi = state.range(0) != 0, parallel = state.range(1) != 0;
  LocalMap map = warm_map(multi);
  const Scenario& s = scenario();
  // Drive back along the corridor: the map stays full and keeps replacing voxels.
  std::uint64_t scan = kScans;
  for (auto _ : state) {
    const int k = kScans - 1 - static_cast<int>(scan % kScans);
    ++scan;
    map.add(s.scans[k], s.poses[k], scan, parallel);
  }
  set_per_point(state, "per_point");
  std::size_t voxels = 0;
  if (const auto* levels = map.multi_resolution()) {
    for (const MultiresLevel& level : levels->levels().levels) voxels += level.size();
  } else {
    voxels = map.single_resolution()->cache().size();
  }
  state.counters["voxels"] = static_cast<double>(voxels);
}

// Args: multi-resolution, worker pool, fit caches emptied before each pass (as after an insertion).
void BM_PlaneQuery(benchmark::State& state) {
  const bool multi = state.range(0) != 0, parallel = state.range(1) != 0, cold = state.range(2) != 0;
  LocalMap map = warm_map(multi);
  const Scenario& s = scenario();
  // Queries: the last scan in the world, slightly off its insertion pose.
  std::vector<Eigen::Vector3f> queries;
  const core::Pose& pose = s.poses[kScans - 1];
  const Eigen::Quaterniond q(pose.rotation.xyzw());
  for (const auto& p : s.scans[kScans - 1]) {
    const Eigen::Vector3d w = q * Eigen::Vector3d(p.x, p.y, p.z) +
                              Eigen::Vector3d(pose.translation.x() + 0.02, pose.translation.y(), pose.translation.z());
    queries.push_back(w.cast<float>());
  }
  std::size_t found = 0;
  for (auto _ : state) {
    if (cold && multi) {
      state.PauseTiming();
      map.add(std::vector<core::Point>{}, core::Pose{}, kScans + 1, false);  // empties the caches
      state.ResumeTiming();
    }
    if (parallel) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, queries.size()), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) benchmark::DoNotOptimize(map.find_plane(queries[i]));
      });
    } else {
      found = 0;
      for (const auto& p : queries) found += map.find_plane(p).has_value();
    }
  }
  set_per_point(state, "per_query");
  if (!parallel) state.counters["planes_found"] = static_cast<double>(found);
}

BENCHMARK(BM_MapInsert)
    ->ArgNames({"multi", "pool"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlaneQuery)
    ->ArgNames({"multi", "pool", "cold"})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace corvane::localmap
