// The iterated scan correction with scripted correspondences.

#include "corvane_reg/eqf_update.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/log.h"

#include "eqf_fixtures.h"
#include "scan_fixtures.h"

namespace corvane::reg {
namespace {

using fixtures::exact_matches;
using fixtures::offset_state;

// Compares the navigation state alone; time, origin and covariance live on the filter, so tests
// that care about them check them separately.
bool same_state(const NavState& a, const NavState& b) {
  return a.orientation == b.orientation && a.extrinsic_rotation == b.extrinsic_rotation && a.position == b.position &&
         a.extrinsic_translation == b.extrinsic_translation && a.velocity == b.velocity && a.gyro_bias == b.gyro_bias &&
         a.accel_bias == b.accel_bias && a.gravity == b.gravity;
}

// Bundles what one scan correction needs. The member shared is built from timers, so timers has to
// be declared first. The provider from fixed() captures this harness by pointer and hands out a
// view of matches, so the harness must stay in place and matches must not be resized during a run.
struct Harness {
  std::unique_ptr<EqfFilter> filter = std::make_unique<EqfFilter>(eqf_state_new(core::Pose{}, 9.81));
  std::unique_ptr<EqfScratch> scratch = std::make_unique<EqfScratch>();
  core::StageTimers timers;
  SharedTimers shared{timers};
  std::vector<PlaneMatch> matches;
  int calls = 0;

