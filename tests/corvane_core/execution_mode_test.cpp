/*
 * Tests how a stage is switched between single-core and multi-core runs from its measured costs.
 * Under the Auto policy the selector alternates the modes, gathers costs per stage, and settles on
 * the faster mode once both have enough samples and their means differ clearly. The first tests
 * drive use_multi_core and record by hand; the RunStage tests go through run_stage, which asks for
 * the mode, runs the callback, records its cost and logs the decision. Costs are fixed numbers
 * except in the wall-time test, so the expected run counts and ratios are exact.
 */
#include "corvane_core/execution_mode.h"

#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/log.h"

namespace corvane::core {
namespace {

constexpr StageKey kStage = StageKey::Deskew;
// StagesCarryTheirLabels pairs this array with its labels by index, so a change of order here
// needs the same change there.
constexpr StageKey kAllStages[] = {StageKey::Preprocessing, StageKey::Deskew, StageKey::PlaneCorrespondence,
                                   StageKey::MapUpdate};

// Runs the stage as the selector says, costing `single` or `multi`; returns the first decision.
struct Alternation {
  int runs = 0;
  // Result of the last record call; NoDecision after the loop means max_runs was reached.
  ModeRecordResult decision;
};
Alternation run_until_decided(ExecutionModeSelector& s, double single, double multi, int max_runs) {
  Alternation r;
  while (r.runs < max_runs) {
    const bool multi_core = s.use_multi_core(kStage);
    // Undecided stages start single-core and then alternate: runs 0, 2, 4 are single-core and runs
    // 1, 3, 5 multi-core.
    EXPECT_EQ(multi_core, r.runs % 2 == 1) << "run " << r.runs;
    ++r.runs;
    r.decision = s.record(kStage, mode_of(multi_core), multi_core ? multi : single);
    if (r.decision.outcome != ModeOutcome::NoDecision) break;
  }
  return r;
}

TEST(ExecutionModeSelector, FixedPoliciesNeverLookAtTimings) {
  for (auto policy : {ExecutionPolicy::SingleCore, ExecutionPolicy::MultiCore}) {
    // One sample per mode and threshold 0 would let Auto decide on the first pair of costs, 100
    // against 1, so a fixed policy that looked at timings would show up here.
    ExecutionModeSelector s(1, policy, 0.0);
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(s.use_multi_core(kStage), policy == ExecutionPolicy::MultiCore);
      EXPECT_EQ(s.record(kStage, ExecutionMode::SingleCore, 100.0).outcome, ModeOutcome::NoDecision);
      EXPECT_EQ(s.record(kStage, ExecutionMode::MultiCore, 1.0).outcome, ModeOutcome::NoDecision);
    }
    // A null entry shows that a fixed policy keeps no statistics, even for the stage that was just
    // recorded.
    for (const StageKey stage : kAllStages) EXPECT_EQ(s.entry(stage), nullptr);
  }
}

TEST(ExecutionModeSelector, AlternatesThenDecidesOnceBothModesHaveTheirSamples) {
  ExecutionModeSelector s(20, ExecutionPolicy::Auto, 2.0);
  const Alternation r = run_until_decided(s, 2.0, 1.0, 100);
  // Alternation needs 40 runs to give each mode its 20 samples. The costs are constant, so the
  // standard error is 0 and the difference of 1 exceeds 2 * 0 at the first check.
  EXPECT_EQ(r.runs, 40);
  EXPECT_EQ(r.decision.outcome, ModeOutcome::DecidedMultiCore);
  EXPECT_DOUBLE_EQ(r.decision.ratio, 2.0);

  // Decided for good: the choice sticks and later records are ignored.
  for (int k = 0; k < 10; ++k) {
    EXPECT_TRUE(s.use_multi_core(kStage));
    EXPECT_EQ(s.record(kStage, ExecutionMode::MultiCore, 1000.0).outcome, ModeOutcome::NoDecision);
  }
  // The ten records after the decision left the count at 20 and the 1000.0 costs out of the
  // statistics.
  EXPECT_EQ(s.entry(kStage)->multi_core.count, 20u);
  // Other stages are independent.
  EXPECT_FALSE(s.use_multi_core(StageKey::MapUpdate));
}

TEST(ExecutionModeSelector, SingleCoreWinsWhenFaster) {
  ExecutionModeSelector s(3, ExecutionPolicy::Auto, 0.0);
  const Alternation r = run_until_decided(s, 0.5, 2.0, 100);
  EXPECT_EQ(r.runs, 6);  // threshold 0 decides at once, even with zero variance
  EXPECT_EQ(r.decision.outcome, ModeOutcome::DecidedSingleCore);
  // The ratio is the slower mean over the faster one, 2.0 / 0.5 = 4, so it reads as a speed-up
  // whichever mode wins.
  EXPECT_DOUBLE_EQ(r.decision.ratio, 4.0);
  EXPECT_FALSE(s.use_multi_core(kStage));
}

// Constant equal costs give a difference of 0 and a standard error of 0; since 0 > threshold * 0
// is false, even threshold 0 leaves the stage undecided, and the loop ends at its cap of 300 runs.
TEST(ExecutionModeSelector, EqualMeansNeverDecide) {
  for (double threshold : {0.0, 2.0}) {
    ExecutionModeSelector s(2, ExecutionPolicy::Auto, threshold);
    const Alternation r = run_until_decided(s, 1.0, 1.0, 300);
    EXPECT_EQ(r.decision.outcome, ModeOutcome::NoDecision);
    EXPECT_FALSE(s.entry(kStage)->decided);
  }
}

TEST(ExecutionModeSelector, DifferenceMustExceedThresholdTimesStandardErrorStrictly) {
  // Single-core 1 and 3 (mean 2, variance 2), multi-core 0 and 0: se = sqrt(2/2) = 1, difference 2.
  for (const auto& [threshold, decides] : {std::pair{2.0, false}, std::pair{1.99, true}}) {
    ExecutionModeSelector s(2, ExecutionPolicy::Auto, threshold);
    s.record(kStage, ExecutionMode::SingleCore, 1.0);
    s.record(kStage, ExecutionMode::MultiCore, 0.0);
    s.record(kStage, ExecutionMode::SingleCore, 3.0);
    const auto r = s.record(kStage, ExecutionMode::MultiCore, 0.0);
    EXPECT_EQ(r.outcome, decides ? ModeOutcome::DecidedMultiCore : ModeOutcome::NoDecision) << threshold;
    if (decides) {
      EXPECT_TRUE(std::isinf(r.ratio));  // the faster mean is 0
    }
  }
}

TEST(ExecutionModeSelector, UnusableCostsAreIgnored) {
  const double inf = std::numeric_limits<double>::infinity();
  ExecutionModeSelector s(1, ExecutionPolicy::Auto, 0.0);
  EXPECT_FALSE(s.use_multi_core(kStage));
  // The tiny -1e-300 shows that the sign alone rules a cost out, with no tolerance around zero.
  for (double cost : {std::nan(""), inf, -inf, -1.0, -1e-300}) {
    EXPECT_EQ(s.record(kStage, ExecutionMode::SingleCore, cost).outcome, ModeOutcome::NoDecision);
    EXPECT_FALSE(s.use_multi_core(kStage)) << cost;  // the alternation did not move
  }
  EXPECT_EQ(s.entry(kStage)->single_core.count, 0u);
  // -0.0 is not negative.
  s.record(kStage, ExecutionMode::SingleCore, -0.0);
  EXPECT_EQ(s.entry(kStage)->single_core.count, 1u);
  // The accepted zero cost counts as a sample, so the alternation moves on to multi-core.
  EXPECT_TRUE(s.use_multi_core(kStage));
}

TEST(ExecutionModeSelector, ZeroSamplesPerModeStillNeedsBothModes) {
  ExecutionModeSelector s(0, ExecutionPolicy::Auto, 2.0);
  EXPECT_EQ(s.record(kStage, ExecutionMode::SingleCore, 5.0).outcome, ModeOutcome::NoDecision);
  // The second record is the first moment both modes have a cost. One sample each shows no spread,
  // so the difference of 4 is enough to decide.
  EXPECT_EQ(s.record(kStage, ExecutionMode::MultiCore, 1.0).outcome, ModeOutcome::DecidedMultiCore);
}

TEST(ExecutionModeSelector, DecisionLineHasTheRatioWithTwoDecimals) {
  struct Case {
    ModeRecordResult result;
    const char* expected;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {{ModeOutcome::DecidedMultiCore, 26.4}, "map update: using MultiCore (26.40x faster)"},
      {{ModeOutcome::DecidedSingleCore, 1.75}, "map update: using single-core (1.75x faster)"},
      {{ModeOutcome::DecidedMultiCore, 123.456}, "map update: using MultiCore (123.46x faster)"},
      {{ModeOutcome::NoDecision, 3.0}, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh sink for each case keeps the earlier cases' lines out of the count below.
    log::CapturingSink sink;
    log_mode_decision("corvane_reg::registration", StageKey::MapUpdate, c.result);
    const auto records = sink.records();
    if (c.expected == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.expected);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "corvane_reg::registration");
  }
}

TEST(ExecutionModeSelector, StagesCarryTheirLabels) {
  const char* labels[] = {"preprocessing", "point deskew", "plane correspondence", "map update"};
  for (std::size_t k = 0; k < std::size(kAllStages); ++k) EXPECT_EQ(stage_label(kAllStages[k]), labels[k]);
}

TEST(RunStage, RunsInTheChosenModeRecordsTheCostAndLogsTheDecisionOnce) {
  log::CapturingSink sink;
  ExecutionModeSelector s(2, ExecutionPolicy::Auto, 0.0);
  std::vector<bool> modes;
  for (int k = 0; k < 8; ++k) {
    run_stage(s, StageKey::PlaneCorrespondence, "corvane_reg::registration", [&](bool multi_core) {
      modes.push_back(multi_core);
      return StageCost::measured(multi_core ? 1.0 : 3.0);
    });
  }
  // Runs 0 to 3 alternate and complete two samples per mode; the fourth record decides for
  // multi-core, so runs 4 to 7 all use it. The count of 2 and the single log line below show that
  // those later runs neither add samples nor log again.
  EXPECT_EQ(modes, (std::vector<bool>{false, true, false, true, true, true, true, true}));
  EXPECT_EQ(s.entry(StageKey::PlaneCorrespondence)->multi_core.count, 2u);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "plane correspondence: using MultiCore (3.00x faster)");
  EXPECT_EQ(records[0].target, "corvane_reg::registration");
}

