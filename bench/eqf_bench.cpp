/*
 * Times one propagation step and one scalar update, each on its own filter from bench_filter. Both
 * loops reset the covariance inside the timed region, so that small cost is part of the result.
 * The state is not reset between iterations.
 */
#include <benchmark/benchmark.h>

#include "corvane_reg/eqf_propagate.h"
#include "corvane_reg/eqf_velocity.h"

namespace corvane::reg {
namespace {

std::unique_ptr<EqfFilter> bench_filter() {
  auto f = std::make_unique<EqfFilter>(eqf_state_new(core::Pose{}, 9.81));
  // The four components have a squared norm of 0.95, so they need normalizing to form a rotation.
  f->state.orientation = Quaternion::from_xyzw(0.1, -0.2, 0.3, 0.9).normalized();
  f->state.velocity = Vec3(1.0, 0.2, -0.1);
  f->covariance = Mat24::Identity() * 0.01;
  f->initialised = true;
  return f;
}

void BM_EqfPropagateStep(benchmark::State& state) {
  auto f = bench_filter();
  const Mat12 q = Mat12::Identity() * 1e-3;
  const ImuInput input{Vec3(0.1, 0.2, 9.8), Vec3(0.01, -0.02, 0.05)};
  for (auto _ : state) {
    eqf_propagate(*f, q, input, 0.005);
    benchmark::DoNotOptimize(f->covariance.data());
    f->covariance = Mat24::Identity() * 0.01;  // keep the numbers bounded
  }
}
BENCHMARK(BM_EqfPropagateStep);

void BM_EqfScalarUpdate(benchmark::State& state) {
  auto f = bench_filter();
  // Computed once from the starting state, so building the row is not timed.
  const Tangent h = eqf_velocity_row(f->state, 1);
  for (auto _ : state) {
    eqf_scalar_update(*f, h, true, 0.01, 1e-4);
    benchmark::DoNotOptimize(f->covariance.data());
    f->covariance = Mat24::Identity() * 0.01;
  }
}
BENCHMARK(BM_EqfScalarUpdate);

}  // namespace
}  // namespace corvane::reg