  MatchProvider fixed() {
    return [this](const NavState&) {
      ++calls;
      return std::span<const PlaneMatch>(matches);
    };
  }
  void run(const MatchProvider& provider, std::uint64_t max_iter, double noise = 0.001, double stamp = 12.5) {
    eqf_update_iterated(*filter, *scratch, max_iter, shared, provider, matches.size(), noise, stamp);
  }
};

TEST(EqfMeasurement, RowIsTheDerivativeOfTheResidualForBothFlags) {
  for (const bool flag : {false, true}) {
    NavState s = fixtures::sample_state();
    const Vec3 origin = fixtures::default_origin();
    const PlaneMatch m{3.0f, -1.5f, 2.0f, 0.7f, 0.48f, -0.6f, 0.64f, 0.0f};
    const MeasurementRow row = eqf_measurement_row(s, m, flag, origin);
    const Vec3 n(m.nx, m.ny, m.nz);
    EXPECT_NEAR(row.residual, -(n.dot(fixtures::world_point(s, Vec3(m.x, m.y, m.z))) + m.d), 1e-12);
    for (int c = 0; c < 24; ++c) {
      Tangent e = Tangent::Zero();
      e[c] = 1e-6;
      const double plus = eqf_measurement_row(state_retract(s, e, flag, origin), m, flag, origin).residual;
      const double minus = eqf_measurement_row(state_retract(s, -e, flag, origin), m, flag, origin).residual;
      // The residual is the negated plane distance, while the row holds the derivative of the
      // distance itself, hence the minus sign.
      const double numeric = -(plus - minus) / 2e-6;
      // The row stores twelve columns. Components 12 to 23 do not enter a point's world position,
      // so their numeric derivative has to be zero.
      const double analytic = c < 12 ? row.jacobian[c] : 0.0;
      EXPECT_NEAR(analytic, numeric, 1e-6) << "flag " << flag << " column " << c;
    }
  }
}

TEST(EqfMeasurement, NonFiniteMatchesAreLeftOutOfTheRows) {
  auto filter = std::make_unique<EqfFilter>(eqf_state_new(core::Pose{}, 9.81));
  std::vector<PlaneMatch> m = exact_matches(filter->state, 3, 5);
  // With this insert and the one appended below, the list reads good, bad, good, good, bad.
  m.insert(m.begin() + 1, PlaneMatch{1.0f, 2.0f, 3.0f, 0.0f, std::nanf(""), 0.0f, 1.0f, 0.0f});
  m.push_back(PlaneMatch{1.0f, 2.0f, 3.0f, std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 1.0f, 0.0f});
  auto scratch = std::make_unique<EqfScratch>();
  ASSERT_EQ(eqf_scan_measurement(*filter, *scratch, m, 8), 3u);
  EXPECT_GE(scratch->residuals.rows(), 8);
  EXPECT_TRUE(scratch->residuals.head(3).allFinite());
  // Kept rows are packed without gaps: m[1] is dropped, so row 1 belongs to m[2].
  EXPECT_EQ(scratch->measurement_jacobian.row(1),
            eqf_measurement_row(filter->state, m[2], false, filter->origin).jacobian);
}

// The pass that builds the rows also sums HᵀH and Hᵀr over the kept rows; without the
// extrinsic its columns stay exactly zero.
TEST(EqfMeasurement, NormalEquationsOfTheKeptRows) {
  for (const bool flag : {false, true}) {
    auto filter = std::make_unique<EqfFilter>(eqf_state_new(core::Pose{}, 9.81));
    filter->state = fixtures::sample_state();
    filter->estimate_extrinsic = flag;
    // Matches taken from a shifted state give non-zero residuals; at the exact state Hᵀr would be
    // near zero and the comparison would prove little.
    std::vector<PlaneMatch> m = exact_matches(offset_state(filter->state, 0.05, 1.0), 50, 3);
    m.insert(m.begin() + 7, PlaneMatch{1.0f, 2.0f, 3.0f, 0.0f, std::nanf(""), 0.0f, 1.0f, 0.0f});
    auto scratch = std::make_unique<EqfScratch>();
    ASSERT_EQ(eqf_scan_measurement(*filter, *scratch, m, 0), 50u) << flag;
    const auto h = scratch->measurement_jacobian.topRows(50);
    const auto r = scratch->residuals.head(50);
    const Eigen::Matrix<double, 12, 12> hth = h.transpose() * h;
    const Vec12 htr = h.transpose() * r;
    const Eigen::Matrix<double, 12, 12> info = scratch->information.topLeftCorner(12, 12);
    EXPECT_TRUE(info.isApprox(hth, 1e-12)) << flag;
    EXPECT_TRUE(scratch->weighted_residual.isApprox(htr, 1e-12)) << flag;
    EXPECT_TRUE(info == info.transpose()) << flag;
    // A plane match says nothing direct about the last twelve components, so their part of the
    // information matrix must be exactly zero. The 0.0 precision allows no rounding.
    EXPECT_TRUE(scratch->information.rightCols(12).isZero(0.0)) << flag;
    EXPECT_TRUE(scratch->information.bottomRows(12).isZero(0.0)) << flag;
    if (!flag) {
      EXPECT_TRUE(info.rightCols(6).isZero(0.0));
      EXPECT_TRUE(scratch->weighted_residual.tail(6).isZero(0.0));
    }
  }
}

TEST(EqfUpdate, ConvergesFromAnOffsetPriorWithBothFlags) {
  for (const bool flag : {false, true}) {
    Harness h;
    NavState truth = fixtures::sample_state();
    h.matches = exact_matches(truth, 400, 9);
    h.filter->state = offset_state(truth, 0.10, 2.0);
    h.filter->estimate_extrinsic = flag;
    // Small extrinsic uncertainty keeps the estimated extrinsic from taking up the offset.
    h.filter->covariance.diagonal().segment<6>(tangent::kExtrinsicRotation).setConstant(1e-8);
    const Mat24 prior = h.filter->covariance;
    h.run(h.fixed(), 10);
    // Compares where a lidar point lands in the world. With the extrinsic estimated, the
    // correction can be shared between body pose and extrinsic, so the states may differ while the
    // point agrees.
    EXPECT_LT(
        (fixtures::world_point(h.filter->state, Vec3(1, 2, 3)) - fixtures::world_point(truth, Vec3(1, 2, 3))).norm(),
        1e-4)
        << "flag " << flag;
    // A max_iter of 10 allows up to 11 searches, so a count below that means the loop ended early.
    EXPECT_LT(h.calls, 11) << "should stop once converged";
    EXPECT_LT(h.filter->covariance.trace(), prior.trace());
    EXPECT_LT((h.filter->covariance - h.filter->covariance.transpose()).cwiseAbs().maxCoeff(), 1e-9);
    if (!flag) {
      EXPECT_EQ(h.filter->state.extrinsic_rotation, truth.extrinsic_rotation);
      EXPECT_EQ(h.filter->state.extrinsic_translation, truth.extrinsic_translation);
    }
  }
}

TEST(EqfUpdate, IterationCountsAndTheConvergenceRule) {
  struct Case {
    const char* name;
    std::uint64_t max_iter;
    bool with_matches;
    bool prior_at_truth;
    int calls;
  };
  // The loop runs at most max_iter + 1 times, so 0 gives one search and 4 gives five. Two
  // converged iterations end it sooner, which is why a prior at the truth stops after 2. An empty
  // match set does not count as converged and uses up all five.
  const Case cases[] = {
      {"max_iter 0 runs one iteration", 0, true, false, 1},
      {"no matches: max_iter + 1 searches", 4, false, false, 5},
      {"at the truth: the second converged iteration ends it", 4, true, true, 2},
  };
  for (const Case& c : cases) {
    Harness h;
    const NavState truth = fixtures::sample_state();
    if (c.with_matches) h.matches = exact_matches(truth, 200, 3);
    h.filter->state = c.prior_at_truth ? truth : offset_state(truth, 0.1, 2.0);
    h.run(h.fixed(), c.max_iter);
    EXPECT_EQ(h.calls, c.calls) << c.name;
  }
}

TEST(EqfUpdate, NoCorrespondenceChangesNoStateAndKeepsTheCovariance) {
  Harness h;
  h.filter->state = fixtures::sample_state();
  // The update moves the origin to the prior position. Placing it there beforehand makes that
  // shift zero, so the covariance can be compared with p0 in the same coordinates.
  h.filter->origin = h.filter->state.position;
  h.filter->covariance = fixtures::random_covariance(4);
  const NavState before = h.filter->state;
  const Mat24 p0 = h.filter->covariance;
  h.run(h.fixed(), 4);
  EXPECT_TRUE(same_state(h.filter->state, before));
  EXPECT_LT((h.filter->covariance - p0).cwiseAbs().maxCoeff(), 1e-6);
  // The filter time still advances to the stamp although nothing was corrected.
  EXPECT_EQ(h.filter->time, 12.5);
}

TEST(EqfUpdate, NonFiniteStepInIterationTwoRestoresThePrior) {
  log::CapturingSink sink;
  Harness h;
  const NavState truth = fixtures::sample_state();
  h.matches = exact_matches(truth, 200, 8);
  h.filter->state = offset_state(truth, 0.1, 2.0);
  // Keeps the origin shift at zero, so the restored covariance can be compared with p0 byte for
  // byte.
  h.filter->origin = h.filter->state.position;
  const NavState before = h.filter->state;
  const Mat24 p0 = h.filter->covariance;
  EqfFilter* f = h.filter.get();
  // The provider reaches into the filter through f and spoils the velocity on its third call.
  // Iterations count from 0, hence "iteration 2" in the message, and the run stops at 3 searches
  // although a max_iter of 4 would allow 5.
  h.run(
      [&](const NavState&) {
        // The third search finds a corrupted iterate, as a non-finite step would leave it.
        if (h.calls++ == 2) f->state.velocity.x() = std::nan("");
        return std::span<const PlaneMatch>(h.matches);
      },
      4);
  EXPECT_EQ(h.calls, 3);
  EXPECT_TRUE(same_state(h.filter->state, before));
  EXPECT_EQ(std::memcmp(h.filter->covariance.data(), p0.data(), sizeof(Mat24)), 0);
  EXPECT_EQ(sink.count("EqF: NaN detected in iteration 2, aborting.", log::Level::Warn), 1u);
}

TEST(EqfUpdate, NonFiniteCorrespondenceDoesNotAbortTheCorrection) {
  log::CapturingSink sink;
  Harness h;
  const NavState truth = fixtures::sample_state();
  h.matches = exact_matches(truth, 300, 2);
  // One bad normal and one bad plane offset among 300 matches must be dropped individually. If
  // either reached the sums, the step would be non-finite and the whole correction would be rolled
  // back.
  h.matches[17].nx = std::nanf("");
  h.matches[40].d = std::numeric_limits<float>::infinity();
  h.filter->state = offset_state(truth, 0.1, 2.0);
  h.run(h.fixed(), 10);
  EXPECT_EQ(sink.count("NaN detected"), 0u);
  EXPECT_LT((h.filter->state.position - truth.position).norm(), 1e-4);
}

TEST(EqfUpdate, NonPositiveNoiseOnlyMovesTimeAndOrigin) {
  // NaN is in the list because it fails every ordered comparison: a plain noise <= 0 check would
  // let it through.
  for (const double noise : {0.0, -1.0, std::nan("")}) {
    log::CapturingSink sink;
    Harness h;
    h.filter->state = fixtures::sample_state();
    h.matches = exact_matches(fixtures::sample_state(), 10, 1);
    const NavState before = h.filter->state;
    h.run(h.fixed(), 4, noise, 3.25);
    EXPECT_EQ(h.filter->time, 3.25);
    EXPECT_EQ(h.filter->origin, before.position);
    EXPECT_TRUE(same_state(h.filter->state, before));
    // The rejection comes before any search or timer, so the provider is not called and no timer
    // entry appears.
    EXPECT_EQ(h.calls, 0);
    EXPECT_TRUE(h.timers.entries().empty());
    // The expected text contains U+2011, a non-breaking hyphen; an ordinary hyphen would not
    // match.
    EXPECT_EQ(sink.count("EqF: Non\u2011positive measurement noise covariance, skipping update.", log::Level::Error),
              1u)
        << noise;
  }
}

TEST(EqfUpdate, TimesEveryStepOnTheScanTimers) {
  Harness h;
  h.matches = exact_matches(fixtures::sample_state(), 50, 6);
  h.filter->state = offset_state(fixtures::sample_state(), 0.05, 1.0);
  h.run(h.fixed(), 2);
  std::vector<std::string> names;
  for (const auto& e : h.timers.entries()) {
    EXPECT_FALSE(e.running) << e.name;
    names.push_back(e.name);
  }
  for (const char* expected :
       {"ekf_correct/it", "ekf_correct/it/model", "ekf_correct/model/jacobian", "ekf_correct/it/info_mat",
        "ekf_correct/it/lhs", "ekf_correct/it/gain", "ekf_correct/it/state", "ekf_correct/cov"}) {
    // Extra timer names are allowed; the test asks that the listed ones are present.
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

}  // namespace
}  // namespace corvane::reg