TEST(RunStage, CostIsTheWallTimePerPointOrTheStagesOwnFigureOrNothing) {
  // With 100 samples required per mode, the few runs here cannot reach a decision.
  ExecutionModeSelector s(100, ExecutionPolicy::Auto, 2.0);
  // No figure: nothing recorded, the alternation does not move.
  run_stage(s, kStage, "t", [](bool) { return StageCost::none(); });
  run_stage(s, kStage, "t", [](bool) { return StageCost::measured(std::nullopt); });
  EXPECT_FALSE(s.use_multi_core(kStage));
  EXPECT_EQ(s.entry(kStage)->single_core.count, 0u);

  // The clock is read outside run_stage on both sides, so the span measured here encloses the
  // stage's own and bounds it from above. The 2 ms sleep bounds it from below: 2e6 ns over 1000
  // points is at least 2000 ns per point. The mean is this single sample, as the two earlier runs
  // recorded nothing.
  const auto start = std::chrono::steady_clock::now();
  run_stage(s, kStage, "t", [](bool) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return StageCost::per_point(1000);
  });
  const double bound = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double per_point = s.entry(kStage)->single_core.mean;
  EXPECT_GE(per_point, 2e6 / 1000);
  EXPECT_LE(per_point, bound / 1000);
  // None or one point divides by one.
  EXPECT_EQ(StageCost::per_point(0).figure(7.0), 7.0);
  EXPECT_EQ(StageCost::per_point(1).figure(7.0), 7.0);
  // figure receives the elapsed time; a measured cost ignores it and returns its own value.
  EXPECT_EQ(StageCost::measured(4.5).figure(7.0), 4.5);
}

}  // namespace
}  // namespace corvane::core
