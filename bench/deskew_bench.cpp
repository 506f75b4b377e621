// Deskew cost per point, single-core and on the worker pool: a 128 x 1024 sweep with
// 200 Hz knots at 90°/s yaw and 1.5 m/s.
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane_reg/deskew.h"

namespace corvane::reg {
namespace {

DeskewContext sweep_context() {
  constexpr double kYawRate = std::numbers::pi / 2.0;
  const Vec3 velocity(1.5, 0.0, 0.0);
  DeskewContext context;
  // The inclusive bound gives 21 knots 5 ms apart, from 0 to 0.1 s. The latest time in
  // sweep_points is 0.1 * 1023 / 1024, about 0.0999 s, so it falls before the last knot.
  for (int k = 0; k <= 20; ++k) {
    const double t = 0.005 * k;
    context.knots.push_back(DeskewKnot{t, Vec3(0.0, 0.3, 0.0), Vec3(0.01, -0.02, kYawRate), velocity,
                                       quat_exp(Vec3(0.0, 0.0, kYawRate * t)), velocity * t});
  }
  context.extrinsic_rotation = quat_to_matrix(quat_exp(Vec3(0.0, 0.0, 0.1)));
  context.extrinsic_translation = Vec3(-0.006253, 0.011775, 0.028535);
  context.extrinsic_rotation_t = context.extrinsic_rotation.transpose();
  // The end pose repeats the last knot's motion, 0.15 m along x and 9° of yaw, so a new sweep
  // length has to change both.
  context.end_position = velocity * 0.1;
  context.end_rotation_t = quat_to_matrix(quat_exp(Vec3(0.0, 0.0, kYawRate * 0.1))).transpose();
  return context;
}

std::vector<core::Point> sweep_points() {
  constexpr int kBeams = 128, kColumns = 1024;
  std::vector<core::Point> points;
  points.reserve(kBeams * kColumns);
  for (int c = 0; c < kColumns; ++c) {
    const double azimuth = 2.0 * std::numbers::pi * c / kColumns;
    // The beams of a column share one time, so times never decrease through the array; column 512
    // gets 0.05 s.
    const float t = static_cast<float>(0.1 * c / kColumns);
    for (int b = 0; b < kBeams; ++b) {
      const double elevation = -0.4 + 0.8 * b / (kBeams - 1);
      // Repeatable ranges from 5 m to just under 15 m: b = 1, c = 1 gives 20 % 97, about 7.06 m.
      const double range = 5.0 + 10.0 * ((b * 7 + c * 13) % 97) / 97.0;
      points.push_back({static_cast<float>(range * std::cos(elevation) * std::cos(azimuth)),
                        static_cast<float>(range * std::cos(elevation) * std::sin(azimuth)),
                        static_cast<float>(range * std::sin(elevation)), 100.0f, t});
    }
  }
  return points;
}

void BM_Deskew(benchmark::State& state) {
  const bool multi_core = state.range(0) != 0;
  const DeskewContext context = sweep_context();
  const std::vector<core::Point> raw = sweep_points();
  std::vector<core::Point> points = raw;
  for (auto _ : state) {
    state.PauseTiming();
    // Restores the raw points with timing paused, so that no pass deskews the output of the one
    // before.
    points = raw;
    state.ResumeTiming();
    deskew_points(context, points, multi_core);
    benchmark::DoNotOptimize(points.data());
  }
  const double n = static_cast<double>(raw.size()) * static_cast<double>(state.iterations());
  // Seconds per 1e-9 points: nanoseconds per point.
  state.counters["ns_per_point"] =
      benchmark::Counter(n * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall time, because the main thread's CPU time would leave out work done on pool threads.
BENCHMARK(BM_Deskew)->ArgName("multi_core")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::reg
